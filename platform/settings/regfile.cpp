#include "platform/settings/regfile.h"

#include <algorithm>
#include <unordered_map>

#include "platform/com/bstr.h"

namespace kv::settings::detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexNumber(std::string_view s, DWORD* out) {
  if (s.empty() || s.size() > 8) return false;
  DWORD v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<DWORD>(d);
  }
  *out = v;
  return true;
}

// "01,02,ff" (spaces allowed around bytes); an empty list is valid.
bool ParseHexBytes(std::string_view s, std::vector<uint8_t>* out) {
  out->clear();
  s = Trim(s);
  if (s.empty()) return true;
  while (true) {
    size_t comma = s.find(',');
    std::string_view tok = Trim(s.substr(0, comma));
    if (tok.empty() || tok.size() > 2) return false;
    int hi = HexDigit(tok[0]);
    int lo = tok.size() == 2 ? HexDigit(tok[1]) : 0;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(tok.size() == 2 ? (hi << 4) | lo : hi));
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// Reads a quoted string starting at s[*pos] == '"'. Only \\ and \" are
// escapes; any other backslash stands for itself.
bool ParseQuoted(std::string_view s, size_t* pos, std::string* out) {
  out->clear();
  size_t i = *pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out->push_back(s[i + 1]);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::vector<uint8_t> Utf16Bytes(std::string_view text) {
  std::u16string w = kv::Utf8ToUtf16(text);
  std::vector<uint8_t> out;
  out.reserve(w.size() * 2 + 2);
  for (char16_t c : w) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Text types end in one NUL (a list of strings in one more); only those
// terminators are dropped, so NULs inside the text survive a rewrite.
std::string TextFromUtf16(const std::vector<uint8_t>& bytes, DWORD type) {
  std::u16string w;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    w.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  int terminators = type == REG_MULTI_SZ ? 2 : 1;
  for (int i = 0; i < terminators && !w.empty() && w.back() == 0; ++i) w.pop_back();
  return kv::Utf16ToUtf8(w);
}

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Parses the data after "=". False when malformed.
bool ParseData(std::string_view data, Value* v) {
  data = Trim(data);
  if (!data.empty() && data.front() == '"') {
    size_t pos = 0;
    if (!ParseQuoted(data, &pos, &v->text)) return false;
    if (!Trim(data.substr(pos)).empty()) return false;
    v->type = REG_SZ;
    return true;
  }
  constexpr std::string_view kDword = "dword:";
  if (data.size() >= kDword.size() && EqualFold(data.substr(0, kDword.size()), kDword)) {
    v->type = REG_DWORD;
    return ParseHexNumber(data.substr(kDword.size()), &v->dword);
  }
  if (data.size() < 4 || !EqualFold(data.substr(0, 3), "hex")) return false;
  std::string_view rest = data.substr(3);
  DWORD type = REG_BINARY;
  if (rest.front() == '(') {
    size_t close = rest.find(')');
    if (close == std::string_view::npos || !ParseHexNumber(rest.substr(1, close - 1), &type)) return false;
    rest.remove_prefix(close + 1);
  }
  if (rest.empty() || rest.front() != ':') return false;
  if (!ParseHexBytes(rest.substr(1), &v->bytes)) return false;
  v->type = type;
  if (IsTextType(type)) v->text = TextFromUtf16(v->bytes, type);
  if (type == REG_DWORD) {
    if (v->bytes.size() != 4) return false;
    v->dword = static_cast<DWORD>(v->bytes[0]) | (static_cast<DWORD>(v->bytes[1]) << 8) |
               (static_cast<DWORD>(v->bytes[2]) << 16) | (static_cast<DWORD>(v->bytes[3]) << 24);
  }
  return true;
}

void AppendHex(std::string* out, const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out->append(i % 25 == 0 ? ",\\\n  " : ",");
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 0xF]);
  }
}

std::string HexType(DWORD type) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[type & 0xF]);
    type >>= 4;
  } while (type != 0);
  return s;
}

}  // namespace

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool Store::KeyExists(std::string_view full) const {
  std::string f = Fold(full);
  for (const Section& s : sections) {
    if (s.folded.size() < f.size() || s.folded.compare(0, f.size(), f) != 0) continue;
    if (s.folded.size() == f.size() || s.folded[f.size()] == '\\') return true;
  }
  return false;
}

Section* Store::Find(std::string_view full) {
  for (Section& s : sections)
    if (EqualFold(s.path, full)) return &s;
  return nullptr;
}

const Section* Store::Find(std::string_view full) const { return const_cast<Store*>(this)->Find(full); }

Section& Store::Ensure(const std::string& full) {
  if (Section* s = Find(full)) return *s;
  sections.push_back(Section{full, Fold(full), {}});
  return sections.back();
}

void Store::CreateKey(const std::string& root, const std::string& full) {
  size_t pos = root.size();
  while (pos < full.size()) {
    size_t next = full.find('\\', pos + 1);
    if (next == std::string::npos) next = full.size();
    std::string prefix = full.substr(0, next);
    if (!KeyExists(prefix)) Ensure(prefix);
    pos = next;
  }
}

bool Store::DeleteTree(std::string_view full) {
  std::string f = Fold(full);
  size_t before = sections.size();
  std::erase_if(sections, [&](const Section& s) {
    if (s.folded.size() < f.size() || s.folded.compare(0, f.size(), f) != 0) return false;
    return s.folded.size() == f.size() || s.folded[f.size()] == '\\';
  });
  return sections.size() != before;
}

std::vector<std::string> Store::SubKeys(std::string_view full) const {
  std::string prefix = Fold(full) + "\\";
  std::vector<std::string> names;
  std::vector<std::string> folded;
  for (const Section& s : sections) {
    if (s.folded.size() <= prefix.size() || s.folded.compare(0, prefix.size(), prefix) != 0) continue;
    size_t end = s.path.find('\\', prefix.size());
    std::string name = s.path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    std::string f = Fold(name);
    if (std::find(folded.begin(), folded.end(), f) != folded.end()) continue;
    folded.push_back(std::move(f));
    names.push_back(std::move(name));
  }
  return names;
}

const Value* FindValue(const std::vector<Value>& values, std::string_view name) {
  for (const Value& v : values)
    if (EqualFold(v.name, name)) return &v;
  return nullptr;
}

void PutValue(std::vector<Value>& values, const Value& v) {
  for (Value& old : values) {
    if (EqualFold(old.name, v.name)) {
      std::string name = std::move(old.name);
      old = v;
      old.name = std::move(name);
      return;
    }
  }
  values.push_back(v);
}

bool RemoveValue(std::vector<Value>& values, std::string_view name) {
  return std::erase_if(values, [&](const Value& v) { return EqualFold(v.name, name); }) > 0;
}

Store Parse(std::string_view text) {
  Store store;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Index of the current section; npos while outside any usable section.
  size_t current = std::string::npos;
  // Section lookup by folded path, so a large file parses in linear time.
  std::unordered_map<std::string, size_t> index;
  size_t pos = 0;
  auto next_line = [&](std::string_view* line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    *line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  };
  std::string_view raw;
  while (next_line(&raw)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';' || line == kHeaderLine || line == "REGEDIT4") continue;
    if (line.front() == '[') {
      size_t close = line.rfind(']');
      std::string_view path = close == std::string_view::npos ? std::string_view{} : Trim(line.substr(1, close - 1));
      // "[-key]" is an import file's deletion order, meaningless in a hive file.
      if (path.empty() || path.front() == '-' || line.size() > kMaxReadEntryBytes) {
        current = std::string::npos;
        continue;
      }
      std::string folded = Fold(path);
      auto [it, added] = index.emplace(folded, store.sections.size());
      if (added) store.sections.push_back(Section{std::string(path), std::move(folded), {}});
      current = it->second;
      continue;
    }
    if (line.front() != '"' && line.front() != '@') continue;
    // Join continuation lines of a hex list ("01,02,\" then "  03").
    std::string entry(line);
    bool too_long = entry.size() > kMaxReadEntryBytes;
    bool is_hex = Fold(entry).find("=hex") != std::string::npos;
    std::string_view last = line;
    while (is_hex && last.ends_with('\\')) {
      std::string_view more;
      if (!next_line(&more)) break;
      last = Trim(more);
      if (too_long) continue;  // still consume the rest of the entry
      entry.pop_back();
      entry.append(last);
      too_long = entry.size() > kMaxReadEntryBytes;
    }
    if (too_long || current == std::string::npos) continue;
    Value v;
    size_t p = 0;
    if (entry.front() == '@') {
      p = 1;
    } else if (!ParseQuoted(entry, &p, &v.name)) {
      continue;
    }
    while (p < entry.size() && IsSpace(entry[p])) ++p;
    if (p >= entry.size() || entry[p] != '=') continue;
    if (!ParseData(std::string_view(entry).substr(p + 1), &v)) continue;
    PutValue(store.sections[current].values, v);
  }
  return store;
}

std::string FormatValue(const Value& v) {
  std::string out = v.name.empty() ? "@" : Quote(v.name);
  out.push_back('=');
  bool plain_text = v.type == REG_SZ && v.text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
  if (plain_text) {
    out += Quote(v.text);
  } else if (v.type == REG_DWORD) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "dword:";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(v.dword >> shift) & 0xF]);
  } else {
    // Text that cannot stand on one line, and every other type, is written
    // as a hex list; text types as UTF-16LE with their terminator(s).
    std::vector<uint8_t> bytes = v.bytes;
    if (IsTextType(v.type)) {
      bytes = Utf16Bytes(v.text);
      if (v.type == REG_MULTI_SZ && !v.text.empty()) bytes.insert(bytes.end(), {0, 0});
    }
    out += v.type == REG_BINARY ? "hex:" : "hex(" + HexType(v.type) + "):";
    AppendHex(&out, bytes);
  }
  return out;
}

bool Storable(const Value& v) {
  std::string entry = FormatValue(v);
  size_t wraps = 0;
  for (size_t pos = entry.find("\\\n  "); pos != std::string::npos; pos = entry.find("\\\n  ", pos + 1)) ++wraps;
  return entry.size() - 4 * wraps <= kMaxEntryBytes;
}

std::string Format(const Store& store) {
  std::string out(kHeaderLine);
  out += "\n\n";
  for (const Section& s : store.sections) {
    out += "[" + s.path + "]\n";
    for (const Value& v : s.values) {
      out += FormatValue(v);
      out.push_back('\n');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace kv::settings::detail
