#!/usr/bin/python3
"""make_workbook.py OUT.xls - the workbook fixture of the engine's workbook tests.

Made once with Debian's python3-xlwt and committed:
    /usr/bin/python3 engine/tests/data/make_workbook.py engine/tests/data/customers.xls

Sheets
  Empty    nothing
  Data     A1:D20: header Name | Amount | Joined | Code, then 19 rows
           (text, numbers, dates; Code mixes numbers and one text; row 5 has an empty Amount)
  Offset   C3:F5: three rows of four numbers, no header
Defined names (global)
  Customers = Data!$A$1:$D$20
  Wide      = Offset!$C$3:$F$5
xlwt has no API for defined names, so the NAME records are added to the
workbook's link table by hand (tArea3d tokens).
"""
import datetime
import struct
import sys

import xlwt


def add_defined_names(wb, names):
    if wb._ownbook_supbookx is None:
        wb.setup_ownbook()
    refs = wb._Workbook__sheet_refs
    records = b""
    for name, sheet_index, row1, row2, col1, col2 in names:
        ref = (wb._ownbook_supbookx, sheet_index, sheet_index)
        ixti = refs.setdefault(ref, len(refs))
        rgce = struct.pack("<BHHHHH", 0x3B, ixti, row1, row2, col1, col2)
        body = struct.pack("<HBBHHHBBBB", 0, 0, len(name), len(rgce), 0, 0, 0, 0, 0, 0)
        body += b"\x00" + name.encode("latin-1") + rgce
        records += struct.pack("<HH", 0x0018, len(body)) + body
    orig = wb._Workbook__all_links_rec
    wb._Workbook__all_links_rec = lambda: orig() + records


def main(out):
    wb = xlwt.Workbook(encoding="utf-8")
    date_style = xlwt.easyxf(num_format_str="YYYY-MM-DD")
    wb.add_sheet("Empty")
    ws = wb.add_sheet("Data")
    for c, h in enumerate(["Name", "Amount", "Joined", "Code"]):
        ws.write(0, c, h)
    for i in range(1, 20):
        ws.write(i, 0, "Person %d" % i if i != 2 else "Jürgen Čapek")
        if i != 5:
            ws.write(i, 1, i * 10.5)
        ws.write(i, 2, datetime.date(2020, 1, i), date_style)
        ws.write(i, 3, "X%d" % i if i == 7 else i)
    off = wb.add_sheet("Offset")
    for r in range(2, 5):
        for c in range(2, 6):
            off.write(r, c, r * 10 + c)
    add_defined_names(wb, [("Customers", 1, 0, 19, 0, 3), ("Wide", 2, 2, 4, 2, 5)])
    wb.save(out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
