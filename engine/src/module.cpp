// Exports of the in-process server and its registration in the classes
// hive of the settings store.
#include "engine/src/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <mutex>

#include "platform/com/create.h"
#include "platform/settings/settings.h"

namespace kv::engine {

// Keeps the tables and counters through which the library hands out its objects, and writes its
// own registration. Creators enter a map at load time through RegisterCreator, keyed by the text
// of the class id. A client's request goes from DllGetClassObject to a cached factory, whose
// CreateInstance looks the creator up and calls it, while engine code takes the shorter way
// through CreateEngineObject. The object and lock counters together decide whether the library may
// unload. Registering and unregistering walk the same class table, each inside one settings
// transaction.
std::atomic<long>& ModuleObjects() {
  static std::atomic<long> n{0};
  return n;
}
// Counts LockServer(TRUE) calls not yet matched by LockServer(FALSE), so a client can keep the
// library loaded without holding an object.
std::atomic<long>& ModuleLocks() {
  static std::atomic<long> n{0};
  return n;
}

namespace {

// Each name also serves as the factory map's key and the tail of the ProgID, so names must be
// unique. An entry without a creator still gets a factory and is registered; creating it then
// fails.
constexpr ClassInfo kClasses[] = {
    {"KvDataProvider", CLSID_KvDataProvider}, {"ExcelDb", CLSID_ExcelDb},
    {"KvFields", CLSID_KvFields},             {"XTables", CLSID_XTables},
    {"XTable", CLSID_XTable},                 {"KvField", CLSID_KvField},
    {"KvParser", CLSID_KvParser},             {"StrColl", CLSID_StrColl},
    {"KvAttachments", CLSID_KvAttachments},   {"KvAttachment", CLSID_KvAttachment},
    {"KvProject", CLSID_KvProject},           {"KvSmtpClient", CLSID_KvSmtpClient},
    {"KvScriptManager", CLSID_KvScriptManager}, {"KvScriptObject", CLSID_KvScriptObject},
    {"KvScriptPlugin", CLSID_KvScriptPlugin},
};

// A local static is built on first use, which matters because RegisterCreator runs while other
// source files are still initialising their statics.
std::mutex& CreatorsMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, CreatorFn>& Creators() {
  static std::map<std::string, CreatorFn> m;
  return m;
}

// One class factory per class, created once and kept until the library
// unloads. The factory object itself is not counted as a live object.
class ClassFactory final : public ComObject<ClassFactory, IClassFactory> {
 public:
  // Keeps a reference, not a copy: `info` must be an element of the static table, which outlives
  // the factory.
  explicit ClassFactory(const ClassInfo& info) : info_(info) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // A non-null outer object asks for aggregation, which these classes refuse.
    if (outer) return CLASS_E_NOAGGREGATION;
    CreatorFn fn = FindCreator(info_.clsid);
    if (!fn) {
      kv::SetError(Bstr::FromUtf8(std::string("The class ") + info_.name + " is not available in this build"),
                   Bstr(u"Korvo Mailer Engine"));
      return E_NOTIMPL;
    }
    return fn(riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ++ModuleLocks();
    else
      --ModuleLocks();
    return S_OK;
  }

 private:
  const ClassInfo& info_;
};

// Guards g_factories, whose ComPtr keeps a reference to each factory after clients release theirs.
std::mutex g_factoryMu;
std::map<std::string, ComPtr<ClassFactory>> g_factories;

}  // namespace

const ClassInfo* Classes(size_t* count) {
  if (count) *count = std::size(kClasses);
  return kClasses;
}

// A second registration of the same id replaces the first. The constant result lets
// KV_ENGINE_CLASS run this call as the initialiser of a static.
bool RegisterCreator(const CLSID& clsid, CreatorFn fn) {
  std::lock_guard lk(CreatorsMutex());
  Creators()[clsid.ToString()] = fn;
  return true;
}

// The pointer is copied out and the lock dropped before the creator runs, so a creator may itself
// create engine objects without locking the mutex twice.
CreatorFn FindCreator(const CLSID& clsid) {
  std::lock_guard lk(CreatorsMutex());
  auto it = Creators().find(clsid.ToString());
  return it == Creators().end() ? nullptr : it->second;
}

// Skips the factory and, unlike CreateInstance, sets no error text when the class has no creator.
HRESULT CreateEngineObject(const CLSID& clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CreatorFn fn = FindCreator(clsid);
  if (!fn) return E_NOTIMPL;
  return fn(riid, ppv);
}

std::string LibraryPath() {
  Dl_info info{};
  // Looks up its own address, so the answer is the library holding this code and not the host
  // program.
  if (dladdr(reinterpret_cast<void*>(&LibraryPath), &info) && info.dli_fname) {
    char buf[PATH_MAX];
    if (realpath(info.dli_fname, buf)) return buf;
    return info.dli_fname;
  }
  return {};
}

}  // namespace kv::engine

using namespace kv::engine;
namespace st = kv::settings;

namespace {

constexpr const char* kTypeLibHelp = "Korvo Mailer Engine 1.0 Type Library";

HRESULT FromWin32(LONG err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(err)); }

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return ModuleObjects() == 0 && ModuleLocks() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                            void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!clsid || !iid) return E_INVALIDARG;
  size_t n = 0;
  const ClassInfo* classes = Classes(&n);
  for (size_t i = 0; i < n; ++i) {
    if (classes[i].clsid == *clsid) {
      // Held across the test and the creation, so two first requests cannot build two factories.
      std::lock_guard lk(g_factoryMu);
      auto& f = g_factories[classes[i].name];
      if (!f) f = ClassFactory::Create(classes[i]);
      return f->QueryInterface(*iid, ppv);
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const std::string path = LibraryPath();
  // Without a path the InprocServer32 entries would point nowhere, so nothing is written.
  if (path.empty()) return SELFREG_E_CLASS;
  const std::string libid = LIBID_KvEngineLib.ToString();
  size_t n = 0;
  const ClassInfo* classes = Classes(&n);
  st::Transaction tx(st::Hive::ClassesRoot);
  for (size_t i = 0; i < n; ++i) {
    const ClassInfo& c = classes[i];
    const std::string desc = std::string(c.name) + " Class";
    const std::string progId = std::string("Kvengine.") + c.name;
    // For KvParser the names are Kvengine.KvParser.1 and Kvengine.KvParser; CurVer leads from the
    // second to the first.
    const std::string progIdVer = progId + ".1";
    const std::string clsid = c.clsid.ToString();
    tx.SetValue(progIdVer, st::StringValue("", desc));
    tx.SetValue(progIdVer + "\\CLSID", st::StringValue("", clsid));
    tx.SetValue(progId, st::StringValue("", desc));
    tx.SetValue(progId + "\\CLSID", st::StringValue("", clsid));
    tx.SetValue(progId + "\\CurVer", st::StringValue("", progIdVer));
    const std::string key = "CLSID\\" + clsid;
    tx.DeleteTree(key);  // the class key is replaced whole
    tx.SetValue(key, st::StringValue("", desc));
    tx.SetValue(key + "\\ProgID", st::StringValue("", progIdVer));
    tx.SetValue(key + "\\VersionIndependentProgID", st::StringValue("", progId));
    tx.CreateKey(key + "\\Programmable");
    tx.SetValue(key + "\\InprocServer32", st::StringValue("", path));
    tx.SetValue(key + "\\InprocServer32", st::StringValue("ThreadingModel", "Apartment"));
    tx.SetValue(key + "\\TypeLib", st::StringValue("", libid));
  }
  // The type library: its help string and the library that carries it.
  const std::string tl = "TypeLib\\" + libid + "\\1.0";
  tx.SetValue(tl, st::StringValue("", kTypeLibHelp));
  tx.SetValue(tl + "\\0\\linux", st::StringValue("", path));
  tx.SetValue(tl + "\\FLAGS", st::StringValue("", "0"));
  std::string dir = path.substr(0, path.find_last_of('/'));
  tx.SetValue(tl + "\\HELPDIR", st::StringValue("", dir));
  // The single writes are not checked one by one; Commit's result is the one reported.
  return FromWin32(tx.Commit());
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  size_t n = 0;
  const ClassInfo* classes = Classes(&n);
  st::Transaction tx(st::Hive::ClassesRoot);
  for (size_t i = 0; i < n; ++i) {
    const std::string progId = std::string("Kvengine.") + classes[i].name;
    tx.DeleteTree(progId + ".1");
    // Takes the CLSID and CurVer subkeys along.
    tx.DeleteTree(progId);
    tx.DeleteTree("CLSID\\" + classes[i].clsid.ToString());  // the key CLSID itself stays
  }
  tx.DeleteTree("TypeLib\\" + LIBID_KvEngineLib.ToString());
  return FromWin32(tx.Commit());
}
