// Reading what a BIFF5/BIFF8 workbook file (.xls) holds beyond its cells:
// the compound-file container, the sheets with their used ranges, and the
// defined names with the ranges they refer to. Cells themselves are read
// with FreeXL. Every length read from the file is checked against the data
// it describes; a damaged file gives an error, never a crash. Nothing in a
// workbook is ever run.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::engine::xls {

enum class ReadError {
  None,
  CannotRead,      // the file cannot be read
  NotWorkbook,     // not a compound file, or damaged beyond use
  WrongFormat,     // a workbook of a format we do not read (.xlsx, BIFF2-4)
};

struct Area {
  bool valid = false;
  int sheet = -1;         // index into Workbook::sheets
  uint32_t firstRow = 0;  // 0-based
  uint32_t lastRow = 0;
  uint32_t firstCol = 0;
  uint32_t lastCol = 0;
};

struct Sheet {
  std::u16string name;
  bool worksheet = true;  // false for chart and macro sheets
  // Used range from the sheet's DIMENSIONS record; empty when rows == 0.
  uint32_t firstRow = 0, rowEnd = 0;  // rowEnd: one past the last row
  uint32_t firstCol = 0, colEnd = 0;
  // Number cells whose number format shows an amount of money, as
  // CellKey(row, col), sorted.
  std::vector<uint64_t> currencyCells;
  bool IsCurrencyCell(uint32_t row, uint32_t col) const;
};

inline uint64_t CellKey(uint32_t row, uint32_t col) { return (uint64_t{row} << 16) | (col & 0xFFFFu); }

struct DefinedName {
  std::u16string name;      // "Sheet1!Local" for a sheet-local name
  std::u16string refersTo;  // local notation without "=", e.g. Sheet1!$A$1:$D$20
  Area area;                // what it refers to, when it is one area
};

struct Workbook {
  int biffVersion = 0;  // 5 or 8
  std::vector<Sheet> sheets;
  std::vector<DefinedName> names;
  // The sheet selected when the workbook was saved (WINDOW1), the one an
  // address without a sheet part refers to; index into `sheets`.
  int activeSheet = 0;
};

// Largest workbook file read.
constexpr uint64_t kMaxFileBytes = 256ull << 20;

// The most rows and columns a sheet of this file format holds: no cell of
// any workbook we read lies beyond them.
constexpr uint32_t kMaxRows = 65536;
constexpr uint32_t kMaxColumns = 256;

ReadError ReadWorkbook(const std::string& path, Workbook* out);
// The same over bytes already in memory (for tests and fuzzing).
ReadError ReadWorkbookBytes(std::string_view file, Workbook* out);

// A number format that shows an amount of money: a currency symbol in the
// text (quoted or not), or a locale currency block "[$€-407]". Locale tags
// without a symbol ("[$-409]") and other brackets ("[Red]") do not count.
bool IsCurrencyFormat(std::u16string_view format);
// The built-in number formats with a currency symbol (5 to 8, 42 and 44),
// for a format index that no FORMAT record defines.
bool IsBuiltInCurrencyFormat(uint16_t index);

// "A".."Z", "AA".. for a 0-based column (as the reader's field names).
std::u16string ColumnLetters(uint32_t col);
// An address in local notation: "$A$1:$D$20", or "$A$1" for one cell.
std::u16string FormatArea(uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2);
// A sheet name as a reference writes it ('My Sheet' when it needs quotes).
std::u16string QuoteSheetName(const std::u16string& name);
// Parses "Sheet!$A$1:$D$20", "'My Sheet'!A1", "$B$2:$C$9" (no sheet part:
// `sheetName` empty). False for anything else, and for a cell beyond
// kMaxRows or kMaxColumns ("XFD1048576" names no cell of such a workbook).
bool ParseAddress(std::u16string_view text, std::u16string* sheetName, uint32_t* r1, uint32_t* c1, uint32_t* r2,
                  uint32_t* c2);

}  // namespace kv::engine::xls
