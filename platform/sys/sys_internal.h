// Helpers shared by the sys sources; not part of the library's contract.
#pragma once
#include <string>

namespace kv::sys::detail {

// Checks that `dir` is a real folder of ours that nobody else can write to.
bool CheckPrivateDir(const std::string& dir, std::string* error);
// Creates `dir` (and missing parents) with mode 0700, then checks it.
bool PrivateDir(const std::string& dir, std::string* error);
// The runtime folder, created and checked.
bool RuntimeDirChecked(std::string* dir, std::string* error);
// A safe file name for an object name plus `suffix`, or "" with `error` set.
std::string FileNameFor(const std::string& name, const char* suffix, std::string* error);

}  // namespace kv::sys::detail
