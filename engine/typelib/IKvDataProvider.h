/*
 * Declares the one interface through which different kinds of data source are read, and the
 * identifiers for late-bound calls. A source and a record set are opened and closed by separate
 * calls, and the moves or a position put then choose the current record. Its values are reached
 * through the fields object. The csv and xl members concern one kind of source, so an
 * implementation may refuse them, as the test stub does.
 */
#pragma once
#include "platform/com/com.h"

struct IKvFields;

// The recipient data source: one record cursor over an ODBC source, a
// workbook or a CSV file, and the fields of its current record.
struct IKvDataProvider : IDispatch {
  static constexpr IID iid = MakeGuid("{B6B2FF62-3D6F-426D-ACAE-A00B21AE12D8}");
  // The kind of source travels as a plain 32-bit integer, as it does in get_DatabaseType.
  virtual HRESULT OpenDb(const Bstr& szSource, int32_t dtDbType) = 0;
  virtual HRESULT CloseDb() = 0;
  virtual HRESULT OpenRst(const Bstr& szSource) = 0;
  virtual HRESULT CloseRst() = 0;
  virtual HRESULT MoveFirst() = 0;
  virtual HRESULT MoveLast() = 0;
  virtual HRESULT MoveNext() = 0;
  virtual HRESULT MovePrev() = 0;
  virtual HRESULT AddNew() = 0;
  virtual HRESULT Edit() = 0;
  virtual HRESULT Update() = 0;
  virtual HRESULT Refresh() = 0;
  // A Variant can say that the argument was left out, which a plain string or number cannot.
  virtual HRESULT csvSaveFile(const Variant& szFile) = 0;                            // optional
  virtual HRESULT csvInsertField(const Bstr& szHeading, const Variant& nField) = 0;  // optional nField
  virtual HRESULT csvDeleteField(LONG nField) = 0;
  virtual HRESULT csvInsertRecord(const Variant& nRec) = 0;  // optional
  virtual HRESULT csvDeleteRecord(LONG nRec) = 0;
  virtual HRESULT csvRenameField(const Bstr& szName, LONG nField) = 0;
  virtual HRESULT get_User(Bstr* out) = 0;
  virtual HRESULT put_User(const Bstr& v) = 0;
  virtual HRESULT get_Password(Bstr* out) = 0;
  virtual HRESULT put_Password(const Bstr& v) = 0;
  virtual HRESULT get_CsvDelimiter(int16_t* out) = 0;
  virtual HRESULT put_CsvDelimiter(int16_t v) = 0;
  virtual HRESULT get_FirstRowHeader(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_FirstRowHeader(VARIANT_BOOL v) = 0;
  virtual HRESULT get_DatabaseName(Bstr* out) = 0;
  virtual HRESULT get_Source(Bstr* out) = 0;
  virtual HRESULT get_IsDbOpen(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_IsRstOpen(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_BOF(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_EOF(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_Fields(IKvFields** out) = 0;
  virtual HRESULT get_DatabaseType(int32_t* out) = 0;
  // Success does not promise an object: the in-memory test provider answers S_OK with null, so
  // test the pointer too.
  virtual HRESULT get_adoConnection(IDispatch** out) = 0;
  virtual HRESULT get_xlDatabase(IDispatch** out) = 0;
  virtual HRESULT get_RecordCount(LONG* out) = 0;
  // The in-memory provider counts from 0 and answers -2 before the first record and -3 past the
  // last.
  virtual HRESULT get_AbsolutePosition(LONG* out) = 0;
  virtual HRESULT put_AbsolutePosition(LONG v) = 0;
  virtual HRESULT get_xlTableAsRange(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_xlTableAsRange(VARIANT_BOOL v) = 0;
  virtual HRESULT get_xlTrackRange(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_xlTrackRange(VARIANT_BOOL v) = 0;
};

namespace dispid::KvDataProvider {
// Identifiers 19 and 32 are not used. Late-bound callers may hold these numbers, so keep the
// existing ones when a member is added.
constexpr DISPID OpenDb = 1, CloseDb = 2, OpenRst = 3, CloseRst = 4, MoveFirst = 5, MoveLast = 6, MoveNext = 7,
                 MovePrev = 8, AddNew = 9, Edit = 10, Update = 11, Refresh = 12, csvSaveFile = 13,
                 csvInsertField = 14, csvDeleteField = 15, csvInsertRecord = 16, csvDeleteRecord = 17,
                 csvRenameField = 18, User = 20, Password = 21, CsvDelimiter = 22, FirstRowHeader = 23,
                 DatabaseName = 24, Source = 25, IsDbOpen = 26, IsRstOpen = 27, BOF = 28, EOF_ = 29, Fields = 30,
                 DatabaseType = 31, adoConnection = 33, xlDatabase = 34, RecordCount = 35, AbsolutePosition = 36,
                 xlTableAsRange = 37, xlTrackRange = 38;
}  // namespace dispid::KvDataProvider
