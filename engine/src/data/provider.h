// KvDataProvider: the engine's recipient data source, one record cursor
// over an ODBC source or a CSV file, and the fields of its current record.
#pragma once
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "engine/src/data/csv.h"
#include "engine/src/data/odbc.h"
#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "engine/src/records/transfer.h"
#include "platform/com/stream.h"

namespace kv::engine {

// The connection as callers see it through adoConnection: its expanded
// connection string and state, read by name, and its catalog (IKvCatalog).
class AdoConnectionObject final : public ComObject<AdoConnectionObject, IDispatch, IKvCatalog>,
                                  public ModuleCounted {
 public:
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) override;
  HRESULT ReadTables(LONG* count) override;
  HRESULT get_TableName(LONG index, Bstr* out) override;
  HRESULT get_TableType(LONG index, Bstr* out) override;
  HRESULT get_IdentifierQuote(Bstr* out) override;
  odbc::Connection conn;

 private:
  std::vector<odbc::TableInfo> tables_;
};

// Engine-internal: what a project file keeps to open an open source again.
// For ODBC that is the expanded connection text with the password it was
// opened with (DatabaseName leaves the password out, so that nothing shown or
// logged carries it); the project stores it enciphered. Other kinds give
// DatabaseName.
struct IKvStoredSource : IUnknown {
  static constexpr IID iid = MakeGuid("{E4F9A9A9-7AC9-4F5C-874F-94C88E16890D}");
  virtual HRESULT GetStoredConnectionText(std::u16string* out) = 0;
};

class KvDataProviderImpl final : public ComObject<KvDataProviderImpl, IKvDataProvider,
                                                  SupportErrorInfo<IKvDataProvider>, IKvStoredSource>,
                                 public ModuleCounted {
 public:
  KvDataProviderImpl();
  ~KvDataProviderImpl() override;

  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) override;

  HRESULT OpenDb(const Bstr& szSource, int32_t dtDbType) override;
  HRESULT CloseDb() override;
  HRESULT OpenRst(const Bstr& szSource) override;
  HRESULT CloseRst() override;
  HRESULT MoveFirst() override;
  HRESULT MoveLast() override;
  HRESULT MoveNext() override;
  HRESULT MovePrev() override;
  HRESULT AddNew() override;
  HRESULT Edit() override;
  HRESULT Update() override;
  HRESULT Refresh() override;
  HRESULT csvSaveFile(const Variant& szFile) override;
  HRESULT csvInsertField(const Bstr& szHeading, const Variant& nField) override;
  HRESULT csvDeleteField(LONG nField) override;
  HRESULT csvInsertRecord(const Variant& nRec) override;
  HRESULT csvDeleteRecord(LONG nRec) override;
  HRESULT csvRenameField(const Bstr& szName, LONG nField) override;
  HRESULT get_User(Bstr* out) override;
  HRESULT put_User(const Bstr& v) override;
  HRESULT get_Password(Bstr* out) override;
  HRESULT put_Password(const Bstr& v) override;
  HRESULT get_CsvDelimiter(int16_t* out) override;
  HRESULT put_CsvDelimiter(int16_t v) override;
  HRESULT get_FirstRowHeader(VARIANT_BOOL* out) override;
  HRESULT put_FirstRowHeader(VARIANT_BOOL v) override;
  HRESULT get_DatabaseName(Bstr* out) override;
  // IKvStoredSource
  HRESULT GetStoredConnectionText(std::u16string* out) override;
  HRESULT get_Source(Bstr* out) override;
  HRESULT get_IsDbOpen(VARIANT_BOOL* out) override;
  HRESULT get_IsRstOpen(VARIANT_BOOL* out) override;
  HRESULT get_BOF(VARIANT_BOOL* out) override;
  HRESULT get_EOF(VARIANT_BOOL* out) override;
  HRESULT get_Fields(IKvFields** out) override;
  HRESULT get_DatabaseType(int32_t* out) override;
  HRESULT get_adoConnection(IDispatch** out) override;
  HRESULT get_xlDatabase(IDispatch** out) override;
  HRESULT get_RecordCount(LONG* out) override;
  HRESULT get_AbsolutePosition(LONG* out) override;
  HRESULT put_AbsolutePosition(LONG v) override;
  HRESULT get_xlTableAsRange(VARIANT_BOOL* out) override;
  HRESULT put_xlTableAsRange(VARIANT_BOOL v) override;
  HRESULT get_xlTrackRange(VARIANT_BOOL* out) override;
  HRESULT put_xlTrackRange(VARIANT_BOOL v) override;

  // Largest CSV file read, in bytes.
  static constexpr size_t kMaxCsvBytes = size_t{1} << 30;

 private:
  enum class Move { First, Last, Next, Prev };
  HRESULT DoMove(Move m);
  bool DbOpen() const;
  bool RstOpen() const;
  bool AtBof() const;
  bool AtEof() const;
  long CsvCount() const { return static_cast<long>(table_.rowCount()); }
  void OpenAdo(const Bstr& text);
  void OpenCsv(const Bstr& path);
  void ClearCsv();
  void RequireCsv() const;
  void LoadRecord(const TransferWriter& w);
  void LoadFieldList();
  void LoadCurrent();
  long AdoRecordCount();

  int32_t kind_ = 0;
  // The workbook reader that an Excel source delegates to.
  ComPtr<IExcelDb> xl_;
  bool XlFlag(HRESULT (IExcelDb::*getter)(VARIANT_BOOL*)) const;
  bool firstRowHeader_ = true;
  bool tableAsRange_ = false;
  bool trackRange_ = false;
  Bstr user_, password_;
  int16_t delimiter_ = 44;

  ComPtr<IKvFields> fields_;
  ComPtr<IPersistStreamInit> fieldsLoad_;
  ComPtr<kv::MemoryStream> stream_;
  TransferWriter writer_;

  // ODBC source.
  ComPtr<AdoConnectionObject> conn_;
  odbc::Recordset rst_;
  bool absSupport_ = true;
  long ownPos_ = -1;
  long cachedCount_ = -1;

  // CSV source.
  std::u16string csvPath_;
  csv::Table table_;
  long index_ = -1;
};

}  // namespace kv::engine
