#include "platform/settings/regfile.h"

#include <algorithm>
#include <unordered_set>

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

// One entry, continuation lines joined: "name"=data or @=data.
bool ParseEntry(std::string_view entry, Value* v) {
  size_t p = 0;
  if (entry.front() == '@') {
    p = 1;
  } else if (!ParseQuoted(entry, &p, &v->name)) {
    return false;
  }
  while (p < entry.size() && IsSpace(entry[p])) ++p;
  if (p >= entry.size() || entry[p] != '=') return false;
  return ParseData(entry.substr(p + 1), v);
}

// The UTF-16LE form a text type is written in, with its terminator(s).
std::vector<uint8_t> TextBytes(const Value& v) {
  std::vector<uint8_t> bytes = Utf16Bytes(v.text);
  if (v.type == REG_MULTI_SZ && !v.text.empty()) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// True when a text value read from a hex list must be written from the bytes
// it was read from: its text is unchanged but would not give those bytes
// back (an odd byte, a lone surrogate, no terminator).
bool KeepsReadBytes(const Value& v) {
  if (!IsTextType(v.type) || v.bytes.empty()) return false;
  return TextFromUtf16(v.bytes, v.type) == v.text && TextBytes(v) != v.bytes;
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
  if (index.contains(f)) return true;
  // A key may also exist through a section below it alone.
  for (const Section& s : sections) {
    if (s.folded.size() < f.size() || s.folded.compare(0, f.size(), f) != 0) continue;
    if (s.folded.size() == f.size() || s.folded[f.size()] == '\\') return true;
  }
  return false;
}

Section* Store::Find(std::string_view full) {
  auto it = index.find(Fold(full));
  return it == index.end() ? nullptr : &sections[it->second];
}

const Section* Store::Find(std::string_view full) const { return const_cast<Store*>(this)->Find(full); }

Section& Store::Ensure(const std::string& full) {
  std::string folded = Fold(full);
  auto [it, added] = index.emplace(folded, sections.size());
  if (added) sections.push_back(Section{full, std::move(folded), {}, {}, {}});
  return sections[it->second];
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
    if (s.Opaque() || s.folded.size() < f.size() || s.folded.compare(0, f.size(), f) != 0) return false;
    return s.folded.size() == f.size() || s.folded[f.size()] == '\\';
  });
  if (sections.size() == before) return false;
  index.clear();
  for (size_t i = 0; i < sections.size(); ++i)
    if (!sections[i].Opaque()) index.emplace(sections[i].folded, i);
  return true;
}

std::vector<std::string> Store::SubKeys(std::string_view full) const {
  std::string prefix = Fold(full) + "\\";
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const Section& s : sections) {
    if (s.folded.size() <= prefix.size() || s.folded.compare(0, prefix.size(), prefix) != 0) continue;
    size_t end = s.path.find('\\', prefix.size());
    std::string name = s.path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    if (seen.insert(Fold(name)).second) names.push_back(std::move(name));
  }
  return names;
}

const Value* Section::FindValue(std::string_view name) const {
  auto it = names.find(Fold(name));
  return it == names.end() ? nullptr : &values[it->second];
}

void Section::PutValue(Value v) {
  auto [it, added] = names.emplace(Fold(v.name), values.size());
  if (added) {
    values.push_back(std::move(v));
    return;
  }
  Value& old = values[it->second];
  v.name = std::move(old.name);
  old = std::move(v);
}

bool Section::RemoveValue(std::string_view name) {
  auto it = names.find(Fold(name));
  if (it == names.end()) return false;
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(it->second));
  names.clear();
  for (size_t i = 0; i < values.size(); ++i) names.emplace(Fold(values[i].name), i);
  return true;
}

Store Parse(std::string_view text) {
  Store store;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Index of the section the lines belong to; npos before the first header.
  size_t current = std::string::npos;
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
  auto open_opaque = [&] {
    store.sections.emplace_back();
    current = store.sections.size() - 1;
  };
  // Keeps the lines from `start` to the one read last byte for byte, CRs
  // included (a line whose CR the writer's LF turned into a CR LF would read
  // back without it). An entry that the end of the file cut off in a
  // continuation would join the line written after it: the empty line it
  // was read with is kept with it, so that it reads back the same.
  auto keep = [&](size_t start, bool cut_off) {
    if (current == std::string::npos) open_opaque();
    std::string lines(text.substr(start, pos - 1 - start));  // pos is past the last line's end
    if (cut_off) lines.push_back('\n');
    store.sections[current].kept.push_back(std::move(lines));
  };
  std::string_view raw;
  while (true) {
    const size_t start = pos;
    if (!next_line(&raw)) break;
    std::string_view line = Trim(raw);
    if (line.empty() || line == kHeaderLine || line == "REGEDIT4") continue;
    if (line.front() == '[') {
      size_t close = line.rfind(']');
      std::string_view path = close == std::string_view::npos ? std::string_view{} : Trim(line.substr(1, close - 1));
      // "[-key]" is an import file's deletion order, meaningless in a hive
      // file; text after the "]" would be lost by a rewrite of the header.
      if (path.empty() || path.front() == '-' || close + 1 != line.size()) {
        open_opaque();
        keep(start, false);
        continue;
      }
      std::string folded = Fold(path);
      auto [it, added] = store.index.emplace(folded, store.sections.size());
      if (added) store.sections.push_back(Section{std::string(path), std::move(folded), {}, {}, {}});
      current = it->second;
      continue;
    }
    if (line.front() != '"' && line.front() != '@') {
      keep(start, false);
      continue;
    }
    // Join continuation lines of a hex list ("01,02,\" then "  03").
    std::string_view entry = line;
    std::string joined;
    bool cut_off = false;
    if (line.ends_with('\\') && Fold(line).find("=hex") != std::string::npos) {
      joined.assign(line);
      std::string_view last = line;
      while (last.ends_with('\\')) {
        // The end of the file reads as the empty line a rewrite puts there.
        std::string_view more;
        if (!next_line(&more)) cut_off = true;
        last = Trim(more);
        joined.pop_back();
        joined.append(last);
      }
      entry = joined;
    }
    Value v;
    if (current == std::string::npos || store.sections[current].Opaque() || !ParseEntry(entry, &v)) {
      keep(start, cut_off);
      continue;
    }
    store.sections[current].PutValue(std::move(v));
  }
  return store;
}

std::string FormatValue(const Value& v) {
  std::string out = v.name.empty() ? "@" : Quote(v.name);
  out.push_back('=');
  // A line break cannot stand in a quoted string; text with a CR or a NUL
  // goes into a hex list too, unless it is no UTF-8: its UTF-16 could not
  // hold those bytes, while the quoted string reads back exactly.
  const bool keep_bytes = KeepsReadBytes(v);
  bool plain_text = v.type == REG_SZ && !keep_bytes && v.text.find('\n') == std::string::npos &&
                    (v.text.find_first_of(std::string_view("\r\0", 2)) == std::string::npos ||
                     kv::Utf16ToUtf8(kv::Utf8ToUtf16(v.text)) != v.text);
  if (plain_text) {
    out += Quote(v.text);
  } else if (v.type == REG_DWORD) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "dword:";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(v.dword >> shift) & 0xF]);
  } else {
    // Text that cannot stand on one line, and every other type, is written
    // as a hex list; text types as UTF-16LE with their terminator(s).
    out += v.type == REG_BINARY ? "hex:" : "hex(" + HexType(v.type) + "):";
    AppendHex(&out, IsTextType(v.type) && !keep_bytes ? TextBytes(v) : v.bytes);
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
    if (!s.Opaque()) {
      out.push_back('[');
      out += s.path;
      out += "]\n";
    }
    for (const Value& v : s.values) {
      out += FormatValue(v);
      out.push_back('\n');
    }
    for (const std::string& lines : s.kept) {
      out += lines;
      out.push_back('\n');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace kv::settings::detail
