#include "engine/src/data/csv.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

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

// Splits the bytes into records of cells. A cell's bytes stay where they
// are in the input, which is left as it is; a field assembled from several
// parts (a doubled quote, quoted and plain parts side by side) is copied
// into `joined`, where the field in progress is always the last text.
struct Splitter {
  Splitter(const Limits& l, char d, Vector<CellRef>* r, Vector<CellRef>* ls, Bytes* j)
      : limits(l), delimiter(d), refs(*r), lines(*ls), joined(*j) {}
  const Limits& limits;
  char delimiter;                    // 0 when no byte acts as the delimiter
  Vector<CellRef>& refs;             // every record's cells, unpadded
  Vector<CellRef>& lines;            // every record's line, without its line break
  Bytes& joined;                     // fields of several parts, at offsets from n
  const char* input = nullptr;
  size_t n = 0;
  std::vector<uint32_t> recordEnds;  // in cells
  CellRef cur;                       // the field in progress
  size_t recordCells = 0;            // cells of the record in progress
  bool quotedField = false;          // the field in progress had a quoted part
  bool header = false;               // the first record goes to `names`, not `refs`
  size_t records = 0;                // with the header's
  std::vector<CellRef> names;
  CellRef headerLine;
  size_t recordStart = 0;            // where the record in progress began
  size_t line = 1;                   // the file's line at the reading point

  bool tooManyFields = false;
  size_t unclosedQuoteLine = 0;      // the line of a quote the file never closes

  // False once a record holds more fields than the limit.
  bool EndField() {
    if (recordCells >= limits.maxFields) {
      tooManyFields = true;
      return false;
    }
    refs.push_back(cur.len ? cur : CellRef{});
    cur = CellRef{};
    ++recordCells;
    quotedField = false;
    return true;
  }
  // Ends the record in progress, whose line ends at `end` and goes on
  // after its line break at `next`.
  bool EndRecord(size_t end, size_t next) {
    // Empty lines are dropped; a line holding only "" is one empty cell.
    if (recordCells || cur.len || quotedField) {
      if (!EndField()) return false;
      const CellRef span{static_cast<uint32_t>(recordStart), static_cast<uint32_t>(end - recordStart)};
      if (header && records == 0) {
        names.assign(refs.begin(), refs.end());
        refs.clear();
        headerLine = span;
      } else {
        recordEnds.push_back(static_cast<uint32_t>(refs.size()));
        lines.push_back(span);
      }
      ++records;
    }
    recordCells = 0;
    quotedField = false;
    cur = CellRef{};
    recordStart = next;
    return true;
  }
  bool Add(size_t off, size_t len) {
    if (len == 0) return true;
    if (cur.len + len > limits.maxFieldBytes) return false;
    if (cur.len == 0) {
      cur = CellRef{static_cast<uint32_t>(off), static_cast<uint32_t>(len)};
      return true;
    }
    if (cur.off < n) {
      if (size_t{cur.off} + cur.len == off) {
        cur.len += static_cast<uint32_t>(len);
        return true;
      }
      // A second part apart from the first: the field is assembled in
      // `joined` (at most as long as the file, so its offsets from n fit).
      const size_t at = joined.size();
      joined.insert(joined.end(), input + cur.off, input + cur.off + cur.len);
      cur.off = static_cast<uint32_t>(n + at);
    }
    joined.insert(joined.end(), input + off, input + off + len);
    cur.len += static_cast<uint32_t>(len);
    return true;
  }

  bool Run(const char* data, size_t size, const std::array<bool, 256>& lead) {
    input = data;
    n = size;
    const std::string_view in(data, n);
    // Room for about as many cells as there are delimiters and line breaks.
    size_t seps = 1, breaks = 1;
    for (size_t k = 0; k < n; ++k) {
      const char c = in[k];
      const bool lf = c == '\n', cr = c == '\r' && (k + 1 == n || in[k + 1] != '\n');
      breaks += lf | cr;
      seps += lf | cr | (delimiter && c == delimiter);
    }
    refs.reserve(seps);
    recordEnds.reserve(breaks);
    lines.reserve(breaks);
    size_t i = 0;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (lead[c] && i + 1 < n) {
        if (!Add(i, 2)) return false;
        i += 2;
        continue;
      }
      if (c == '\r' || c == '\n') {
        const size_t next = i + ((c == '\r' && i + 1 < n && in[i + 1] == '\n') ? 2 : 1);
        if (!EndRecord(i, next)) return false;
        ++line;
        i = next;
        continue;
      }
      if (c == '"') {
        // Everything up to the next quote is taken as it is; a doubled quote
        // closes this part and opens the next, so it adds nothing.
        quotedField = true;
        const size_t opened = line;
        size_t j = i + 1;
        size_t run = j;
        while (j < n && in[j] != '"') {
          unsigned char d = static_cast<unsigned char>(in[j]);
          line += d == '\n' || (d == '\r' && (j + 1 == n || in[j + 1] != '\n'));
          j += (lead[d] && j + 1 < n) ? 2 : 1;
        }
        if (j >= n) {
          // Taking the rest of the file as one field would hide the records
          // after the quote inside it.
          unclosedQuoteLine = opened;
          return false;
        }
        if (!Add(run, j - run)) return false;
        i = j + 1;
        continue;
      }
      if (delimiter && c == static_cast<unsigned char>(delimiter)) {
        if (!EndField()) return false;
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
      if (!Add(i, j - i)) return false;
      i = j;
    }
    return EndRecord(n, n);
  }

  size_t rows() const { return recordEnds.size(); }
  size_t firstCell(size_t r) const { return r ? recordEnds[r - 1] : 0; }
  size_t cells(size_t r) const { return recordEnds[r] - firstCell(r); }
};

bool AsciiSafeCharset(const std::string& charset) {
  std::string c = kv::text::ToLowerAscii(charset);
  return c == "utf-8" || c == "utf8" || c.rfind("iso-8859-", 0) == 0 || c.rfind("windows-125", 0) == 0 ||
         c.rfind("cp125", 0) == 0 || c == "ascii" || c == "us-ascii" || c == "ansi_x3.4-1968";
}

// Appends one cell's bytes, in quotes when it holds the delimiter, a quote
// or a line break.
void AppendCell(std::string& out, std::string_view s, std::string_view delimiter, bool alone) {
  if (s.empty()) {
    if (alone) out += "\"\"";
    return;
  }
  const bool quote = s.find_first_of("\"\r\n") != std::string_view::npos ||
                     (!delimiter.empty() && s.find(delimiter) != std::string_view::npos);
  if (!quote) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

bool LooksLikeUtf8(std::string_view b) {
  const size_t n = b.size();
  const char* p = b.data();
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (k >= n) return false;
    const unsigned char c = static_cast<unsigned char>(p[k]);
    return c >= lo && c <= hi;
  };
  size_t sequences = 0, stray = 0;
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most files are mostly ASCII.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // RFC 3629 section 4: no overlong forms, no surrogates, nothing above U+10FFFF.
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = cont(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = cont(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len) {
      ++sequences;
      i += len;
    } else {
      ++stray;
      ++i;
    }
  }
  return stray == 0 || sequences > 2 * stray;
}

VARTYPE InferType(const Table& table, size_t column) {
  bool any = false, date = true, dbl = true, cy = true;
  std::u16string s;
  for (size_t r = 0; r < table.rowCount(); ++r) {
    if (table.cellEmpty(r, column)) continue;
    table.cellInto(r, column, &s);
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

ReadStatus Read(Bytes bytes, char16_t delimiter, bool header, Table* out, const Limits& limits, size_t* quoteLine) {
  *out = Table();
  if (quoteLine) *quoteLine = 0;
  // Cells are placed by 32-bit offsets, and a cell's length keeps its top bit
  // for the changed cells' text.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return ReadStatus::kTooLarge;
  // A UTF-8 byte-order mark (an editor's "UTF-8 with BOM") says how the
  // file is written; it is no part of the first field's name, and a save
  // writes it again.
  const bool mark = bytes.size() >= 3 && std::string_view(bytes.data(), 3) == "\xEF\xBB\xBF";
  if (mark) bytes.erase(bytes.begin(), bytes.begin() + 3);
  Vector<CellRef> refs, lines;
  Bytes joined;
  Splitter sp(limits, delimiter < 128 ? static_cast<char>(delimiter) : '\0', &refs, &lines, &joined);
  sp.header = header;
  if (!sp.Run(bytes.data(), bytes.size(), LeadBytes(kv::text::AnsiCodePage()))) {
    if (sp.tooManyFields) return ReadStatus::kTooManyFields;
    if (sp.unclosedQuoteLine) {
      if (quoteLine) *quoteLine = sp.unclosedQuoteLine;
      return ReadStatus::kUnclosedQuote;
    }
    return ReadStatus::kFieldTooLong;
  }
  if (sp.records == 0) return ReadStatus::kNoFields;

  // The code page. A system whose ANSI code page is UTF-8 still meets files
  // exported in the Western code page (a spreadsheet's plain CSV): read as
  // UTF-8, each of their accented letters would become U+FFFD, in the merge
  // and in a save.
  const std::string charset = kv::text::AnsiCharset();
  const int ansi = kv::text::AnsiCodePage();
  if (mark) {
    out->codePage_ = Table::CodePage::kUtf8;
  } else if (ansi == 65001) {
    out->codePage_ = LooksLikeUtf8(std::string_view(bytes.data(), bytes.size())) ? Table::CodePage::kUtf8
                                                                                  : Table::CodePage::kWindows1252;
  } else if (ansi == 1252) {
    out->codePage_ = Table::CodePage::kWindows1252;
  } else {
    out->codePage_ = Table::CodePage::kAnsi;
    out->charset_ = charset;
  }
  out->asciiSafe_ = out->codePage_ != Table::CodePage::kAnsi || AsciiSafeCharset(charset);
  out->bytes_ = std::move(bytes);
  out->joined_ = std::move(joined);

  size_t width = sp.names.size();
  for (size_t r = 0; r < sp.rows(); ++r) width = std::max(width, sp.cells(r));
  const size_t rows = sp.rows();
  if (width && rows > static_cast<size_t>(INT32_MAX) / width) return ReadStatus::kTooLarge;

  out->names.resize(width);
  for (size_t i = 0; i < sp.names.size(); ++i) {
    const CellRef& r = sp.names[i];
    if (r.len) out->Decode(out->Raw(r), &out->names[i]);
  }
  for (size_t i = 0; i < width; ++i)
    if (out->names[i].empty()) {
      std::string n = "Field" + std::to_string(i + 1);
      out->names[i].assign(n.begin(), n.end());
    }

  // Pads every row to the width where it lies, from the last row back: a
  // row only ever moves up, past the rows before it.
  refs.resize(rows * width);
  for (size_t r = rows; r-- > 0;) {
    const size_t from = sp.firstCell(r), n = sp.cells(r), to = r * width;
    if (to != from) std::memmove(static_cast<void*>(refs.data() + to), refs.data() + from, n * sizeof(CellRef));
    std::fill(refs.begin() + static_cast<ptrdiff_t>(to + n), refs.begin() + static_cast<ptrdiff_t>(to + width),
              CellRef{});
  }
  out->refs_ = std::move(refs);
  out->lines_ = std::move(lines);
  out->rows_ = rows;
  out->fromFile_ = true;
  out->mark_ = mark;
  out->readDelimiter_ = delimiter;
  out->readHeader_ = header;
  // A header shorter than the longest record is written anew, with the
  // names made up for the fields it lacks: kept as it is, a field whose name
  // was made up would go once the records that make it are gone.
  if (sp.names.size() == width) out->headerLine_ = sp.headerLine;
  out->readNames_ = out->names;
  out->types.resize(width);
  for (size_t i = 0; i < width; ++i) out->types[i] = InferType(*out, i);
  return ReadStatus::kOk;
}

std::string Write(const Table& table, char16_t delimiter, bool header) {
  std::string out;
  out.reserve(table.bytes_.size() + table.joined_.size() + 2 * (table.rowCount() + 1));
  const std::string delim = table.Encode(std::u16string_view(&delimiter, 1));
  // A kept line was split with the delimiter it was read with.
  const bool keep = table.fromFile_ && delimiter == table.readDelimiter_;
  auto kept = [&](const CellRef& line) {
    out += table.Raw(line);
    out += "\r\n";
  };
  const size_t w = table.width();
  std::string bytes;
  if (table.mark_) out += "\xEF\xBB\xBF";
  if (header) {
    if (keep && table.readHeader_ && table.headerLine_.len && table.names == table.readNames_) {
      kept(table.headerLine_);
    } else {
      for (size_t i = 0; i < w; ++i) {
        if (i) out += delim;
        AppendCell(out, table.Encode(table.names[i]), delim, w == 1);
      }
      out += "\r\n";
    }
  }
  for (size_t r = 0; r < table.rowCount(); ++r) {
    if (keep && table.lines_[r].len) {
      kept(table.lines_[r]);
      continue;
    }
    for (size_t i = 0; i < w; ++i) {
      if (i) out += delim;
      const CellRef& c = table.refs_[r * w + i];
      if (c.len & Table::kWide) {
        bytes = table.Encode(std::u16string_view(table.edits_.data() + c.off, c.len & ~Table::kWide));
        AppendCell(out, bytes, delim, w == 1);
      } else {
        // A cell nobody set keeps its bytes, in the file's code page.
        AppendCell(out, c.len ? table.Raw(c) : std::string_view(), delim, w == 1);
      }
    }
    out += "\r\n";
  }
  return out;
}

// ---- Table ------------------------------------------------------------

void* MapPopulated(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void Unmap(void* p, size_t bytes) { munmap(p, bytes); }

void Table::Decode(std::string_view b, std::u16string* out) const {
  if (asciiSafe_) {
    bool plain = true;
    for (char c : b)
      if (static_cast<unsigned char>(c) >= 0x80) {
        plain = false;
        break;
      }
    if (plain) {
      out->resize(b.size());
      for (size_t i = 0; i < b.size(); ++i) (*out)[i] = static_cast<unsigned char>(b[i]);
      return;
    }
  }
  switch (codePage_) {
    case CodePage::kUtf8:
      *out = kv::text::Utf8ToUtf16(b);
      return;
    case CodePage::kWindows1252:
      *out = kv::text::Windows1252ToUtf16(b);
      return;
    case CodePage::kAnsi:
      // As the ANSI conversion does: a charset iconv does not know reads as UTF-8.
      if (charset_.empty()) {
        *out = kv::text::FromAnsi(b);
      } else if (!kv::text::ToUtf16(b, charset_, out)) {
        *out = kv::text::Utf8ToUtf16(b);
      }
      return;
  }
}

std::string Table::Encode(std::u16string_view s) const {
  switch (codePage_) {
    case CodePage::kUtf8:
      return kv::text::Utf16ToUtf8(s);
    case CodePage::kWindows1252:
      return kv::text::Utf16ToWindows1252(s);
    case CodePage::kAnsi:
      break;
  }
  std::string out;
  if (charset_.empty()) return kv::text::ToAnsi(s);
  if (!kv::text::FromUtf16(s, charset_, &out)) out = kv::text::Utf16ToUtf8(s);
  return out;
}

size_t Table::firstUnfit(std::u16string_view s) const {
  if (codePage_ == CodePage::kUtf8) return std::u16string_view::npos;
  if (asciiSafe_ && std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; }))
    return std::u16string_view::npos;
  // A text fits when it reads back as it was written; one that does not is
  // tried a character at a time to find the one that makes the difference.
  std::u16string back;
  auto fits = [&](std::u16string_view t) {
    Decode(Encode(t), &back);
    return back == t;
  };
  if (fits(s)) return std::u16string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const bool pair = s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
    const size_t len = pair ? 2 : 1;
    if (!fits(s.substr(i, len))) return i;
    i += len;
  }
  // Each character fits alone, and only their sequence reads back in
  // another form (a charset that composes a letter and its accent into one
  // character): nothing is lost.
  return std::u16string_view::npos;
}

std::string Table::codePageName() const {
  switch (codePage_) {
    case CodePage::kUtf8:
      return "UTF-8";
    case CodePage::kWindows1252:
      return "Windows-1252";
    case CodePage::kAnsi:
      break;
  }
  return charset_.empty() ? kv::text::AnsiCharset() : charset_;
}

struct UnfitFinder {
  static std::optional<Unfit> Find(const Table& table, char16_t delimiter, bool header) {
    if (table.codePage_ == Table::CodePage::kUtf8) return std::nullopt;
    const bool keep = table.fromFile_ && delimiter == table.readDelimiter_;
    const size_t w = table.width();
    auto at = [](std::u16string_view s, size_t i) -> char32_t {
      const char16_t c = s[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      return c;
    };
    if (header && !(keep && table.readHeader_ && table.headerLine_.len && table.names == table.readNames_)) {
      // A name as the file held it is written again as it was read, even
      // where its bytes read as a replacement character: only names that
      // were given or changed since are the user's text.
      std::optional<std::unordered_set<std::u16string>> read;
      for (size_t c = 0; c < w; ++c) {
        const std::u16string& name = table.names[c];
        const size_t i = table.firstUnfit(name);
        if (i == std::u16string_view::npos) continue;
        if (!read) read.emplace(table.readNames_.begin(), table.readNames_.end());
        if (read->count(name)) continue;
        return Unfit{true, 0, c, at(name, i)};
      }
    }
    for (size_t r = 0; r < table.rowCount(); ++r) {
      if (keep && table.lines_[r].len) continue;
      for (size_t c = 0; c < w; ++c) {
        const CellRef& ref = table.refs_[r * w + c];
        if (!(ref.len & Table::kWide)) continue;
        const std::u16string_view text(table.edits_.data() + ref.off, ref.len & ~Table::kWide);
        const size_t i = table.firstUnfit(text);
        if (i != std::u16string_view::npos) return Unfit{false, r, c, at(text, i)};
      }
    }
    return std::nullopt;
  }
};

std::optional<Unfit> FindUnfit(const Table& table, char16_t delimiter, bool header) {
  return UnfitFinder::Find(table, delimiter, header);
}

void Table::cellInto(size_t row, size_t col, std::u16string* out) const {
  const Ref& r = refs_[row * width() + col];
  if (r.len == 0) {
    out->clear();
  } else if (r.len & kWide) {
    out->assign(edits_.data() + r.off, r.len & ~kWide);
  } else {
    Decode(Raw(r), out);
  }
}

void Table::CompactEdits() {
  Text text;
  for (auto& r : refs_) {
    if (!(r.len & kWide)) continue;
    const uint32_t off = static_cast<uint32_t>(text.size());
    text.append(edits_, r.off, r.len & ~kWide);
    r.off = off;
  }
  edits_ = std::move(text);
}

void Table::setCell(size_t row, size_t col, std::u16string_view s) {
  if (s.size() >= kWide) throw std::bad_alloc();
  lines_[row] = Ref{};
  Ref* r = &refs_[row * width() + col];
  if (s.empty()) {
    *r = Ref{};
    return;
  }
  if ((r->len & kWide) && s.size() <= (r->len & ~kWide)) {
    // Fits where the old text was.
    std::copy(s.begin(), s.end(), edits_.begin() + r->off);
    r->len = static_cast<uint32_t>(s.size()) | kWide;
    return;
  }
  if (edits_.size() + s.size() > UINT32_MAX) {
    CompactEdits();
    if (edits_.size() + s.size() > UINT32_MAX) throw std::bad_alloc();
    r = &refs_[row * width() + col];
  }
  r->off = static_cast<uint32_t>(edits_.size());
  r->len = static_cast<uint32_t>(s.size()) | kWide;
  edits_.append(s);
}

void Table::insertRow(size_t at) {
  if (at > rows_) at = rows_;
  refs_.insert(refs_.begin() + static_cast<long>(at * width()), width(), Ref{});
  lines_.insert(lines_.begin() + static_cast<long>(at), Ref{});
  ++rows_;
}

void Table::eraseRow(size_t row) {
  auto first = refs_.begin() + static_cast<long>(row * width());
  refs_.erase(first, first + static_cast<long>(width()));
  lines_.erase(lines_.begin() + static_cast<long>(row));
  --rows_;
}

void Table::insertColumn(size_t at, std::u16string name, VARTYPE type) {
  const size_t w = width();
  if (at > w) at = w;
  Vector<Ref> refs;
  refs.reserve(rows_ * (w + 1));
  for (size_t r = 0; r < rows_; ++r) {
    auto row = refs_.begin() + static_cast<long>(r * w);
    refs.insert(refs.end(), row, row + static_cast<long>(at));
    refs.push_back(Ref{});
    refs.insert(refs.end(), row + static_cast<long>(at), row + static_cast<long>(w));
  }
  refs_ = std::move(refs);
  std::fill(lines_.begin(), lines_.end(), Ref{});
  names.insert(names.begin() + static_cast<long>(at), std::move(name));
  types.insert(types.begin() + static_cast<long>(at), type);
}

void Table::eraseColumn(size_t col) {
  const size_t w = width();
  Vector<Ref> refs;
  refs.reserve(rows_ * (w - 1));
  for (size_t r = 0; r < rows_; ++r)
    for (size_t c = 0; c < w; ++c)
      if (c != col) refs.push_back(refs_[r * w + c]);
  refs_ = std::move(refs);
  std::fill(lines_.begin(), lines_.end(), Ref{});
  names.erase(names.begin() + static_cast<long>(col));
  types.erase(types.begin() + static_cast<long>(col));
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
