// Runs a helper program (no shell) and collects what it writes, with a
// deadline after which it is killed.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace kv::mailer {

struct ProgramResult {
  bool started = false;
  int exitCode = -1;       // -1 when killed or not started
  std::string output;      // standard output, at most 64 KB
};
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace kv::mailer
