/*
 * Presents three kinds of data source, an ODBC connection, a workbook reader and a CSV file held
 * in memory, as one cursor over records with one set of fields. The kind that OpenDb stores
 * decides in each later call which backend answers. OpenDb must come before OpenRst; for CSV the
 * first call already opens and positions the records, and the second just goes back to the first
 * one. For ODBC and CSV, a move or a put of the position ends by writing the current row as a
 * transfer record into a memory stream, from which the shared fields object loads it. The workbook
 * reader keeps its own fields and cursor, so calls are passed on to it. Failures are raised inside
 * EngineMethod and leave the public methods as HRESULTs.
 */
#include "engine/src/data/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/src/records/common.h"
#include "engine/src/records/fields.h"
#include "platform/sys/file_write.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"

namespace kv::engine {

namespace {

constexpr LONG kErrorDatabaseFailure = 4313;  // ERROR_DATABASE_FAILURE

std::string PathBytes(std::u16string_view path) { return kv::Utf16ToUtf8(path); }

// Reads a whole file into `out`; the table keeps these bytes as its cells'
// text. Returns 0 or the Win32 error of the failed step. Only a plain file
// is opened: a FIFO's open would wait for a writer for good, and a device
// or a folder is no file of records.
LONG ReadWholeFile(const std::string& path, size_t maxBytes, bool* tooBig, csv::Bytes* out) {
  *tooBig = false;
  // The open fills st from the file it opened, so the size checked below belongs to the same file
  // that is read, even if the path is replaced meanwhile.
  struct stat st;
  sys::UniqueFd file = sys::OpenPlainFileForReading(path, &st);
  if (!file.ok()) return ERROR_TOO_MANY_OPEN_FILES;
  const int fd = file.get();
  const size_t size = static_cast<size_t>(st.st_size);
  // The limit is tested before the resize, so an oversized file costs no memory. The caller looks
  // at tooBig before the returned code, because this code also stands for a failed read.
  if (size > maxBytes) {
    *tooBig = true;
    return kErrorDatabaseFailure;
  }
  out->resize(size);
  size_t got = 0;
  // One read may return less than asked: a 10-byte file may arrive as 6 and then 4 bytes, taking
  // got from 0 to 6 to 10. Bytes appended after the size was taken are not read.
  while (got < size) {
    const ssize_t n = read(fd, out->data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kErrorDatabaseFailure;
    if (n == 0) break;  // the file became shorter since fstat
    got += static_cast<size_t>(n);
  }
  // Cuts off the tail that the first resize made and no read filled; otherwise a file that shrank
  // would end in bytes it does not hold.
  out->resize(got);
  return 0;
}

}  // namespace

// ---- adoConnection ----------------------------------------------------

HRESULT AdoConnectionObject::GetIDsOfNames(const std::u16string& name, DISPID* id) {
  // These ids are the case labels in Invoke, so a name added here needs its case there.
  static constexpr DispName kNames[] = {{u"ConnectionString", 1}, {u"State", 2}};
  return FindDispName(kNames, name, id);
}

// Serves late-bound reads of the two properties. A get or a method call is accepted, since script
// callers may ask for a property with either flag; a put is refused. A null result is allowed, and
// the value then goes into a temporary.
HRESULT AdoConnectionObject::Invoke(DISPID id, WORD flags, std::vector<Variant>&, Variant* result) {
  if (!(flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) return DISP_E_MEMBERNOTFOUND;
  Variant tmp;
  Variant* res = result ? result : &tmp;
  switch (id) {
    case 1:
      *res = Variant::Str(conn.ConnectionString());
      return S_OK;
    case 2:
      *res = Variant::I4(conn.State());
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// Takes a snapshot of the catalog into tables_, which get_TableName and get_TableType then index.
// Call it before them, and again to see tables created later. The count is zeroed first, so a
// failed read reports no tables, and its cast fits because Connection::Tables fails beyond
// kMaxCatalogEntries (100000).
HRESULT AdoConnectionObject::ReadTables(LONG* count) {
  if (!count) return E_POINTER;
  *count = 0;
  SetErrorInfo(0, nullptr);
  HRESULT hr = conn.Tables(&tables_);
  if (FAILED(hr)) return hr;
  *count = static_cast<LONG>(tables_.size());
  return S_OK;
}

HRESULT AdoConnectionObject::get_TableName(LONG index, Bstr* out) {
  if (!out) return E_POINTER;
  // Indexes start at 0: with three tables read, 0 to 2 are valid and 3 is refused. The sign is
  // tested first because a negative value cast to size_t would become a huge one.
  if (index < 0 || static_cast<size_t>(index) >= tables_.size()) return E_INVALIDARG;
  *out = Bstr(tables_[static_cast<size_t>(index)].name);
  return S_OK;
}

HRESULT AdoConnectionObject::get_TableType(LONG index, Bstr* out) {
  if (!out) return E_POINTER;
  if (index < 0 || static_cast<size_t>(index) >= tables_.size()) return E_INVALIDARG;
  *out = Bstr(tables_[static_cast<size_t>(index)].type);
  return S_OK;
}

HRESULT AdoConnectionObject::get_IdentifierQuote(Bstr* out) {
  if (!out) return E_POINTER;
  *out = Bstr(conn.IdentifierQuote());
  return S_OK;
}

// ---- KvDataProvider ---------------------------------------------------

KvDataProviderImpl::KvDataProviderImpl() {
  // The provider cannot work without a fields object, so a failure here throws out of the
  // constructor. fields_ and fieldsLoad_ are two interfaces of the same object: callers read
  // through the first, and LoadRecord fills it through the second.
  HRESULT hr = CreateEngineObject(CLSID_KvFields, &fields_);
  if (FAILED(hr)) throw EngineError{hr};
  fieldsLoad_ = fields_.As<IPersistStreamInit>();
  if (!fieldsLoad_) throw EngineError{E_NOINTERFACE};
  stream_ = kv::MemoryStream::Create();
  conn_ = AdoConnectionObject::Create();
  // A missing workbook reader is tolerated: xl_ stays null, the other kinds still work, and OpenDb
  // reports the lack when a workbook is asked for. The error object is cleared so that this
  // failure does not show up as the reason for a later one.
  CreateEngineObject(CLSID_ExcelDb, &xl_);
  SetErrorInfo(0, nullptr);
}

// Reads one yes/no property of the workbook reader, chosen by a pointer to its getter. A null
// reader or a failed getter counts as false, so the state tests built on this need no error path.
bool KvDataProviderImpl::XlFlag(HRESULT (IExcelDb::*getter)(VARIANT_BOOL*)) const {
  VARIANT_BOOL v = VARIANT_FALSE;
  return xl_ && SUCCEEDED((xl_.get()->*getter)(&v)) && v == VARIANT_TRUE;
}

KvDataProviderImpl::~KvDataProviderImpl() {
  // The record set goes first because its statement belongs to the connection. The connection is
  // closed explicitly, since a caller of get_adoConnection may still hold a reference that keeps
  // the object alive after the provider is gone.
  rst_.Close();
  conn_->conn.Close();
}

bool KvDataProviderImpl::DbOpen() const {
  switch (kind_) {
    case dtAdo: return conn_->conn.State() == odbc::adStateOpen;
    case dtDXl: return XlFlag(&IExcelDb::get_IsDbOpen);
    case dtCsv: return !csvPath_.empty();
    default: return false;
  }
}

// A CSV file is database and record set in one, so its path answers both this and DbOpen. For the
// other kinds a database can be open with no record set.
bool KvDataProviderImpl::RstOpen() const {
  switch (kind_) {
    case dtAdo: return rst_.State() == odbc::adStateOpen;
    case dtDXl: return XlFlag(&IExcelDb::get_IsTableOpen);
    case dtCsv: return !csvPath_.empty();
    default: return false;
  }
}

// For CSV, index_ runs from -1 (before the first record) to the count (after the last): with three
// records the values are -1, 0, 1, 2 and 3, and the two ends are BOF and EOF.
bool KvDataProviderImpl::AtBof() const {
  if (kind_ == dtDXl) return XlFlag(&IExcelDb::get_BOF);
  return kind_ == dtAdo ? rst_.BOF() : index_ < 0;
}
bool KvDataProviderImpl::AtEof() const {
  if (kind_ == dtDXl) return XlFlag(&IExcelDb::get_EOF);
  return kind_ == dtAdo ? rst_.EOF_() : index_ == CsvCount();
}

// Hands a finished record to the fields object through the reused stream. Emptying the stream
// first keeps the tail of a longer earlier record from following a shorter one, and the second
// seek is needed because writing leaves the position at the end, where Load would find nothing.
void KvDataProviderImpl::LoadRecord(const TransferWriter& w) {
  stream_->SetSize(0);
  stream_->Seek(0, STREAM_SEEK_SET, nullptr);
  HRESULT hr = w.WriteTo(stream_.get());
  if (SUCCEEDED(hr)) {
    stream_->Seek(0, STREAM_SEEK_SET, nullptr);
    hr = fieldsLoad_->Load(stream_.get());
  }
  if (FAILED(hr)) RaiseEngineError(hr, msg::DpTitle);
}

// Describes the columns to the fields object: tag 0, the column count, then a name and a type
// number per column. Two columns give 0, 2, name, type, name, type. It must run before
// LoadCurrent, whose records carry values in this column order and no names.
void KvDataProviderImpl::LoadFieldList() {
  fieldsLoad_->InitNew();
  writer_.clear();
  writer_.U8(0);
  if (kind_ == dtAdo) {
    const auto& cols = rst_.Columns();
    writer_.U32(static_cast<uint32_t>(cols.size()));
    for (const auto& c : cols) writer_.Str(std::u16string_view(c.name)).U16(c.adoType);
  } else {
    writer_.U32(static_cast<uint32_t>(table_.names.size()));
    for (size_t i = 0; i < table_.names.size(); ++i) writer_.Str(std::u16string_view(table_.names[i])).U16(table_.types[i]);
  }
  LoadRecord(writer_);
}

// Sends the current row as tag 1 followed by one text per column, or as tag 2 alone when there is
// no current record. Tag 2 is also sent for a closed record set, which keeps the fields from
// showing the row of an earlier position.
void KvDataProviderImpl::LoadCurrent() {
  writer_.clear();
  if (!RstOpen() || AtBof() || AtEof()) {
    writer_.U8(2);
  } else if (kind_ == dtAdo) {
    std::vector<Variant> values;
    if (HRESULT hr = rst_.Values(&values); FAILED(hr)) {
      // The cursor is on a record it could not read: the fields hold no
      // record, and the move (or the put of the position) fails with the
      // reason, so that no caller takes the record for an empty one or the
      // end of the data for the end of the records.
      ComPtr<IErrorInfo> why;
      // GetErrorInfo takes the error object off the thread, and loading the empty record may set
      // or clear another. The saved one is therefore put back after LoadRecord and before the
      // raise.
      GetErrorInfo(0, why.ReleaseAndGetAddressOf());
      writer_.U8(2);
      LoadRecord(writer_);
      SetErrorInfo(0, why.get());
      RaiseEngineError(hr, msg::DpTitle);
    } else {
      writer_.U8(1);
      for (const Variant& v : values) {
        Variant s;
        // A null, or a value that cannot be turned into text, is written as missing, which stays
        // distinct from an empty text written with Str.
        if (v.vt == VT_NULL || v.vt == VT_EMPTY || FAILED(VariantChangeType(&s, v, 0, VT_BSTR)))
          writer_.MissingStr();
        else
          writer_.Str(s.bstrVal.view());
      }
    }
  } else {
    writer_.U8(1);
    const size_t row = static_cast<size_t>(index_);
    std::u16string text;
    for (size_t c = 0; c < table_.width(); ++c) {
      table_.cellInto(row, c, &text);
      writer_.Str(std::u16string_view(text));
    }
  }
  LoadRecord(writer_);
}

// ---- open and close ---------------------------------------------------

void KvDataProviderImpl::OpenAdo(const Bstr& text) {
  // The rewrite works on a copy, so the caller's text is unchanged. user_ and password_ are read
  // at this moment; values put later have no effect on the open connection.
  std::u16string t = odbc::RewriteExcelDsn(text.view());
  // Opening again replaces the connection; a record set on the old one
  // would keep a statement of a connection that is gone.
  rst_.Close();
  SetErrorInfo(0, nullptr);
  HRESULT hr = conn_->conn.Open(t, user_.view(), password_.view());
  if (FAILED(hr)) RaiseEngineError(hr, msg::DpOpenFailed);
}

// Returns to the closed CSV state. The empty path is what DbOpen and RstOpen test, so it has to be
// cleared together with the table.
void KvDataProviderImpl::ClearCsv() {
  csvPath_.clear();
  table_ = csv::Table();
  index_ = -1;
}

void KvDataProviderImpl::OpenCsv(const Bstr& path) {
  std::string p = PathBytes(path.view());
  struct stat st;
  if (p.empty() || stat(p.c_str(), &st) != 0) {
    const HRESULT nf = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    RaiseEngineError(E_FAIL, nf);
  }
  ClearCsv();
  csv::Bytes bytes;
  bool tooBig = false;
  // The file is read whole and its descriptor is released on return, so the source does not hold
  // the file open and later changes to it are not seen until it is opened again.
  LONG err = ReadWholeFile(p, kMaxCsvBytes, &tooBig, &bytes);
  if (tooBig) RaiseEngineError(E_FAIL, msg::ProjectTooBig);
  if (err) RaiseEngineError(HRESULT_FROM_WIN32(static_cast<uint32_t>(err)), HRESULT_FROM_WIN32(static_cast<uint32_t>(err)));
  if (bytes.empty()) {
    // A file of zero bytes is a CSV file that nothing was written to yet
    // (the new-project wizard creates one): the open succeeds with no fields
    // and no records, and the path is not taken, so the source stays closed.
    LoadFieldList();
    return;
  }
  csv::Table table;
  size_t quoteLine = 0;
  // Delimiter and header setting are applied here, once. The result goes into a local table, so
  // the members stay in the cleared state if the text cannot be parsed.
  csv::ReadStatus status = csv::Read(std::move(bytes), static_cast<char16_t>(delimiter_), firstRowHeader_,
                                     &table, csv::Limits{}, &quoteLine);
  if (status == csv::ReadStatus::kFieldTooLong) RaiseEngineError(E_FAIL, msg::DpStringTooLong);
  if (status == csv::ReadStatus::kTooLarge) RaiseEngineError(E_FAIL, msg::ProjectTooBig);
  if (status == csv::ReadStatus::kUnclosedQuote) {
    RaiseEngineErrorText(E_FAIL, msg::DpOpenFailed,
                         kv::Utf8ToUtf16("The quote that opens a field on line " + std::to_string(quoteLine) +
                                         " of the file is never closed: the file ends inside that field."));
  }
  if (status == csv::ReadStatus::kTooManyFields) {
    // The number comes from the same default limits that were passed to csv::Read, so the message
    // follows if the limit changes.
    const std::string most = std::to_string(csv::Limits{}.maxFields);
    RaiseEngineErrorText(E_FAIL, msg::DpOpenFailed,
                         kv::Utf8ToUtf16("The file has a record of more than " + most +
                                         " fields; a CSV data source holds at most " + most + " fields."));
  }
  // A file of line breaks only holds no first row that could name a field:
  // the open fails, and the source stays closed.
  if (status == csv::ReadStatus::kNoFields)
    RaiseEngineErrorText(E_FAIL, msg::DpOpenFailed, MessageTableText(msg::XlNoFields));
  // Keeps the record count, and the after-last index equal to it, below INT32_MAX, because both
  // are handled as 32-bit LONG values by callers.
  if (table.rowCount() > static_cast<size_t>(INT32_MAX - 1)) RaiseEngineError(E_FAIL, msg::ProjectTooBig);
  table_ = std::move(table);
  csvPath_ = path.str();
  // With no records the index starts before the first one; OpenDb then moves to the first record
  // in any case.
  index_ = table_.rowCount() == 0 ? -1 : 0;
  LoadFieldList();
}

HRESULT KvDataProviderImpl::OpenDb(const Bstr& szSource, int32_t dtDbType) {
  HRESULT hr = EngineMethod([&] {
    // Set before the open because LoadFieldList, RstOpen and DoMove, which run during it, branch
    // on the kind.
    kind_ = dtDbType;
    switch (dtDbType) {
      case dtAdo:
        OpenAdo(szSource);
        break;
      case dtDXl: {
        // The reader's failure comes back with its own error object.
        if (!xl_) RaiseEngineError(E_FAIL, msg::XlInitFailed);
        SetErrorInfo(0, nullptr);
        HRESULT r = xl_->OpenDb(szSource, VARIANT_TRUE);
        // Thrown directly instead of through RaiseEngineError, which would put the provider's
        // message in place of the reader's own.
        if (FAILED(r)) throw EngineError{r};
        break;
      }
      case dtCsv:
        OpenCsv(szSource);
        // A zero-byte file succeeds with no path taken, so RstOpen is false and the move, which
        // would fail on a closed record set, is skipped.
        if (RstOpen()) DoMove(Move::First);
        break;
      default:
        RaiseEngineError(E_FAIL, msg::DpUnsupported);
    }
  });
  if (FAILED(hr)) {
    // The path may already be set when a later step such as LoadFieldList fails; without this the
    // CSV members would hold a source while the kind says closed.
    if (dtDbType == dtCsv) ClearCsv();
    kind_ = 0;
  }
  return hr;
}

// Closes whatever kind is open; with no source it does nothing and still succeeds. User and
// password are dropped with an ODBC connection, so a later open that needs them has to be given
// them again. The record set is closed before its connection.
HRESULT KvDataProviderImpl::CloseDb() {
  if (kind_ == dtAdo) {
    user_ = Bstr();
    password_ = Bstr();
    rst_.Close();
    conn_->conn.Close();
  } else if (kind_ == dtDXl) {
    xl_->CloseDb();
  } else if (kind_ == dtCsv) {
    ClearCsv();
  }
  kind_ = 0;
  return S_OK;
}

// Opens the records of the database that OpenDb opened and moves to the first one. For ODBC the
// source is the query text, for a workbook the table; for CSV it is ignored. On success the result
// stays a success even if the first record cannot be read.
HRESULT KvDataProviderImpl::OpenRst(const Bstr& szSource) {
  HRESULT hr = EngineMethod([&] {
    if (kind_ == 0) RaiseEngineError(E_FAIL, msg::DpDbClosed);
    if (kind_ == dtAdo) {
      // The cached count belongs to the previous query and would be reported for the new one.
      cachedCount_ = -1;
      rst_.Close();
      rst_.cursorLocation = odbc::adUseServer;
      SetErrorInfo(0, nullptr);
      HRESULT r = rst_.Open(conn_->conn, szSource.view());
      if (FAILED(r)) RaiseEngineError(r, msg::DpOpenFailed);
      // A server-side cursor is tried first because it does not bring the rows into memory. It is
      // kept if it knows its row count and can place itself; otherwise the same query runs a
      // second time with a client-side cursor.
      if (rst_.RecordCount() < 0 || !rst_.SupportsApproxPosition()) {
        // The driver's cursor cannot count or place itself: read the rows
        // into memory instead.
        rst_.Close();
        rst_.cursorLocation = odbc::adUseClient;
        r = rst_.Open(conn_->conn, szSource.view());
        if (FAILED(r)) RaiseEngineError(r, msg::DpOpenFailed);
      }
      absSupport_ = rst_.SupportsApproxPosition();
      ownPos_ = -1;
      LoadFieldList();
    } else if (kind_ == dtDXl) {
      SetErrorInfo(0, nullptr);
      HRESULT r = xl_->OpenTable(szSource, ToVariantBool(firstRowHeader_), ToVariantBool(tableAsRange_));
      if (FAILED(r)) throw EngineError{r};
    } else if (kind_ != dtCsv) {
      RaiseEngineError(E_FAIL, msg::DpUnsupported);
    }
  });
  if (SUCCEEDED(hr)) {
    MoveFirst();
    SetErrorInfo(0, nullptr);
  }
  return hr;
}

// Leaves the database open for another OpenRst. A CSV source stays readable, as its records go
// away only with the file in CloseDb.
HRESULT KvDataProviderImpl::CloseRst() {
  if (kind_ == dtAdo) rst_.Close();
  if (kind_ == dtDXl) xl_->CloseTable();
  return S_OK;
}

// ---- cursor -----------------------------------------------------------

HRESULT KvDataProviderImpl::DoMove(Move m) {
  return EngineMethod([&] {
    if (!RstOpen()) RaiseEngineError(E_FAIL, msg::DpRstClosed);
    if (kind_ == dtDXl) {
      // The reader loads its own fields.
      HRESULT r = m == Move::First ? xl_->MoveFirst()
                  : m == Move::Last ? xl_->MoveLast()
                  : m == Move::Next ? xl_->MoveNext()
                                    : xl_->MovePrev();
      if (FAILED(r)) throw EngineError{r};
      return;
    }
    if (kind_ == dtAdo) {
      // A move that the cursor refuses leaves it where it is; the member
      // still succeeds.
      switch (m) {
        case Move::First: rst_.MoveFirst(); break;
        case Move::Last: rst_.MoveLast(); break;
        case Move::Next: rst_.MoveNext(); break;
        case Move::Prev: rst_.MovePrevious(); break;
      }
      // Clears what a refused move left on the thread, so that an error object found after
      // LoadCurrent comes from reading the row.
      SetErrorInfo(0, nullptr);
      // Without absolute positions from the cursor, the provider counts for itself, from 0. Last
      // needs the record count for this: 250 records give 249.
      if (!absSupport_) {
        switch (m) {
          case Move::First: ownPos_ = 0; break;
          case Move::Last: ownPos_ = AdoRecordCount() - 1; break;
          case Move::Next: ++ownPos_; break;
          case Move::Prev:
            if (ownPos_ >= 0) --ownPos_;
            break;
        }
      }
    } else {
      const long n = CsvCount();
      // With no records, First gives 0, which equals the count and so is EOF, and Last gives -1,
      // which is BOF; LoadCurrent sends no record in both cases. Next stops at the count and Prev
      // at -1, so repeated calls at an end do not drift.
      switch (m) {
        case Move::First: index_ = 0; break;
        case Move::Last: index_ = n - 1; break;
        case Move::Next:
          if (index_ < n) ++index_;
          break;
        case Move::Prev:
          if (index_ >= 0) --index_;
          break;
      }
    }
    LoadCurrent();
  });
}

HRESULT KvDataProviderImpl::MoveFirst() { return DoMove(Move::First); }
HRESULT KvDataProviderImpl::MoveLast() { return DoMove(Move::Last); }
HRESULT KvDataProviderImpl::MoveNext() { return DoMove(Move::Next); }
HRESULT KvDataProviderImpl::MovePrev() { return DoMove(Move::Prev); }

HRESULT KvDataProviderImpl::AddNew() { return S_OK; }

// Checks whether the current record may be changed and keeps no state. Update repeats the checks,
// so it does not depend on this call.
HRESULT KvDataProviderImpl::Edit() {
  return EngineMethod([&] {
    if (kind_ == dtAdo || kind_ == dtDXl) RaiseEngineError(E_FAIL, msg::DpNotSupported);
    if (!RstOpen()) RaiseEngineError(E_FAIL, msg::DpRstClosed);
    if (AtBof() || AtEof()) RaiseEngineError(E_FAIL, msg::DpNoCurrentRecord);
  });
}

// Copies changed fields into the current row of the in-memory CSV table; nothing is written to the
// file here. The ODBC and workbook kinds are refused.
HRESULT KvDataProviderImpl::Update() {
  return EngineMethod([&] {
    if (kind_ == dtAdo || kind_ == dtDXl) RaiseEngineError(E_FAIL, msg::DpNotSupported);
    if (!RstOpen()) RaiseEngineError(E_FAIL, msg::DpRstClosed);
    if (AtBof() || AtEof()) RaiseEngineError(E_FAIL, msg::DpNoCurrentRecord);
    LONG count = 0;
    fields_->get_Count(&count);
    const size_t row = static_cast<size_t>(index_);
    // Fields count from 1 and table columns from 0, so field 1 goes to column 0. The width test
    // keeps a fields object with more entries from writing outside the row.
    for (LONG i = 1; i <= count && static_cast<size_t>(i) <= table_.width(); ++i) {
      ComPtr<IKvField> f;
      IKvField* raw = nullptr;
      if (FAILED(fields_->get_Item(Variant::I4(i), &raw))) continue;
      f = ComPtr<IKvField>::Adopt(raw);
      // A field nobody put a value into keeps its cell's text as the file
      // holds it: its Text is the typed value's ("300" for "300.00").
      ComPtr<IKvFieldEdit> edit;
      if (SUCCEEDED(f->QueryInterface(IKvFieldEdit::iid, edit.ReleaseAndGetVoidAddress())) && edit &&
          !edit->ValuePut())
        continue;
      Bstr text;
      if (SUCCEEDED(f->get_Text(&text))) table_.setCell(row, static_cast<size_t>(i - 1), text.view());
    }
    SetErrorInfo(0, nullptr);
  });
}

// Gives the record count, or -1 when it cannot be found. The cursor's own count comes first, then
// the cached one; failing both, a count query made from the source text runs on the same
// connection, and its result is kept until the record set is opened again or refreshed.
long KvDataProviderImpl::AdoRecordCount() {
  long n = rst_.RecordCount();
  if (n != -1) return n;
  if (cachedCount_ >= 0) return cachedCount_;
  std::u16string q = odbc::CountQuery(rst_.Source());
  int64_t count = -1;
  // The derived text must itself be one reading statement before it is run. A negative result, or
  // one above INT32_MAX, is treated as unknown because it could not be handed out as a LONG.
  if (q.empty() || !odbc::IsSingleQuery(q) || FAILED(conn_->conn.ExecuteScalar(q, &count)) || count < 0 ||
      count > INT32_MAX) {
    SetErrorInfo(0, nullptr);
    return -1;
  }
  cachedCount_ = static_cast<long>(count);
  return cachedCount_;
}

HRESULT KvDataProviderImpl::Refresh() {
  HRESULT hr = S_OK;
  HRESULT first = EngineMethod([&] {
    if (!DbOpen()) RaiseEngineError(E_FAIL, msg::DpDbClosed);
  });
  if (FAILED(first)) return first;
  // CloseDb resets the kind and clears the CSV path, so both are copied before it is called. For
  // CSV the file is read anew, which replaces the table along with any cells changed by Update.
  const int32_t kind = kind_;
  if (kind == dtCsv) {
    Bstr path(csvPath_);
    CloseDb();
    return OpenDb(path, dtCsv);
  }
  cachedCount_ = -1;
  Bstr source;
  if (RstOpen()) {
    // The source text has to be read while the record set is open, since get_Source gives an empty
    // text once it is closed. That empty text also tells the end of this method that there is no
    // record set to reopen.
    get_Source(&source);
    CloseRst();
  }
  Bstr name;
  if (kind == dtDXl)
    xl_->get_DatabaseName(&name);
  else
    name = Bstr(conn_->conn.ConnectionString());
  CloseDb();
  // The reopen's failure is the result: the caller must not take a closed
  // source for a refreshed one.
  hr = OpenDb(name, kind);
  if (FAILED(hr)) return hr;
  if (!source.empty()) hr = OpenRst(source);
  return hr;
}

// ---- properties -------------------------------------------------------

HRESULT KvDataProviderImpl::get_User(Bstr* out) {
  if (!out) return E_POINTER;
  *out = user_;
  return S_OK;
}
HRESULT KvDataProviderImpl::put_User(const Bstr& v) {
  user_ = v;
  return S_OK;
}
HRESULT KvDataProviderImpl::get_Password(Bstr* out) {
  if (!out) return E_POINTER;
  *out = password_;
  return S_OK;
}
HRESULT KvDataProviderImpl::put_Password(const Bstr& v) {
  password_ = v;
  return S_OK;
}
HRESULT KvDataProviderImpl::get_CsvDelimiter(int16_t* out) {
  if (!out) return E_POINTER;
  *out = delimiter_;
  return S_OK;
}
HRESULT KvDataProviderImpl::put_CsvDelimiter(int16_t v) {
  // Takes effect at the next open or Refresh; a table already read keeps the fields it was split
  // into.
  delimiter_ = v;
  return S_OK;
}
HRESULT KvDataProviderImpl::get_FirstRowHeader(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = ToVariantBool(firstRowHeader_);
  return S_OK;
}
HRESULT KvDataProviderImpl::put_FirstRowHeader(VARIANT_BOOL v) {
  // Used when a CSV file is opened or a workbook table is opened by OpenRst, so a change does not
  // touch records that are already open.
  firstRowHeader_ = FromVariantBool(v);
  return S_OK;
}

HRESULT KvDataProviderImpl::get_DatabaseName(Bstr* out) {
  return EngineMethod([&] {
    // Tested inside EngineMethod so that a null pointer is reported through the error object as
    // well as the code.
    if (!out) RaiseEngineError(E_POINTER, E_POINTER);
    if (!DbOpen()) RaiseEngineError(E_FAIL, msg::DpDbClosed);
    if (kind_ == dtDXl) {
      xl_->get_DatabaseName(out);
      return;
    }
    *out = kind_ == dtAdo ? Bstr(conn_->conn.ConnectionString()) : Bstr(csvPath_);
  });
}

// For an open ODBC connection this text includes the password, unlike get_DatabaseName, so it must
// not be shown or logged. Other kinds have no such text and give their database name, or its
// failure when nothing is open.
HRESULT KvDataProviderImpl::GetStoredConnectionText(std::u16string* out) {
  if (!out) return E_POINTER;
  if (kind_ == dtAdo && conn_->conn.State() == odbc::adStateOpen) {
    *out = conn_->conn.StoredText();
    return S_OK;
  }
  Bstr name;
  HRESULT hr = get_DatabaseName(&name);
  if (SUCCEEDED(hr)) *out = name.str();
  return hr;
}

HRESULT KvDataProviderImpl::get_Source(Bstr* out) {
  if (!out) return E_POINTER;
  if (!RstOpen())
    *out = Bstr(u"");
  else if (kind_ == dtDXl)
    xl_->get_TableName(out);
  else
    *out = kind_ == dtAdo ? Bstr(rst_.Source()) : Bstr(csv::FileTitle(csvPath_));
  return S_OK;
}

HRESULT KvDataProviderImpl::get_IsDbOpen(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = ToVariantBool(DbOpen());
  return S_OK;
}
HRESULT KvDataProviderImpl::get_IsRstOpen(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = ToVariantBool(RstOpen());
  return S_OK;
}

HRESULT KvDataProviderImpl::get_BOF(VARIANT_BOOL* out) {
  return EngineMethod([&] {
    if (!out) RaiseEngineError(E_POINTER, E_POINTER);
    if (!RstOpen()) RaiseEngineError(E_FAIL, msg::DpDbClosed);
    *out = ToVariantBool(AtBof());
  });
}
HRESULT KvDataProviderImpl::get_EOF(VARIANT_BOOL* out) {
  return EngineMethod([&] {
    if (!out) RaiseEngineError(E_POINTER, E_POINTER);
    if (!RstOpen()) RaiseEngineError(E_FAIL, msg::DpDbClosed);
    *out = ToVariantBool(AtEof());
  });
}

HRESULT KvDataProviderImpl::get_Fields(IKvFields** out) {
  if (!out) return E_POINTER;
  // Callers should fetch the fields again after opening a source of another kind, because a
  // workbook's fields are a different object from the provider's own.
  if (kind_ == dtDXl) return xl_->get_Fields(out);
  return fields_.CopyTo(out);
}

HRESULT KvDataProviderImpl::get_DatabaseType(int32_t* out) {
  if (!out) return E_POINTER;
  *out = kind_;
  return S_OK;
}

HRESULT KvDataProviderImpl::get_adoConnection(IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (kind_ == dtAdo && DbOpen()) {
    // The caller receives its own reference and must release it. When no ODBC connection is open
    // the result is null with S_OK, so callers have to test the pointer and not just the code.
    conn_->AddRef();
    *out = conn_.get();
  }
  return S_OK;
}

HRESULT KvDataProviderImpl::get_xlDatabase(IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (kind_ == dtDXl && DbOpen()) {
    xl_->AddRef();
    *out = xl_.get();
  }
  return S_OK;
}

HRESULT KvDataProviderImpl::get_RecordCount(LONG* out) {
  return EngineMethod([&] {
    if (!out) RaiseEngineError(E_POINTER, E_POINTER);
    if (!RstOpen()) RaiseEngineError(E_FAIL, msg::DpDbClosed);
    if (kind_ == dtDXl) {
      xl_->get_RecordCount(out);
      return;
    }
    *out = kind_ == dtAdo ? AdoRecordCount() : CsvCount();
  });
}

HRESULT KvDataProviderImpl::get_AbsolutePosition(LONG* out) {
  return EngineMethod([&] {
    if (!out) RaiseEngineError(E_POINTER, E_POINTER);
    if (!RstOpen()) RaiseEngineError(E_FAIL, msg::DpDbClosed);
    if (kind_ == dtAdo) {
      // ADO counts from 1 and this property from 0, so position 1 becomes 0, while the markers -1,
      // -2 and -3 pass unchanged.
      if (absSupport_) {
        long p = rst_.AbsolutePosition();
        *out = p >= 1 ? p - 1 : p;
      } else {
        long n = AdoRecordCount();
        *out = ownPos_ < 0 ? -2 : ownPos_ >= n ? -3 : ownPos_;
      }
      return;
    }
    if (kind_ == dtDXl) {
      // The reader counts -1 before the first record and the record count
      // after the last; callers see the provider's -2 and -3 for every kind.
      LONG p = -1, n = 0;
      xl_->get_AbsolutePosition(&p);
      // The count is needed to recognize the end: with five records the reader's 4 stays 4, its 5
      // becomes -3 and its -1 becomes -2.
      xl_->get_RecordCount(&n);
      *out = p < 0 ? -2 : p >= n ? -3 : p;
      return;
    }
    *out = index_ == CsvCount() ? -3 : index_ < 0 ? -2 : index_;
  });
}

HRESULT KvDataProviderImpl::put_AbsolutePosition(LONG v) {
  return EngineMethod([&] {
    if (!RstOpen()) RaiseEngineError(E_FAIL, msg::DpDbClosed);
    if (kind_ == dtDXl) {
      HRESULT r = xl_->put_AbsolutePosition(v);
      if (FAILED(r)) throw EngineError{r};
      return;
    }
    if (kind_ == dtAdo) {
      // Converts back to ADO's count from 1, so record 4 here is position 5 there. A refused move
      // is not reported, as in DoMove, and the error object is cleared.
      rst_.SetAbsolutePosition(static_cast<long>(v) + 1);
      SetErrorInfo(0, nullptr);
      if (!absSupport_) ownPos_ = v;
    } else if (v < CsvCount()) {
      // A negative position means before the first record. One at or past the count fails the test
      // above and leaves the index alone, so the reload below shows the same record again and
      // discards field values not yet stored by Update.
      index_ = v < 0 ? -1 : v;
    }
    LoadCurrent();
  });
}

HRESULT KvDataProviderImpl::get_xlTableAsRange(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = ToVariantBool(tableAsRange_);
  return S_OK;
}
HRESULT KvDataProviderImpl::put_xlTableAsRange(VARIANT_BOOL v) {
  // Passed to the reader by OpenRst, so it must be put before the table is opened.
  tableAsRange_ = FromVariantBool(v);
  return S_OK;
}
HRESULT KvDataProviderImpl::get_xlTrackRange(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = ToVariantBool(trackRange_);
  return S_OK;
}
HRESULT KvDataProviderImpl::put_xlTrackRange(VARIANT_BOOL v) {
  trackRange_ = FromVariantBool(v);
  return S_OK;
}

KV_ENGINE_CLASS(KvDataProvider, KvDataProviderImpl);

}  // namespace kv::engine
