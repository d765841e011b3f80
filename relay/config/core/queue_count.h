// Counting the relay's queue: the complete entries in its queue folder
// (RootPath + "Que/", as the relay writes it). An entry is named
// "<project>.<number>"; entries still being received live in "Que/tmp/" and
// are not counted.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace kv::relaycfg {

struct QueueCounts {
  size_t projects = 0;  // distinct names without their extension, compared exactly
  size_t items = 0;     // files
};

// The counts under `rootPath`; zero when the queue folder does not exist,
// nullopt when it cannot be read.
std::optional<QueueCounts> CountQueue(const std::string& rootPath);

}  // namespace kv::relaycfg
