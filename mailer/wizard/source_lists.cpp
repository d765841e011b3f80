/*
 * Asks the ODBC driver manager and the engine's provider what the user can choose from, and opens
 * a chosen workbook table. Database tables come through the provider's connection and its catalog
 * interface, workbook tables through its workbook object, so the source has to be open before
 * either list is read. Engine calls are checked one by one, and the first failing code that
 * matters is returned. References received from the engine are held in ComPtr, which releases them
 * on early returns too.
 */
#include "mailer/wizard/source_lists.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/sys/odbc_api.h"
#include "platform/com/dispatch.h"

namespace kv::mailer::wizard {

// The code below reinterprets SQLWCHAR buffers as char16_t, which is meaningful only while both
// have the same size.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC is built with 2-byte SQLWCHAR");

namespace {

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

std::u16string Diagnostic(SQLHENV env) {
  SQLWCHAR state[6] = {};
  SQLWCHAR text[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (!env || !Ok(SQLGetDiagRecW(SQL_HANDLE_ENV, env, 1, state, &native, text, 1024, &len)))
    return u"Unspecified error.";
  // ODBC reports the full length of the message even when it was cut to fit. A length of 1500 is
  // therefore limited to 1023, the characters the buffer holds beside its terminator.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), 1023);
  return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}

}  // namespace

// An error in the middle of the enumeration keeps the names read so far. Once allocated, the
// environment handle is freed on each path, and only after Diagnostic has read from it.
DataSourceList FillDataSourceList() {
  DataSourceList r;
  SQLHENV env = SQL_NULL_HENV;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    r.error = u"Unspecified error.";
    return r;
  }
  // ODBC 3 wants the version declared on an environment before other work is done with it.
  if (!Ok(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    r.error = Diagnostic(env);
  } else {
    // Buffers sized for any name a driver manager keeps; a description
    // longer than its buffer is cut, which ends nothing (only the names are
    // listed).
    std::vector<SQLWCHAR> name(kMaxDsnChars + 1), description(1024);
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
      SQLSMALLINT nameLen = 0, descLen = 0;
      SQLRETURN rc = SQLDataSourcesW(env, direction, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLen,
                                     description.data(), static_cast<SQLSMALLINT>(description.size()), &descLen);
      // Switched right after the call, so that the `continue` for an overlong name below also
      // moves on to the next source.
      direction = SQL_FETCH_NEXT;
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) {
        r.error = Diagnostic(env);
        break;
      }
      // The reported length can exceed the buffer when a name was cut. Such a name is skipped, as
      // building a string from that length would read past the buffer; 1024 characters plus the
      // terminator just fit.
      if (nameLen < 0 || static_cast<size_t>(nameLen) > kMaxDsnChars) continue;
      r.names.emplace_back(reinterpret_cast<const char16_t*>(name.data()), static_cast<size_t>(nameLen));
    }
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  // A name found both in the user's and the system's odbc.ini is one source.
  std::sort(r.names.begin(), r.names.end());
  // std::unique removes only neighbours that are equal, so it depends on the sort before it.
  r.names.erase(std::unique(r.names.begin(), r.names.end()), r.names.end());
  return r;
}

bool IsSystemTableType(std::u16string_view type) {
  return type == u"SYSTEM TABLE" || type == u"ACCESS TABLE" || type == u"SYSTEM VIEW";
}

// Appends to `out` without clearing it, so a caller that refills a list has to empty it first.
HRESULT FillWorkbookList(IKvDataProvider* provider, std::vector<WorkbookEntry>* out) {
  if (!provider || !out) return E_POINTER;
  IDispatch* raw = nullptr;
  HRESULT hr = provider->get_xlDatabase(&raw);
  if (FAILED(hr)) return hr;
  auto disp = ComPtr<IDispatch>::Adopt(raw);
  auto book = disp ? disp.As<IExcelDb>() : ComPtr<IExcelDb>();
  if (!book) return E_NOINTERFACE;
  IXTables* t = nullptr;
  if (FAILED(hr = book->get_Tables(&t))) return hr;
  auto tables = ComPtr<IXTables>::Adopt(t);
  LONG count = 0;
  if (FAILED(hr = tables->get_Count(&count))) return hr;
  // The workbook's collection counts from 1, unlike the catalog in FillTableList, which counts
  // from 0.
  for (LONG i = 1; i <= count; ++i) {
    IXTable* x = nullptr;
    if (FAILED(hr = tables->get_Item(Variant::I4(i), &x))) return hr;
    auto table = ComPtr<IXTable>::Adopt(x);
    VARIANT_BOOL isRange = VARIANT_FALSE;
    Bstr name, range;
    if (FAILED(hr = table->get_IsRange(&isRange)) || FAILED(hr = table->get_Name(&name)) ||
        FAILED(hr = table->get_Range(&range)))
      return hr;
    out->push_back({std::u16string(name.view()), std::u16string(range.view()), isRange == VARIANT_TRUE});
  }
  return S_OK;
}

// The options are set before OpenRst, and a failure among them means that nothing is opened. Range
// tracking is passed on only for a range of cells; for a named table the provider's setting stays
// untouched.
HRESULT OpenWorkbookChoice(IKvDataProvider* provider, const WorkbookChoice& choice) {
  if (!provider) return E_POINTER;
  HRESULT hr = provider->put_xlTableAsRange(choice.range ? VARIANT_TRUE : VARIANT_FALSE);
  if (SUCCEEDED(hr) && choice.range) hr = provider->put_xlTrackRange(choice.trackRange ? VARIANT_TRUE : VARIANT_FALSE);
  if (SUCCEEDED(hr)) hr = provider->put_FirstRowHeader(choice.firstRowHeader ? VARIANT_TRUE : VARIANT_FALSE);
  if (SUCCEEDED(hr)) hr = provider->OpenRst(Bstr(choice.source));
  return hr;
}

// Clears the old list first, so a failure never leaves entries of an earlier source; it can leave
// part of the new ones, unsorted. `out` must not be null.
HRESULT FillTableList(IKvDataProvider* provider, TableList* out) {
  out->tables.clear();
  out->quote.clear();
  IDispatch* raw = nullptr;
  HRESULT hr = provider->get_adoConnection(&raw);
  if (FAILED(hr)) return hr;
  auto conn = ComPtr<IDispatch>::Adopt(raw);
  // Only an open ODBC connection has a catalog.
  auto catalog = conn ? conn.As<IKvCatalog>() : ComPtr<IKvCatalog>();
  if (!catalog) {
    // No engine call failed here, so the error text is set by hand for a caller that reads the
    // error object.
    kv::SetError(Bstr(kNoCatalogText), Bstr(u"Korvo Mailer"));
    return E_FAIL;
  }
  LONG count = 0;
  hr = catalog->ReadTables(&count);
  if (FAILED(hr)) return hr;
  for (LONG i = 0; i < count; ++i) {
    Bstr name, type;
    if (FAILED(hr = catalog->get_TableName(i, &name)) || FAILED(hr = catalog->get_TableType(i, &type))) return hr;
    if (IsSystemTableType(type.view())) continue;
    out->tables.push_back({name.str(), type.str(), type.view() == u"VIEW"});
  }
  // Compares code units, so "Zoo" comes before "apple". Entries of equal name keep the catalog's
  // order.
  std::stable_sort(out->tables.begin(), out->tables.end(),
                   [](const TableEntry& a, const TableEntry& b) { return a.name < b.name; });
  Bstr quote;
  // A driver that gives no quote does not fail the list: `quote` stays empty, and RecordSourceFor
  // uses brackets for an empty quote.
  if (SUCCEEDED(catalog->get_IdentifierQuote(&quote))) out->quote = quote.str();
  return S_OK;
}

// The order of the paths is the order of preference, and the first one this process may execute is
// returned.
std::optional<std::string> OdbcAdministratorPath() {
  // unixODBC's graphical administrators, where a distribution ships one.
  for (const char* p : {"/usr/bin/ODBCManageDataSourcesQ5", "/usr/bin/ODBCManageDataSourcesQ4", "/usr/bin/odbcinst-gui"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

}  // namespace kv::mailer::wizard
