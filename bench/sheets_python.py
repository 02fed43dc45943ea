#!/usr/bin/env python3
"""Reads a workbook row by row with a Python library, for the sheet reading
benchmark, and prints the same line as sheets_bench:

    sheets_python.py openpyxl FILE.xlsx    (read_only=True, iterating values)
    sheets_python.py xlrd FILE.xls

"rows=R cells=C seconds=S rows_per_s=X peak_rss_mib=M"
"""

import resource
import sys
import time


def read_openpyxl(path):
    import openpyxl

    wb = openpyxl.load_workbook(path, read_only=True)
    ws = wb.worksheets[0]
    rows = cells = 0
    for values in ws.iter_rows(values_only=True):
        rows += 1
        cells += sum(1 for v in values if v is not None and v != "")
    wb.close()
    return rows, cells


def read_xlrd(path):
    import xlrd

    book = xlrd.open_workbook(path)
    sheet = book.sheet_by_index(0)
    rows = cells = 0
    for r in range(sheet.nrows):
        values = sheet.row_values(r)
        rows += 1
        cells += sum(1 for v in values if v != "")
    return rows, cells


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("openpyxl", "xlrd"):
        print(__doc__, file=sys.stderr)
        return 2
    start = time.perf_counter()
    rows, cells = (read_openpyxl if sys.argv[1] == "openpyxl" else read_xlrd)(sys.argv[2])
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("rows=%d cells=%d seconds=%.4f rows_per_s=%.0f peak_rss_mib=%.1f"
          % (rows, cells, seconds, rows / seconds if seconds > 0 else 0, peak))
    return 0


if __name__ == "__main__":
    sys.exit(main())
