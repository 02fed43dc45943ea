#!/usr/bin/env python3
"""Writes the workbooks of the sheet reading benchmark.

    sheets_make.py FOLDER XLSX_ROWS XLS_ROWS

FOLDER/bench.xlsx: XLSX_ROWS data rows of 10 columns, written by openpyxl in
write-only mode; FOLDER/bench.xls: the same columns for XLS_ROWS rows on one
sheet, written by xlwt (an xls sheet holds at most 65,536 rows). Both have a
header row first. The columns are what a price list holds: an id, a name,
a price in "#,##0.00", a quantity, a date in "dd.mm.yyyy", a category, a
weight, a flag, a 13-digit barcode and a description.
"""

import datetime
import os
import random
import sys

HEADER = ["ID", "Name", "Price", "Qty", "Date", "Category", "Weight", "Active", "Barcode", "Description"]
CATEGORIES = ["Молочні продукти", "Хліб", "Напої", "Овочі", "Фрукти", "М'ясо", "Риба", "Крупи"]


def rows(count):
    rnd = random.Random(20240315)
    start = datetime.date(2023, 1, 1)
    for i in range(count):
        yield [
            i + 1,
            "Товар %06d %s" % (i + 1, rnd.choice(["А", "Б", "В", "Г"])),
            round(rnd.uniform(1, 25000), 2),
            rnd.randint(0, 500),
            start + datetime.timedelta(days=i % 700),
            CATEGORIES[i % len(CATEGORIES)],
            round(rnd.uniform(0.05, 30), 3),
            i % 3 != 0,
            4820000000000 + i,
            "Опис товару номер %d, упаковка %d шт." % (i + 1, 1 + i % 24),
        ]


def write_xlsx(path, count):
    import openpyxl
    from openpyxl.cell import WriteOnlyCell

    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Прайс")
    ws.append(HEADER)
    for values in rows(count):
        price = WriteOnlyCell(ws, value=values[2])
        price.number_format = "#,##0.00"
        date = WriteOnlyCell(ws, value=values[4])
        date.number_format = "dd.mm.yyyy"
        ws.append(values[:2] + [price, values[3], date] + values[5:])
    wb.save(path)


def write_xls(path, count):
    import xlwt

    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Прайс")
    price = xlwt.easyxf(num_format_str="#,##0.00")
    date = xlwt.easyxf(num_format_str="dd.mm.yyyy")
    plain = xlwt.Style.default_style
    for c, text in enumerate(HEADER):
        ws.write(0, c, text)
    for r, values in enumerate(rows(count), start=1):
        for c, value in enumerate(values):
            ws.write(r, c, value, price if c == 2 else date if c == 4 else plain)
        if r % 1000 == 0:
            ws.flush_row_data()
    wb.save(path)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    folder, xlsx_rows, xls_rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if xls_rows > 65535:
        print("an xls sheet holds at most 65,535 data rows", file=sys.stderr)
        return 2
    write_xlsx(os.path.join(folder, "bench.xlsx"), xlsx_rows)
    write_xls(os.path.join(folder, "bench.xls"), xls_rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
