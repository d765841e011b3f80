#include "engine/src/data/csv.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>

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
// are in the input; a field assembled from several parts (a doubled quote,
// quoted and plain parts side by side) is joined in place: its parts come in
// order, each after the room the joined text takes, so moving a part down
// only ever overwrites bytes already read.
struct Splitter {
  Splitter(const Limits& l, char d, Vector<CellRef>* r) : limits(l), delimiter(d), refs(*r) {}
  const Limits& limits;
  char delimiter;                    // 0 when no byte acts as the delimiter
  Vector<CellRef>& refs;             // every record's cells, unpadded
  char* input = nullptr;
  std::vector<uint32_t> recordEnds;  // in cells
  CellRef cur;                       // the field in progress
  size_t recordCells = 0;            // cells of the record in progress
  bool quotedField = false;          // the field in progress had a quoted part
  bool header = false;               // the first record goes to `names`, not `refs`
  size_t records = 0;                // with the header's
  std::vector<CellRef> names;

  bool tooManyFields = false;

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
  bool EndRecord() {
    // Empty lines are dropped; a line holding only "" is one empty cell.
    if (recordCells || cur.len || quotedField) {
      if (!EndField()) return false;
      if (header && records == 0) {
        names.assign(refs.begin(), refs.end());
        refs.clear();
      } else {
        recordEnds.push_back(static_cast<uint32_t>(refs.size()));
      }
      ++records;
    }
    recordCells = 0;
    quotedField = false;
    cur = CellRef{};
    return true;
  }
  bool Add(size_t off, size_t len) {
    if (len == 0) return true;
    if (cur.len + len > limits.maxFieldBytes) return false;
    if (cur.len == 0) {
      cur = CellRef{static_cast<uint32_t>(off), static_cast<uint32_t>(len)};
    } else {
      const size_t end = size_t{cur.off} + cur.len;
      if (end != off) std::memmove(input + end, input + off, len);
      cur.len += static_cast<uint32_t>(len);
    }
    return true;
  }

  bool Run(char* data, size_t n, const std::array<bool, 256>& lead) {
    input = data;
    const std::string_view in(data, n);
    // Room for about as many cells as there are delimiters and line breaks.
    size_t seps = 1, lines = 1;
    for (size_t k = 0; k < n; ++k) {
      const char c = in[k];
      const bool lf = c == '\n', cr = c == '\r' && (k + 1 == n || in[k + 1] != '\n');
      lines += lf | cr;
      seps += lf | cr | (delimiter && c == delimiter);
    }
    refs.reserve(seps);
    recordEnds.reserve(lines);
    size_t i = 0;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (lead[c] && i + 1 < n) {
        if (!Add(i, 2)) return false;
        i += 2;
        continue;
      }
      if (c == '\r' || c == '\n') {
        if (!EndRecord()) return false;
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
        if (!Add(run, j - run)) return false;
        i = j < n ? j + 1 : n;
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
    return EndRecord();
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

template <class CellAt>
void AppendLine(std::u16string& out, size_t n, CellAt cellAt, char16_t delimiter) {
  for (size_t i = 0; i < n; ++i) {
    if (i) out += delimiter;
    AppendCell(out, cellAt(i), delimiter, n == 1);
  }
  out += u"\r\n";
}

}  // namespace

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

ReadStatus Read(Bytes bytes, char16_t delimiter, bool header, Table* out, const Limits& limits) {
  *out = Table();
  // Cells are placed by 32-bit offsets, and a cell's length keeps its top bit
  // for the changed cells' text.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return ReadStatus::kTooLarge;
  Vector<CellRef> refs;
  Splitter sp(limits, delimiter < 128 ? static_cast<char>(delimiter) : '\0', &refs);
  sp.header = header;
  if (!sp.Run(bytes.data(), bytes.size(), LeadBytes(kv::text::AnsiCodePage())))
    return sp.tooManyFields ? ReadStatus::kTooManyFields : ReadStatus::kFieldTooLong;
  if (sp.records == 0) return ReadStatus::kNoFields;

  const std::string charset = kv::text::AnsiCharset();
  out->charset_ = charset;
  out->utf8_ = kv::text::AnsiCodePage() == 65001;
  out->asciiSafe_ = AsciiSafeCharset(charset);
  out->bytes_ = std::move(bytes);

  size_t width = sp.names.size();
  for (size_t r = 0; r < sp.rows(); ++r) width = std::max(width, sp.cells(r));
  const size_t rows = sp.rows();
  if (width && rows > static_cast<size_t>(INT32_MAX) / width) return ReadStatus::kTooLarge;

  out->names.resize(width);
  std::u16string name;
  for (size_t i = 0; i < sp.names.size(); ++i) {
    const CellRef& r = sp.names[i];
    if (r.len) out->Decode(std::string_view(out->bytes_.data() + r.off, r.len), &out->names[i]);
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
  out->rows_ = rows;
  out->types.resize(width);
  for (size_t i = 0; i < width; ++i) out->types[i] = InferType(*out, i);
  return ReadStatus::kOk;
}

std::string Write(const Table& table, char16_t delimiter, bool header) {
  std::u16string text;
  const size_t w = table.width();
  if (header) AppendLine(text, w, [&](size_t i) { return std::u16string_view(table.names[i]); }, delimiter);
  std::u16string cell;
  for (size_t r = 0; r < table.rowCount(); ++r)
    AppendLine(
        text, w,
        [&](size_t i) {
          table.cellInto(r, i, &cell);
          return std::u16string_view(cell);
        },
        delimiter);
  return kv::text::ToAnsi(text);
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
  // As the ANSI conversion does: a charset iconv does not know reads as UTF-8.
  if (utf8_ || !kv::text::ToUtf16(b, charset_, out)) *out = kv::text::Utf8ToUtf16(b);
}

void Table::cellInto(size_t row, size_t col, std::u16string* out) const {
  const Ref& r = refs_[row * width() + col];
  if (r.len == 0) {
    out->clear();
  } else if (r.len & kWide) {
    out->assign(edits_.data() + r.off, r.len & ~kWide);
  } else {
    Decode(std::string_view(bytes_.data() + r.off, r.len), out);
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
  ++rows_;
}

void Table::eraseRow(size_t row) {
  auto first = refs_.begin() + static_cast<long>(row * width());
  refs_.erase(first, first + static_cast<long>(width()));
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
