#include "engine/src/data/csv.h"

#include <sys/mman.h>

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

// Splits the bytes into records of raw fields. A field that is one
// contiguous run of the input (the usual case, quoted or not) is kept as a
// place in the input; only a field assembled from several parts is copied.
struct Splitter {
  Splitter(const Limits& l, char d) : limits(l), delimiter(d) {}
  const Limits& limits;
  char delimiter;  // 0 when no byte acts as the delimiter
  const char* input = nullptr;
  struct Cell {
    size_t off;
    uint32_t len;
    bool owned;  // in `assembled` rather than in the input
  };
  std::string assembled;
  Vector<Cell> cellList;
  std::vector<size_t> recordEnds;  // in cells
  Cell cur{0, 0, false};
  size_t recordCells = 0;          // cells of the record in progress
  bool quotedField = false;        // the field in progress had a quoted part
  bool tooLong = false;

  void EndField() {
    cellList.push_back(cur);
    cur = Cell{0, 0, false};
    ++recordCells;
    quotedField = false;
  }
  void EndRecord() {
    // Empty lines are dropped; a line holding only "" is one empty cell.
    if (recordCells || cur.len || quotedField) {
      EndField();
      recordEnds.push_back(cellList.size());
    }
    recordCells = 0;
    quotedField = false;
    cur = Cell{0, 0, false};
  }
  bool Add(std::string_view b) {
    if (b.empty()) return true;
    if (cur.len + b.size() > limits.maxFieldBytes) {
      tooLong = true;
      return false;
    }
    const size_t off = static_cast<size_t>(b.data() - input);
    if (cur.len == 0) {
      cur = Cell{off, static_cast<uint32_t>(b.size()), false};
    } else if (!cur.owned && cur.off + cur.len == off) {
      cur.len += static_cast<uint32_t>(b.size());
    } else {
      if (!cur.owned) {
        const size_t start = assembled.size();
        assembled.append(input + cur.off, cur.len);
        cur.off = start;
        cur.owned = true;
      }
      assembled.append(b);
      cur.len += static_cast<uint32_t>(b.size());
    }
    return true;
  }

  bool Run(std::string_view in, const std::array<bool, 256>& lead) {
    input = in.data();
    // Room for about as many cells as there are delimiters and line breaks.
    size_t seps = 1;
    for (char c : in) seps += (c == '\n') | (c == '\r') | (delimiter && c == delimiter);
    cellList.reserve(seps);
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

  size_t records() const { return recordEnds.size(); }
  size_t firstCell(size_t r) const { return r ? recordEnds[r - 1] : 0; }
  size_t cells(size_t r) const { return recordEnds[r] - firstCell(r); }
  std::string_view cell(size_t k) const {
    const Cell& c = cellList[k];
    return std::string_view(c.owned ? assembled.data() : input, c.owned ? assembled.size() : SIZE_MAX)
        .substr(c.off, c.len);
  }
};

// Converts cells from the ANSI code page into the table; plain ASCII is
// widened directly when the code page keeps ASCII as it is.
struct Converter {
  bool asciiSafe;
  std::u16string Name(std::string_view s) const {
    std::u16string out;
    Append(s, [&](std::u16string_view w) { out.append(w); }, [&](std::string_view a) { out.append(a.begin(), a.end()); });
    return out;
  }
  void Cell(std::string_view s, Table* t) const {
    Append(s, [&](std::u16string_view w) { t->appendCellText(w); }, [&](std::string_view a) { t->appendCellAscii(a); });
  }

 private:
  template <class Wide, class Ascii>
  void Append(std::string_view s, Wide wide, Ascii ascii) const {
    if (asciiSafe) {
      bool plain = true;
      for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) {
          plain = false;
          break;
        }
      if (plain) {
        ascii(s);
        return;
      }
    }
    wide(kv::text::FromAnsi(s));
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
  for (size_t r = 0; r < table.rowCount(); ++r) {
    std::u16string_view s = table.cell(r, column);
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
  Splitter sp(limits, delimiter < 128 ? static_cast<char>(delimiter) : '\0');
  if (!sp.Run(bytes, LeadBytes(kv::text::AnsiCodePage()))) return ReadStatus::kFieldTooLong;
  if (sp.records() == 0) return ReadStatus::kNoFields;

  size_t width = 0;
  for (size_t r = 0; r < sp.records(); ++r) width = std::max(width, sp.cells(r));
  Converter conv{AsciiSafeCharset(kv::text::AnsiCharset())};

  size_t first = 0;
  out->names.resize(width);
  if (header) {
    for (size_t i = 0; i < sp.cells(0); ++i) out->names[i] = conv.Name(sp.cell(sp.firstCell(0) + i));
    first = 1;
  }
  for (size_t i = 0; i < width; ++i)
    if (out->names[i].empty()) {
      std::string n = "Field" + std::to_string(i + 1);
      out->names[i].assign(n.begin(), n.end());
    }
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return ReadStatus::kTooLarge;
  out->reserve(bytes.size(), (sp.records() - first) * width);
  for (size_t r = first; r < sp.records(); ++r) {
    out->beginRow();
    const size_t base = sp.firstCell(r), n = sp.cells(r);
    for (size_t i = 0; i < n; ++i) {
      conv.Cell(sp.cell(base + i), out);
      out->endCell();
    }
    out->endRow();
  }
  out->finish();
  out->types.resize(width);
  for (size_t i = 0; i < width; ++i) out->types[i] = InferType(*out, i);
  return ReadStatus::kOk;
}

std::string Write(const Table& table, char16_t delimiter, bool header) {
  std::u16string text;
  const size_t w = table.width();
  if (header) AppendLine(text, w, [&](size_t i) { return std::u16string_view(table.names[i]); }, delimiter);
  for (size_t r = 0; r < table.rowCount(); ++r)
    AppendLine(text, w, [&](size_t i) { return table.cell(r, i); }, delimiter);
  return kv::text::ToAnsi(text);
}

// ---- Table ------------------------------------------------------------

void* MapPopulated(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void Unmap(void* p, size_t bytes) { munmap(p, bytes); }

void Table::Compact() {
  Text text;
  for (auto& r : refs_) {
    uint32_t off = static_cast<uint32_t>(text.size());
    text.append(text_, r.off, r.len);
    r.off = r.len ? off : 0;
  }
  text_ = std::move(text);
}

void Table::setCell(size_t row, size_t col, std::u16string_view s) {
  Ref& r = refs_[row * width() + col];
  if (s.size() <= r.len) {
    // Fits where the old text was.
    std::copy(s.begin(), s.end(), text_.begin() + r.off);
    r.len = static_cast<uint32_t>(s.size());
    return;
  }
  if (text_.size() + s.size() > UINT32_MAX) {
    Compact();
    if (text_.size() + s.size() > UINT32_MAX) throw std::bad_alloc();
  }
  Ref& again = refs_[row * width() + col];
  again.off = static_cast<uint32_t>(text_.size());
  again.len = static_cast<uint32_t>(s.size());
  text_.append(s);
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

char16_t* Table::Room(size_t n) {
  if (!reading_) {
    const size_t at = text_.size();
    text_.resize(at + n);
    return text_.data() + at;
  }
  if (used_ + n > text_.size()) text_.resize(std::max(text_.size() * 2, used_ + n));
  char16_t* p = text_.data() + used_;
  used_ += n;
  return p;
}

void Table::beginRow() {
  rowCells_ = 0;
  cellStart_ = reading_ ? used_ : text_.size();
}

void Table::appendCellText(std::u16string_view s) {
  char16_t* out = Room(s.size());
  std::copy(s.begin(), s.end(), out);
}

void Table::appendCellAscii(std::string_view s) {
  char16_t* out = Room(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i]);
}

void Table::endCell() {
  const size_t end = reading_ ? used_ : text_.size();
  const size_t len = end - cellStart_;
  refs_.push_back(len ? Ref{static_cast<uint32_t>(cellStart_), static_cast<uint32_t>(len)} : Ref{});
  cellStart_ = end;
  ++rowCells_;
}

void Table::endRow() {
  for (; rowCells_ < width(); ++rowCells_) refs_.push_back(Ref{});
  ++rows_;
}

void Table::finish() {
  if (reading_) text_.resize(used_);
  reading_ = false;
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
