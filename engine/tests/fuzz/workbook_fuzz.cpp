// The workbook reader on arbitrary bytes: it must return an error or a
// workbook, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/src/excel/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::engine::xls::Workbook wb;
  kv::engine::xls::ReadWorkbookBytes(std::string_view(reinterpret_cast<const char*>(data), size), &wb);
  return 0;
}
