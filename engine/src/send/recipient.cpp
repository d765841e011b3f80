#include "engine/src/send/recipient.h"

#include <cstring>

namespace kv::engine {
namespace {

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

bool IsAlnum(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }
bool IsLocalChar(char16_t c) { return IsAlnum(c) || c == u'_' || c == u'-' || c == u',' || c == u'+'; }
bool IsDomainChar(char16_t c) { return IsAlnum(c) || c == u'-'; }

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

size_t ByteCost(char16_t c, bool utf8) {
  if (c < 0x80) return 1;
  if (!utf8) return 2;
  if (c < 0x800) return 2;
  // A surrogate pair is four bytes: two for each half.
  if (c >= 0xD800 && c <= 0xDFFF) return 2;
  return 3;
}

}  // namespace

ParsedAddress ParseAddress(std::u16string_view text) {
  ParsedAddress out;
  std::u16string rest(Trim(text));
  if (rest.empty()) return out;

  size_t lt = rest.find(u'<');
  size_t gt = rest.find(u'>');
  if (lt != std::u16string::npos && gt != std::u16string::npos && gt > lt) {
    out.address = rest.substr(lt + 1, gt - lt - 1);
    rest.erase(lt, gt - lt + 1);
    rest = std::u16string(Trim(rest));
  }
  bool nameSet = false;
  size_t q1 = rest.find(u'"');
  size_t q2 = rest.size() > 1 ? rest.find(u'"', 1) : std::u16string::npos;
  if (q1 != std::u16string::npos && q2 != std::u16string::npos) {
    // When the first quote is not the first character, the second search
    // finds that same quote and the quoted text is empty.
    std::u16string quoted = q2 > q1 ? rest.substr(q1 + 1, q2 - q1 - 1) : std::u16string();
    if (!out.address.empty()) {
      out.name = std::move(quoted);
      nameSet = true;
    } else {
      out.address = std::move(quoted);
    }
    rest = std::u16string(Trim(std::u16string_view(rest).substr(0, q1)));
  }
  if (!rest.empty() && !nameSet) {
    if (!out.address.empty()) {
      out.name = std::move(rest);
    } else {
      out.address = std::move(rest);
    }
  }
  out.valid = IsValidAddress(out.address);
  return out;
}

bool IsValidAddress(std::u16string_view a) {
  size_t at = a.find(u'@');
  if (at == std::u16string_view::npos || at == 0) return false;
  std::u16string_view local = a.substr(0, at);
  std::u16string_view domain = a.substr(at + 1);
  // Local part: one or more characters, then optionally a dot followed by
  // at least one more character, where dots may follow freely.
  size_t i = 0;
  while (i < local.size() && IsLocalChar(local[i])) ++i;
  if (i == 0) return false;
  if (i < local.size()) {
    if (local[i] != u'.' || local.size() - i < 2) return false;
    for (size_t k = i + 1; k < local.size(); ++k)
      if (!IsLocalChar(local[k]) && local[k] != u'.') return false;
  }
  // Domain: labels separated by single dots, none empty.
  if (domain.empty()) return false;
  size_t label = 0;
  for (char16_t c : domain) {
    if (c == u'.') {
      if (label == 0) return false;
      label = 0;
    } else if (IsDomainChar(c)) {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

std::u16string BreakLongLines(std::u16string_view text, bool utf8, size_t maxBytes) {
  if (maxBytes == 0) maxBytes = 1;
  const size_t worst = utf8 ? 3 : 2;     // bytes one UTF-16 unit may take
  const size_t fits = maxBytes / worst;  // a line this long always fits
  // The text with CR LF inserted where a line must break; built only once
  // the first break is found, from runs of the text.
  std::u16string out;
  size_t copied = 0;  // text before this is in `out`
  const size_t n = text.size();
  const char16_t* t = text.data();
  const char* bytes = reinterpret_cast<const char*>(t);
  // The next LF at or after `from` (n when there is none), found by the C
  // library's byte search: a byte 0x0A is an LF only when its unit is one.
  auto nextLf = [&](size_t from) {
    for (size_t off = from * sizeof(char16_t); off < n * sizeof(char16_t);) {
      const void* hit = std::memchr(bytes + off, '\n', n * sizeof(char16_t) - off);
      if (hit == nullptr) break;
      const size_t unit = static_cast<size_t>(static_cast<const char*>(hit) - bytes) / sizeof(char16_t);
      if (t[unit] == u'\n') return unit;
      off = (unit + 1) * sizeof(char16_t);
    }
    return n;
  };
  for (size_t p = 0; p < n;) {
    // A stretch up to an LF no longer than `fits` needs no break, whatever
    // CRs it holds; a longer one is measured character by character.
    const size_t q = nextLf(p);
    if (q - p > fits) {
      size_t used = 0;  // bytes of the current output line
      for (size_t i = p; i < q; ++i) {
        // Four ASCII letters at a time while they fit.
        while (i + 4 <= q && used + 4 <= maxBytes && t[i] < 0x80 && t[i + 1] < 0x80 && t[i + 2] < 0x80 &&
               t[i + 3] < 0x80 && t[i] != u'\r' && t[i + 1] != u'\r' && t[i + 2] != u'\r' && t[i + 3] != u'\r') {
          used += 4;
          i += 4;
        }
        if (i == q) break;
        const char16_t c = t[i];
        if (c == u'\r') {
          used = 0;
          continue;
        }
        size_t whole = ByteCost(c, utf8);
        // A surrogate pair is not split (its second half on the same line).
        const bool pair = IsHighSurrogate(c) && i + 1 < q && t[i + 1] != u'\r';
        if (pair) whole += ByteCost(t[i + 1], utf8);
        if (used + whole > maxBytes && used > 0) {
          if (out.empty()) out.reserve(n + n / 256 + 8);
          out.append(text.substr(copied, i - copied));
          out.append(u"\r\n");
          copied = i;
          used = 0;
        }
        used += whole;
        if (pair) ++i;
      }
    }
    p = q + 1;
  }
  if (copied == 0) return std::u16string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace kv::engine
