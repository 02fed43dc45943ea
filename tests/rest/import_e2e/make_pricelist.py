# Writes a small price list workbook with group headings by layout:
#   level 1: bold 12-point text merged across the row; level 2: bold 10-point text.
import sys
from openpyxl import Workbook
from openpyxl.styles import Font

wb = Workbook()
ws = wb.active
ws.title = "Прайс"
ws.append(["Прайс-лист ТОВ «Тест» на 01.03.2026"])
ws.append(["Назва", "Ціна", "Штрихкод"])
rows = [
    ("level1", "Молочні продукти"),
    ("item", ("Молоко 2,5%", 41.9, "4820000000017")),
    ("level2", "Сири"),
    ("item", ("Сир Гауда", 1234.5, "")),
    ("item", ("Сир Бри", 350, "4820000000999")),
    ("level1", "Напої"),
    ("item", ("Вода 1,5 л", 18.25, "")),
]
for kind, value in rows:
    if kind == "item":
        ws.append(list(value))
        ws.cell(row=ws.max_row, column=2).number_format = "#,##0.00"
    else:
        ws.append([value])
        cell = ws.cell(row=ws.max_row, column=1)
        cell.font = Font(bold=True, size=12 if kind == "level1" else 10)
        if kind == "level1":
            ws.merge_cells(start_row=ws.max_row, start_column=1, end_row=ws.max_row, end_column=3)
wb.save(sys.argv[1])
