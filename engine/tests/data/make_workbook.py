#!/usr/bin/python3
"""make_workbook.py OUT.xls [money|small|twins] - the workbook fixtures of the engine's workbook tests.

Made once with Debian's python3-xlwt and committed:
    /usr/bin/python3 engine/tests/data/make_workbook.py engine/tests/data/customers.xls
    /usr/bin/python3 engine/tests/data/make_workbook.py engine/tests/data/money.xls money
    /usr/bin/python3 engine/tests/data/make_workbook.py engine/tests/data/small.xls small
    /usr/bin/python3 engine/tests/data/make_workbook.py engine/tests/data/twins.xls twins

Sheets
  Empty    nothing
  Data     A1:D20: header Name | Amount | Joined | Code, then 19 rows
           (text, numbers, dates; Code mixes numbers and one text; row 5 has an empty Amount)
  Offset   C3:F5: three rows of four numbers, no header
Defined names (global)
  Customers = Data!$A$1:$D$20
  Wide      = Offset!$C$3:$F$5
money.xls (second sheet active when saved)
  Notes    A1:B2: two texts
  Prices   A1:E5: header Item | Price | Euro | Mixed | Plain, then 4 rows
           Price: built-in currency format 7 ("$"#,##0.00_);("$"#,##0.00)), numbers and RK integers
           Euro:  custom format #,##0.00 [$EUR-407] with the euro sign (a FORMAT record)
           Mixed: currency cells and one plain number
           Plain: numbers in 0.00 and a [$-409] locale tag without symbol
small.xls (the tests damage copies of it)
  Sheet1   A1:A2: Email, a@x.test
twins.xls (crafted: no spreadsheet program saves two sheets of one name)
  Twin     A1:A2: Email, first@x.test
  Twin     A1:A3: Email, second@x.test, third@x.test
  Recipients, a defined name twice: Twin!$A$1:$A$2 on the first sheet, then
  $A$1:$A$3 on the second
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


def money(out):
    wb = xlwt.Workbook(encoding="utf-8")
    dollars = xlwt.easyxf(num_format_str='"$"#,##0.00_);("$"#,##0.00)')
    euros = xlwt.easyxf(num_format_str="#,##0.00 [$\u20ac-407]")
    plain = xlwt.easyxf(num_format_str="0.00")
    tagged = xlwt.easyxf(num_format_str="[$-409]0.00")
    notes = wb.add_sheet("Notes")
    notes.write(0, 0, "see")
    notes.write(1, 1, "Prices")
    ws = wb.add_sheet("Prices")
    for c, h in enumerate(["Item", "Price", "Euro", "Mixed", "Plain"]):
        ws.write(0, c, h)
    for i in range(1, 5):
        ws.write(i, 0, "Item %d" % i)
        ws.write(i, 1, i * 10 if i % 2 else i * 10.25, dollars)  # RK integers and doubles
        ws.write(i, 2, i * 1.5, euros)
        ws.write(i, 3, i * 2.5, plain if i == 3 else dollars)
        ws.write(i, 4, i * 0.5, tagged if i == 2 else plain)
    wb.active_sheet = 1
    ws.set_selected(True)
    notes.set_selected(False)
    wb.save(out)


def small(out):
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Sheet1")
    ws.write(0, 0, "Email")
    ws.write(1, 0, "a@x.test")
    wb.save(out)


def twins(out):
    wb = xlwt.Workbook(encoding="utf-8")
    first = wb.add_sheet("Twin")
    for r, text in enumerate(["Email", "first@x.test"]):
        first.write(r, 0, text)
    second = wb.add_sheet("Second")
    for r, text in enumerate(["Email", "second@x.test", "third@x.test"]):
        second.write(r, 0, text)
    second.set_name("Twin")  # xlwt refuses the name in add_sheet
    add_defined_names(wb, [("Recipients", 0, 0, 1, 0, 0), ("Recipients", 1, 0, 2, 0, 0)])
    wb.save(out)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[2] in ("money", "small", "twins"):
        {"money": money, "small": small, "twins": twins}[sys.argv[2]](sys.argv[1])
    elif len(sys.argv) == 2:
        main(sys.argv[1])
    else:
        sys.exit(__doc__)
