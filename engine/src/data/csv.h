// Delimited text files: the reader that turns a file's bytes into field
// names, inferred types and rows of cells, and the writer that turns them
// back into bytes, leaving the lines nobody changed as the file held them.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"

namespace kv::engine::csv {

// Allocates large blocks as mappings whose pages are made present at once:
// the reader fills buffers in proportion to the file, and taking their pages
// one fault at a time costs more than filling them.
template <class T>
struct PopulatedAllocator {
  using value_type = T;
  static constexpr size_t kLarge = size_t{1} << 20;
  PopulatedAllocator() = default;
  template <class U>
  PopulatedAllocator(const PopulatedAllocator<U>&) {}
  T* allocate(size_t n);
  void deallocate(T* p, size_t n);
  template <class U>
  bool operator==(const PopulatedAllocator<U>&) const {
    return true;
  }
};
void* MapPopulated(size_t bytes);
void Unmap(void* p, size_t bytes);

template <class T>
T* PopulatedAllocator<T>::allocate(size_t n) {
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  if (n * sizeof(T) >= kLarge) return static_cast<T*>(MapPopulated(n * sizeof(T)));
  return std::allocator<T>().allocate(n);
}
template <class T>
void PopulatedAllocator<T>::deallocate(T* p, size_t n) {
  if (n * sizeof(T) >= kLarge)
    Unmap(p, n * sizeof(T));
  else
    std::allocator<T>().deallocate(p, n);
}

using Text = std::basic_string<char16_t, std::char_traits<char16_t>, PopulatedAllocator<char16_t>>;
template <class T>
using Vector = std::vector<T, PopulatedAllocator<T>>;
// A file's bytes as the reader takes them.
using Bytes = Vector<char>;

// Limits of the reader.
struct Limits {
  // Longest field, in bytes of the file (after quotes are removed).
  size_t maxFieldBytes = 8192;
  // Most fields in one record (names included). Real files hold tens or
  // hundreds; every field of a source costs a field object, so a line of a
  // million delimiters is refused while it is read.
  size_t maxFields = 16384;
};

enum class ReadStatus {
  kOk,
  kFieldTooLong,  // a field exceeded Limits::maxFieldBytes
  kNoFields,      // the bytes hold no record at all (empty, or line breaks only)
  kTooLarge,      // a file or a table larger than a table holds
  kTooManyFields, // a record held more than Limits::maxFields fields
  kUnclosedQuote, // the file ends inside a quoted part
};

// A cell's place: in the file's bytes, or in the changed cells' wide text
// when kWide is set in `len`. An empty cell is {0, 0}.
struct CellRef {
  static constexpr uint32_t kWide = uint32_t{1} << 31;
  uint32_t off = 0, len = 0;
};

class Table;
ReadStatus Read(Bytes bytes, char16_t delimiter, bool header, Table* out, const Limits& limits,
                size_t* quoteLine = nullptr);
std::string Write(const Table& table, char16_t delimiter, bool header);

// The names, types and cells of a source. The file's bytes are kept as they
// were read: a cell read from the file points at its text there (a cell
// assembled from several quoted and plain parts at its text in a second,
// small buffer) and is converted from the file's code page when it is asked
// for; every record keeps the place of its line, which a save writes again
// as it is while nobody changed the record. So a
// table takes about its file's size plus eight bytes a cell and eight a
// record. A changed cell keeps its text in a wide buffer.
class Table {
 public:
  // The code page of the cells' bytes, which a save writes changed lines in.
  enum class CodePage {
    kAnsi,         // the system's ANSI code page
    kUtf8,         // UTF-8 (an invalid byte reads as U+FFFD)
    kWindows1252,  // every byte one character, the unassigned ones as C1 controls
  };

  std::vector<std::u16string> names;
  std::vector<VARTYPE> types;  // one per name: 5, 6, 7 or 8

  size_t width() const { return names.size(); }
  size_t rowCount() const { return rows_; }
  std::u16string cell(size_t row, size_t col) const {
    std::u16string s;
    cellInto(row, col, &s);
    return s;
  }
  // The cell's text into `out`, reusing its room.
  void cellInto(size_t row, size_t col, std::u16string* out) const;
  bool cellEmpty(size_t row, size_t col) const { return refs_[row * width() + col].len == 0; }
  CodePage codePage() const { return codePage_; }
  // The record's line as the file held it (without its line break), which a
  // save writes again as it is; empty once a cell of it was set or a field
  // was added or removed, and for a new record.
  std::string_view lineAsRead(size_t row) const { return lines_[row].len ? Raw(lines_[row]) : std::string_view(); }
  void setCell(size_t row, size_t col, std::u16string_view s);
  // The position in `s` of its first character that the table's code page
  // cannot hold (a save would write it as '?'), npos when all of it fits.
  // A UTF-8 table holds every character.
  size_t firstUnfit(std::u16string_view s) const;
  // The name of the code page, for messages ("Windows-1252", "UTF-8", the
  // ANSI charset's name).
  std::string codePageName() const;
  // A new row of empty cells at `at` (at the end when `at` >= rowCount()).
  void insertRow(size_t at);
  void eraseRow(size_t row);
  // Adds or removes a field: its name, type and every row's cell (so every
  // record is written anew).
  void insertColumn(size_t at, std::u16string name, VARTYPE type);
  void eraseColumn(size_t col);

 private:
  friend ReadStatus Read(Bytes bytes, char16_t delimiter, bool header, Table* out, const Limits& limits,
                         size_t* quoteLine);
  friend std::string Write(const Table& table, char16_t delimiter, bool header);
  friend struct UnfitFinder;
  using Ref = CellRef;
  static constexpr uint32_t kWide = CellRef::kWide;
  // A cell's bytes (not a changed cell's).
  std::string_view Raw(const Ref& r) const {
    return r.off < bytes_.size() ? std::string_view(bytes_.data() + r.off, r.len)
                                 : std::string_view(joined_.data() + (r.off - bytes_.size()), r.len);
  }
  void Decode(std::string_view b, std::u16string* out) const;
  std::string Encode(std::u16string_view s) const;
  void CompactEdits();
  Bytes bytes_;   // the file as it was read
  Bytes joined_;  // cells of several parts; a Ref at bytes_.size() + k points at joined_[k]
  Text edits_;
  Vector<Ref> refs_;  // row-major, width() per row
  // Per record: its line in bytes_ without its line break; {0, 0} for a
  // record that is new or was changed.
  Vector<Ref> lines_;
  size_t rows_ = 0;
  CodePage codePage_ = CodePage::kAnsi;
  std::string charset_;   // for kAnsi: the code page the bytes were read in
  bool asciiSafe_ = true;  // the code page keeps ASCII bytes as they are
  // What the lines kept were read with: a save with another delimiter
  // writes every line anew, one without the header line leaves it out.
  bool fromFile_ = false;
  bool mark_ = false;  // the file began with a UTF-8 byte-order mark
  char16_t readDelimiter_ = u',';
  bool readHeader_ = false;
  Ref headerLine_;                          // the header's line, when it had one
  std::vector<std::u16string> readNames_;  // the names as read
};

// Reads `bytes` (files under 2 GiB); the table keeps them. The code page:
// a file that begins with a UTF-8 byte-order mark is UTF-8 (the mark is no
// part of the first name, and a save writes it again); while the ANSI code
// page is UTF-8, the whole file is weighed (LooksLikeUtf8): a file whose
// valid multi-byte UTF-8 sequences clearly outnumber its bytes above 127
// that belong to none, or that has no such byte, reads as UTF-8, any other
// is a Latin-1 or Windows-1252 export and reads as Windows-1252; an ANSI
// code page of another kind reads every file. The delimiter splits
// fields only when it is below 128. A quote still open at the end of the
// file fails the read with kUnclosedQuote and the 1-based line where it
// opened in `quoteLine`. With `header` the first record gives the field
// names. Records are padded to the longest record; unnamed fields are called
// "Field<n>" (1-based); the column types are inferred with the user locale.
inline ReadStatus Read(std::string_view bytes, char16_t delimiter, bool header, Table* out, const Limits& limits = {},
                       size_t* quoteLine = nullptr) {
  return Read(Bytes(bytes.begin(), bytes.end()), delimiter, header, out, limits, quoteLine);
}

// True when bytes without a byte-order mark read as UTF-8 rather than as
// Windows-1252: the file has no byte above 127 that belongs to no valid
// multi-byte UTF-8 sequence (RFC 3629 section 4), or its valid sequences
// number more than twice such bytes. A Windows-1252 text makes a valid
// sequence only by chance (an upper-case accented letter or "ß" before a
// typographic quote, dash or symbol: "Weiß“" ends in DF 93), and then
// beside many accented letters that make none; a UTF-8 text has a byte
// outside a sequence only where it was damaged. One pass over the bytes.
bool LooksLikeUtf8(std::string_view bytes);

// A character that a save cannot write in the table's code page.
struct Unfit {
  bool inName = false;  // in the field name of `col` (the header line), else in the cell (row, col)
  size_t row = 0;
  size_t col = 0;
  char32_t character = 0;
};
// The first name or changed cell, in the order Write writes them, that
// holds a character the table's code page lacks, with that character;
// nothing when Write would write every text as it is. Only names and cells
// that Write converts are looked at: a kept line, a cell nobody set and a
// name as the file held it keep their bytes.
std::optional<Unfit> FindUnfit(const Table& table, char16_t delimiter, bool header);

// The type of a column from its cells: 7 when every non-empty cell reads as a
// date, else 5 when every one reads as a double, else 6 when every one reads
// as currency, else 8 (also when no cell is non-empty).
VARTYPE InferType(const Table& table, size_t column);

// Writes the table as a file in the code page it was read in: the names as
// the first line when `header` is set, then one line per row, every line
// ending with CR LF. A line nobody changed (the header while the names are
// as read) keeps every byte the file held up to its line break, as long as
// `delimiter` is the one it was read with. In the lines written anew a cell
// keeps its bytes from the file unless it was set; a cell or name that
// holds the delimiter, a double quote, CR or LF is enclosed in double
// quotes with its quotes doubled, and an empty cell that is a row's only
// cell is written as "" so that the row survives. Empty lines are not kept.
std::string Write(const Table& table, char16_t delimiter, bool header);

// The title of a file path: cut at its last '.', then everything up to and
// including its last backslash or slash removed.
std::u16string FileTitle(std::u16string_view path);

}  // namespace kv::engine::csv
