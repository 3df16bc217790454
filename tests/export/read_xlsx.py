"""Prints what openpyxl reads from a workbook, as JSON: for export_test.cpp.

Usage: read_xlsx.py FILE

A string's "_xHHHH_" is read as Excel reads it, as the character U+HHHH (openpyxl 3.0 leaves it).
"""

import json
import re
import sys

from openpyxl import load_workbook

ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")


def as_excel_reads(value):
    if not isinstance(value, str):
        return value
    return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), value)


def main():
    book = load_workbook(sys.argv[1])
    sheet = book.worksheets[0]
    rows = [
        [{"v": as_excel_reads(c.value), "t": c.data_type, "bold": bool(c.font.b)} for c in row]
        for row in sheet.iter_rows()
    ]
    print(json.dumps({
        "sheets": book.sheetnames,
        "rows": rows,
        "freeze": sheet.freeze_panes,
        "widths": {k: d.width for k, d in sheet.column_dimensions.items() if d.width},
    }, ensure_ascii=False))


if __name__ == "__main__":
    main()
