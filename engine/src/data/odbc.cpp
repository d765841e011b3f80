/*
 * Turns ADO-style connection texts into ODBC connections and the results of single queries into
 * recordsets with ADO-like positions. A text is parsed into pairs, translated and checked against
 * the installed drivers, then handed to SQLDriverConnectW; the resulting Connection lends its
 * handle to Recordset. A Recordset either copies its rows into memory while it opens or scrolls a
 * driver cursor and reads a row at each move. Both classes keep their ODBC handles until Close,
 * and a recordset has to be closed before the connection it was opened on. Where a failure has a
 * text, it travels through the thread's error object beside the returned HRESULT.
 */
#include "engine/src/data/odbc.h"

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace kv::engine::odbc {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC is built with 2-byte SQLWCHAR");

namespace {

// Hands ODBC the string's own buffer, so the string must stay alive and unresized during the call.
// It takes a non-const string because the ODBC prototypes want writable pointers.
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }
// `n` counts characters, not bytes. ODBC reports the full length even when it truncated the text,
// so callers cap `n` at the buffer's size less the terminator.
std::u16string FromW(const SQLWCHAR* p, size_t n) { return std::u16string(reinterpret_cast<const char16_t*>(p), n); }

// SQL_SUCCESS_WITH_INFO, which also reports truncation, counts as success. SQL_NO_DATA does not,
// so callers that must tell the end of the rows from a failure test for it first.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

std::u16string Upper(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return r;
}
// Changes ASCII letters only and keeps the length, so an offset found in the result is valid in
// the source too; CountQuery relies on this.
std::u16string Lower(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return r;
}
// Returns a view into the caller's text, so the result must not outlive it.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}
bool StartsWith(std::u16string_view s, std::u16string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::u16string_view s, std::u16string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// Compares exactly, so `key` must be in upper case as ParseConnectionText stores it. The first of
// several equal keys wins. The pointer leads into the vector and is invalid once a pair is added
// or removed.
const std::u16string* Find(const Pairs& p, std::u16string_view key) {
  for (auto& [k, v] : p)
    if (k == key) return &v;
  return nullptr;
}
void Set(Pairs& p, std::u16string key, std::u16string value) {
  for (auto& [k, v] : p)
    if (k == key) {
      v = std::move(value);
      return;
    }
  p.emplace_back(std::move(key), std::move(value));
}
// Removes every pair with the key, not just the first, so WithoutPassword leaves no second PWD
// behind.
void Erase(Pairs& p, std::u16string_view key) {
  std::erase_if(p, [&](const auto& kv) { return kv.first == key; });
}

// Writes pairs as an ODBC connection string; a value with a separator or
// brace in it goes inside braces. False when a value cannot be written.
bool Assemble(const Pairs& pairs, std::u16string* out) {
  out->clear();
  for (auto& [k, v] : pairs) {
    // A leading or trailing blank needs braces as well, since a parser trims plain values: "a;b"
    // is written as {a;b}, and "ab" stays as it is.
    bool braces = v.find_first_of(u";{}=") != std::u16string::npos || (!v.empty() && (v.front() == u' ' || v.back() == u' '));
    // A closing brace would end the braced part early, and nothing here doubles it, so a value
    // holding one is refused.
    if (braces && v.find(u'}') != std::u16string::npos) return false;
    *out += k;
    *out += u'=';
    if (braces) {
      *out += u'{';
      *out += v;
      *out += u'}';
    } else {
      *out += v;
    }
    *out += u';';
  }
  return true;
}

bool LooksLikeLibraryPath(std::u16string_view driver) {
  std::u16string l = Lower(driver);
  // Both separators are looked for, then the library suffix with or without a version behind it:
  // "libx.so" and "libx.so.2" match, "SQLite3" does not.
  return l.find_first_of(u"/\\") != std::u16string::npos || EndsWith(l, u".so") || l.find(u".so.") != std::u16string::npos;
}

// Keys that belong to ADO or its OLE DB layer and mean nothing to a driver.
constexpr std::u16string_view kAdoKeys[] = {
    u"PROVIDER", u"PERSIST SECURITY INFO", u"EXTENDED PROPERTIES", u"DATA SOURCE", u"USER ID", u"PASSWORD",
    u"MODE", u"PROMPT", u"CONNECT TIMEOUT", u"LOCALE IDENTIFIER", u"JET OLEDB:DATABASE PASSWORD",
    u"JET OLEDB:SYSTEM DATABASE", u"JET OLEDB:ENGINE TYPE", u"OLE DB SERVICES", u"INITIAL CATALOG",
};

bool IsAdoKey(std::u16string_view k) {
  // The prefix test covers the JET OLEDB keys that the list does not name. DATA SOURCE, USER ID
  // and PASSWORD are dropped here too, but TranslateConnectionText looks them up itself and passes
  // them on as DSN, UID and PWD.
  for (auto a : kAdoKeys)
    if (k == a || StartsWith(k, u"JET OLEDB:")) return true;
  return false;
}

Translation Error(std::u16string text) {
  Translation t;
  t.error = std::move(text);
  return t;
}

}  // namespace

// The codes chosen here also steer Recordset::ReadRow, which picks the C type to fetch by them. A
// type that is not listed becomes 200 and is therefore read as text.
uint16_t AdoTypeForSqlType(SQLSMALLINT t) {
  switch (t) {
    case SQL_CHAR: return 129;            // adChar
    case SQL_VARCHAR: return 200;         // adVarChar
    case SQL_LONGVARCHAR: return 201;     // adLongVarChar
    case SQL_WCHAR: return 130;           // adWChar
    case SQL_WVARCHAR: return 202;        // adVarWChar
    case SQL_WLONGVARCHAR: return 203;    // adLongVarWChar
    case SQL_DECIMAL:
    case SQL_NUMERIC: return 131;         // adNumeric
    case SQL_SMALLINT: return 2;          // adSmallInt
    case SQL_INTEGER: return 3;           // adInteger
    case SQL_REAL: return 4;              // adSingle
    case SQL_FLOAT:
    case SQL_DOUBLE: return 5;            // adDouble
    case SQL_BIT: return 11;              // adBoolean
    case SQL_TINYINT: return 17;          // adUnsignedTinyInt
    case SQL_BIGINT: return 20;           // adBigInt
    case SQL_BINARY: return 128;          // adBinary
    case SQL_VARBINARY: return 204;       // adVarBinary
    case SQL_LONGVARBINARY: return 205;   // adLongVarBinary
    case SQL_TYPE_DATE:
    case SQL_DATE: return 133;            // adDBDate
    case SQL_TYPE_TIME:
    case SQL_TIME: return 134;            // adDBTime
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return 135;       // adDBTimeStamp
    case SQL_GUID: return 72;             // adGUID
    default: return 200;
  }
}

// Keys come out trimmed and in upper case, values without their quotes or braces. Pairs keep the
// order of the text and duplicates stay, so Find sees the first one.
Pairs ParseConnectionText(std::u16string_view s) {
  Pairs out;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find(u'=', i);
    size_t semi = s.find(u';', i);
    // In "A;B=1" the first ';' comes before the first '=', so "A" is skipped and parsing goes on
    // at "B".
    if (eq == std::u16string_view::npos || (semi != std::u16string_view::npos && semi < eq)) {
      // A part without '=' carries nothing.
      if (semi == std::u16string_view::npos) break;
      i = semi + 1;
      continue;
    }
    std::u16string key = Upper(Trim(s.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < s.size() && (s[j] == u' ' || s[j] == u'\t')) ++j;
    std::u16string value;
    if (j < s.size() && (s[j] == u'"' || s[j] == u'\'')) {
      // ADO quoting: the quote doubled stands for itself.
      char16_t q = s[j++];
      // 'it''s' yields it's. A quote that is never closed takes the rest of the text as its value.
      while (j < s.size()) {
        if (s[j] == q) {
          if (j + 1 < s.size() && s[j + 1] == q) {
            value += q;
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value += s[j++];
      }
      // Whatever stands between the closing quote and the next ';' is dropped.
      size_t end = s.find(u';', j);
      i = end == std::u16string_view::npos ? s.size() : end + 1;
    } else if (j < s.size() && s[j] == u'{') {
      // ODBC braces: '}}' stands for '}'.
      ++j;
      while (j < s.size()) {
        if (s[j] == u'}') {
          if (j + 1 < s.size() && s[j + 1] == u'}') {
            value += u'}';
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value += s[j++];
      }
      size_t end = s.find(u';', j);
      i = end == std::u16string_view::npos ? s.size() : end + 1;
    } else {
      size_t end = s.find(u';', j);
      if (end == std::u16string_view::npos) end = s.size();
      value = std::u16string(Trim(s.substr(j, end - j)));
      // At the end of the text this is one past its size, which the loop condition catches before
      // `i` is used again.
      i = end + 1;
    }
    // A part such as "=x" has no key and is dropped.
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Uses an environment of its own, so no connection is needed. On failure the list is empty, and
// TranslateConnectionText then refuses any text that names a driver.
std::vector<std::u16string> InstalledDrivers() {
  std::vector<std::u16string> names;
  SQLHENV env = SQL_NULL_HENV;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return names;
  // The environment must declare its ODBC version before the driver manager accepts other calls on
  // it.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLWCHAR desc[512], attrs[2048];
  SQLSMALLINT dl = 0, al = 0;
  SQLUSMALLINT dir = SQL_FETCH_FIRST;
  while (Ok(SQLDriversW(env, dir, desc, 512, &dl, attrs, 2048, &al))) {
    names.push_back(FromW(desc, std::min<size_t>(static_cast<size_t>(dl), 511)));
    dir = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return names;
}

// Three cases by provider: Jet and ACE texts become a driver with a file path, texts without a
// provider or with MSDASQL pass their ODBC keys on, and others are refused. The checks of keywords
// and driver come after that, on the merged pairs, so they also see what came from the extended
// properties.
Translation TranslateConnectionText(std::u16string_view text, std::u16string_view user, std::u16string_view password,
                                    const std::vector<std::u16string>& drivers) {
  Pairs in = ParseConnectionText(text);
  Pairs out;
  const std::u16string* provider = Find(in, u"PROVIDER");
  std::u16string prov = provider ? Lower(*provider) : std::u16string();
  if (StartsWith(prov, u"microsoft.jet.oledb") || StartsWith(prov, u"microsoft.ace.oledb")) {
    // Access files go to the MDB Tools driver when it is installed.
    const std::u16string* path = Find(in, u"DATA SOURCE");
    if (!path || path->empty()) return Error(u"The connection text names no Access database file");
    const std::u16string* mdb = nullptr;
    // There is no break, so the last matching driver in the list is taken.
    for (auto& d : drivers)
      if (Lower(d).find(u"mdbtools") != std::u16string::npos) mdb = &d;
    if (!mdb)
      return Error(u"Access databases need the MDB Tools ODBC driver (package odbc-mdbtools), which is not installed");
    // Only the driver and the path are passed on; the other keys of an Access text are left out.
    out.emplace_back(u"DRIVER", *mdb);
    out.emplace_back(u"DBQ", *path);
  } else if (prov.empty() || StartsWith(prov, u"msdasql")) {
    // The extended properties go in first and the outer pairs only fill gaps, so the inner value
    // wins: Extended Properties="DSN=a";DSN=b opens a.
    if (const std::u16string* ext = Find(in, u"EXTENDED PROPERTIES")) out = ParseConnectionText(*ext);
    for (auto& [k, v] : in)
      if (!IsAdoKey(k) && !Find(out, k)) out.emplace_back(k, v);
    const std::u16string* ds = Find(in, u"DATA SOURCE");
    // ADO's data source names a DSN only if the text has given neither a DSN nor a driver of its
    // own.
    if (ds && !ds->empty() && !Find(out, u"DSN") && !Find(out, u"DRIVER")) out.emplace_back(u"DSN", *ds);
    if (const std::u16string* uid = Find(in, u"USER ID"); uid && !Find(out, u"UID")) out.emplace_back(u"UID", *uid);
    if (const std::u16string* pwd = Find(in, u"PASSWORD"); pwd && !Find(out, u"PWD")) out.emplace_back(u"PWD", *pwd);
  } else {
    return Error(u"The provider " + *provider +
                 u" is not available here; ODBC data sources (MSDASQL) and Access files can be opened");
  }

  // Both keywords make the driver manager work with a file: SAVEFILE writes the connection's
  // keywords to one, FILEDSN reads them from one.
  if (Find(out, u"SAVEFILE") || Find(out, u"FILEDSN"))
    return Error(u"Connection texts with SAVEFILE or FILEDSN are not accepted");
  if (const std::u16string* drv = Find(out, u"DRIVER")) {
    std::u16string name(Trim(*drv));
    if (LooksLikeLibraryPath(name))
      return Error(u"The ODBC driver must be named as it is registered in odbcinst.ini, not given as a library path");
    // Driver names are compared without regard to ASCII case. The text's own spelling is passed
    // on, with its outer blanks removed.
    bool known = false;
    for (auto& d : drivers)
      if (Lower(d) == Lower(name)) known = true;
    if (!known) return Error(u"The ODBC driver \"" + name + u"\" is not installed");
    Set(out, u"DRIVER", name);
  }
  // Set replaces a value that came from the text, so separately given credentials take precedence.
  // An empty argument leaves the text's value in place.
  if (!user.empty()) Set(out, u"UID", std::u16string(user));
  if (!password.empty()) Set(out, u"PWD", std::u16string(password));

  Translation t;
  if (!Assemble(out, &t.odbc)) return Error(u"The connection text holds a value that cannot be passed to ODBC");
  t.ok = true;
  return t;
}

// The text is rebuilt from its pairs, so keys turn to upper case: "Driver=X;Uid=a;Pwd=b" gives
// "DRIVER=X;UID=a;". If it cannot be rebuilt the result is empty, since returning the input would
// give the password away.
std::u16string WithoutPassword(std::u16string_view text) {
  Pairs p = ParseConnectionText(text);
  Erase(p, u"PWD");
  Erase(p, u"PASSWORD");
  std::u16string out;
  if (!Assemble(p, &out)) return u"";
  return out;
}

// A driver may leave the password out of the completed string it returns, and a later connection
// with that string would then fail. The password is taken from the string that was used to
// connect; when there is none, or the pairs cannot be assembled, `expanded` comes back unchanged.
std::u16string WithPasswordOf(std::u16string_view expanded, std::u16string_view used) {
  Pairs e = ParseConnectionText(expanded);
  if (Find(e, u"PWD") || Find(e, u"PASSWORD")) return std::u16string(expanded);
  Pairs u = ParseConnectionText(used);
  const std::u16string* pwd = Find(u, u"PWD");
  if (!pwd) pwd = Find(u, u"PASSWORD");
  if (!pwd || pwd->empty()) return std::u16string(expanded);
  Set(e, u"PWD", *pwd);
  std::u16string out;
  if (!Assemble(e, &out)) return std::u16string(expanded);
  return out;
}

// Everything from "DBQ=" on becomes the extended properties, which TranslateConnectionText merges
// with the driver named in front; what stands between the DSN and "DBQ=" is dropped. No closing
// quote is added here: ParseConnectionText reads up to a matching quote or the end of the text.
// The searches are case-sensitive, and a text without both parts is returned as it is.
std::u16string RewriteExcelDsn(std::u16string_view text) {
  size_t dsn = text.find(u"DSN=KORVO_MAILER_EXCEL_DSN");
  if (dsn == std::u16string_view::npos) return std::u16string(text);
  size_t dbq = text.find(u"DBQ=", dsn);
  if (dbq == std::u16string_view::npos) return std::u16string(text);
  return u"Provider=MSDASQL;DRIVER=Microsoft Excel Driver (*.xls);Extended Properties=\"" +
         std::u16string(text.substr(dbq));
}

// Swaps the field list for count(*): in "SELECT a FROM T" s is 0 and f is 9, so "select " +
// "count(*) from" + " T" results. The tail is cut from `source`, not from the lower-case copy, so
// names and literals keep their case.
std::u16string CountQuery(std::u16string_view source) {
  std::u16string lower = Lower(source);
  size_t s = lower.find(u"select");
  size_t f = lower.find(u"from");
  // "from" must start more than seven characters after "select", the length of "select " itself,
  // so "select from T" has no field list and gives an empty result.
  if (s == std::u16string::npos || f == std::u16string::npos || f <= s + 7) return u"";
  return lower.substr(0, s + 7) + u"count(*) from" + std::u16string(source.substr(f + 4));
}

// Must run before the next ODBC call on the handle, because such a call discards the records. Up
// to eight records are joined line by line, and the first one alone sets the SQLSTATE and the
// source.
Diagnostics ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const std::u16string& fallbackSource) {
  Diagnostics d;
  for (SQLSMALLINT rec = 1; rec <= 8; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR msgBuf[1024];
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, rec, state, &native, msgBuf, 1024, &len);
    if (!Ok(rc)) break;
    std::u16string m = FromW(msgBuf, std::min<size_t>(static_cast<size_t>(len), 1023));
    while (!m.empty() && (m.back() == u'\n' || m.back() == u'\r')) m.pop_back();
    if (rec == 1) {
      d.sqlstate = kv::text::Utf16ToUtf8(FromW(state, 5));
      // "[vendor][component]text": the innermost component is the source.
      size_t pos = 0;
      std::u16string src;
      // For "[unixODBC][Driver Manager]Not found" the loop passes both brackets and ends with
      // "Driver Manager". The prefixes stay in the description.
      while (pos < m.size() && m[pos] == u'[') {
        size_t close = m.find(u']', pos);
        if (close == std::u16string::npos) break;
        src = m.substr(pos + 1, close - pos - 1);
        pos = close + 1;
      }
      d.source = src;
    }
    if (!d.description.empty()) d.description += u"\n";
    d.description += m;
  }
  if (d.source.empty()) d.source = fallbackSource;
  if (d.description.empty()) d.description = u"The ODBC driver reported a failure without a description";
  return d;
}

// 42S02 belongs to class 42, so it has to be tested before the class, or a missing table would be
// reported as a plain command error.
HRESULT HresultForSqlState(const std::string& s) {
  if (s.rfind("28", 0) == 0) return kDbSecAuthFailed;           // invalid authorization
  if (s == "42S02") return MakeHresult(0x80040E37);            // DB_E_NOTABLE
  if (s.rfind("42", 0) == 0) return MakeHresult(0x80040E14);   // DB_E_ERRORSINCOMMAND
  return E_FAIL;
}

HRESULT HresultForDiagnostics(const Diagnostics& d) {
  // libpq's texts for a refused password and for a server that wants one.
  if (d.sqlstate == "08001" && (d.description.find(u"password authentication failed") != std::u16string::npos ||
                                d.description.find(u"no password supplied") != std::u16string::npos))
    return kDbSecAuthFailed;
  return HresultForSqlState(d.sqlstate);
}

namespace {

// Reads the handle's records, so callers must call it before they free the handle.
HRESULT SetDiagError(SQLSMALLINT type, SQLHANDLE h, const std::u16string& fallbackSource) {
  Diagnostics d = ReadDiagnostics(type, h, fallbackSource);
  kv::SetError(Bstr(d.description), Bstr(d.source));
  return HresultForDiagnostics(d);
}

}  // namespace

// ---- Connection -------------------------------------------------------

Connection::~Connection() { Close(); }

// ODBC demands this order: disconnect, free the connection, then free its environment. Null
// handles are skipped, so closing twice does no harm.
void Connection::Close() {
  if (dbc_) {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
  }
  if (env_) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = SQL_NULL_HENV;
  }
  connectionString_.clear();
  storedText_.clear();
  driverName_.clear();
}

// Closes the old connection first, so a failed attempt leaves the object closed. The new handles
// stay in local variables until the driver has connected, and each failure path frees them itself.
HRESULT Connection::Open(std::u16string_view text, std::u16string_view user, std::u16string_view password) {
  Close();
  Translation t = TranslateConnectionText(text, user, password, InstalledDrivers());
  if (!t.ok) {
    kv::SetError(Bstr(t.error), Bstr(SourceForCode(msg::DpOpenFailed)));
    return E_FAIL;
  }
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return E_OUTOFMEMORY;
  // Must come before the connection handle is allocated, which needs an environment with a
  // declared version.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return E_OUTOFMEMORY;
  }
  // The login timeout, in seconds, only has an effect when it is set before connecting.
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(30), 0);
  // The driver manager gets a copy, because `t.odbc` is needed afterwards as the text that was
  // used.
  std::u16string in = t.odbc;
  std::u16string outBuf(4096, u'\0');
  SQLSMALLINT outLen = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(in), SQL_NTS, W(outBuf), 4096, &outLen, SQL_DRIVER_NOPROMPT);
  if (!Ok(rc)) {
    HRESULT hr = SetDiagError(SQL_HANDLE_DBC, dbc, u"ODBC");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return hr;
  }
  env_ = env;
  dbc_ = dbc;
  // The merge only reads; drivers that honour the mode refuse writes.
  SQLSetConnectAttr(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
  // `outLen` is the full length even if the buffer was too small, so it is capped at the 4095
  // characters that fit beside the terminator; a negative length becomes 0.
  outBuf.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(outLen, 0)), 4095));
  const std::u16string& expanded = outBuf.empty() ? t.odbc : outBuf;
  // Two forms are kept: connectionString_ without the password, and storedText_, which can carry
  // it.
  connectionString_ = WithoutPassword(expanded);
  storedText_ = WithPasswordOf(expanded, t.odbc);
  SQLWCHAR name[256];
  SQLSMALLINT nl = 0;
  // For this call the buffer size and the returned length count bytes, hence sizeof here and the
  // division by 2 below: 20 bytes are 10 characters.
  if (Ok(SQLGetInfoW(dbc_, SQL_DRIVER_NAME, name, sizeof(name), &nl)))
    driverName_ = FromW(name, std::min<size_t>(static_cast<size_t>(nl) / 2, 255));
  return S_OK;
}

// Returns the first column of the first row. No row, a NULL or any ODBC error gives E_FAIL with
// `*out` untouched and no error object set.
HRESULT Connection::ExecuteScalar(std::u16string_view sql, int64_t* out) {
  if (!dbc_) return E_FAIL;
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) return E_FAIL;
  // The view need not end in a terminator, which SQL_NTS relies on, so the text is copied into a
  // string.
  std::u16string q(sql);
  HRESULT hr = E_FAIL;
  SQLBIGINT v = 0;
  SQLLEN ind = 0;
  if (Ok(SQLExecDirectW(st, W(q), SQL_NTS)) && Ok(SQLFetch(st)) &&
      Ok(SQLGetData(st, 1, SQL_C_SBIGINT, &v, sizeof(v), &ind)) && ind != SQL_NULL_DATA) {
    *out = v;
    hr = S_OK;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return hr;
}

namespace {

// With any result but kValue the output string is left empty.
enum class TextRead { kValue, kNull, kTooLong, kFailed };

// Reads a character column of the current row whole, as UTF-16, up to
// `limit` characters. The first call's length indicator gives the bytes
// left to return (the whole value then), so the rest comes in one more call
// into a buffer sized once; a driver that cannot tell (SQL_NO_TOTAL) is read
// into a buffer that doubles. Reading a long value in small fixed pieces
// would be quadratic: drivers such as the SQLite one convert the whole value
// for every call.
TextRead ReadWideValue(SQLHSTMT st, SQLUSMALLINT col, size_t limit, std::u16string* out) {
  std::u16string& s = *out;
  s.clear();
  size_t have = 0;    // characters read
  size_t room = 256;  // characters the next call may write, terminator included
  for (;;) {
    // Keeps the characters already read; the next piece starts at `have` and so overwrites the
    // previous terminator.
    s.resize(have + room);
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(st, col, SQL_C_WCHAR, reinterpret_cast<SQLWCHAR*>(s.data() + have),
                              static_cast<SQLLEN>(room * sizeof(SQLWCHAR)), &ind);
    if (rc == SQL_NO_DATA) break;  // nothing was left (or the value is empty)
    if (!Ok(rc)) {
      s.clear();
      return TextRead::kFailed;
    }
    if (ind == SQL_NULL_DATA) {
      s.clear();
      return TextRead::kNull;
    }
    // The driver always uses one unit of the buffer for the terminator.
    const size_t fit = room - 1;
    size_t got = fit;
    size_t left = 0;  // characters still to come after this call, when known
    // Plain success means that the value is complete. Success with info may mean truncation, which
    // the length decides below.
    bool done = rc == SQL_SUCCESS;
    if (ind >= 0) {
      // Bytes that were left before this call, in the target type's units.
      const size_t rest = static_cast<size_t>(ind) / sizeof(SQLWCHAR);
      got = std::min(rest, fit);
      done = done || rest <= fit;  // a warning other than truncation
      left = rest - got;
    } else if (done) {
      // The driver gave no length but has finished, so the terminator marks the end.
      got = std::char_traits<char16_t>::length(s.data() + have);
      got = std::min(got, fit);
    }
    have += got;
    if (done) break;
    // With a known length this stops an overlong value before a buffer for it is allocated.
    if (have + left > limit) {
      s.clear();
      return TextRead::kTooLong;
    }
    // For 1000 characters the first call returns 255 and reports 2000 bytes, so `left` is 745 and
    // the second call gets 746 units. Without a length the room roughly doubles, up to a total of
    // limit + 2: the terminator and one character beyond the limit, so that an overlong value is
    // still noticed.
    room = ind >= 0 ? left + 1 : std::min(std::max(have, size_t{256}), limit + 2 - have);
  }
  s.resize(have);
  // A last piece leaves the loop before the check inside it, so the limit is tested again here.
  if (have > limit) {
    s.clear();
    return TextRead::kTooLong;
  }
  return TextRead::kValue;
}

}  // namespace

// Lists what the driver reports, without a filter on catalog, schema, name or type. The result is
// all or nothing: any failure empties `out`.
HRESULT Connection::Tables(std::vector<TableInfo>* out) {
  out->clear();
  if (!dbc_) {
    kv::SetError(Bstr(MessageTableText(msg::DpDbClosed)), Bstr(SourceForCode(msg::DpDbClosed)));
    return E_FAIL;
  }
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) return SetDiagError(SQL_HANDLE_DBC, dbc_, u"ODBC");
  const std::u16string source = driverName_.empty() ? u"ODBC" : u"ODBC driver " + driverName_;
  HRESULT hr = S_OK;
  if (!Ok(SQLTablesW(st, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0))) {
    hr = SetDiagError(SQL_HANDLE_STMT, st, source);
  } else {
    for (;;) {
      SQLRETURN rc = SQLFetch(st);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) {
        hr = SetDiagError(SQL_HANDLE_STMT, st, source);
        break;
      }
      TableInfo t;
      // A NULL name or type is accepted and reads as an empty string.
      auto read = [&](SQLUSMALLINT col, std::u16string* text) {
        const TextRead r = ReadWideValue(st, col, kMaxCatalogChars, text);
        return r == TextRead::kValue || r == TextRead::kNull;
      };
      // Columns 3 and 4 of the SQLTables result are the table's name and type. They are read in
      // ascending order, since many drivers do not let SQLGetData go back to an earlier column.
      if (!read(3, &t.name) || !read(4, &t.type) || out->size() >= kMaxCatalogEntries) {
        kv::SetError(Bstr(MessageTableText(msg::DpStringTooLong)), Bstr(source));
        hr = E_FAIL;
        break;
      }
      out->push_back(std::move(t));
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  if (FAILED(hr)) out->clear();
  return hr;
}

// Empty when the connection is closed, the driver gives no answer or it does not quote. The length
// counts bytes, so it is halved and capped at the seven characters `q` can hold.
std::u16string Connection::IdentifierQuote() {
  if (!dbc_) return {};
  SQLWCHAR q[8] = {};
  SQLSMALLINT n = 0;
  if (!Ok(SQLGetInfoW(dbc_, SQL_IDENTIFIER_QUOTE_CHAR, q, sizeof(q), &n))) return {};
  std::u16string r = FromW(q, std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(n, 0)) / 2, 7));
  // A blank means the driver does not quote identifiers.
  return r == u" " ? std::u16string() : r;
}

// ---- Recordset --------------------------------------------------------

namespace {

// The OLE date serial of a calendar date and time (days since 30 Dec 1899).
double DateSerial(int y, int m, int d, int hh, int mi, int ss, unsigned frac) {
  // Days from civil (proleptic Gregorian).
  y -= m <= 2;
  // Eras are blocks of 400 years, each 146097 days long. The year was made to start in March,
  // which puts the leap day at its end and lets one formula give the day of the year.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1 January 1970 counts as month 10 of 1969: era 4, yoe 369, doy 306 and doe 135080, so 584388 +
  // 135080 - 719468 = 0 and the serial is 25569.
  const long days = era * 146097L + static_cast<long>(doe) - 719468L;  // since 1970-01-01
  const long serialDays = days + 25569;                                   // 1970-01-01 is 25569
  // `frac` is in nanoseconds. For 29 December 1899, 06:00, the day is -1 and t is 0.25, which
  // gives -1.25, not -0.75.
  double t = (hh * 3600.0 + mi * 60.0 + ss + frac / 1e9) / 86400.0;
  // Before the epoch the fraction counts away from zero.
  return serialDays < 0 ? static_cast<double>(serialDays) - t : static_cast<double>(serialDays) + t;
}

bool IsBinaryType(uint16_t ado) { return ado == 128 || ado == 204 || ado == 205; }

}  // namespace

// Accepts a text that starts with SELECT or WITH, after blanks, comments and opening parentheses,
// and has no further statement behind a ';'. It only scans characters and does not check the
// syntax.
bool IsSingleQuery(std::u16string_view sql) {
  size_t i = 0;
  auto skipBlank = [&] {
    for (;;) {
      while (i < sql.size() && (sql[i] == u' ' || sql[i] == u'\t' || sql[i] == u'\r' || sql[i] == u'\n')) ++i;
      if (sql.substr(i, 2) == u"--") {
        while (i < sql.size() && sql[i] != u'\n') ++i;
      } else if (sql.substr(i, 2) == u"/*") {
        // A comment that is never closed runs to the end of the text.
        size_t e = sql.find(u"*/", i + 2);
        i = e == std::u16string_view::npos ? sql.size() : e + 2;
      } else {
        return;
      }
    }
  };
  skipBlank();
  while (i < sql.size() && sql[i] == u'(') {
    ++i;
    skipBlank();
  }
  std::u16string word;
  while (i < sql.size() && ((sql[i] >= u'a' && sql[i] <= u'z') || (sql[i] >= u'A' && sql[i] <= u'Z'))) word += sql[i++];
  word = Lower(word);
  if (word != u"select" && word != u"with") return false;
  // No second statement: a ';' outside quotes and comments may only end the text.
  char16_t quote = 0;
  for (; i < sql.size(); ++i) {
    char16_t c = sql[i];
    if (quote) {
      // A doubled quote closes the literal and the next character opens it again, so 'it''s; ok'
      // stays quoted throughout.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == u'\'' || c == u'"' || c == u'`') {
      quote = c;
    } else if (c == u'[') {
      quote = u']';
    } else if (sql.substr(i, 2) == u"--" || sql.substr(i, 2) == u"/*") {
      skipBlank();
      // skipBlank already stands on the next character to examine, and the loop's ++i would pass
      // over it.
      --i;
    } else if (c == u';') {
      ++i;
      skipBlank();
      // "SELECT 1; -- end" passes, because only a comment follows the ';'. "SELECT 1; SELECT 2"
      // does not.
      return i >= sql.size();
    }
  }
  return true;
}

Recordset::~Recordset() { Close(); }

// Also the way out of a failed Open, so it copes with a half-built state. count_ returns to -1,
// which means unknown, while source_ is left as it is.
void Recordset::Close() {
  if (stmt_) {
    SQLCloseCursor(stmt_);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
  }
  open_ = false;
  client_ = false;
  absolute_ = false;
  columns_.clear();
  rows_.clear();
  current_.clear();
  haveCurrent_ = false;
  currentError_.Reset();
  count_ = -1;
  pos_ = -1;
  atEnd_ = false;
  conn_ = nullptr;
}

// Needs a live handle and conn_, so it has to run before Close, which frees the one and resets the
// other.
HRESULT Recordset::Fail(SQLSMALLINT type, SQLHANDLE h) {
  return SetDiagError(type, h, conn_ && !conn_->driverName().empty() ? u"ODBC driver " + conn_->driverName() : u"ODBC");
}

HRESULT Recordset::Open(Connection& conn, std::u16string_view sql) {
  Close();
  if (conn.State() != adStateOpen) {
    kv::SetError(Bstr(u"The connection is closed"), Bstr(SourceForCode(msg::DpOpenFailed)));
    return E_FAIL;
  }
  if (!IsSingleQuery(sql)) {
    kv::SetError(Bstr(u"Only a single SELECT statement can open a record set"), Bstr(SourceForCode(msg::DpOpenFailed)));
    return E_FAIL;
  }
  // Set before the statement is allocated, so that Fail can name the driver from here on.
  conn_ = &conn;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, conn.handle(), &stmt_))) {
    HRESULT hr = Fail(SQL_HANDLE_DBC, conn.handle());
    Close();
    return hr;
  }
  // client_ keeps the choice for as long as the recordset is open, and the other methods go by it.
  client_ = cursorLocation == adUseClient;
  // The cursor type must be requested before the statement runs. A driver may substitute another
  // type, so the actual one is read back below.
  if (!client_) SQLSetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
  std::u16string q(sql);
  SQLRETURN rc = SQLExecDirectW(stmt_, W(q), SQL_NTS);
  if (!Ok(rc)) {
    // SQL_NO_DATA leaves no diagnostic record to read, so this case gets its own text.
    HRESULT hr = rc == SQL_NO_DATA ? E_FAIL : Fail(SQL_HANDLE_STMT, stmt_);
    if (rc == SQL_NO_DATA) kv::SetError(Bstr(u"The statement returned no rows"), Bstr(SourceForCode(msg::DpOpenFailed)));
    Close();
    return hr;
  }
  SQLSMALLINT ncols = 0;
  SQLNumResultCols(stmt_, &ncols);
  // A statement without result columns produces no record set.
  if (ncols <= 0) {
    kv::SetError(Bstr(u"The statement returned no rows"), Bstr(SourceForCode(msg::DpOpenFailed)));
    Close();
    return E_FAIL;
  }
  for (SQLSMALLINT c = 1; c <= ncols; ++c) {
    SQLWCHAR name[512];
    SQLSMALLINT nl = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!Ok(SQLDescribeColW(stmt_, static_cast<SQLUSMALLINT>(c), name, 512, &nl, &type, &size, &digits, &nullable))) {
      HRESULT hr = Fail(SQL_HANDLE_STMT, stmt_);
      Close();
      return hr;
    }
    Column col;
    col.name = FromW(name, std::min<size_t>(static_cast<size_t>(nl), 511));
    col.sqlType = type;
    col.adoType = AdoTypeForSqlType(type);
    columns_.push_back(std::move(col));
  }
  source_ = std::u16string(sql);
  open_ = true;
  if (client_) {
    HRESULT hr = FetchAll();
    if (FAILED(hr)) {
      Close();
      return hr;
    }
    absolute_ = true;
  } else {
    SQLULEN type = 0;
    SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
    SQLUINTEGER attrs = 0;
    SQLGetInfo(conn.handle(), SQL_STATIC_CURSOR_ATTRIBUTES1, &attrs, sizeof(attrs), nullptr);
    // Absolute moves are used as a basis for counting only when the driver really gave a static
    // cursor and says that such a cursor supports them.
    absolute_ = type == SQL_CURSOR_STATIC && (attrs & SQL_CA1_ABSOLUTE);
    // The row count of a SELECT is up to the driver; the row number of the
    // last row of a static cursor is not.
    if (absolute_) {
      // Going to the last row gives the count as that row's number, and SQL_NO_DATA means that
      // there is none. If neither works out, count_ stays -1. Where this leaves the driver's
      // cursor does not matter, because Go fetches by absolute row number.
      SQLRETURN rc = SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0);
      SQLULEN row = 0;
      if (rc == SQL_NO_DATA)
        count_ = 0;
      else if (Ok(rc) && Ok(SQLGetStmtAttr(stmt_, SQL_ATTR_ROW_NUMBER, &row, 0, nullptr)) && row > 0 &&
               row < static_cast<SQLULEN>(INT32_MAX))
        count_ = static_cast<long>(row);
    }
  }
  // The recordset starts before the first row; a move is needed before Values can return anything.
  pos_ = -1;
  return S_OK;
}

// Reads the columns from left to right, as drivers commonly require for SQLGetData. `bytes` adds
// up the memory over all rows of a client cursor and is null for a server cursor, which holds one
// row at a time.
HRESULT Recordset::ReadRow(std::vector<Variant>* out, size_t* bytes) {
  out->clear();
  out->reserve(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    const SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
    const uint16_t t = columns_[i].adoType;
    SQLLEN ind = 0;
    SQLRETURN rc;
    // A NULL in the database leaves this value standing.
    Variant v = Variant::Null();
    switch (t) {
      case 2: case 3: case 17: case 20: {
        SQLBIGINT n = 0;
        rc = SQLGetData(stmt_, col, SQL_C_SBIGINT, &n, sizeof(n), &ind);
        if (Ok(rc) && ind != SQL_NULL_DATA)
          v = (n >= INT32_MIN && n <= INT32_MAX) ? Variant::I4(static_cast<int32_t>(n)) : Variant::I8(n);
        break;
      }
      case 4: {
        SQLREAL f = 0;
        rc = SQLGetData(stmt_, col, SQL_C_FLOAT, &f, sizeof(f), &ind);
        if (Ok(rc) && ind != SQL_NULL_DATA) v = Variant::R4(f);
        break;
      }
      // Numeric and decimal columns are fetched as doubles too, so digits beyond a double's
      // precision are lost.
      case 5: case 131: {
        SQLDOUBLE f = 0;
        rc = SQLGetData(stmt_, col, SQL_C_DOUBLE, &f, sizeof(f), &ind);
        if (Ok(rc) && ind != SQL_NULL_DATA) v = Variant::R8(f);
        break;
      }
      case 11: {
        unsigned char b = 0;
        rc = SQLGetData(stmt_, col, SQL_C_BIT, &b, sizeof(b), &ind);
        if (Ok(rc) && ind != SQL_NULL_DATA) v = Variant::Bool(b != 0);
        break;
      }
      case 133: {
        SQL_DATE_STRUCT d{};
        rc = SQLGetData(stmt_, col, SQL_C_TYPE_DATE, &d, sizeof(d), &ind);
        if (Ok(rc) && ind != SQL_NULL_DATA) v = Variant::Date(DateSerial(d.year, d.month, d.day, 0, 0, 0, 0));
        break;
      }
      case 134: {
        SQL_TIME_STRUCT d{};
        rc = SQLGetData(stmt_, col, SQL_C_TYPE_TIME, &d, sizeof(d), &ind);
        // A time alone is a fraction of a day: 18:00 gives 0.75.
        if (Ok(rc) && ind != SQL_NULL_DATA) v = Variant::Date((d.hour * 3600.0 + d.minute * 60.0 + d.second) / 86400.0);
        break;
      }
      case 135: {
        SQL_TIMESTAMP_STRUCT d{};
        rc = SQLGetData(stmt_, col, SQL_C_TYPE_TIMESTAMP, &d, sizeof(d), &ind);
        if (Ok(rc) && ind != SQL_NULL_DATA)
          v = Variant::Date(DateSerial(d.year, d.month, d.day, d.hour, d.minute, d.second, d.fraction));
        break;
      }
      default: {
        // Binary columns are not fetched; their value is Null.
        if (IsBinaryType(t)) {
          rc = SQL_SUCCESS;
          break;
        }
        std::u16string text;
        rc = SQL_SUCCESS;
        switch (ReadWideValue(stmt_, col, kMaxValueChars, &text)) {
          case TextRead::kValue:
            if (bytes) *bytes += text.size() * sizeof(char16_t);
            v = Variant::Str(std::move(text));
            break;
          case TextRead::kNull:
            break;
          case TextRead::kTooLong:
            // This error has its own text naming the field, so the method returns here and does
            // not reach Fail, which would set the driver's diagnostics in its place.
            kv::SetError(Bstr(MessageTableText(msg::DpStringTooLong) + u": the value of the field " +
                              columns_[i].name + u" is longer than " + kv::Utf8ToUtf16(std::to_string(kMaxValueChars)) +
                              u" characters, the most a field can hold"),
                         Bstr(SourceForCode(msg::DpOpenFailed)));
            return E_FAIL;
          case TextRead::kFailed:
            // Leads to Fail below, which picks up the driver's diagnostics.
            rc = SQL_ERROR;
            break;
        }
        break;
      }
    }
    if (!Ok(rc)) return Fail(SQL_HANDLE_STMT, stmt_);
    out->push_back(std::move(v));
    if (bytes) {
      *bytes += sizeof(Variant);
      // Checked for every value: one row of many long values must not pass
      // the bound before the row is whole.
      if (*bytes > kMaxClientBytes) {
        kv::SetError(Bstr(u"The record set is too large to be held in memory"),
                     Bstr(SourceForCode(msg::DpOpenFailed)));
        // FetchAll tells this code from the others: it ends the load, while another failure only
        // marks the row.
        return E_OUTOFMEMORY;
      }
    }
  }
  return S_OK;
}

namespace {

// The thread's error object, taken, for a row whose read failed.
ComPtr<IErrorInfo> TakeRowError() {
  ComPtr<IErrorInfo> info;
  // GetErrorInfo clears the thread's error as it hands it over, so this must directly follow the
  // failed read.
  GetErrorInfo(0, info.ReleaseAndGetAddressOf());
  return info;
}

}  // namespace

// Loads the whole result for a client cursor. A failed fetch or passing the memory bound fails the
// Open; a row that cannot be converted is kept with its error.
HRESULT Recordset::FetchAll() {
  size_t bytes = 0;
  for (;;) {
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) break;
    if (!Ok(rc)) return Fail(SQL_HANDLE_STMT, stmt_);
    Row row;
    HRESULT hr = ReadRow(&row.values, &bytes);
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr)) {
      // The row stays, unreadable: the cursor reports why when it gets
      // there, and the rows after it are read as usual.
      row.values.clear();
      row.error = TakeRowError();
    }
    rows_.push_back(std::move(row));
  }
  count_ = static_cast<long>(rows_.size());
  // The rows are in memory now, so the driver's cursor can go; the statement handle itself stays
  // until Close.
  SQLCloseCursor(stmt_);
  return S_OK;
}

// Moves to the zero-based `pos`. It drops the current row first, so a failed move cannot leave the
// old row's values on show.
HRESULT Recordset::Go(long pos) {
  if (!open_) return E_FAIL;
  haveCurrent_ = false;
  currentError_.Reset();
  if (client_) {
    // No row is read here; Values reports a row that could not be loaded.
    pos_ = pos;
    return S_OK;
  }
  // With a known count, a position outside the rows is only noted and the driver is not asked.
  if (count_ >= 0 && (pos < 0 || pos >= count_)) {
    pos_ = pos;
    return S_OK;
  }
  // ODBC numbers rows from 1, so position 0 is row 1.
  SQLRETURN rc = SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, static_cast<SQLLEN>(pos + 1));
  if (rc == SQL_NO_DATA) {
    // Where the count is unknown, atEnd_ is what records that the end was reached.
    pos_ = count_ >= 0 ? count_ : pos;
    atEnd_ = true;
    return S_OK;
  }
  // The cursor is on the row whether or not it can be read: a row that
  // fails is reported where it is, and the next move goes past it.
  atEnd_ = false;
  pos_ = pos;
  HRESULT hr = Ok(rc) ? ReadRow(&current_, nullptr) : Fail(SQL_HANDLE_STMT, stmt_);
  if (SUCCEEDED(hr)) {
    haveCurrent_ = true;
  } else {
    current_.clear();
    currentError_ = TakeRowError();
    // TakeRowError removed the error from the thread, so it is put back for the caller, while
    // currentError_ keeps it for later calls of Values.
    SetErrorInfo(0, currentError_.get());
  }
  return hr;
}

HRESULT Recordset::MoveFirst() {
  // Moving to the first row of an empty set succeeds and changes nothing.
  if (count_ == 0) return S_OK;
  return Go(0);
}
HRESULT Recordset::MoveLast() {
  // The last row is addressed through the count, so an unknown count (-1) fails, while an empty
  // set succeeds.
  if (count_ <= 0) return count_ == 0 ? S_OK : E_FAIL;
  return Go(count_ - 1);
}
HRESULT Recordset::MoveNext() {
  if (EOF_()) return E_FAIL;  // ADO refuses MoveNext at EOF
  return Go(pos_ + 1);
}
HRESULT Recordset::MovePrevious() {
  if (BOF()) return E_FAIL;
  return Go(pos_ - 1);
}

// The negative results are ADO's position constants: -1 unknown, -2 before the first row, -3 after
// the last. If both ends apply, the latter is returned.
long Recordset::AbsolutePosition() const {
  if (!open_) return -1;
  if (EOF_()) return -3;
  if (BOF()) return -2;
  return pos_ + 1;
}

// Takes ADO's one-based position and needs a known count to check it against; 3 goes to row index
// 2.
HRESULT Recordset::SetAbsolutePosition(long oneBased) {
  if (!open_ || count_ < 0 || oneBased < 1 || oneBased > count_) return E_FAIL;
  return Go(oneBased - 1);
}

HRESULT Recordset::Values(std::vector<Variant>* out) {
  // Comes before the lookup below, which uses pos_ as an index into rows_.
  if (!open_ || BOF() || EOF_()) return E_FAIL;
  IErrorInfo* error = client_ ? rows_[static_cast<size_t>(pos_)].error.get() : currentError_.get();
  if (error) {
    // The stored error is set anew at each call, so an unreadable row gives the same reason every
    // time.
    SetErrorInfo(0, error);
    return E_FAIL;
  }
  if (client_) {
    *out = rows_[static_cast<size_t>(pos_)].values;
    return S_OK;
  }
  // Fetches the row again when no values are held for the current position.
  if (!haveCurrent_) {
    HRESULT hr = Go(pos_);
    if (FAILED(hr)) return hr;
  }
  *out = current_;
  return S_OK;
}

}  // namespace kv::engine::odbc
