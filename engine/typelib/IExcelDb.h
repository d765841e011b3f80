/*
 * Declares a cursor over one table of a workbook, with the identifiers for late-bound calls. The
 * workbook and the table have separate open and close calls and separate open flags. Moves change
 * the current record, which is read through the fields.
 */
#pragma once
#include "platform/com/com.h"

struct IXTables;
struct IKvFields;

// A recipient table read straight out of a workbook file.
struct IExcelDb : IDispatch {
  // Names this exact member order: callers reach members by vtable slot, so inserting or
  // reordering one breaks callers built earlier.
  static constexpr IID iid = MakeGuid("{76967D1A-50B3-44FA-A00F-0D63CAC6655D}");
  virtual HRESULT OpenDb(const Bstr& szFile, VARIANT_BOOL bReadOnly) = 0;
  virtual HRESULT CloseDb() = 0;
  // The header and range flags enter only here; below they have getters but no setters.
  virtual HRESULT OpenTable(const Bstr& szTable, VARIANT_BOOL bFirstRowHeader, VARIANT_BOOL bTableAsRange) = 0;
  virtual HRESULT CloseTable() = 0;
  virtual HRESULT MoveFirst() = 0;
  virtual HRESULT MoveLast() = 0;
  virtual HRESULT MoveNext() = 0;
  virtual HRESULT MovePrev() = 0;
  virtual HRESULT get_IsDbOpen(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_IsReadOnly(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_DatabaseName(Bstr* out) = 0;
  virtual HRESULT get_TableName(Bstr* out) = 0;
  virtual HRESULT get_Tables(IXTables** out) = 0;
  virtual HRESULT get_Fields(IKvFields** out) = 0;
  virtual HRESULT get_FirstRowHeader(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_TableAsRange(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_BOF(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_EOF(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_AbsolutePosition(LONG* out) = 0;
  virtual HRESULT put_AbsolutePosition(LONG v) = 0;
  virtual HRESULT get_IsTableOpen(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_RecordCount(LONG* out) = 0;
};

namespace dispid::ExcelDb {
// EOF_ has an underscore because EOF is a standard C macro.
constexpr DISPID OpenDb = 1, CloseDb = 2, OpenTable = 3, CloseTable = 4, MoveFirst = 5, MoveLast = 6, MoveNext = 7,
                 MovePrev = 8, IsDbOpen = 9, IsReadOnly = 10, DatabaseName = 11, TableName = 12, Tables = 13,
                 Fields = 14, FirstRowHeader = 15, TableAsRange = 16, BOF = 17, EOF_ = 18, AbsolutePosition = 19,
                 IsTableOpen = 20, RecordCount = 21;
}  // namespace dispid::ExcelDb
