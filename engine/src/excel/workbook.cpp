#include "engine/src/excel/workbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace kv::engine::xls {

namespace {

// All decoding goes through this reader: a read past the end sets a sticky
// error and yields zeros.
class ByteReader {
 public:
  ByteReader(std::string_view data) : d_(data) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return ok_ ? d_.size() - pos_ : 0; }
  void Seek(size_t p) {
    if (p > d_.size()) ok_ = false;
    else pos_ = p;
  }
  void Skip(size_t n) {
    if (n > left()) ok_ = false;
    else pos_ += n;
  }
  uint8_t U8() {
    if (left() < 1) return Fail<uint8_t>();
    return static_cast<uint8_t>(d_[pos_++]);
  }
  uint16_t U16() {
    if (left() < 2) return Fail<uint16_t>();
    uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(d_[pos_]) | (static_cast<uint8_t>(d_[pos_ + 1]) << 8));
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t lo = U16();
    uint32_t hi = U16();
    return lo | (hi << 16);
  }
  std::string_view Bytes(size_t n) {
    if (n > left()) return Fail<std::string_view>();
    std::string_view v = d_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  template <class T>
  T Fail() {
    ok_ = false;
    pos_ = d_.size();
    return T{};
  }
  std::string_view d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;

// A compound file (OLE structured storage) opened over bytes.
class CompoundFile {
 public:
  ReadError Open(std::string_view file) {
    file_ = file;
    static const unsigned char kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (file.size() < 512 || std::memcmp(file.data(), kSig, 8) != 0) return ReadError::NotWorkbook;
    ByteReader h(file.substr(0, 512));
    h.Seek(0x1E);
    const uint16_t shift = h.U16();
    const uint16_t miniShift = h.U16();
    if (shift != 9 && shift != 12) return ReadError::NotWorkbook;
    if (miniShift != 6) return ReadError::NotWorkbook;
    sectorSize_ = size_t{1} << shift;
    h.Seek(0x2C);
    const uint32_t fatSectors = h.U32();
    firstDir_ = h.U32();
    h.U32();  // transaction signature
    miniCutoff_ = h.U32();
    firstMiniFat_ = h.U32();
    const uint32_t miniFatSectors = h.U32();
    uint32_t difatSector = h.U32();
    const uint32_t difatSectors = h.U32();
    const size_t sectorCount = (file.size() - 512 + sectorSize_ - 1) / sectorSize_;
    if (fatSectors > sectorCount || difatSectors > sectorCount || miniFatSectors > sectorCount)
      return ReadError::NotWorkbook;

    // The FAT sectors: 109 in the header, the rest in the DIFAT chain.
    std::vector<uint32_t> fatList;
    for (int i = 0; i < 109 && fatList.size() < fatSectors; ++i) fatList.push_back(h.U32());
    const size_t perDifat = sectorSize_ / 4 - 1;
    for (uint32_t n = 0; n < difatSectors && fatList.size() < fatSectors; ++n) {
      std::string_view s = Sector(difatSector);
      if (s.empty()) return ReadError::NotWorkbook;
      ByteReader r(s);
      for (size_t i = 0; i < perDifat && fatList.size() < fatSectors; ++i) fatList.push_back(r.U32());
      difatSector = r.U32();
    }
    if (fatList.size() < fatSectors) return ReadError::NotWorkbook;
    fat_.reserve(fatList.size() * sectorSize_ / 4);
    for (uint32_t fs : fatList) {
      std::string_view s = Sector(fs);
      if (s.empty()) return ReadError::NotWorkbook;
      ByteReader r(s);
      for (size_t i = 0; i < sectorSize_ / 4; ++i) fat_.push_back(r.U32());
    }
    // Directory.
    std::string dir;
    if (!Chain(fat_, firstDir_, &dir, false)) return ReadError::NotWorkbook;
    for (size_t off = 0; off + 128 <= dir.size(); off += 128) {
      ByteReader e(std::string_view(dir).substr(off, 128));
      Entry entry;
      std::string_view rawName = e.Bytes(64);
      uint16_t nameLen = e.U16();
      entry.type = e.U8();
      e.Seek(116);
      entry.start = e.U32();
      entry.size = e.U32();  // the high half is ignored: no stream here is 4 GB
      // A name is at most 32 UTF-16 units with its terminator; FreeXL reads
      // a longer one's bytes past the entry, so the file is refused.
      if (nameLen > 64) return ReadError::NotWorkbook;
      for (size_t i = 0; i + 1 < nameLen; i += 2)
        entry.name.push_back(static_cast<char16_t>(static_cast<uint8_t>(rawName[i]) |
                                                   (static_cast<uint8_t>(rawName[i + 1]) << 8)));
      while (!entry.name.empty() && entry.name.back() == 0) entry.name.pop_back();
      entries_.push_back(std::move(entry));
    }
    if (entries_.empty() || entries_[0].type != 5) return ReadError::NotWorkbook;
    // The mini stream and its FAT, for small streams.
    if (miniFatSectors > 0) {
      std::string miniFatBytes;
      if (!Chain(fat_, firstMiniFat_, &miniFatBytes, false)) return ReadError::NotWorkbook;
      ByteReader r(miniFatBytes);
      while (r.left() >= 4) miniFat_.push_back(r.U32());
      if (!Chain(fat_, entries_[0].start, &miniStream_, false)) return ReadError::NotWorkbook;
    }
    return ReadError::None;
  }

  // The stream with this name (case-insensitive), or false.
  bool ReadStream(std::u16string_view name, std::string* out) {
    for (const Entry& e : entries_) {
      if (e.type != 2 || !kv::text::EqualsNoCaseAscii(e.name, name)) continue;
      bool ok;
      if (e.size < miniCutoff_) {
        ok = MiniChain(e.start, out);
      } else {
        ok = Chain(fat_, e.start, out, false);
      }
      if (!ok || out->size() < e.size) return false;
      out->resize(e.size);
      return true;
    }
    return false;
  }

  bool HasStream(std::u16string_view name) const {
    for (const Entry& e : entries_)
      if (e.type == 2 && kv::text::EqualsNoCaseAscii(e.name, name)) return true;
    return false;
  }

 private:
  struct Entry {
    std::u16string name;
    uint8_t type = 0;
    uint32_t start = kEndOfChain;
    uint32_t size = 0;
  };

  std::string_view Sector(uint32_t n) const {
    if (n > kMaxRegSect) return {};
    const uint64_t off = (uint64_t{n} + 1) * sectorSize_;
    if (off >= file_.size()) return {};
    return file_.substr(off, std::min<uint64_t>(sectorSize_, file_.size() - off));
  }

  // Follows a chain; a loop or a sector outside the file ends it in failure.
  bool Chain(const std::vector<uint32_t>& fat, uint32_t start, std::string* out, bool) const {
    out->clear();
    uint32_t s = start;
    size_t steps = 0;
    while (s != kEndOfChain) {
      if (s >= fat.size() || ++steps > fat.size()) return false;
      std::string_view data = Sector(s);
      if (data.empty()) return false;
      out->append(data);
      s = fat[s];
    }
    return true;
  }

  bool MiniChain(uint32_t start, std::string* out) const {
    out->clear();
    uint32_t s = start;
    size_t steps = 0;
    while (s != kEndOfChain) {
      if (s >= miniFat_.size() || ++steps > miniFat_.size()) return false;
      const size_t off = size_t{s} * 64;
      if (off + 64 > miniStream_.size()) return false;
      out->append(miniStream_, off, 64);
      s = miniFat_[s];
    }
    return true;
  }

  std::string_view file_;
  size_t sectorSize_ = 512;
  uint32_t firstDir_ = kEndOfChain, firstMiniFat_ = kEndOfChain, miniCutoff_ = 4096;
  std::vector<uint32_t> fat_, miniFat_;
  std::string miniStream_;
  std::vector<Entry> entries_;
};

// Text of the workbook's code page (BIFF5) to UTF-16.
std::u16string Narrow(std::string_view bytes, int codePage) {
  std::u16string out;
  auto cs = kv::text::CharsetForCodePage(codePage == 1200 || codePage == 0 ? 1252 : codePage);
  if (!cs || !kv::text::ToUtf16(bytes, *cs, &out)) {
    out.clear();
    for (unsigned char c : bytes) out.push_back(c);
  }
  return out;
}

// A BIFF8 string of `cch` characters: an option byte (bit 0: 16-bit
// characters; bit 3: rich text runs; bit 2: extended data), then the text.
std::u16string Biff8String(ByteReader& r, size_t cch) {
  const uint8_t flags = r.U8();
  size_t runs = 0, ext = 0;
  if (flags & 0x08) runs = r.U16();
  if (flags & 0x04) ext = r.U32();
  std::u16string s;
  if (flags & 0x01) {
    for (size_t i = 0; i < cch && r.ok(); ++i) s.push_back(static_cast<char16_t>(r.U16()));
  } else {
    std::string_view b = r.Bytes(cch);
    for (unsigned char c : b) s.push_back(c);
  }
  r.Skip(runs * 4);
  r.Skip(ext);
  return s;
}

const char16_t* BuiltInName(uint8_t code) {
  static const char16_t* const kNames[] = {u"Consolidate_Area", u"Auto_Open", u"Auto_Close", u"Extract",
                                           u"Database", u"Criteria", u"Print_Area", u"Print_Titles",
                                           u"Recorder", u"Data_Form", u"Auto_Activate", u"Auto_Deactivate",
                                           u"Sheet_Title", u"_FilterDatabase"};
  return code < std::size(kNames) ? kNames[code] : u"";
}

struct Externs {
  std::vector<bool> supbookInternal;  // per SUPBOOK, in file order
  struct Xti {
    uint16_t supbook, first, last;
  };
  std::vector<Xti> xti;
};

struct RawName {
  std::u16string name;
  uint16_t localSheet = 0;  // 1-based sheet of a local name, 0 global
  std::string formula;
};

// Reads the first area of a name's formula.
Area ParseNameFormula(std::string_view rgce, int biff, const Externs& ex, const std::vector<int>& sheetOfTab) {
  Area a;
  if (rgce.empty()) return a;
  ByteReader r(rgce);
  const uint8_t ptg = r.U8();
  const uint8_t base = ptg & 0x9F;  // class bits removed (0x20/0x40)
  if (base != 0x1B && base != 0x1A) return a;  // ptgArea3d / ptgRef3d
  int tab = -1;
  uint32_t r1, r2, c1, c2;
  if (biff == 8) {
    const uint16_t ixti = r.U16();
    if (ixti >= ex.xti.size()) return a;
    const auto& x = ex.xti[ixti];
    if (x.supbook < ex.supbookInternal.size() && !ex.supbookInternal[x.supbook]) return a;
    tab = x.first;
    if (base == 0x1B) {
      r1 = r.U16();
      r2 = r.U16();
      c1 = r.U16() & 0x00FF;
      c2 = r.U16() & 0x00FF;
    } else {
      r1 = r2 = r.U16();
      c1 = c2 = r.U16() & 0x00FF;
    }
  } else {
    const int16_t ixals = static_cast<int16_t>(r.U16());
    r.Skip(8);
    const uint16_t tabFirst = r.U16();
    r.U16();
    if (ixals >= 0) return a;  // an external workbook
    tab = tabFirst;
    if (base == 0x1B) {
      r1 = r.U16() & 0x3FFF;
      r2 = r.U16() & 0x3FFF;
      c1 = r.U8();
      c2 = r.U8();
    } else {
      r1 = r2 = r.U16() & 0x3FFF;
      c1 = c2 = r.U8();
    }
  }
  if (!r.ok() || tab < 0 || static_cast<size_t>(tab) >= sheetOfTab.size() || sheetOfTab[tab] < 0) return a;
  a.valid = true;
  a.sheet = sheetOfTab[tab];
  a.firstRow = std::min(r1, r2);
  a.lastRow = std::max(r1, r2);
  a.firstCol = std::min(c1, c2);
  a.lastCol = std::max(c1, c2);
  return a;
}

// Number cell records of a sheet: the row, the column and the XF index
// lead each of them (MULRK holds several cells).
constexpr uint16_t kNumber = 0x0203, kRk = 0x027E, kMulRk = 0x00BD, kFormula = 0x0006;
constexpr uint16_t kBof = 0x0809, kEof = 0x000A, kDimensions = 0x0200;
// The largest record data of each format; longer data goes on in CONTINUE
// records.
constexpr size_t kMaxBiff8Record = 8224, kMaxBiff5Record = 2080;

bool IsCurrencySymbol(char16_t c) {
  switch (c) {
    case u'$': case u'\u00A2': case u'\u00A3': case u'\u00A4': case u'\u00A5': case u'\u20AC': case u'\u20A9':
    case u'\u20B9': case u'\u20BD': case u'\u20AA': case u'\u0E3F': case u'\u20BA': case u'\u20B4':
      return true;
    default:
      return false;
  }
}

// Reads a sheet's substream from its BOF at `offset`: its used range
// (DIMENSIONS) and the number cells whose XF shows money. Substreams nested
// inside (charts on the sheet) are passed over.
void ReadSheetStream(std::string_view stream, uint32_t offset, int biffVersion, const std::vector<bool>& currencyXf,
                     Sheet* s) {
  if (offset >= stream.size()) return;
  ByteReader sr(stream);
  sr.Seek(offset);
  bool haveDimensions = false;
  int depth = 0;
  auto note = [&](uint32_t row, uint32_t col, uint16_t xf) {
    if (xf < currencyXf.size() && currencyXf[xf]) s->currencyCells.push_back(CellKey(row, col));
  };
  while (sr.left() >= 4) {
    const uint16_t type = sr.U16();
    const uint16_t len = sr.U16();
    std::string_view data = sr.Bytes(len);
    if (!sr.ok()) break;
    // A sheet that does not start with its BOF is read as if it did.
    if (depth == 0 && type != kBof) depth = 1;
    if (type == kBof) {
      ++depth;
      continue;
    }
    if (type == kEof) {
      if (--depth <= 0) break;
      continue;
    }
    if (depth != 1) continue;
    ByteReader d(data);
    switch (type) {
      case kDimensions:
        if (haveDimensions) break;
        haveDimensions = true;
        if (biffVersion == 8) {
          s->firstRow = d.U32();
          s->rowEnd = d.U32();
        } else {
          s->firstRow = d.U16();
          s->rowEnd = d.U16();
        }
        s->firstCol = d.U16();
        s->colEnd = d.U16();
        if (!d.ok() || s->rowEnd <= s->firstRow || s->colEnd <= s->firstCol)
          s->firstRow = s->rowEnd = s->firstCol = s->colEnd = 0;
        break;
      case kNumber:
      case kRk: {
        const uint16_t row = d.U16(), col = d.U16(), xf = d.U16();
        if (d.ok()) note(row, col, xf);
        break;
      }
      case kFormula: {
        const uint16_t row = d.U16(), col = d.U16(), xf = d.U16();
        std::string_view result = d.Bytes(8);
        // A result whose last two bytes are 0xFFFF is a text, a boolean or
        // an error, not a number.
        if (d.ok() && !(static_cast<uint8_t>(result[6]) == 0xFF && static_cast<uint8_t>(result[7]) == 0xFF))
          note(row, col, xf);
        break;
      }
      case kMulRk: {
        // row, first column, (XF, RK) for each cell, last column.
        if (data.size() < 6) break;
        const uint16_t row = d.U16(), first = d.U16();
        const size_t cells = (data.size() - 6) / 6;
        for (size_t i = 0; i < cells && d.ok(); ++i) {
          const uint16_t xf = d.U16();
          d.Skip(4);
          if (d.ok()) note(row, static_cast<uint32_t>(first + i), xf);
        }
        break;
      }
      default:
        break;
    }
  }
  std::sort(s->currencyCells.begin(), s->currencyCells.end());
  s->currencyCells.erase(std::unique(s->currencyCells.begin(), s->currencyCells.end()), s->currencyCells.end());
}

// ---- What the cell reader needs ----------------------------------------
// FreeXL, which reads the cells, walks the whole workbook stream on its own
// and trusts the lengths it finds there: it copies a text of the length a
// record claims however short the record, reads a record longer than the
// format allows past its buffers, reads a short size record's size from
// the bytes after it, and makes room (and on some damaged files keeps it)
// for every cell of each sheet size it meets. So before it sees a file,
// every record it interprets is checked here to be whole as the format
// defines it. Only a damaged file fails these checks.

constexpr uint16_t kBlank = 0x0201, kBoolErr = 0x0205, kLabel = 0x0204, kLabelSst = 0x00FD, kRString = 0x00D6,
                   kMulBlank = 0x00BE, kString = 0x0207, kXf = 0x00E0, kBoundSheet = 0x0085, kFormat = 0x041E,
                   kSst = 0x00FC, kContinue = 0x003C, kCodePage = 0x0042, kDateMode = 0x0022;

// A text of `cch` characters at the reader's position lies in the record:
// BIFF8's option byte (with the rich-text and extended-data counts it
// announces), the characters and what follows them; BIFF5's bytes.
bool TextFits(ByteReader& d, size_t cch, int biffVersion) {
  if (biffVersion != 8) {
    d.Skip(cch);
    return d.ok();
  }
  const uint8_t flags = d.U8();
  const size_t runs = (flags & 0x08) ? d.U16() : 0;
  const size_t ext = (flags & 0x04) ? d.U32() : 0;
  d.Skip(cch * ((flags & 0x01) ? 2 : 1));
  d.Skip(runs * 4);
  d.Skip(ext);
  return d.ok();
}

// The shared strings, split over the SST record and the CONTINUE records
// after it: every one of the count the table gives lies whole in them. A
// string's characters may go on in the next record, which then starts with
// a new option byte; its rich-text runs and extended data go on without.
bool SharedStringsSound(const std::vector<std::string_view>& pieces) {
  size_t piece = 0;
  ByteReader r(pieces[0]);
  r.U32();  // references to the strings in the workbook
  const uint32_t unique = r.U32();
  if (!r.ok()) return false;
  auto nextPiece = [&] {
    if (++piece >= pieces.size()) return false;
    r = ByteReader(pieces[piece]);
    return true;
  };
  for (uint32_t i = 0; i < unique; ++i) {
    if (r.left() == 0 && !nextPiece()) return false;
    const size_t cch = r.U16();
    const uint8_t flags = r.U8();
    const size_t runs = (flags & 0x08) ? r.U16() : 0;
    const size_t ext = (flags & 0x04) ? r.U32() : 0;
    if (!r.ok()) return false;
    size_t unit = (flags & 0x01) ? 2 : 1;
    for (size_t chars = cch;;) {
      const size_t here = std::min(chars, r.left() / unit);
      r.Skip(here * unit);
      chars -= here;
      if (chars == 0) break;
      // A character split over two records, or no record left.
      if (r.left() != 0 || !nextPiece()) return false;
      unit = (r.U8() & 0x01) ? 2 : 1;
      if (!r.ok()) return false;
    }
    for (size_t rest = runs * 4 + ext; rest > 0;) {
      if (r.left() == 0 && !nextPiece()) return false;
      const size_t here = std::min(rest, r.left());
      r.Skip(here);
      rest -= here;
    }
  }
  return true;
}

// One record other than the shared strings and the sheet sizes: long
// enough for the fields the cell reader takes from it.
bool RecordSound(uint16_t type, std::string_view data, int biffVersion) {
  ByteReader d(data);
  switch (type) {
    case kBof:
      return data.size() >= 8;
    case kCodePage:
    case kDateMode:
      return data.size() >= 2;
    case kXf:
      return data.size() >= (biffVersion == 8 ? 20u : 16u);
    case kBoundSheet: {
      d.Skip(6);
      const uint8_t cch = d.U8();
      return TextFits(d, cch, biffVersion);
    }
    case kFormat: {
      d.Skip(2);
      const size_t cch = biffVersion == 8 ? d.U16() : d.U8();
      return TextFits(d, cch, biffVersion);
    }
    case kLabel:
    case kRString: {
      d.Skip(6);
      const uint16_t cch = d.U16();
      return TextFits(d, cch, biffVersion);
    }
    case kString: {
      const uint16_t cch = d.U16();
      return TextFits(d, cch, biffVersion);
    }
    case kBlank:
      return data.size() >= 6;
    case kBoolErr:
      return data.size() >= 8;
    case kRk:
    case kLabelSst:
      return data.size() >= 10;
    case kNumber:
      return data.size() >= 14;
    case kFormula:
      return data.size() >= 20;
    case kMulRk:
    case kMulBlank: {
      // Row, first column, one entry per column, last column.
      if (data.size() < 6) return false;
      d.U16();
      const uint16_t first = d.U16();
      ByteReader tail(data.substr(data.size() - 2));
      const uint16_t last = tail.U16();
      const size_t entry = type == kMulRk ? 6 : 2;
      return last >= first && data.size() == 6 + entry * (size_t{last} - first + 1);
    }
    default:
      return true;
  }
}

// Whether every record of the stream is sound as the cell reader needs it
// (above): within the stream and the format's largest record, the shared
// strings whole, one whole sheet size per substream within the format's
// rows and columns, and each record it reads long enough.
bool RecordsSound(std::string_view stream, int biffVersion) {
  const size_t maxRecord = biffVersion == 8 ? kMaxBiff8Record : kMaxBiff5Record;
  const size_t wholeSize = biffVersion == 8 ? 14 : 10;
  ByteReader r(stream);
  bool seen = false;  // a size in this substream
  while (r.left() >= 4) {
    const uint16_t type = r.U16();
    const uint16_t len = r.U16();
    std::string_view data = r.Bytes(len);
    if (!r.ok() || len > maxRecord) return false;
    if (type == kSst) {
      std::vector<std::string_view> pieces{data};
      for (size_t at = r.pos(); r.left() >= 4; at = r.pos()) {
        const uint16_t next = r.U16();
        const uint16_t nextLen = r.U16();
        if (next != kContinue) {
          r.Seek(at);
          break;
        }
        std::string_view more = r.Bytes(nextLen);
        if (!r.ok() || nextLen > maxRecord) return false;
        pieces.push_back(more);
      }
      if (!SharedStringsSound(pieces)) return false;
      continue;
    }
    if (type == kBof) seen = false;
    if (type != kDimensions) {
      if (!RecordSound(type, data, biffVersion)) return false;
      continue;
    }
    if (seen || len < wholeSize) return false;
    seen = true;
    ByteReader d(data);
    uint32_t rowEnd;
    if (biffVersion == 8) {
      d.U32();
      rowEnd = d.U32();
    } else {
      d.U16();
      rowEnd = d.U16();
    }
    d.U16();
    const uint16_t colEnd = d.U16();
    if (rowEnd > kMaxRows || colEnd > kMaxColumns) return false;
  }
  return true;
}

ReadError ParseGlobals(std::string_view stream, Workbook* wb) {
  ByteReader r(stream);
  // The first record must be a BOF of the workbook globals.
  const uint16_t bofType = r.U16();
  const uint16_t bofLen = r.U16();
  std::string_view bof = r.Bytes(bofLen);
  if (!r.ok() || (bofType != 0x0809 && bofType != 0x0209 && bofType != 0x0409) || bof.size() < 4)
    return ReadError::WrongFormat;
  ByteReader br(bof);
  const uint16_t version = br.U16();
  if (bofType != 0x0809) return ReadError::WrongFormat;  // BIFF2-4
  if (version == 0x0600) wb->biffVersion = 8;
  else if (version == 0x0500) wb->biffVersion = 5;
  else return ReadError::WrongFormat;

  int codePage = 1252;
  struct BoundSheet {
    uint32_t offset;
    uint8_t type;
    std::u16string name;
  };
  std::vector<BoundSheet> bound;
  std::vector<RawName> rawNames;
  Externs ex;
  std::vector<std::pair<uint16_t, std::u16string>> formats;  // FORMAT records: index, text
  std::vector<uint16_t> xfFormats;                            // XF records in order: format index
  uint16_t activeTab = 0;
  while (r.left() >= 4) {
    const uint16_t type = r.U16();
    const uint16_t len = r.U16();
    std::string_view data = r.Bytes(len);
    if (!r.ok()) break;
    ByteReader d(data);
    if (type == 0x000A) break;  // EOF of the globals
    switch (type) {
      case 0x0042:  // CODEPAGE
        codePage = d.U16();
        break;
      case 0x0085: {  // BOUNDSHEET
        BoundSheet b;
        b.offset = d.U32();
        d.U8();  // visibility
        b.type = d.U8();
        const uint8_t cch = d.U8();
        if (wb->biffVersion == 8) b.name = Biff8String(d, cch);
        else b.name = Narrow(d.Bytes(cch), codePage);
        if (d.ok()) bound.push_back(std::move(b));
        break;
      }
      case 0x041E: {  // FORMAT
        const uint16_t index = d.U16();
        std::u16string text;
        if (wb->biffVersion == 8) {
          const uint16_t cch = d.U16();
          text = Biff8String(d, cch);
        } else {
          const uint8_t cch = d.U8();
          text = Narrow(d.Bytes(cch), codePage);
        }
        if (d.ok()) formats.emplace_back(index, std::move(text));
        break;
      }
      case 0x00E0: {  // XF: font, then the number format's index
        d.U16();
        const uint16_t format = d.U16();
        if (d.ok()) xfFormats.push_back(format);
        break;
      }
      case 0x003D: {  // WINDOW1: position and size, flags, then the selected tab
        d.Skip(10);
        const uint16_t tab = d.U16();
        if (d.ok()) activeTab = tab;
        break;
      }
      case 0x01AE: {  // SUPBOOK
        d.U16();
        const uint16_t marker = d.U16();
        ex.supbookInternal.push_back(d.ok() && marker == 0x0401);
        break;
      }
      case 0x0017: {  // EXTERNSHEET
        if (wb->biffVersion != 8) break;
        const uint16_t n = d.U16();
        for (uint16_t i = 0; i < n && d.left() >= 6; ++i) {
          Externs::Xti x;
          x.supbook = d.U16();
          x.first = d.U16();
          x.last = d.U16();
          ex.xti.push_back(x);
        }
        break;
      }
      case 0x0018: {  // NAME
        const uint16_t grbit = d.U16();
        d.U8();
        const uint8_t cch = d.U8();
        const uint16_t cce = d.U16();
        d.U16();
        const uint16_t itab = d.U16();
        d.Skip(4);
        RawName n;
        n.localSheet = itab;
        if (wb->biffVersion == 8) {
          n.name = Biff8String(d, cch);
        } else {
          n.name = Narrow(d.Bytes(cch), codePage);
        }
        if ((grbit & 0x0020) && !n.name.empty()) n.name = BuiltInName(static_cast<uint8_t>(n.name[0]));
        n.formula = std::string(d.Bytes(cce));
        if (d.ok() && !(grbit & 0x0001)) rawNames.push_back(std::move(n));  // hidden names are not listed
        break;
      }
      default:
        break;
    }
  }
  if (bound.empty() || !RecordsSound(stream, wb->biffVersion)) return ReadError::NotWorkbook;

  // Which XF indexes show money: a FORMAT record's text decides, else the
  // built-in format of that index.
  std::vector<bool> currencyXf(xfFormats.size(), false);
  for (size_t i = 0; i < xfFormats.size(); ++i) {
    const uint16_t f = xfFormats[i];
    auto it = std::find_if(formats.begin(), formats.end(), [f](const auto& p) { return p.first == f; });
    currencyXf[i] = it != formats.end() ? IsCurrencyFormat(it->second) : IsBuiltInCurrencyFormat(f);
  }

  // Sheets, with their used ranges and money cells from their substreams.
  std::vector<int> sheetOfTab;
  for (const BoundSheet& b : bound) {
    Sheet s;
    s.name = b.name;
    s.worksheet = (b.type == 0x00);
    ReadSheetStream(stream, b.offset, wb->biffVersion, currencyXf, &s);
    sheetOfTab.push_back(static_cast<int>(wb->sheets.size()));
    wb->sheets.push_back(std::move(s));
  }

  wb->activeSheet = activeTab < wb->sheets.size() ? activeTab : 0;

  for (RawName& n : rawNames) {
    DefinedName dn;
    dn.area = ParseNameFormula(n.formula, wb->biffVersion, ex, sheetOfTab);
    dn.name = n.name;
    if (n.localSheet > 0 && n.localSheet <= wb->sheets.size())
      dn.name = QuoteSheetName(wb->sheets[n.localSheet - 1].name) + u"!" + n.name;
    if (dn.area.valid) {
      dn.refersTo = QuoteSheetName(wb->sheets[dn.area.sheet].name) + u"!" +
                    FormatArea(dn.area.firstRow, dn.area.firstCol, dn.area.lastRow, dn.area.lastCol);
    } else {
      dn.refersTo = u"#REF!";
    }
    wb->names.push_back(std::move(dn));
  }
  return ReadError::None;
}

}  // namespace

bool Sheet::IsCurrencyCell(uint32_t row, uint32_t col) const {
  return std::binary_search(currencyCells.begin(), currencyCells.end(), CellKey(row, col));
}

bool IsBuiltInCurrencyFormat(uint16_t index) { return (index >= 5 && index <= 8) || index == 42 || index == 44; }

bool IsCurrencyFormat(std::u16string_view format) {
  for (size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    if (c == u'[') {
      size_t end = format.find(u']', i);
      if (end == std::u16string_view::npos) end = format.size();
      // "[$€-407]": a symbol before the locale; "[$-409]" has none.
      if (i + 1 < end && format[i + 1] == u'$') {
        const size_t dash = format.find(u'-', i + 2);
        const size_t symbolEnd = std::min(dash, end);
        if (symbolEnd > i + 2) return true;
      }
      i = end;
      continue;
    }
    if (IsCurrencySymbol(c)) return true;
  }
  return false;
}

ReadError ReadWorkbookBytes(std::string_view file, Workbook* out) {
  *out = Workbook{};
  if (file.size() >= 4 && file.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return ReadError::WrongFormat;
  CompoundFile cf;
  if (file.size() >= 4 && static_cast<uint8_t>(file[0]) == 0x09 &&
      (file[1] == 0x00 || file[1] == 0x02 || file[1] == 0x04))
    return ReadError::WrongFormat;  // a bare BIFF2-4 worksheet
  ReadError e = cf.Open(file);
  if (e != ReadError::None) return e;
  std::string stream;
  if (cf.ReadStream(u"Workbook", &stream) || cf.ReadStream(u"Book", &stream)) return ParseGlobals(stream, out);
  if (cf.HasStream(u"EncryptedPackage")) return ReadError::WrongFormat;
  return ReadError::WrongFormat;
}

ReadError ReadWorkbook(const std::string& path, Workbook* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadError::CannotRead;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    close(fd);
    return ReadError::CannotRead;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != data.size()) return ReadError::CannotRead;
  return ReadWorkbookBytes(data, out);
}

std::u16string ColumnLetters(uint32_t n) {
  std::u16string s;
  if (n > 25) s.push_back(static_cast<char16_t>(64 + n / 26));
  s.push_back(static_cast<char16_t>(65 + n % 26));
  return s;
}

std::u16string FormatArea(uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2) {
  auto cell = [](uint32_t r, uint32_t c) {
    std::u16string s = u"$" + ColumnLetters(c) + u"$";
    for (char ch : std::to_string(r + 1)) s.push_back(static_cast<char16_t>(ch));
    return s;
  };
  if (r1 == r2 && c1 == c2) return cell(r1, c1);
  return cell(r1, c1) + u":" + cell(r2, c2);
}

std::u16string QuoteSheetName(const std::u16string& name) {
  bool plain = !name.empty() && !(name[0] >= u'0' && name[0] <= u'9');
  for (char16_t c : name)
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' ||
          c > 0x7F))
      plain = false;
  if (plain) return name;
  std::u16string q = u"'";
  for (char16_t c : name) {
    q.push_back(c);
    if (c == u'\'') q.push_back(c);
  }
  return q + u"'";
}

namespace {
bool ParseCell(std::u16string_view t, size_t* i, uint32_t* row, uint32_t* col) {
  if (*i < t.size() && t[*i] == u'$') ++*i;
  uint32_t c = 0;
  size_t letters = 0;
  while (*i < t.size()) {
    char16_t ch = t[*i];
    if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
    if (ch < u'A' || ch > u'Z') break;
    c = c * 26 + (ch - u'A' + 1);
    ++*i;
    if (++letters > 3) return false;
  }
  if (!letters) return false;
  if (*i < t.size() && t[*i] == u'$') ++*i;
  uint32_t r = 0;
  size_t digits = 0;
  while (*i < t.size() && t[*i] >= u'0' && t[*i] <= u'9') {
    r = r * 10 + (t[*i] - u'0');
    ++*i;
    if (++digits > 7) return false;
  }
  if (!digits || r == 0 || r > kMaxRows || c > kMaxColumns) return false;
  *row = r - 1;
  *col = c - 1;
  return true;
}
}  // namespace

bool ParseAddress(std::u16string_view text, std::u16string* sheetName, uint32_t* r1, uint32_t* c1, uint32_t* r2,
                  uint32_t* c2) {
  sheetName->clear();
  std::u16string_view t = text;
  const size_t bang = t.rfind(u'!');
  if (bang != std::u16string_view::npos) {
    std::u16string_view sheet = t.substr(0, bang);
    if (sheet.size() >= 2 && sheet.front() == u'\'' && sheet.back() == u'\'') {
      sheet = sheet.substr(1, sheet.size() - 2);
      for (size_t i = 0; i < sheet.size(); ++i) {
        sheetName->push_back(sheet[i]);
        if (sheet[i] == u'\'' && i + 1 < sheet.size() && sheet[i + 1] == u'\'') ++i;
      }
    } else {
      *sheetName = std::u16string(sheet);
    }
    t = t.substr(bang + 1);
  }
  size_t i = 0;
  if (!ParseCell(t, &i, r1, c1)) return false;
  if (i == t.size()) {
    *r2 = *r1;
    *c2 = *c1;
    return true;
  }
  if (t[i] != u':') return false;
  ++i;
  if (!ParseCell(t, &i, r2, c2) || i != t.size()) return false;
  if (*r2 < *r1) std::swap(*r1, *r2);
  if (*c2 < *c1) std::swap(*c1, *c2);
  return true;
}

}  // namespace kv::engine::xls
