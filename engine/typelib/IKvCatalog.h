#pragma once
#include "platform/com/com.h"

// The catalog of an open ODBC connection: its tables and views as the driver
// lists them, and the quote the driver puts around identifiers. The data
// provider's adoConnection object answers QueryInterface for it, so a caller
// reads the catalog over the connection the provider already holds.
struct IKvCatalog : IUnknown {
  static constexpr IID iid = MakeGuid("{5B0E4C31-86D2-4B7A-9E53-2C7F1A0D94E6}");
  // Reads the tables and views again; `count` entries, 0-based, are kept
  // until the next call. A closed connection fails with 0xC5001007.
  virtual HRESULT ReadTables(LONG* count) = 0;
  // The name and type ("TABLE", "VIEW", "SYSTEM TABLE", ...) of entry `index`.
  virtual HRESULT get_TableName(LONG index, Bstr* out) = 0;
  virtual HRESULT get_TableType(LONG index, Bstr* out) = 0;
  // The driver's identifier quote character; empty when it has none.
  virtual HRESULT get_IdentifierQuote(Bstr* out) = 0;
};
