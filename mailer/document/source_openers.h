// Opening recipient data sources on the engine's data provider: the
// connection texts per kind of source, the reader of file data sources, and
// the openers of Access databases and ODBC sources with the login prompt
// after a refused login.
//
// Connection texts are built so that no name, path or password can add an
// attribute of its own: a value that holds ';', a brace, a leading quote or
// surrounding blanks is braced as ODBC does ("}" doubled), and a text placed
// inside the quotes of Extended Properties has its quote characters doubled.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"

namespace kv::mailer::document {

// ADO's code for a refused login (DB_SEC_E_AUTH_FAILED); the engine gives it
// for a driver's SQLSTATE 28xxx and for a server's refused password.
inline constexpr HRESULT kAuthFailed = MakeHresult(0x80040E4D);

enum class SourceKind {
  OdbcDsn,        // ODBC user or system data source, by name
  OdbcFileDsn,    // ODBC file data source: the value is its joined [ODBC] section
  Access,         // Access database file
  ExcelOdbc,      // workbook through the ODBC Excel driver
  ExcelDirect,    // workbook read directly
  Csv,            // CSV file
  LegacyDsn,      // data source named in a legacy archive
  LegacyFileDsn,  // file data source named in a legacy archive (joined section)
};

struct ConnectionSpec {
  std::u16string text;  // the provider's OpenDb source
  int32_t dbType = dtAdo;
};

// The connection text and provider kind for a source of `kind` with `value`
// (a name, a path or a joined [ODBC] section).
ConnectionSpec ConnectionFor(SourceKind kind, std::u16string_view value);

// A value as an ODBC attribute value: as it is when that is safe, else in
// braces with "}" doubled.
std::u16string OdbcAttributeValue(std::u16string_view value);

// Reads the [ODBC] section of a file data source: every non-empty line up to
// the next section, each followed by ";" (a value that needs braces gets
// them). Lines may end in LF or CR LF.
struct FileDsnResult {
  LONG error = ERROR_SUCCESS;  // 4 when the file cannot be opened or read
  std::u16string text;
  std::u16string message;  // the user's text for the error
};
FileDsnResult ReadFileDsn(const std::string& path);
// The same over a file's bytes.
std::u16string JoinFileDsnSection(std::string_view bytes);
// Largest file data source read.
inline constexpr size_t kMaxFileDsnBytes = 256 * 1024;

// Credentials the user typed in the login prompt.
struct LoginCredentials {
  std::u16string login;
  std::u16string password;
  ~LoginCredentials();  // wipes the password
};

// What the login prompt asks for.
enum class LoginMode : uint8_t {
  PasswordOnly = 0,    // a database password
  LoginAndPassword = 1,
};

// What the login dialog shows in each mode. It starts empty: a password
// given to it is never shown again.
struct LoginDialogLayout {
  std::u16string title;        // "Password Required"
  std::u16string firstLabel;   // above the first edit
  bool firstMasked = true;     // the first edit hides its characters
  bool secondShown = false;    // the second edit and its label
  std::u16string secondLabel;  // above the second edit (always masked)
};
LoginDialogLayout LayoutFor(LoginMode mode);

// The login prompt (the login dialog in the program; scripted in tests).
class LoginPrompt {
 public:
  virtual ~LoginPrompt() = default;
  // False when the user cancelled.
  virtual bool Ask(LoginMode mode, LoginCredentials* out) = 0;
};

// Opens an ODBC source (dtAdo). When the login is refused the prompt asks
// for a login name and a password, which become the provider's User and
// Password for one more attempt; its failure is passed on. A cancelled
// prompt gives kAuthFailed with the refused attempt's error object. Any other
// failure is passed on at once. Errors leave their object on the thread.
HRESULT OpenAdoSource(IKvDataProvider* provider, const std::u16string& text, LoginPrompt& prompt);

// Opens an Access database file (dtAdo) through the MDB Tools ODBC driver,
// which reads only and knows neither the older Jet provider nor database
// passwords: a refused login ends in a clear error instead of a prompt.
HRESULT OpenAccessSource(IKvDataProvider* provider, const std::u16string& text);

// The field names of the provider's record set, in order; nullopt while no
// record set is open (a list filled from it keeps its content).
std::optional<std::vector<std::u16string>> FieldNames(IKvDataProvider* provider);

}  // namespace kv::mailer::document
