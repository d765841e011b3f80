// Creation by CLSID or ProgID reads the class keys of the settings store, so it
// sits above both platform/com and platform/settings: the COM types stay free
// of the store, and the store only needs the COM types.
#include <string>

#include "platform/com/create.h"
#include "platform/settings/settings.h"

using kv::settings::Hive;
using kv::settings::Key;

HRESULT CLSIDFromProgID(const std::u16string& progId, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = GUID_NULL;
  if (progId.empty()) return CO_E_CLASSSTRING;
  Key k;
  if (Key::Open(Hive::ClassesRoot, kv::Utf16ToUtf8(progId) + "\\CLSID", false, &k) != ERROR_SUCCESS)
    return CO_E_CLASSSTRING;
  std::string text;
  if (k.QueryString("", &text) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  auto g = GUID::Parse(std::string_view(text));
  if (!g) return CO_E_CLASSSTRING;
  *clsid = *g;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  Key k;
  if (Key::Open(Hive::ClassesRoot, "CLSID\\" + clsid.ToString() + "\\InprocServer32", false, &k) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  std::string path;
  if (k.QueryString("", &path) != ERROR_SUCCESS || path.empty()) return REGDB_E_CLASSNOTREG;
  std::string err;
  void* sym = kv::LoadLibrarySymbol(path, "DllGetClassObject", &err);
  if (!sym) {
    kv::SetError(Bstr::FromUtf8(err), Bstr(u"COM"));
    return err.rfind("no symbol", 0) == 0 ? CO_E_ERRORINDLL : CO_E_DLLNOTFOUND;
  }
  auto fn = reinterpret_cast<DllGetClassObjectFn>(sym);
  return fn(&clsid, &riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IClassFactory> cf;
  HRESULT hr = CoGetClassObject(clsid, context, IClassFactory::iid, cf.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  return cf->CreateInstance(outer, riid, ppv);
}
