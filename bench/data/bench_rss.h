// The process's peak resident set so far, as the benchmarks report it.
#pragma once
#include <sys/resource.h>

namespace kv::bench {

// In KiB.
inline long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace kv::bench
