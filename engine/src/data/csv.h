// Delimited text files: the reader that turns a file's bytes (ANSI code
// page) into field names, inferred types and rows of cells, and the writer
// that turns them back into bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"

namespace kv::engine::csv {

// Limits of the reader.
struct Limits {
  // Longest field, in bytes of the file (after quotes are removed).
  size_t maxFieldBytes = 8192;
};

struct Table {
  std::vector<std::u16string> names;
  std::vector<VARTYPE> types;                      // one per name: 5, 6, 7 or 8
  std::vector<std::vector<std::u16string>> rows;  // every row has names.size() cells
};

enum class ReadStatus {
  kOk,
  kFieldTooLong,  // a field exceeded Limits::maxFieldBytes
  kNoFields,      // the bytes hold no record at all (empty, or line breaks only)
};

// Reads `bytes` in the ANSI code page. The delimiter splits fields only when
// it is below 128. With `header` the first record gives the field names.
// Records are padded to the longest record; unnamed fields are called
// "Field<n>" (1-based); the column types are inferred with the user locale.
ReadStatus Read(std::string_view bytes, char16_t delimiter, bool header, Table* out, const Limits& limits = {});

// The type of a column from its cells: 7 when every non-empty cell reads as a
// date, else 5 when every one reads as a double, else 6 when every one reads
// as currency, else 8 (also when no cell is non-empty).
VARTYPE InferType(const std::vector<std::vector<std::u16string>>& rows, size_t column);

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
