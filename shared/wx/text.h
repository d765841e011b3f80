// Text between the programs' UTF-8 strings and the toolkit's strings.
#pragma once
#include <wx/string.h>

#include <string>

namespace kv::wxui {

// UTF-8, or Latin-1 for bytes that are not (a server's reply may be anything).
inline wxString ToWx(const std::string& s) {
  if (s.empty()) return wxString();
  wxString w = wxString::FromUTF8(s.data(), s.size());
  if (w.empty()) w = wxString(s.data(), wxConvISO8859_1, s.size());
  return w;
}
inline std::string FromWx(const wxString& w) { return std::string(w.utf8_str()); }

// A message for a box: CR LF pairs as plain line breaks.
inline wxString MessageText(const std::string& s) {
  wxString w = ToWx(s);
  w.Replace("\r\n", "\n");
  return w;
}

}  // namespace kv::wxui
