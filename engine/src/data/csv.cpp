#include "engine/src/data/csv.h"

#include <array>

#include "platform/text/text.h"
#include "platform/variant/oleaut.h"

namespace kv::engine::csv {

namespace {

// Lead bytes of the double-byte ANSI code pages; a lead byte and the byte
// after it form one character, so a trail byte in the ASCII range is never
// taken for a delimiter, quote or line break.
std::array<bool, 256> LeadBytes(int codePage) {
  std::array<bool, 256> lead{};
  auto mark = [&](int from, int to) {
    for (int b = from; b <= to; ++b) lead[static_cast<size_t>(b)] = true;
  };
  switch (codePage) {
    case 932:  // Shift_JIS
      mark(0x81, 0x9F);
      mark(0xE0, 0xFC);
      break;
    case 936:  // GBK
    case 949:  // Unified Hangul
    case 950:  // Big5
      mark(0x81, 0xFE);
      break;
    default:
      break;
  }
  return lead;
}

// Splits the bytes into records of raw fields.
struct Splitter {
  const Limits& limits;
  char delimiter;  // 0 when no byte acts as the delimiter
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quotedField = false;  // the field in progress had a quoted part
  bool tooLong = false;

  void EndField() {
    record.push_back(std::move(field));
    field.clear();
    quotedField = false;
  }
  void EndRecord() {
    // Empty lines are dropped; a line holding only "" is one empty cell.
    if (!record.empty() || !field.empty() || quotedField) {
      EndField();
      records.push_back(std::move(record));
    }
    record.clear();
    field.clear();
    quotedField = false;
  }
  bool Add(std::string_view bytes) {
    if (field.size() + bytes.size() > limits.maxFieldBytes) {
      tooLong = true;
      return false;
    }
    field.append(bytes);
    return true;
  }

  bool Run(std::string_view in, const std::array<bool, 256>& lead) {
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (lead[c] && i + 1 < n) {
        if (!Add(in.substr(i, 2))) return false;
        i += 2;
        continue;
      }
      if (c == '\r' || c == '\n') {
        EndRecord();
        i += (c == '\r' && i + 1 < n && in[i + 1] == '\n') ? 2 : 1;
        continue;
      }
      if (c == '"') {
        // Everything up to the next quote is taken as it is; a doubled quote
        // closes this part and opens the next, so it adds nothing.
        quotedField = true;
        size_t j = i + 1;
        size_t run = j;
        while (j < n && in[j] != '"') {
          unsigned char d = static_cast<unsigned char>(in[j]);
          j += (lead[d] && j + 1 < n) ? 2 : 1;
        }
        if (j > n) j = n;
        if (!Add(in.substr(run, j - run))) return false;
        i = j < n ? j + 1 : n;
        continue;
      }
      if (delimiter && c == static_cast<unsigned char>(delimiter)) {
        EndField();
        ++i;
        continue;
      }
      // A run of ordinary bytes.
      size_t j = i + 1;
      while (j < n) {
        unsigned char d = static_cast<unsigned char>(in[j]);
        if (d == '\r' || d == '\n' || d == '"' || lead[d] || (delimiter && d == static_cast<unsigned char>(delimiter)))
          break;
        ++j;
      }
      if (!Add(in.substr(i, j - i))) return false;
      i = j;
    }
    EndRecord();
    return true;
  }
};

// Converts a cell from the ANSI code page; plain ASCII is widened directly
// when the code page keeps ASCII as it is.
struct Converter {
  bool asciiSafe;
  std::u16string operator()(const std::string& s) const {
    if (asciiSafe) {
      bool ascii = true;
      for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) {
          ascii = false;
          break;
        }
      if (ascii) return std::u16string(s.begin(), s.end());
    }
    return kv::text::FromAnsi(s);
  }
};

bool AsciiSafeCharset(const std::string& charset) {
  std::string c = kv::text::ToLowerAscii(charset);
  return c == "utf-8" || c == "utf8" || c.rfind("iso-8859-", 0) == 0 || c.rfind("windows-125", 0) == 0 ||
         c.rfind("cp125", 0) == 0 || c == "ascii" || c == "us-ascii" || c == "ansi_x3.4-1968";
}

bool NeedsQuotes(std::u16string_view s, char16_t delimiter) {
  for (char16_t c : s)
    if (c == delimiter || c == u'"' || c == u'\r' || c == u'\n') return true;
  return false;
}

void AppendCell(std::u16string& out, std::u16string_view s, char16_t delimiter, bool alone) {
  if (s.empty() && alone) {
    out += u"\"\"";
    return;
  }
  if (!NeedsQuotes(s, delimiter)) {
    out += s;
    return;
  }
  out += u'"';
  for (char16_t c : s) {
    if (c == u'"') out += u'"';
    out += c;
  }
  out += u'"';
}

void AppendLine(std::u16string& out, const std::vector<std::u16string>& cells, char16_t delimiter) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += delimiter;
    AppendCell(out, cells[i], delimiter, cells.size() == 1);
  }
  out += u"\r\n";
}

}  // namespace

VARTYPE InferType(const std::vector<std::vector<std::u16string>>& rows, size_t column) {
  bool any = false, date = true, dbl = true, cy = true;
  for (const auto& row : rows) {
    const std::u16string& s = row[column];
    if (s.empty()) continue;
    any = true;
    if (date) {
      DATE d;
      date = SUCCEEDED(VarDateFromStr(s, LOCALE_USER_DEFAULT, 0, &d));
    }
    if (dbl) {
      double v;
      dbl = SUCCEEDED(VarR8FromStr(s, LOCALE_USER_DEFAULT, 0, &v));
    }
    if (cy) {
      CY v;
      cy = SUCCEEDED(VarCyFromStr(s, LOCALE_USER_DEFAULT, 0, &v));
    }
    if (!date && !dbl && !cy) return VT_BSTR;
  }
  if (!any) return VT_BSTR;
  if (date) return VT_DATE;
  if (dbl) return VT_R8;
  if (cy) return VT_CY;
  return VT_BSTR;
}

ReadStatus Read(std::string_view bytes, char16_t delimiter, bool header, Table* out, const Limits& limits) {
  *out = Table();
  Splitter sp{limits, delimiter < 128 ? static_cast<char>(delimiter) : '\0', {}, {}, {}};
  if (!sp.Run(bytes, LeadBytes(kv::text::AnsiCodePage()))) return ReadStatus::kFieldTooLong;
  if (sp.records.empty()) return ReadStatus::kNoFields;

  size_t width = 0;
  for (const auto& r : sp.records) width = std::max(width, r.size());
  Converter conv{AsciiSafeCharset(kv::text::AnsiCharset())};

  size_t first = 0;
  out->names.resize(width);
  if (header) {
    const auto& h = sp.records[0];
    for (size_t i = 0; i < h.size(); ++i) out->names[i] = conv(h[i]);
    first = 1;
  }
  for (size_t i = 0; i < width; ++i)
    if (out->names[i].empty()) {
      std::string n = "Field" + std::to_string(i + 1);
      out->names[i].assign(n.begin(), n.end());
    }
  out->rows.reserve(sp.records.size() - first);
  for (size_t r = first; r < sp.records.size(); ++r) {
    auto& raw = sp.records[r];
    std::vector<std::u16string> row;
    row.reserve(width);
    for (auto& cell : raw) row.push_back(conv(cell));
    row.resize(width);
    out->rows.push_back(std::move(row));
    std::vector<std::string>().swap(raw);  // release the bytes as we go
  }
  out->types.resize(width);
  for (size_t i = 0; i < width; ++i) out->types[i] = InferType(out->rows, i);
  return ReadStatus::kOk;
}

std::string Write(const Table& table, char16_t delimiter, bool header) {
  std::u16string text;
  if (header) AppendLine(text, table.names, delimiter);
  for (const auto& row : table.rows) AppendLine(text, row, delimiter);
  return kv::text::ToAnsi(text);
}

std::u16string FileTitle(std::u16string_view path) {
  size_t sep = path.find_last_of(u"\\/");
  size_t start = sep == std::u16string_view::npos ? 0 : sep + 1;
  std::u16string_view name = path.substr(start);
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos) name = name.substr(0, dot);
  return std::u16string(name);
}

}  // namespace kv::engine::csv
