// Exports of the editor control's in-process server and its registration in
// the classes hive of the settings store.
#include "editor/control/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>

#include "editor/control/text_edit.h"
#include "platform/settings/settings.h"

namespace kv::edit {

// The counter is a local static, built at the first call, so it can be used even while other
// statics are still being initialised.
std::atomic<long>& ModuleObjects() {
  static std::atomic<long> n{0};
  return n;
}
// Moved by the class factory's LockServer; it holds the library loaded even when no control is
// alive.
std::atomic<long>& ModuleLocks() {
  static std::atomic<long> n{0};
  return n;
}

// Looks up the module that contains this very function, which gives the shared library and not the
// host's executable. An empty result means that the lookup failed, and registration stops on it.
std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryPath), &info) && info.dli_fname) {
    char buf[PATH_MAX];
    // The registered path must not depend on the current directory or on a symbolic link, so it is
    // resolved first; the loader's own name is the fallback.
    if (realpath(info.dli_fname, buf)) return buf;
    return info.dli_fname;
  }
  return {};
}

namespace {

// The class factory of KvTextEdit; it is not counted as a live object.
class Factory final : public ComObject<Factory, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The control cannot be made part of an outer object, so a non-null outer is refused before
    // anything is built.
    if (outer) return CLASS_E_NOAGGREGATION;
    try {
      auto obj = TextEditControl::Create();
      // On success the caller holds its own reference. If the interface is unknown, the error goes
      // back with a null pointer.
      return obj->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
      // A COM caller expects an HRESULT, not a C++ exception, so running out of memory is
      // translated here.
      return E_OUTOFMEMORY;
    }
  }
  // Each lock needs a matching unlock: DllCanUnloadNow answers S_FALSE until the count is back at
  // zero.
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ++ModuleLocks();
    else
      --ModuleLocks();
    return S_OK;
  }
};

constexpr const char* kProgId = "Kvedit.KvTextEdit";
constexpr const char* kProgIdVer = "Kvedit.KvTextEdit.1";
constexpr const char* kClassName = "KvTextEdit Class";
constexpr const char* kTypeLibHelp = "Korvo Textedit Control 1.0 Type Library";
// Recompose on resize, cannot link inside, inside-out, activate when
// visible, set client site first.
constexpr const char* kMiscStatus = "131473";

// Wraps a settings error into an HRESULT: error 5 becomes 0x80070005.
HRESULT FromWin32(LONG err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(err)); }

}  // namespace
}  // namespace kv::edit

using namespace kv::edit;
namespace st = kv::settings;

// Both counters must be zero. The cached factory is in neither, so it does not by itself keep the
// library loaded.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return ModuleObjects() == 0 && ModuleLocks() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                            void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!clsid || !iid) return E_INVALIDARG;
  if (*clsid != CLSID_KvTextEdit) return CLASS_E_CLASSNOTAVAILABLE;
  // One factory serves all callers. It is made at the first request, and the mutex keeps two
  // threads from making it at once.
  static std::mutex mu;
  static ComPtr<Factory> factory;
  std::lock_guard lk(mu);
  if (!factory) factory = Factory::Create();
  return factory->QueryInterface(*iid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const std::string path = LibraryPath();
  if (path.empty()) return SELFREG_E_CLASS;
  const std::string clsid = CLSID_KvTextEdit.ToString();
  const std::string libid = LIBID_KvEdit.ToString();
  // All writes go through one transaction, and the result of its single commit is the result of
  // the registration.
  st::Transaction tx(st::Hive::ClassesRoot);
  tx.SetValue(kProgIdVer, st::StringValue("", kClassName));
  tx.SetValue(std::string(kProgIdVer) + "\\CLSID", st::StringValue("", clsid));
  tx.SetValue(kProgId, st::StringValue("", kClassName));
  tx.SetValue(std::string(kProgId) + "\\CLSID", st::StringValue("", clsid));
  // CurVer leads from the name without a version to the versioned one.
  tx.SetValue(std::string(kProgId) + "\\CurVer", st::StringValue("", kProgIdVer));
  const std::string key = "CLSID\\" + clsid;
  tx.DeleteTree(key);  // the class key is replaced whole
  tx.SetValue(key, st::StringValue("", kClassName));
  tx.SetValue(key + "\\ProgID", st::StringValue("", kProgIdVer));
  tx.SetValue(key + "\\VersionIndependentProgID", st::StringValue("", kProgId));
  tx.CreateKey(key + "\\Programmable");
  tx.CreateKey(key + "\\Control");
  tx.CreateKey(key + "\\Insertable");
  tx.SetValue(key + "\\InprocServer32", st::StringValue("", path));
  tx.SetValue(key + "\\InprocServer32", st::StringValue("ThreadingModel", "Apartment"));
  tx.SetValue(key + "\\ToolboxBitmap32", st::StringValue("", path + ", 101"));
  tx.SetValue(key + "\\MiscStatus", st::StringValue("", "0"));
  // Subkey 1 is the content aspect; the value above it covers the others. 131473 is 131072 + 256 +
  // 128 + 16 + 1, one term for each of the five flags.
  tx.SetValue(key + "\\MiscStatus\\1", st::StringValue("", kMiscStatus));
  tx.SetValue(key + "\\TypeLib", st::StringValue("", libid));
  tx.SetValue(key + "\\Version", st::StringValue("", "1.0"));
  const std::string tl = "TypeLib\\" + libid + "\\1.0";
  tx.SetValue(tl, st::StringValue("", kTypeLibHelp));
  tx.SetValue(tl + "\\0\\linux", st::StringValue("", path));
  tx.SetValue(tl + "\\FLAGS", st::StringValue("", "0"));
  // The library's directory: "/opt/kv/edit.so" gives "/opt/kv".
  tx.SetValue(tl + "\\HELPDIR", st::StringValue("", path.substr(0, path.find_last_of('/'))));
  return FromWin32(tx.Commit());
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  st::Transaction tx(st::Hive::ClassesRoot);
  tx.DeleteTree(kProgIdVer);
  tx.DeleteTree(kProgId);
  tx.DeleteTree("CLSID\\" + CLSID_KvTextEdit.ToString());
  // Removes the library's whole tree, not just the 1.0 key that registration writes.
  tx.DeleteTree("TypeLib\\" + LIBID_KvEdit.ToString());
  return FromWin32(tx.Commit());
}
