#!/usr/bin/env python3
"""Writes the workbook files that the sheet reader tests read.

    make_fixtures.py FOLDER [NAME...]
    make_fixtures.py --corpus FOLDER

Without names it writes every ordinary fixture; the large ones (the zip bombs,
the file with a looping DIFAT, ten million cells, six million cell formats,
seventy thousand parts) are written only when named. --corpus
writes the fuzz targets' seed corpora (FOLDER/xlsx, FOLDER/xls). Workbooks
come from openpyxl (xlsx) and xlwt (xls); files that those libraries cannot
write (rare records, damaged or hostile files) are put together here byte by
byte: a small compound-file writer and BIFF8 record helpers for xls, zipfile
with hand-written parts for xlsx.
"""

import datetime
import io
import os
import struct
import sys
import zipfile
import zlib

ENDOFCHAIN = 0xFFFFFFFE
FREESECT = 0xFFFFFFFF
FATSECT = 0xFFFFFFFD
NOSTREAM = 0xFFFFFFFF
SECTOR = 512
MINI = 64
CUTOFF = 4096


# ---------------------------------------------------------------------------
# Compound files


def compound_file(streams):
    """A version 3 compound file holding the streams [(name, bytes)] in its
    root storage. Streams under 4096 bytes go into the mini stream. Returns
    the bytes and the layout (sector numbers) for damaging it later."""
    mini = bytearray()
    minifat = []
    entries = []  # [name, start, size, where]
    regular = []
    for name, data in streams:
        if len(data) < CUTOFF:
            count = (len(data) + MINI - 1) // MINI
            start = len(minifat)
            for i in range(count):
                minifat.append(start + i + 1 if i < count - 1 else ENDOFCHAIN)
            mini += data + b"\0" * (count * MINI - len(data))
            entries.append([name, start if count else ENDOFCHAIN, len(data), "mini"])
        else:
            entries.append([name, None, len(data), "regular"])
            regular.append((len(entries) - 1, data))

    def sectors(n):
        return (n + SECTOR - 1) // SECTOR

    dir_count = sectors((1 + len(entries)) * 128)
    minifat_bytes = b"".join(struct.pack("<I", x) for x in minifat)
    minifat_count = sectors(len(minifat_bytes))
    ministream_count = sectors(len(mini))
    regular_count = sum(sectors(len(d)) for _, d in regular)
    fat_count = 1
    while fat_count * 128 < fat_count + dir_count + minifat_count + ministream_count + regular_count:
        fat_count += 1
    assert fat_count <= 109
    fat = [FREESECT] * (fat_count * 128)
    for i in range(fat_count):
        fat[i] = FATSECT
    position = [fat_count]

    def chain(n):
        start = position[0]
        for i in range(n):
            fat[start + i] = start + i + 1 if i < n - 1 else ENDOFCHAIN
        position[0] += n
        return start if n else ENDOFCHAIN

    layout = {"fat_sectors": list(range(fat_count)), "streams": {}}
    layout["dir"] = chain(dir_count)
    layout["minifat"] = chain(minifat_count)
    layout["ministream"] = chain(ministream_count)
    body = {}
    for index, data in regular:
        start = chain(sectors(len(data)))
        entries[index][1] = start
        layout["streams"][entries[index][0]] = list(range(start, start + sectors(len(data))))
        body[start] = data

    def entry(name, kind, start, size, child=NOSTREAM, right=NOSTREAM):
        raw = name.encode("utf-16-le") + b"\0\0"
        out = raw.ljust(64, b"\0") + struct.pack("<HBB", len(raw), kind, 1)
        out += struct.pack("<III", NOSTREAM, right, child) + b"\0" * 36
        out += struct.pack("<IQ", start, size)
        assert len(out) == 128
        return out

    directory = entry("Root Entry", 5, layout["ministream"] if mini else ENDOFCHAIN, len(mini),
                      child=1 if entries else NOSTREAM)
    for i, (name, start, size, _) in enumerate(entries):
        directory += entry(name, 2, start, size, right=i + 2 if i + 1 < len(entries) else NOSTREAM)
    empty = b"\0" * 64 + struct.pack("<HBB", 0, 0, 0) + struct.pack("<III", NOSTREAM, NOSTREAM, NOSTREAM)
    empty += b"\0" * 48
    while len(directory) < dir_count * SECTOR:
        directory += empty

    header = bytearray(SECTOR)
    header[0:8] = bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1])
    struct.pack_into("<HHHHH", header, 0x18, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into("<IIIIIIIII", header, 0x28, 0, fat_count, layout["dir"], 0, CUTOFF,
                     layout["minifat"] if minifat_count else ENDOFCHAIN, minifat_count, ENDOFCHAIN, 0)
    difat = list(range(fat_count)) + [FREESECT] * (109 - fat_count)
    struct.pack_into("<109I", header, 0x4C, *difat)

    def padded(data):
        return bytes(data) + b"\0" * ((-len(data)) % SECTOR)

    out = bytearray(header)
    out += b"".join(struct.pack("<I", x) for x in fat)
    out += padded(directory)
    out += padded(minifat_bytes)
    out += padded(mini)
    for index, data in regular:
        out += padded(data)
    return bytes(out), layout


def set_fat(data, layout, index, value):
    data = bytearray(data)
    sector = layout["fat_sectors"][index // 128]
    struct.pack_into("<I", data, (sector + 1) * SECTOR + (index % 128) * 4, value)
    return bytes(data)


# ---------------------------------------------------------------------------
# BIFF8 records


def rec(kind, data=b""):
    return struct.pack("<HH", kind, len(data)) + data


def bof(kind, version=0x0600):
    return rec(0x0809, struct.pack("<HHHHII", version, kind, 0x0DBB, 0x07CC, 0, 0x06))


def eof():
    return rec(0x000A)


def xl_string(text, short=False):
    try:
        chars = text.encode("latin-1")
        flags = 0
    except UnicodeEncodeError:
        chars = text.encode("utf-16-le")
        flags = 1
    count = struct.pack("<B", len(text)) if short else struct.pack("<H", len(text))
    return count + bytes([flags]) + chars


def font(height=200, bold=False, italic=False, color=0x7FFF, name="Arial"):
    data = struct.pack("<HHHHHBBBB", height, 2 if italic else 0, color, 700 if bold else 400, 0, 0, 0, 0, 0)
    return rec(0x0031, data + xl_string(name, short=True))


def xf(font_index=0, fmt=0, style=False, pattern=0, fore=64, back=65):
    flags = 0xFFF5 if style else 0x0001
    data = struct.pack("<HHH", font_index, fmt, flags) + struct.pack("<BBH", 0x20, 0, 0)
    data += struct.pack("<I", 0) + struct.pack("<I", pattern << 26) + struct.pack("<H", fore | (back << 7))
    return rec(0x00E0, data)


def fmt_record(index, code):
    return rec(0x041E, struct.pack("<H", index) + xl_string(code))


def rk_int(value, x100=False):
    return ((value << 2) & 0xFFFFFFFF) | 2 | (1 if x100 else 0)


def rk_float(value):
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    assert bits & 0xFFFFFFFF == 0
    return bits >> 32


def cell(kind, row, col, xf_index, payload=b""):
    return rec(kind, struct.pack("<HHH", row, col, xf_index) + payload)


def sst_records(strings, limit=8224):
    """SST and CONTINUE records; strings are texts or (text, runs, ext_bytes).
    Characters that cross into a CONTINUE record go on after a fresh option
    byte, each chunk 8-bit when it can be."""
    records = [bytearray(struct.pack("<II", len(strings), len(strings)))]

    def room():
        return limit - len(records[-1])

    def start_continue():
        records.append(bytearray())

    for item in strings:
        text, runs, ext = (item, 0, b"") if isinstance(item, str) else item
        wide = any(ord(c) > 255 for c in text[:max(1, room())])
        flags = (1 if wide else 0) | (8 if runs else 0) | (4 if ext else 0)
        head = struct.pack("<HB", len(text), flags)
        if runs:
            head += struct.pack("<H", runs)
        if ext:
            head += struct.pack("<i", len(ext))
        if room() < len(head) + 2:
            start_continue()
        records[-1] += head
        first = True
        rest = text
        while rest:
            if not first:
                start_continue()
                wide = any(ord(c) > 255 for c in rest[:limit])
                records[-1] += bytes([1 if wide else 0])
            unit = 2 if wide else 1
            fit = room() // unit
            chunk, rest = rest[:fit], rest[fit:]
            records[-1] += chunk.encode("utf-16-le" if wide else "latin-1")
            first = False
        tail = b"\x01\x00\x05\x00" * runs + ext
        while tail:
            if room() == 0:
                start_continue()
            take = tail[:room()]
            records[-1] += take
            tail = tail[len(take):]
    out = rec(0x00FC, bytes(records[0]))
    for r in records[1:]:
        out += rec(0x003C, bytes(r))
    return out


DEFAULT_PALETTE = [
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
    0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
    0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
    0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
    0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
    0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
    0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333,
]


def palette(overrides):
    colours = list(DEFAULT_PALETTE)
    for index, value in overrides.items():
        colours[index - 8] = value
    data = struct.pack("<H", len(colours))
    for c in colours:
        data += struct.pack("<BBBB", c >> 16, (c >> 8) & 0xFF, c & 0xFF, 0)
    return rec(0x0092, data)


def workbook_stream(globals_head, sheets, sst=b"", date1904=False, extra_globals=b"", version=0x0600):
    """Globals (BOF, the given records, BOUNDSHEETs, SST, EOF) and then the
    sheets [(name, type, substream)]; BOUNDSHEET positions are filled in."""
    head = bof(0x0005, version) + extra_globals + rec(0x0022, struct.pack("<H", 1 if date1904 else 0)) + globals_head

    def boundsheets(positions):
        out = b""
        for (name, kind, _), pos in zip(sheets, positions):
            out += rec(0x0085, struct.pack("<IBB", pos, 0, kind) + xl_string(name, short=True))
        return out

    size = len(head) + len(boundsheets([0] * len(sheets))) + len(sst) + len(eof())
    positions = []
    for _, _, sub in sheets:
        positions.append(size)
        size += len(sub)
    return head + boundsheets(positions) + sst + eof() + b"".join(sub for _, _, sub in sheets)


def standard_fonts_and_xfs(fonts, cell_xfs, formats=b""):
    """Four default fonts, then the given ones (numbered from 5); 15 style
    XFs, the default cell XF (15) and the given cell XFs (from 16)."""
    out = font() * 4 + b"".join(fonts) + formats
    out += xf(style=True) * 15 + xf()
    out += b"".join(cell_xfs)
    return out


def sheet_stream(records, kind=0x0010, dimension=None):
    dim = dimension or (0, 0, 0, 0)
    return bof(kind) + rec(0x0200, struct.pack("<IIHHH", dim[0], dim[1], dim[2], dim[3], 0)) + records + eof()


# ---------------------------------------------------------------------------
# xls fixtures


def crafted_xls_stream(pad=True):
    fonts = [font(220, bold=True), font(180, italic=True, color=10, name="Times New Roman")]
    formats = fmt_record(164, "#,##0.00") + fmt_record(165, "dd.mm.yyyy") + fmt_record(166, "yyyy-mm-dd")
    cell_xfs = [
        xf(5, 0, pattern=1, fore=13),   # 16: bold 11, solid yellow
        xf(0, 164),                     # 17: #,##0.00
        xf(6, 0, pattern=2, fore=10),   # 18: italic red (palette-changed), patterned fill
        xf(0, 165),                     # 19: dd.mm.yyyy
        xf(0, 166),                     # 20: yyyy-mm-dd
        xf(0, 20),                      # 21: built-in h:mm
        xf(0, 14),                      # 22: built-in short date
        xf(0, 0, pattern=1, fore=10),   # 23: solid in the changed palette colour
    ]
    globals_head = standard_fonts_and_xfs(fonts, cell_xfs, formats) + palette({10: 0x123456})
    long_text = "Split string across records: " + "abcdefghij" * 3 + "Привіт, світ"
    sst = sst_records(["Група", long_text, ("Rich text", 2, b"\x00" * 12), "Third sheet"], limit=48)

    recs = b""
    recs += cell(0x00FD, 0, 0, 16, struct.pack("<I", 0))
    recs += cell(0x00FD, 1, 0, 15, struct.pack("<I", 1))
    recs += cell(0x0203, 1, 1, 17, struct.pack("<d", 1234.5))
    recs += cell(0x027E, 1, 2, 15, struct.pack("<I", rk_int(42)))
    recs += cell(0x027E, 1, 3, 15, struct.pack("<I", rk_int(123, x100=True)))
    mulrk = struct.pack("<HH", 2, 0)
    mulrk += struct.pack("<HI", 15, rk_float(1.5)) + struct.pack("<HI", 15, rk_int(7))
    mulrk += struct.pack("<HI", 17, rk_int(-250, x100=True)) + struct.pack("<H", 2)
    recs += rec(0x00BD, mulrk)
    recs += cell(0x0205, 2, 3, 15, struct.pack("<BB", 1, 0))
    # Row 3 stays empty.
    recs += cell(0x0006, 4, 0, 15, struct.pack("<d", 2.5) + b"\0" * 6)
    recs += cell(0x0006, 4, 1, 15, struct.pack("<BBBBBBH", 0, 0, 0, 0, 0, 0, 0xFFFF) + b"\0" * 6)
    recs += rec(0x0221, b"\0" * 14)  # an ARRAY record may come between a formula and its text
    recs += rec(0x0207, xl_string("formula text"))
    recs += cell(0x0006, 4, 2, 15, struct.pack("<BBBBBBH", 1, 0, 0, 0, 0, 0, 0xFFFF) + b"\0" * 6)
    recs += cell(0x0006, 4, 3, 15, struct.pack("<BBBBBBH", 2, 0, 0x2A, 0, 0, 0, 0xFFFF) + b"\0" * 6)
    recs += cell(0x0205, 5, 0, 18, struct.pack("<BB", 0x07, 1))
    recs += cell(0x0204, 5, 1, 15, xl_string("label text"))
    recs += rec(0x00BE, struct.pack("<HHHHH", 5, 2, 18, 18, 3))
    recs += cell(0x0203, 5, 4, 19, struct.pack("<d", 45366))
    recs += cell(0x0203, 6, 0, 20, struct.pack("<d", 60))
    recs += cell(0x0203, 6, 1, 21, struct.pack("<d", 0.75))
    recs += cell(0x0203, 6, 2, 22, struct.pack("<d", 45366))
    recs += cell(0x00FD, 6, 3, 23, struct.pack("<I", 2))
    # An embedded chart: its records are not cells of the sheet.
    recs += bof(0x0020) + cell(0x0203, 9, 9, 15, struct.pack("<d", 99)) + eof()
    recs += rec(0x00E5, struct.pack("<H", 2) + struct.pack("<HHHH", 0, 0, 0, 3) + struct.pack("<HHHH", 1, 2, 4, 4))

    third = cell(0x00FD, 0, 0, 15, struct.pack("<I", 3))
    sheets = [
        ("Дані", 0, sheet_stream(recs, dimension=(0, 7, 0, 5))),
        ("Chart", 2, bof(0x0020) + eof()),
        ("Module", 6, bof(0x0010) + eof()),
        ("Third", 0, sheet_stream(third)),
    ]
    stream = workbook_stream(globals_head, sheets, sst)
    if pad:
        stream += b"\0" * max(0, 5000 - len(stream))
    return stream


def small_xls_stream(records, date1904=False, extra_globals=b"", dimension=None, version=0x0600):
    globals_head = standard_fonts_and_xfs([], [xf(0, 164)], fmt_record(164, "yyyy-mm-dd"))
    return workbook_stream(globals_head, [("Sheet1", 0, sheet_stream(records, dimension=dimension))],
                           date1904=date1904, extra_globals=extra_globals, version=version)


def write_xls_fixtures(folder):
    def save(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    crafted = crafted_xls_stream()
    data, layout = compound_file([("Workbook", crafted)])
    save("crafted.xls", data)
    chain = layout["streams"]["Workbook"]
    save("fat_loop.xls", set_fat(data, layout, chain[1], chain[0]))
    save("fat_out_of_range.xls", set_fat(data, layout, chain[1], 0x00FFFFF0))
    save("fat_broken.xls", set_fat(data, layout, chain[1], FREESECT))
    save("dir_loop.xls", set_fat(data, layout, layout["dir"], layout["dir"]))
    save("truncated.xls", data[: len(data) * 6 // 10])
    save("truncated_header.xls", data[:300])
    huge = bytearray(data)
    struct.pack_into("<I", huge, (layout["dir"] + 1) * SECTOR + 128 + 0x78, 0x7FFFFFF0)
    save("stream_too_large.xls", bytes(huge))

    mini_stream = small_xls_stream(cell(0x0204, 0, 0, 15, xl_string("mini")) +
                                   cell(0x0203, 1, 0, 16, struct.pack("<d", 45366)))
    assert len(mini_stream) < CUTOFF
    mini, mini_layout = compound_file([("Workbook", mini_stream)])
    save("mini.xls", mini)
    minifat = bytearray(mini)
    struct.pack_into("<I", minifat, (mini_layout["minifat"] + 1) * SECTOR, 0)
    save("minifat_loop.xls", bytes(minifat))

    save("date1904.xls", compound_file([("Workbook", small_xls_stream(
        cell(0x0203, 0, 0, 16, struct.pack("<d", 0)) + cell(0x0203, 1, 0, 16, struct.pack("<d", 43904)),
        date1904=True))])[0])
    save("filepass.xls", compound_file([("Workbook", small_xls_stream(
        cell(0x0204, 0, 0, 15, xl_string("secret")), extra_globals=rec(0x002F, b"\x01\x00" + b"\0" * 52)))])[0])
    save("biff5_bof.xls", compound_file([("Workbook", small_xls_stream(
        cell(0x0203, 0, 0, 15, struct.pack("<d", 1)), version=0x0500))])[0])
    save("biff5_book.xls", compound_file([("Book", b"\x09\x08\x08\x00\x00\x05\x05\x00" + b"\0" * 4)])[0])
    save("no_workbook.xls", compound_file([("Other", b"hello" * 10)])[0])
    save("encrypted_package.xls", compound_file([("EncryptionInfo", b"\x04\x00\x04\x00" + b"\0" * 60),
                                                 ("EncryptedPackage", b"\x10" + b"\0" * 5000)])[0])
    truncated_record = small_xls_stream(cell(0x0203, 0, 0, 15, struct.pack("<d", 1)))
    truncated_record = truncated_record[:-4] + struct.pack("<HH", 0x0203, 200)
    save("truncated_record.xls", compound_file([("Workbook", truncated_record)])[0])
    short_number = small_xls_stream(rec(0x0203, struct.pack("<HHH", 0, 0, 15) + b"\0\0"))
    save("short_record.xls", compound_file([("Workbook", short_number)])[0])
    save("huge_area.xls", compound_file([("Workbook", small_xls_stream(
        cell(0x0203, 0, 0, 15, struct.pack("<d", 1)) + cell(0x0201, 65535, 65535, 15)))])[0])
    save("wide_row.xls", compound_file([("Workbook", small_xls_stream(
        cell(0x0203, 0, 0, 15, struct.pack("<d", 1)) + cell(0x0203, 2, 16384, 15, struct.pack("<d", 2))))])[0])
    save("huge_dimension.xls", compound_file([("Workbook", small_xls_stream(
        cell(0x0203, 0, 0, 15, struct.pack("<d", 1)) + cell(0x0203, 1, 1, 15, struct.pack("<d", 2)),
        dimension=(0, 1000000, 0, 16384)))])[0])
    bad_sst = small_xls_stream(b"")
    bad_sst = bad_sst.replace(eof() + bof(0x0010), rec(0x00FC, struct.pack("<IIHB", 5, 5, 40, 0) + b"abc")
                              + eof() + bof(0x0010), 1)
    save("sst_truncated.xls", compound_file([("Workbook", bad_sst)])[0])
    bad_offset = bytearray(small_xls_stream(b""))
    at = bad_offset.find(struct.pack("<H", 0x0085))
    struct.pack_into("<I", bad_offset, at + 4, 0x7FFFFF00)
    save("bad_sheet_offset.xls", compound_file([("Workbook", bytes(bad_offset))])[0])
    save("not_ole.xls", b"This is a plain text file, not a workbook.\n")
    save("empty.xls", b"")


def write_difat_loop(folder):
    stream = crafted_xls_stream(pad=False)
    stream += b"\0" * (460 * SECTOR - len(stream))
    data, layout = compound_file([("Workbook", stream)])
    data = bytearray(data)
    loop_sector = layout["streams"]["Workbook"][10]
    struct.pack_into("<I", data, 0x2C, 400)            # FAT sectors: more than the header lists
    struct.pack_into("<II", data, 0x44, loop_sector, 3)  # first DIFAT sector, count
    base = (loop_sector + 1) * SECTOR
    for i in range(127):
        struct.pack_into("<I", data, base + 4 * i, layout["fat_sectors"][0])
    struct.pack_into("<I", data, base + 4 * 127, loop_sector)
    with open(os.path.join(folder, "difat_loop.xls"), "wb") as f:
        f.write(bytes(data))


def write_xlwt_fixture(folder):
    import xlwt

    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Прайс")
    head = xlwt.easyxf("font: bold on, height 220; pattern: pattern solid, fore_colour yellow")
    ws.write_merge(0, 0, 0, 4, "Молочні продукти", head)
    ws.write(1, 0, "Молоко 2.5%")
    ws.write(1, 1, 1234.5, xlwt.easyxf(num_format_str="#,##0.00"))
    ws.write(1, 2, datetime.date(2024, 3, 15), xlwt.easyxf(num_format_str="dd.mm.yyyy"))
    ws.write(1, 3, 12)
    ws.write(1, 4, 0.1)
    ws.write(3, 0, "Кефір")
    ws.write(3, 1, 1000, xlwt.easyxf(num_format_str="#,##0.00"))
    ws.write(3, 2, datetime.date(2024, 3, 15), xlwt.easyxf(num_format_str="m/d/yy"))
    ws.write(3, 3, 12.5)
    ws.write(3, 4, datetime.date(2024, 1, 2), xlwt.easyxf(num_format_str="yyyy-mm-dd"))
    ws.write(4, 0, "pattern", xlwt.easyxf("pattern: pattern fine_dots, fore_colour red"))
    ws.write(4, 1, datetime.time(9, 30), xlwt.easyxf(num_format_str="hh:mm"))
    ws.write(4, 2, 0.256, xlwt.easyxf(num_format_str="0%"))
    ws.write(4, 3, True)
    ws.write(4, 4, 4820000123456)
    ws.write(5, 0, "italic red", xlwt.easyxf("font: italic on, colour red, height 180, name Times New Roman"))
    ws.write_merge(5, 7, 1, 1, "down")
    ws.write(5, 2, -1234.567, xlwt.easyxf(num_format_str="#,##0.00"))
    ws.write(5, 3, 1234567.891, xlwt.easyxf(num_format_str="#,##0.00"))
    ws.write(5, 4, "green", xlwt.easyxf("pattern: pattern solid, fore_colour bright_green"))
    ws.write_merge(6, 6, 2, 3, "across")
    ws.write(7, 0, "last")
    ws.write(7, 4, 0.5, xlwt.easyxf(num_format_str="h:mm AM/PM"))
    second = wb.add_sheet("Second")
    second.write(0, 0, "second")
    second.write(0, 1, 42)
    third = wb.add_sheet("Третій")
    third.write(0, 0, "third")
    wb.save(os.path.join(folder, "basic.xls"))


# ---------------------------------------------------------------------------
# xlsx fixtures


def write_openpyxl_fixture(folder):
    import openpyxl
    from openpyxl.styles import Font, PatternFill
    from openpyxl.styles.colors import Color

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Прайс"
    ws["A1"] = "Молочні продукти"
    ws.merge_cells("A1:E1")
    ws["A1"].font = Font(name="Calibri", bold=True, size=11)
    ws["A1"].fill = PatternFill("solid", fgColor="FFFF00")
    ws["A2"] = "Молоко 2.5%"
    ws["B2"] = 1234.5
    ws["B2"].number_format = "#,##0.00"
    ws["C2"] = datetime.date(2024, 3, 15)
    ws["C2"].number_format = "dd.mm.yyyy"
    ws["D2"] = 12
    ws["E2"] = 0.1
    ws["A4"] = "Кефір"
    ws["B4"] = 1000
    ws["B4"].number_format = "#,##0.00"
    ws["C4"] = datetime.date(2024, 3, 15)
    ws["C4"].number_format = "m/d/yy"
    ws["D4"] = 12.5
    ws["E4"] = datetime.date(2024, 1, 2)
    ws["E4"].number_format = "yyyy-mm-dd"
    ws["A5"] = "pattern"
    ws["A5"].fill = PatternFill("darkGray", fgColor="FF0000")
    ws["B5"] = datetime.time(9, 30)
    ws["B5"].number_format = "hh:mm"
    ws["C5"] = 0.256
    ws["C5"].number_format = "0%"
    ws["D5"] = True
    ws["E5"] = 4820000123456
    ws["A6"] = "italic red"
    ws["A6"].font = Font(name="Times New Roman", italic=True, size=9, color="FF0000")
    ws["B6"] = "down"
    ws.merge_cells("B6:B8")
    ws["C6"] = -1234.567
    ws["C6"].number_format = "#,##0.00"
    ws["D6"] = 1234567.891
    ws["D6"].number_format = "#,##0.00"
    ws["E6"] = "theme"
    ws["E6"].fill = PatternFill("solid", fgColor=Color(theme=4, tint=0.3999755851924192))
    ws["C7"] = "across"
    ws.merge_cells("C7:D7")
    ws["A8"] = "last"
    ws["E8"] = 0.5
    ws["E8"].number_format = "h:mm AM/PM"
    second = wb.create_sheet("Second")
    second["A1"] = "second"
    second["B1"] = 42
    third = wb.create_sheet("Третій")
    third["A1"] = "third"
    wb.save(os.path.join(folder, "basic.xlsx"))


CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
</Types>"""

ROOT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"
 Target="xl/workbook.xml"/>
</Relationships>"""

REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"


def workbook_xml(sheets, date1904=False):
    items = "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (name, i + 1, i + 1)
                    for i, name in enumerate(sheets))
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            '<workbookPr%s/><sheets>%s</sheets></workbook>' % (' date1904="1"' if date1904 else "", items))


def workbook_rels(parts):
    items = "".join('<Relationship Id="rId%d" Type="%s%s" Target="%s"/>' % (i + 1, REL, kind, target)
                    for i, (kind, target) in enumerate(parts))
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s'
            '</Relationships>' % items)


def sheet_xml(rows, merges="", dimension="", prefix=""):
    p = prefix + ":" if prefix else ""
    ns = ' xmlns%s="http://schemas.openxmlformats.org/spreadsheetml/2006/main"' % (":" + prefix if prefix else "")
    return ('<?xml version="1.0" encoding="UTF-8"?><{p}worksheet{ns}>{dim}<{p}sheetData>{rows}</{p}sheetData>'
            '{merges}</{p}worksheet>').format(p=p, ns=ns, rows=rows, merges=merges, dim=dimension)


def simple_xlsx(path, sheet, extra=None, stored=False, sheets=("Sheet1",)):
    parts = [("worksheet", "worksheets/sheet%d.xml" % (i + 1)) for i in range(len(sheets))]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", workbook_xml(sheets))
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels(parts))
        for i in range(len(sheets)):
            z.writestr("xl/worksheets/sheet%d.xml" % (i + 1), sheet if i == 0 else sheet_xml(""))
        for name, content in (extra or {}).items():
            z.writestr(name, content)


CRAFTED_STYLES = """<?xml version="1.0" encoding="UTF-8"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<numFmts count="8">
<numFmt numFmtId="164" formatCode="0.00"/>
<numFmt numFmtId="165" formatCode="dd.mm.yyyy"/>
<numFmt numFmtId="166" formatCode="#,##0.00_);[Red](#,##0.00)"/>
<numFmt numFmtId="167" formatCode="0.000E+00"/>
<numFmt numFmtId="168" formatCode="&quot;Qty: &quot;0"/>
<numFmt numFmtId="169" formatCode="[h]:mm:ss"/>
<numFmt numFmtId="170" formatCode="# ?/?"/>
<numFmt numFmtId="171" formatCode="0.00;-0.00;&quot;zero&quot;"/>
<numFmt numFmtId="14" formatCode="mm-dd-yy"/>
</numFmts>
<fonts count="4">
<font><sz val="11"/><color theme="1"/><name val="Calibri"/></font>
<font><b/><sz val="12"/><color theme="1"/><name val="Calibri"/></font>
<font><i val="1"/><b val="0"/><sz val="10.5"/><color indexed="10"/><name val="Arial"/></font>
<font><sz val="11"/><color theme="4" tint="-0.249977111117893"/><name val="Calibri"/></font>
</fonts>
<fills count="5">
<fill><patternFill patternType="none"/></fill>
<fill><patternFill patternType="gray125"/></fill>
<fill><patternFill patternType="solid"><fgColor indexed="13"/><bgColor indexed="64"/></patternFill></fill>
<fill><patternFill patternType="solid"><fgColor theme="5" tint="-0.249977111117893"/></patternFill></fill>
<fill><gradientFill degree="90"><stop position="0"><color rgb="FFFFFFFF"/></stop></gradientFill></fill>
</fills>
<colors><indexedColors>
<rgbColor rgb="FF000000"/><rgbColor rgb="FFFFFFFF"/><rgbColor rgb="FFFF0000"/><rgbColor rgb="FF00FF00"/>
<rgbColor rgb="FF0000FF"/><rgbColor rgb="FFFFFF00"/><rgbColor rgb="FFFF00FF"/><rgbColor rgb="FF00FFFF"/>
<rgbColor rgb="FF000000"/><rgbColor rgb="FFFFFFFF"/><rgbColor rgb="FFCC0000"/><rgbColor rgb="FF00FF00"/>
<rgbColor rgb="FF0000FF"/><rgbColor rgb="FFABCDEF"/>
</indexedColors></colors>
<cellXfs count="16">
<xf numFmtId="0" fontId="0" fillId="0"/>
<xf numFmtId="164" fontId="0" fillId="0"/>
<xf numFmtId="165" fontId="0" fillId="0"/>
<xf numFmtId="166" fontId="0" fillId="0"/>
<xf numFmtId="167" fontId="0" fillId="0"/>
<xf numFmtId="168" fontId="0" fillId="0"/>
<xf numFmtId="169" fontId="0" fillId="0"/>
<xf numFmtId="170" fontId="0" fillId="0"/>
<xf numFmtId="171" fontId="0" fillId="0"/>
<xf numFmtId="0" fontId="1" fillId="2" applyFont="1" applyFill="1"/>
<xf numFmtId="0" fontId="2" fillId="3" applyFont="1" applyFill="1"/>
<xf numFmtId="14" fontId="0" fillId="0"/>
<xf numFmtId="3" fontId="3" fillId="4"/>
<xf numFmtId="10" fontId="0" fillId="1"/>
<xf numFmtId="49" fontId="0" fillId="0"/>
<xf numFmtId="22" fontId="0" fillId="0"/>
</cellXfs>
</styleSheet>"""

THEME = """<?xml version="1.0" encoding="UTF-8"?>
<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office Theme">
<a:themeElements><a:clrScheme name="Office">
<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>
<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>
<a:dk2><a:srgbClr val="1F497D"/></a:dk2>
<a:lt2><a:srgbClr val="EEECE1"/></a:lt2>
<a:accent1><a:srgbClr val="4F81BD"/></a:accent1>
<a:accent2><a:srgbClr val="C0504D"/></a:accent2>
<a:accent3><a:srgbClr val="9BBB59"/></a:accent3>
<a:accent4><a:srgbClr val="8064A2"/></a:accent4>
<a:accent5><a:srgbClr val="4BACC6"/></a:accent5>
<a:accent6><a:srgbClr val="F79646"/></a:accent6>
<a:hlink><a:srgbClr val="0000FF"/></a:hlink>
<a:folHlink><a:srgbClr val="800080"/></a:folHlink>
</a:clrScheme></a:themeElements></a:theme>"""

SHARED_STRINGS = """<?xml version="1.0" encoding="UTF-8"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="5" uniqueCount="5">
<si><t>plain</t></si>
<si><r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space="preserve"> Normal</t></r><rPh sb="0" eb="1"><t>IGNORED</t></rPh></si>
<si><t>a_x0009_b_x005F_x0041_</t></si>
<si><t>&lt;tag&gt; &amp; &#1058;&#x456;</t></si>
<si><t><![CDATA[cdata <kept>]]></t></si>
</sst>"""

CRAFTED_ROWS = (
    '<x:row r="1">'
    '<x:c r="A1" t="s"><x:v>0</x:v></x:c><x:c r="B1" t="s"><x:v>1</x:v></x:c><x:c r="C1" t="s"><x:v>2</x:v></x:c>'
    '<x:c r="D1" t="s"><x:v>3</x:v></x:c><x:c r="E1" t="s"><x:v>99</x:v></x:c><x:c r="F1" t="s"><x:v>4</x:v></x:c>'
    '</x:row>'
    '<x:row r="2">'
    '<x:c r="A2" t="inlineStr"><x:is><x:r><x:t>in</x:t></x:r><x:r><x:t>line</x:t></x:r></x:is></x:c>'
    '<x:c r="B2" t="str"><x:f>A1</x:f><x:v>formula text</x:v></x:c>'
    '<x:c r="C2" t="b"><x:v>1</x:v></x:c>'
    '<x:c r="D2" t="e"><x:f>1/0</x:f><x:v>#DIV/0!</x:v></x:c>'
    '<x:c r="E2"><x:f>1+1</x:f><x:v>2</x:v></x:c>'
    '<x:c r="F2"><x:f>NOW()</x:f></x:c>'
    '</x:row>'
    '<x:row r="3">'
    '<x:c r="A3" s="1"><x:v>3.14159</x:v></x:c><x:c r="B3" s="2"><x:v>0</x:v></x:c>'
    '<x:c r="C3" s="3"><x:v>-1234.5</x:v></x:c><x:c r="D3" s="4"><x:v>12345.678</x:v></x:c>'
    '<x:c r="E3" s="5"><x:v>7</x:v></x:c><x:c r="F3" s="15"><x:v>43904.5</x:v></x:c>'
    '</x:row>'
    '<x:row>'
    '<x:c s="6"><x:v>1.5</x:v></x:c><x:c s="7"><x:v>2.75</x:v></x:c><x:c s="8"><x:v>0</x:v></x:c>'
    '<x:c s="8"><x:v>-2</x:v></x:c><x:c t="d"><x:v>2024-03-15T00:00:00</x:v></x:c>'
    '<x:c s="11"><x:v>43904</x:v></x:c>'
    '</x:row>'
    '<x:row r="6">'
    '<x:c r="A6" s="9" t="inlineStr"><x:is><x:t>styled</x:t></x:is></x:c>'
    '<x:c r="B6" s="10"><x:v>555</x:v></x:c>'
    '<x:c r="C6" s="12"><x:v>1234567</x:v></x:c><x:c r="D6" s="13"><x:v>0.12345</x:v></x:c>'
    '<x:c r="E6" s="14"><x:v>5</x:v></x:c><x:c r="F6" s="99"><x:v>6</x:v></x:c>'
    '</x:row>'
    '<x:row r="8"><x:c r="A8"><x:v>8</x:v></x:c><x:c r="B8" s="10"/></x:row>'
    '<x:row r="7"><x:c r="A7"><x:v>7</x:v></x:c></x:row>'
)

CRAFTED_MERGES = '<x:mergeCells count="2"><x:mergeCell ref="A6:B6"/><x:mergeCell ref="A7:A8"/></x:mergeCells>'


def write_crafted_xlsx(folder):
    with zipfile.ZipFile(os.path.join(folder, "crafted.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", workbook_xml(["Data", "Chart", "Last"], date1904=True))
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels([
            ("worksheet", "worksheets/sheet1.xml"), ("chartsheet", "chartsheets/sheet1.xml"),
            ("worksheet", "/xl/worksheets/../worksheets/sheet2.xml"), ("styles", "styles.xml"),
            ("sharedStrings", "sharedStrings.xml"), ("theme", "theme/theme1.xml")]))
        z.writestr("xl/styles.xml", CRAFTED_STYLES)
        z.writestr("xl/theme/theme1.xml", THEME)
        z.writestr("xl/sharedStrings.xml", SHARED_STRINGS)
        z.writestr("xl/worksheets/sheet1.xml", sheet_xml(CRAFTED_ROWS, CRAFTED_MERGES, prefix="x"))
        z.writestr("xl/chartsheets/sheet1.xml", "<chartsheet/>")
        z.writestr("xl/worksheets/sheet2.xml", sheet_xml('<row r="2"><c r="B2" t="inlineStr"><is><t>last</t>'
                                                        '</is></c></row>'))


def write_xlsx_fixtures(folder):
    def path(name):
        return os.path.join(folder, name)

    write_crafted_xlsx(folder)
    simple_xlsx(path("huge_dimension.xlsx"), sheet_xml(
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="B2"><v>2</v></c></row>',
        dimension='<dimension ref="A1:XFD1048576"/>'))
    simple_xlsx(path("huge_area.xlsx"), sheet_xml(
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>'))
    simple_xlsx(path("beyond_sheet.xlsx"), sheet_xml('<row r="1"><c r="A2000000"><v>1</v></c></row>'))
    simple_xlsx(path("bad_sheet_xml.xlsx"), '<worksheet><sheetData><row r="1"><c r="A1"')
    simple_xlsx(path("entity.xlsx"), '<?xml version="1.0"?><!DOCTYPE lol [<!ENTITY lol "lol"><!ENTITY lol2 '
                '"&lol;&lol;&lol;">]><worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&lol2;'
                '</t></is></c></row></sheetData></worksheet>')
    # Texts longer than the scanner's chunks, with references and line ends
    # across the chunk borders (within the 1 MiB a cell may hold); and one
    # longer than a cell can hold.
    simple_xlsx(path("long_text.xlsx"), sheet_xml(
        '<row r="1"><c r="A1" t="inlineStr"><is><t>' + "x&amp;y\r\n" * 200000 + '</t></is></c>'
        '<c r="B1"><v>1</v></c></row>'))
    simple_xlsx(path("too_long_text.xlsx"), sheet_xml(
        '<row r="1"><c r="A1" t="inlineStr"><is><t>' + "x" * (5 << 20) + '</t></is></c></row>'))
    # Cells that show more than the file holds: a shared string of almost
    # 1 MiB in twenty cells of a row, and a text format that shows its text
    # a thousand times.
    shared = ('<?xml version="1.0" encoding="UTF-8"?><sst count="1" uniqueCount="1"><si><t>'
              + "s" * ((1 << 20) - 100) + '</t></si></sst>')
    simple_xlsx(path("shared_amplified.xlsx"), sheet_xml(
        '<row r="1">' + '<c t="s"><v>0</v></c>' * 20 + '</row>'), extra={"xl/sharedStrings.xml": shared})
    # A hundred rows that show that string in fifteen columns each, every row
    # in other columns.
    def letters(col):
        name = ""
        col += 1
        while col:
            col, rest = divmod(col - 1, 26)
            name = chr(ord("A") + rest) + name
        return name
    rows = "".join('<row r="%d">' % (r + 1) + "".join(
        '<c r="%s%d" t="s"><v>0</v></c>' % (letters(15 * r + c), r + 1) for c in range(15)) + "</row>"
        for r in range(100))
    simple_xlsx(path("shifting_wide_cells.xlsx"), sheet_xml(rows), extra={"xl/sharedStrings.xml": shared})
    styles = ('<?xml version="1.0" encoding="UTF-8"?><styleSheet><numFmts count="1">'
              '<numFmt numFmtId="164" formatCode="' + "@" * 1000 + '"/></numFmts>'
              '<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>')
    simple_xlsx(path("format_amplified.xlsx"), sheet_xml(
        '<row r="1"><c r="A1" t="inlineStr"><is><t>short</t></is></c></row>'
        '<row r="2"><c r="B2" s="1" t="inlineStr"><is><t>' + "f" * 2000 + '</t></is></c></row>'),
        extra={"xl/styles.xml": styles})
    simple_xlsx(path("missing_sheet.xlsx"), sheet_xml(""), sheets=("One", "Two"))
    # The second sheet's part is named in the relationships but absent from the archive.
    with zipfile.ZipFile(path("missing_sheet.xlsx"), "r") as z:
        kept = {n: z.read(n) for n in z.namelist() if n != "xl/worksheets/sheet2.xml"}
    with zipfile.ZipFile(path("missing_sheet.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        for n, content in kept.items():
            z.writestr(n, content)

    with zipfile.ZipFile(path("bad_workbook_xml.xlsx"), "w") as z:
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", "<workbook><sheets><sheet name='x'")
    with zipfile.ZipFile(path("no_workbook.xlsx"), "w") as z:
        z.writestr("readme.txt", "no workbook here")
    with open(path("basic.xlsx"), "rb") as f:
        basic = f.read()
    with open(path("truncated.xlsx"), "wb") as f:
        f.write(basic[: len(basic) // 2])
    with open(path("not_zip.xlsx"), "wb") as f:
        f.write(b"This is a plain text file, not a workbook.\n")
    with open(path("empty.xlsx"), "wb") as f:
        f.write(b"")

    # A stored sheet part with one byte changed after the checksum was taken.
    simple_xlsx(path("crc.xlsx"), sheet_xml('<row r="1"><c r="A1"><v>12345</v></c></row>'), stored=True)
    with open(path("crc.xlsx"), "rb") as f:
        data = bytearray(f.read())
    at = data.find(b"<v>12345</v>")
    data[at + 3] = ord("9")
    with open(path("crc.xlsx"), "wb") as f:
        f.write(bytes(data))

    # Zip-level encryption flag on the sheet part.
    simple_xlsx(path("zip_encrypted.xlsx"), sheet_xml('<row r="1"><c r="A1"><v>1</v></c></row>'))
    with open(path("zip_encrypted.xlsx"), "rb") as f:
        data = bytearray(f.read())
    name = b"xl/worksheets/sheet1.xml"
    for signature, flag_offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = 0
        while True:
            at = data.find(signature, at)
            if at < 0:
                break
            name_offset = at + (30 if signature == b"PK\x03\x04" else 46)
            if data[name_offset:name_offset + len(name)] == name:
                struct.pack_into("<H", data, at + flag_offset, struct.unpack_from("<H", data, at + flag_offset)[0] | 1)
            at += 4
    with open(path("zip_encrypted.xlsx"), "wb") as f:
        f.write(bytes(data))

    with open(path("encrypted.xlsx"), "wb") as f:
        f.write(compound_file([("EncryptionInfo", b"\x04\x00\x04\x00" + b"\0" * 60),
                               ("EncryptedPackage", b"\x10" + b"\0" * 5000)])[0])
    with open(path("ole.xlsx"), "wb") as f:
        f.write(compound_file([("Workbook", crafted_xls_stream())])[0])


def write_bomb(folder, name, parts_mib):
    """A well-formed workbook whose parts inflate to the given sizes (MiB):
    mostly blanks inside the sheet data. With "lying" in the name the sizes
    declared in the archive are patched down to 1000 bytes."""
    path = os.path.join(folder, name)
    block = b" " * (1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", workbook_xml(["Sheet1"]))
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels([("worksheet", "worksheets/sheet1.xml"),
                                                                ("sharedStrings", "sharedStrings.xml")]))
        for part, mib in zip(("xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"), parts_mib):
            with z.open(part, "w", force_zip64=True) as f:
                f.write(b'<?xml version="1.0"?><worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row>')
                for _ in range(mib):
                    f.write(block)
                f.write(b"</sheetData></worksheet>")
    if "lying" in name:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        patch_declared_size(data, b"xl/worksheets/sheet1.xml", 1000)
        with open(path, "wb") as f:
            f.write(bytes(data))


def patch_declared_size(data, target, size):
    """Sets the uncompressed size that the local header and the central
    directory declare for one entry (in the zip64 extra field when the
    32-bit field holds 0xFFFFFFFF)."""
    for signature, size_offset, name_offset, lengths_offset in ((b"PK\x03\x04", 22, 30, 26),
                                                                (b"PK\x01\x02", 24, 46, 28)):
        at = data.find(signature)
        while at >= 0:
            name_len, extra_len = struct.unpack_from("<HH", data, at + lengths_offset)
            if data[at + name_offset:at + name_offset + name_len] == target:
                if struct.unpack_from("<I", data, at + size_offset)[0] == 0xFFFFFFFF:
                    extra = at + name_offset + name_len
                    end = extra + extra_len
                    while extra + 4 <= end:
                        tag, length = struct.unpack_from("<HH", data, extra)
                        if tag == 1:
                            struct.pack_into("<Q", data, extra + 4, size)
                        extra += 4 + length
                else:
                    struct.pack_into("<I", data, at + size_offset, size)
            at = data.find(signature, at + 4)


def write_many_cells(folder):
    """Ten million blank cells: some 40 MiB of sheet in a small archive."""
    row = b"<row>" + b"<c/>" * 10000 + b"</row>"
    with zipfile.ZipFile(os.path.join(folder, "many_cells.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", workbook_xml(["Sheet1"]))
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels([("worksheet", "worksheets/sheet1.xml")]))
        with z.open("xl/worksheets/sheet1.xml", "w") as f:
            f.write(b'<?xml version="1.0"?><worksheet><sheetData>')
            for _ in range(1000):
                f.write(row)
            f.write(b"</sheetData></worksheet>")


def write_bloated_styles(folder):
    """Six million cell formats in some 30 MiB of styles."""
    styles = ('<?xml version="1.0" encoding="UTF-8"?><styleSheet><cellXfs>' + "<xf/>" * 6000000 +
              '</cellXfs></styleSheet>')
    simple_xlsx(os.path.join(folder, "bloated_styles.xlsx"), sheet_xml('<row r="1"><c r="A1"><v>1</v></c></row>'),
                extra={"xl/styles.xml": styles})


def write_many_parts(folder):
    """A workbook in an archive of seventy thousand parts."""
    simple_xlsx(os.path.join(folder, "many_parts.xlsx"), sheet_xml(""),
                extra={"xl/media/%d.bin" % i: b"" for i in range(70000)}, stored=True)


LARGE = {
    "bomb.xlsx": lambda folder: write_bomb(folder, "bomb.xlsx", [300]),
    "lying_bomb.xlsx": lambda folder: write_bomb(folder, "lying_bomb.xlsx", [300]),
    "two_part_bomb.xlsx": lambda folder: write_bomb(folder, "two_part_bomb.xlsx", [140, 140]),
    "difat_loop.xls": write_difat_loop,
    "many_cells.xlsx": write_many_cells,
    "many_parts.xlsx": write_many_parts,
    "bloated_styles.xlsx": write_bloated_styles,
}


def write_corpus(folder):
    """The fuzz targets' seed corpora: small files, sound and damaged."""
    import tempfile

    with tempfile.TemporaryDirectory() as work:
        write_openpyxl_fixture(work)
        write_xlsx_fixtures(work)
        write_xls_fixtures(work)
        picks = {
            "xlsx": ["crafted.xlsx", "truncated.xlsx", "not_zip.xlsx", "no_workbook.xlsx", "bad_sheet_xml.xlsx",
                     "huge_area.xlsx", "entity.xlsx", "zip_encrypted.xlsx", "crc.xlsx", "beyond_sheet.xlsx"],
            "xls": ["mini.xls", "date1904.xls", "crafted.xls", "fat_loop.xls", "dir_loop.xls", "minifat_loop.xls",
                    "truncated.xls", "filepass.xls", "sst_truncated.xls", "huge_area.xls", "truncated_record.xls"],
        }
        for kind, names in picks.items():
            os.makedirs(os.path.join(folder, kind), exist_ok=True)
            for name in names:
                with open(os.path.join(work, name), "rb") as f:
                    data = f.read()
                with open(os.path.join(folder, kind, name), "wb") as f:
                    f.write(data)
        small = compound_file([("Workbook", crafted_xls_stream(pad=False))])[0]
        with open(os.path.join(folder, "xls", "crafted_mini.xls"), "wb") as f:
            f.write(small)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if sys.argv[1] == "--corpus" and len(sys.argv) == 3:
        write_corpus(sys.argv[2])
        return 0
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    names = sys.argv[2:]
    if not names:
        write_openpyxl_fixture(folder)
        write_xlwt_fixture(folder)
        write_xlsx_fixtures(folder)
        write_xls_fixtures(folder)
        return 0
    for name in names:
        LARGE[name](folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
