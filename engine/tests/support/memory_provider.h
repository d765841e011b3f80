// A data provider over rows held in memory, for tests: it fills its Fields
// through transfer records exactly as the real providers do.
#pragma once
#include <memory>
#include <set>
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

// Rows the cursor cannot read, for tests of what its callers do then. The
// test may change them between moves (the provider reads them at each).
struct MemoryFaults {
  // A move (or a put of the position) onto one of these rows fails with
  // `reason` as its error description; the cursor is on the row (its
  // position) and the fields hold no record.
  std::set<long> unreadable;
  // From one of these rows MoveNext fails with `reason` and stays.
  std::set<long> stuck;
  std::u16string reason = u"the row is damaged";
};

class MemoryProvider;

// Creates a provider positioned on its first record (or at EOF when empty).
ComPtr<IKvDataProvider> MakeMemoryProvider(std::vector<MemoryColumn> columns,
                                           std::vector<std::vector<MemoryCell>> rows,
                                           std::shared_ptr<const MemoryFaults> faults = nullptr);

}  // namespace kv::test
