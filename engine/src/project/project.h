// KvProject: the mailing project document.
#pragma once
#include <string>

#include "engine/KvEngineInProcess.h"

namespace kv::engine {
// The folder that holds the project schema, stylesheet and template: the
// folder of the running program when they lie there, else the folder of the
// engine library. Tests may point it elsewhere
// (SetProjectDataDirForTesting, KvEngineInProcess.h).
std::string ProjectDataDir();
}  // namespace kv::engine
