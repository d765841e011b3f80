// A data provider over rows held in memory, for tests: it fills its Fields
// through transfer records exactly as the real providers do.
#pragma once
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"

namespace kv::test {

struct MemoryColumn {
  std::u16string name;
  uint16_t type;  // a VARTYPE or an ADO type number
};

// Rows of texts; a missing cell is written as a missing string.
struct MemoryCell {
  std::u16string text;
  bool missing = false;
  MemoryCell(const char16_t* t) : text(t) {}
  MemoryCell(std::u16string t) : text(std::move(t)) {}
  static MemoryCell Missing() {
    MemoryCell c(u"");
    c.missing = true;
    return c;
  }
};

class MemoryProvider;

// Creates a provider positioned on its first record (or at EOF when empty).
ComPtr<IKvDataProvider> MakeMemoryProvider(std::vector<MemoryColumn> columns,
                                           std::vector<std::vector<MemoryCell>> rows);

}  // namespace kv::test
