// The editor library's module: its live objects and server locks (for
// DllCanUnloadNow) and the path of the library (for registration).
#pragma once
#include <atomic>
#include <string>

namespace kv::edit {

std::atomic<long>& ModuleObjects();
std::atomic<long>& ModuleLocks();

struct ModuleCounted {
  static std::atomic<long>& ModuleObjects() { return kv::edit::ModuleObjects(); }
};

std::string LibraryPath();

}  // namespace kv::edit
