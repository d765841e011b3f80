// The engine library's module: its live-object count, the table of its
// fifteen creatable classes, and the self-registration of each class's
// creator (a class whose members are not built yet has no creator, and
// creating it fails with E_NOTIMPL and a clear error object).
#pragma once
#include <atomic>
#include <string>

#include "engine/KvEngineInProcess.h"
#include "engine/KvEngineLib.h"
#include "engine/src/errors.h"

namespace kv::engine {

std::atomic<long>& ModuleObjects();
std::atomic<long>& ModuleLocks();

// Every engine class derives from this next to its ComObject base, so that
// DllCanUnloadNow sees it.
struct ModuleCounted {
  static std::atomic<long>& ModuleObjects() { return kv::engine::ModuleObjects(); }
};

using CreatorFn = HRESULT (*)(REFIID riid, void** ppv);

struct ClassInfo {
  const char* name;  // "KvProject"
  CLSID clsid;
};
// The fifteen creatable classes in registration order.
const ClassInfo* Classes(size_t* count);

// Installs the creator of a class; called at load time through
// KV_ENGINE_CLASS.
bool RegisterCreator(const CLSID& clsid, CreatorFn fn);
CreatorFn FindCreator(const CLSID& clsid);

// CreateEngineObject, which engine code uses for another engine object, is
// declared with the other in-process entry points in KvEngineInProcess.h.

// The full path of the engine library, for InprocServer32.
std::string LibraryPath();

}  // namespace kv::engine

// Registers `Impl` (a ComObject with a default constructor) as the class
// `Name`; place once in the class's .cpp file at namespace scope.
#define KV_ENGINE_CLASS(Name, Impl)                                                              \
  static const bool kv_engine_class_registered_##Name = ::kv::engine::RegisterCreator(            \
      CLSID_##Name, [](REFIID riid, void** ppv) -> HRESULT {                                     \
        return ::kv::engine::EngineMethod([&]() -> HRESULT {                                     \
          auto obj = Impl::Create();                                                             \
          return obj->QueryInterface(riid, ppv);                                                 \
        });                                                                                      \
      })
