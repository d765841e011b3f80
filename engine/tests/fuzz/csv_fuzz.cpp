// Fuzz target for the CSV reader: any bytes read without a crash, and what
// the writer makes of the table reads back as the same table.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/src/data/csv.h"

using namespace kv::engine::csv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the delimiter; second: the header flag.
  const char16_t delimiter = data[0];
  const bool header = data[1] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  Limits limits;
  limits.maxFieldBytes = 64;
  limits.maxFields = 8;
  Table t;
  if (Read(bytes, delimiter, header, &t, limits) != ReadStatus::kOk) return 0;
  std::string written = Write(t, delimiter, header);
  Table again;
  Limits wide;
  wide.maxFieldBytes = 1 << 20;
  if (Read(written, delimiter, header, &again, wide) != ReadStatus::kOk) {
    // Only a table with no record and no header line writes nothing.
    if (!written.empty()) std::abort();
    return 0;
  }
  if (again.names != t.names || again.rowCount() != t.rowCount()) std::abort();
  for (size_t r = 0; r < t.rowCount(); ++r)
    for (size_t c = 0; c < t.width(); ++c)
      if (again.cell(r, c) != t.cell(r, c)) std::abort();
  return 0;
}
