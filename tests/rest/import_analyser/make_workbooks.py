#!/usr/bin/env python3
"""Writes the workbooks that the price-list analyser tests read.

    make_workbooks.py FOLDER

pricelist.xlsx: a supplier's price list with a merged title row, an empty
row, a header row (one header with a line break, one with a trailing blank),
two levels of group headings (merged yellow bold 12-point rows and unmerged
blue bold 10.5-point rows) and goods rows under them.

sizes.xlsx: one goods row under a header, then group rows whose first cells
use font sizes of their own, some fractional (8, 9.333, 10.5, 11.005, 12.75,
14, 15.5, 16, 18): nine styles, one more than the analyser keeps.
"""

import os
import sys

from openpyxl import Workbook
from openpyxl.styles import Font, PatternFill

YELLOW = PatternFill(fill_type="solid", start_color="FFFFFF00", end_color="FFFFFF00")
LEVEL1 = Font(name="Arial", bold=True, size=12, color="FF000000")
LEVEL2 = Font(name="Arial", bold=True, size=10.5, color="FF0000FF")

HEADER = ["Найменування", "Артикул", "EAN13", "Ціна, грн", "PRICE_RRP", "Бренд", "Примітка\n(коментар)", "Країна "]

# (kind, values): "1" and "2" are headings of the two levels, "-" a goods row.
BODY = [
    ("1", ["Бакалія"]),
    ("2", ["Крупи"]),
    ("-", ["Крупа гречана 1кг", "PZ-1001", "4820000000031", 47.5, 62.9, "Козуб", "хіт", "Україна"]),
    ("-", ["Рис довгозернистий 1кг", "PZ-1310", "4820000000055", 55, 71.5, "Козуб", None, "В'єтнам"]),
    ("2", ["Борошно"]),
    ("-", ["Борошно пшеничне 2кг", "PZ-1205", "4820000000048", 38.2, 52, "Сто пудів", None, "Україна"]),
    ("1", ["Напої"]),
    ("2", ["Соки"]),
    ("-", ["Сік яблучний 1л", "NP-2001", "4820000000123", 41.9, 54.5, "Сандора", None, "Україна"]),
    ("-", ["Сік томатний 1л", "NP-2002", "4820000000130", 39.99, 49.9, "Сандора", "акція", "Україна"]),
]


def pricelist(path):
    wb = Workbook()
    ws = wb.active
    ws.title = "Прайс"
    ws.append(["Прайс-лист ТОВ «Постачальник» на 01.03.2026"])
    ws.merge_cells(start_row=1, start_column=1, end_row=1, end_column=len(HEADER))
    ws.cell(row=1, column=1).font = Font(bold=True, size=14)
    ws.append([])
    ws.append(HEADER)
    for c in range(1, len(HEADER) + 1):
        ws.cell(row=3, column=c).font = Font(bold=True)
    row = 3
    for kind, values in BODY:
        row += 1
        for c, v in enumerate(values, start=1):
            if v is not None:
                ws.cell(row=row, column=c, value=v)
        first = ws.cell(row=row, column=1)
        if kind == "1":
            ws.merge_cells(start_row=row, start_column=1, end_row=row, end_column=len(HEADER))
            first.font = LEVEL1
            first.fill = YELLOW
        elif kind == "2":
            first.font = LEVEL2
        else:
            for c in (4, 5):
                ws.cell(row=row, column=c).number_format = "0.00"
    wb.save(path)


def sizes(path):
    wb = Workbook()
    ws = wb.active
    ws.append(["Назва", "Ціна", "Код"])
    ws.append(["Товар перший", "10.50", "A-1"])
    for size in (8, 9.333, 10.5, 11.005, 12.75, 14, 15.5, 16, 18):
        ws.append(["Група %s" % size])
        ws.cell(row=ws.max_row, column=1).font = Font(size=size)
        ws.append(["Товар %s" % size, "1", "B"])
    wb.save(path)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    pricelist(os.path.join(folder, "pricelist.xlsx"))
    sizes(os.path.join(folder, "sizes.xlsx"))


if __name__ == "__main__":
    main()
