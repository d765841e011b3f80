// KvProject: the mailing project document.
#pragma once
#include <string>

namespace kv::engine {
// The folder that holds the project schema, stylesheet and template: the
// folder of the running program when they lie there, else the folder of the
// engine library. Tests may point it elsewhere.
std::string ProjectDataDir();
void SetProjectDataDirForTesting(const std::string& dir);
}  // namespace kv::engine
