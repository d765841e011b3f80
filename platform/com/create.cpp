#include "platform/com/create.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace kv {

void* LoadLibrarySymbol(const std::string& path, const char* symbol, std::string* error) {
  // Libraries stay loaded for the life of the process: objects they made may
  // still be alive anywhere, so unloading is never safe.
  static std::mutex mu;
  static std::map<std::string, void*> handles;
  void* h = nullptr;
  {
    std::lock_guard lk(mu);
    auto it = handles.find(path);
    if (it != handles.end()) {
      h = it->second;
    } else {
      h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        if (error) {
          const char* e = dlerror();
          *error = e ? e : "cannot load library";
        }
        return nullptr;
      }
      handles.emplace(path, h);
    }
  }
  void* sym = dlsym(h, symbol);
  if (!sym && error) *error = std::string("no symbol ") + symbol + " in " + path;
  return sym;
}

}  // namespace kv
