#!/usr/bin/env python3
"""Reads an exported workbook back for the tests, with real readers.

read_xlsx.py cells FILE   openpyxl loads the workbook; prints one JSON object
                          with every sheet's name, frozen pane, column widths
                          and cells (value, data type, number format, bold).
read_xlsx.py damage FILE CUT FLIPPED
                          writes two damaged copies: CUT with the first
                          sheet's XML cut short (as a full disk leaves it),
                          FLIPPED with one byte of compressed data changed.
read_xlsx.py stream FILE  zipfile streams each sheet's XML without loading it
                          (for sheets of a million rows); prints per sheet the
                          row count, the last row number, the frozen pane, the
                          column widths and the header's style.
"""
import json
import re
import struct
import sys
import zipfile


def cells(path):
    import openpyxl

    # A file object: openpyxl refuses names without a workbook extension.
    book = openpyxl.load_workbook(open(path, "rb"))
    sheets = []
    for sheet in book.worksheets:
        # A run of columns of one width is one entry: [first, last, width].
        widths = [
            [dim.min, dim.max, dim.width]
            for dim in sheet.column_dimensions.values()
            if dim.customWidth
        ]
        rows = []
        for row in sheet.iter_rows():
            rows.append(
                [
                    {
                        "v": repr(cell.value) if isinstance(cell.value, float) else cell.value,
                        "t": cell.data_type,
                        "f": cell.number_format,
                        "b": bool(cell.font.b),
                    }
                    for cell in row
                ]
            )
        sheets.append(
            {"name": sheet.title, "freeze": sheet.freeze_panes, "widths": widths, "rows": rows}
        )
    print(json.dumps({"sheets": sheets}))


def stream(path):
    row_start = re.compile(rb'<row r="(\d+)"')
    with zipfile.ZipFile(path) as archive:
        if archive.testzip() is not None:
            raise SystemExit("corrupt member")
        workbook = archive.read("xl/workbook.xml").decode()
        names = re.findall(r'<sheet name="([^"]*)"', workbook)
        sheets = []
        for index, name in enumerate(names, start=1):
            rows, last, head = 0, 0, b""
            tail = b""
            with archive.open(f"xl/worksheets/sheet{index}.xml") as member:
                while True:
                    chunk = member.read(1 << 20)
                    if not chunk:
                        break
                    if len(head) < 4096:
                        head += chunk[:4096]
                    text = tail + chunk
                    # A row tag cut by the chunk boundary is counted with the next chunk.
                    cut = text.rfind(b"<")
                    if cut < 0:
                        cut = len(text)
                    body, tail = text[:cut], text[cut:]
                    for match in row_start.finditer(body):
                        rows += 1
                        last = int(match.group(1))
                for match in row_start.finditer(tail):
                    rows += 1
                    last = int(match.group(1))
            head_text = head.decode(errors="replace")
            pane = re.search(r'<pane [^>]*topLeftCell="([A-Z]+\d+)"[^>]*state="frozen"', head_text)
            widths = re.findall(r'<col min="(\d+)" max="(\d+)" width="([^"]+)"', head_text)
            first_row = re.search(r"<row [^>]*>(.*?)</row>", head_text)
            styles = re.findall(r'<c r="[A-Z]+1" s="(\d+)"', first_row.group(1)) if first_row else []
            sheets.append(
                {
                    "name": name,
                    "rows": rows,
                    "last": last,
                    "freeze": pane.group(1) if pane else None,
                    "widths": [[int(a), int(b), float(w)] for a, b, w in widths],
                    "headerStyles": styles,
                }
            )
    print(json.dumps({"sheets": sheets}))


def damage(path, cut, flipped):
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(cut, "w", zipfile.ZIP_DEFLATED) as copy:
        for item in source.infolist():
            data = source.read(item.filename)
            if item.filename == "xl/worksheets/sheet1.xml":
                data = data[:-40]
            copy.writestr(item.filename, data)
    raw = bytearray(open(path, "rb").read())
    name_length, extra_length = struct.unpack_from("<HH", raw, 26)
    raw[30 + name_length + extra_length + 5] ^= 0xFF
    with open(flipped, "wb") as out:
        out.write(raw)
    print("{}")


if __name__ == "__main__":
    {"cells": cells, "stream": stream, "damage": damage}[sys.argv[1]](*sys.argv[2:])
