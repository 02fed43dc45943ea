#!/usr/bin/env python3
"""Writes the files of the import benchmark.

    import_make.py csv PATH ROWS     an invoice as a supplier sends it
    import_make.py xlsx PATH ROWS    a price list, openpyxl in write-only mode

The invoice: UTF-8 with a byte-order mark, CR LF line ends, ";" between
fields, a title line and a blank line, then the header "Назва;Кількість;Ціна"
and ROWS lines with a decimal comma (a quantity "12,345", a price "41,90").

The price list: one sheet "Прайс", a title row, the header "Назва", "Ціна",
then ROWS rows of a name and a price cell (a number, format "0.00").

Both hold the same goods names, all different, so nothing in the database
matches them.
"""

import sys


def name(i):
    return "Товар тестовий №%d (упаковка %d шт.)" % (i, 1 + i % 24)


def quantity(i):
    return (i * 13) % 100000 / 1000 + 1


def price(i):
    return (i * 37) % 100000 / 100 + 0.5


def write_csv(path, count):
    with open(path, "w", encoding="utf-8-sig", newline="") as f:
        f.write("Накладна № 15 від 01.03.2026\r\n\r\n")
        f.write("Назва;Кількість;Ціна\r\n")
        for i in range(1, count + 1):
            f.write("%s;%s;%s\r\n" % (name(i), ("%.3f" % quantity(i)).replace(".", ","),
                                      ("%.2f" % price(i)).replace(".", ",")))


def write_xlsx(path, count):
    import openpyxl
    from openpyxl.cell import WriteOnlyCell

    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Прайс")
    ws.append(["Прайс-лист ТОВ «Тест» на 01.03.2026"])
    ws.append(["Назва", "Ціна"])
    for i in range(1, count + 1):
        cell = WriteOnlyCell(ws, value=round(price(i), 2))
        cell.number_format = "0.00"
        ws.append([name(i), cell])
    wb.save(path)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("csv", "xlsx"):
        sys.exit("usage: import_make.py csv|xlsx PATH ROWS")
    count = int(sys.argv[3])
    if sys.argv[1] == "csv":
        write_csv(sys.argv[2], count)
    else:
        write_xlsx(sys.argv[2], count)


if __name__ == "__main__":
    main()
