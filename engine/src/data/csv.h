// Delimited text files: the reader that turns a file's bytes (ANSI code
// page) into field names, inferred types and rows of cells, and the writer
// that turns them back into bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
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
};

// A cell's place: in the file's bytes, or in the changed cells' wide text
// when kWide is set in `len`. An empty cell is {0, 0}.
struct CellRef {
  static constexpr uint32_t kWide = uint32_t{1} << 31;
  uint32_t off = 0, len = 0;
};

class Table;
ReadStatus Read(Bytes bytes, char16_t delimiter, bool header, Table* out, const Limits& limits);

// The names, types and cells of a source. The cells read from a file stay
// in the file's bytes (quotes taken out in place) and are converted from the
// code page the file was read in when they are asked for, so a table takes
// about its file's size plus eight bytes a cell. A changed cell keeps its
// text in a second, wide buffer.
class Table {
 public:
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
  void setCell(size_t row, size_t col, std::u16string_view s);
  // A new row of empty cells at `at` (at the end when `at` >= rowCount()).
  void insertRow(size_t at);
  void eraseRow(size_t row);
  // Adds or removes a field: its name, type and every row's cell.
  void insertColumn(size_t at, std::u16string name, VARTYPE type);
  void eraseColumn(size_t col);

 private:
  friend ReadStatus Read(Bytes bytes, char16_t delimiter, bool header, Table* out, const Limits& limits);
  using Ref = CellRef;
  static constexpr uint32_t kWide = CellRef::kWide;
  void Decode(std::string_view b, std::u16string* out) const;
  void CompactEdits();
  Bytes bytes_;
  Text edits_;
  Vector<Ref> refs_;  // row-major, width() per row
  size_t rows_ = 0;
  std::string charset_;   // the code page the bytes were read in
  bool utf8_ = true;      // charset_ is UTF-8
  bool asciiSafe_ = true;  // charset_ keeps ASCII bytes as they are
};

// Reads `bytes` in the ANSI code page (files under 2 GiB); the table keeps
// them. The delimiter splits fields only when it is below 128. With `header`
// the first record gives the field names. Records are padded to the longest
// record; unnamed fields are called "Field<n>" (1-based); the column types
// are inferred with the user locale.
ReadStatus Read(Bytes bytes, char16_t delimiter, bool header, Table* out, const Limits& limits);
inline ReadStatus Read(std::string_view bytes, char16_t delimiter, bool header, Table* out, const Limits& limits = {}) {
  return Read(Bytes(bytes.begin(), bytes.end()), delimiter, header, out, limits);
}

// The type of a column from its cells: 7 when every non-empty cell reads as a
// date, else 5 when every one reads as a double, else 6 when every one reads
// as currency, else 8 (also when no cell is non-empty).
VARTYPE InferType(const Table& table, size_t column);

// Writes the table as the file's bytes in the ANSI code page: the names as
// the first line when `header` is set, then one line per row, every line
// ending with CR LF. A cell or name that holds the delimiter, a double quote,
// CR or LF is enclosed in double quotes with its quotes doubled, and an empty
// cell that is a row's only cell is written as "" so that the row survives.
std::string Write(const Table& table, char16_t delimiter, bool header);

// The title of a file path: cut at its last '.', then everything up to and
// including its last backslash or slash removed.
std::u16string FileTitle(std::u16string_view path);

}  // namespace kv::engine::csv
