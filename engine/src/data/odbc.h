// ODBC sources through unixODBC: the connection and the recordset that the
// data provider drives in the manner of ADO, and the translation of the
// ADO-style connection texts that project files carry.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/data/odbc_sql.h"
#include "engine/src/errors.h"
#include "engine/src/records/transfer.h"
#include "platform/com/com.h"

namespace kv::engine::odbc {

// ADO's cursor locations and object states.
constexpr int32_t adUseServer = 2;
constexpr int32_t adUseClient = 3;
constexpr int32_t adStateClosed = 0;
constexpr int32_t adStateOpen = 1;

// The ADO type number (DataTypeEnum) of an ODBC SQL type.
uint16_t AdoTypeForSqlType(SQLSMALLINT sqlType);

// Result of translating a connection text.
struct Translation {
  bool ok = false;
  std::u16string odbc;   // the ODBC connection string
  std::u16string error;  // why the text cannot be used
};

// Drivers registered with the driver manager (odbcinst.ini), by name.
std::vector<std::u16string> InstalledDrivers();

// Turns an ADO-style connection text ("Provider=MSDASQL...;Data Source=X",
// "DSN=...", "Extended Properties=...", Jet/ACE texts for Access files) or a
// plain ODBC one into an ODBC connection string. Only drivers in `drivers`
// may be named; a DRIVER value that looks like a library path, SAVEFILE and
// FILEDSN are refused. `user` and `password`, when not empty, replace UID
// and PWD.
Translation TranslateConnectionText(std::u16string_view text, std::u16string_view user, std::u16string_view password,
                                    const std::vector<std::u16string>& drivers);

// The connection text without its password (PWD, Password), for anything
// that is kept or shown.
std::u16string WithoutPassword(std::u16string_view text);

// The expanded connection text `expanded` with the password that the text
// `used` to open the connection holds, when the driver left it out.
std::u16string WithPasswordOf(std::u16string_view expanded, std::u16string_view used);

// Key/value pairs of a connection text; keys upper-cased, values unquoted.
std::vector<std::pair<std::u16string, std::u16string>> ParseConnectionText(std::u16string_view text);

// A text that only reads: one SELECT (or WITH) statement, comments and a
// trailing ';' allowed.
bool IsSingleQuery(std::u16string_view sql);

// A connection text that names the engine's Excel data source
// (DSN=KORVO_MAILER_EXCEL_DSN) becomes an Excel-driver text whose extended
// properties hold the DBQ part; any other text is returned as it is.
std::u16string RewriteExcelDsn(std::u16string_view text);

// The count query for a SELECT text, or empty when none can be made.
std::u16string CountQuery(std::u16string_view source);

// Diagnostics of a failed ODBC call, as an error object's texts.
struct Diagnostics {
  std::u16string description;
  std::u16string source;
  std::string sqlstate;  // of the first record
};
Diagnostics ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const std::u16string& fallbackSource);
// The HRESULT that ADO gives for a SQLSTATE.
HRESULT HresultForSqlState(const std::string& sqlstate);
// ADO's code for a refused login (DB_SEC_E_AUTH_FAILED).
constexpr HRESULT kDbSecAuthFailed = MakeHresult(0x80040E4D);
// The HRESULT for a failed call's diagnostics: a refused login is
// DB_SEC_E_AUTH_FAILED whether the driver says so with SQLSTATE 28xxx or,
// as psqlODBC does, with 08001 and the server's authentication text.
HRESULT HresultForDiagnostics(const Diagnostics& d);

// One table or view of a connection's catalog.
struct TableInfo {
  std::u16string name;
  std::u16string type;  // as the driver names it: "TABLE", "VIEW", "SYSTEM TABLE", ...
};

// An ODBC connection. Failures set the thread's error object from the
// driver's diagnostics and return a failed HRESULT.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  HRESULT Open(std::u16string_view text, std::u16string_view user, std::u16string_view password);
  void Close();
  int32_t State() const { return dbc_ ? adStateOpen : adStateClosed; }
  // The connection string as the driver manager completed it, without the
  // password.
  const std::u16string& ConnectionString() const { return connectionString_; }
  // The expanded connection string with the password the connection was
  // opened with: what a project file keeps (protected) so that it can open
  // the connection again. Never shown or logged.
  const std::u16string& StoredText() const { return storedText_; }
  SQLHDBC handle() const { return dbc_; }
  const std::u16string& driverName() const { return driverName_; }
  // The tables and views the driver lists (SQLTables, every type), in its
  // order. A name or type longer than kMaxCatalogChars, or more than
  // kMaxCatalogEntries entries, fail the read.
  HRESULT Tables(std::vector<TableInfo>* out);
  static constexpr size_t kMaxCatalogChars = 4096;
  static constexpr size_t kMaxCatalogEntries = 100000;
  // The driver's identifier quote (SQL_IDENTIFIER_QUOTE_CHAR); empty when
  // it has none.
  std::u16string IdentifierQuote();
  // Runs a query and reads the first column of its first row as an integer.
  HRESULT ExecuteScalar(std::u16string_view sql, int64_t* out);

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  std::u16string connectionString_;
  std::u16string storedText_;
  std::u16string driverName_;
};

struct Column {
  std::u16string name;
  SQLSMALLINT sqlType = 0;
  uint16_t adoType = 0;
};

// A recordset over one statement: a static scrollable cursor kept by the
// driver (adUseServer) or every row fetched into memory (adUseClient).
class Recordset {
 public:
  // Longest text value read, in characters: the longest that the record's
  // fields can take (a field's text travels as one transfer-record string,
  // terminator included). A longer value fails the read of its row.
  static constexpr size_t kMaxValueChars = TransferReader::kMaxStringBytes / sizeof(char16_t) - 1;
  // Largest amount of memory a client-side recordset may hold.
  static constexpr size_t kMaxClientBytes = size_t{1} << 30;

  Recordset() = default;
  ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  int32_t cursorLocation = adUseServer;

  HRESULT Open(Connection& conn, std::u16string_view sql);
  void Close();
  int32_t State() const { return open_ ? adStateOpen : adStateClosed; }
  const std::u16string& Source() const { return source_; }
  const std::vector<Column>& Columns() const { return columns_; }
  // -1 when the driver cannot tell.
  long RecordCount() const { return count_; }
  bool SupportsApproxPosition() const { return absolute_; }

  // Moves; a refused move leaves the cursor as it is and reports the
  // failure, which the provider does not check.
  HRESULT MoveFirst();
  HRESULT MoveLast();
  HRESULT MoveNext();
  HRESULT MovePrevious();
  bool BOF() const { return pos_ < 0 || count_ == 0; }
  bool EOF_() const { return count_ >= 0 ? (pos_ >= count_ || count_ == 0) : atEnd_; }
  // ADO's 1-based position: -2 at BOF, -3 at EOF, -1 when unknown.
  long AbsolutePosition() const;
  HRESULT SetAbsolutePosition(long oneBased);
  // The current row's values (VT_NULL for a null or a binary value). A row
  // that could not be read (a value longer than kMaxValueChars, a driver
  // failure while fetching it or reading a value) fails with the error
  // object that says why; the cursor stays on that row, and moving on from
  // it reads the next one.
  HRESULT Values(std::vector<Variant>* out);

 private:
  // A row as a client-side recordset keeps it: its values, or the error
  // object of the failed read.
  struct Row {
    std::vector<Variant> values;
    ComPtr<IErrorInfo> error;
  };

  HRESULT Fail(SQLSMALLINT type, SQLHANDLE h);
  HRESULT Go(long pos);
  // Reads the current row's values; `bytes` (client side) grows by the
  // memory they take and fails the read once it passes kMaxClientBytes
  // (E_OUTOFMEMORY).
  HRESULT ReadRow(std::vector<Variant>* out, size_t* bytes);
  HRESULT FetchAll();

  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  Connection* conn_ = nullptr;
  bool open_ = false;
  bool client_ = false;
  bool absolute_ = false;
  std::u16string source_;
  std::vector<Column> columns_;
  long count_ = -1;
  long pos_ = -1;  // 0-based; -1 before the first row, count_ after the last
  bool atEnd_ = false;
  std::vector<Row> rows_;            // client side
  std::vector<Variant> current_;     // server side: the fetched row
  bool haveCurrent_ = false;
  ComPtr<IErrorInfo> currentError_;  // server side: why the row at pos_ could not be read
};

}  // namespace kv::engine::odbc
