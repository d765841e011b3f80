// The 10-column CSV file the data benchmarks read: `records` records of
// varied text, numbers, dates and a quoted cell with a comma, CR LF lines.
// Written to /tmp under `stem` and the process id; the caller removes it.
#pragma once
#include <unistd.h>

#include <fstream>
#include <string>

namespace kv::bench {

inline std::string MakeBenchCsv(const std::string& stem, int records) {
  std::string path = "/tmp/" + stem + "_" + std::to_string(getpid()) + ".csv";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "id,first,last,email,city,zip,score,joined,plan,note\r\n";
  for (int i = 0; i < records; ++i) {
    f << i << ",First" << i % 977 << ",Lastname" << i % 1543 << ",user" << i << "@example.test,City "
      << i % 211 << ',' << 10000 + i % 89999 << ',' << (i % 1000) / 8.0 << ",2024-0" << 1 + i % 9 << '-'
      << 10 + i % 18 << ",plan" << i % 3 << ",\"note, with comma " << i % 31 << "\"\r\n";
  }
  return path;
}

}  // namespace kv::bench
