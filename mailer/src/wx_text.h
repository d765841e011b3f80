// UTF-8 <-> wxString for the mailer's windows.
#pragma once
// Before any toolkit header: GLib defines TRUE and FALSE as macros.
#include "platform/com/types.h"
#include <wx/string.h>

#include <string>

namespace kv::mailer {
inline wxString Wx(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }
inline std::string Utf8(const wxString& s) {
  const wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}
}  // namespace kv::mailer
