// Creating objects by CLSID or ProgID through the class keys of the settings
// store (HKEY_CLASSES_ROOT in machine.reg): the library named by
// InprocServer32 is dlopen'ed once and kept loaded, and its
// DllGetClassObject gives the class factory. The three functions that read
// the class keys are defined in platform/classreg, above both this folder and
// platform/settings, so that neither includes the other's headers in a loop.
#pragma once
#include <string>

#include "platform/com/dispatch.h"

// The four exports of an in-process server, with C linkage.
using DllGetClassObjectFn = HRESULT (*)(const CLSID* clsid, const IID* iid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();

constexpr DWORD CLSCTX_INPROC_SERVER = 1;

HRESULT CLSIDFromProgID(const std::u16string& progId, CLSID* clsid);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

namespace kv {
template <class T>
HRESULT CreateInstance(REFCLSID clsid, ComPtr<T>* out) {
  if (!out) return E_POINTER;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, T::iid, out->ReleaseAndGetVoidAddress());
}
template <class T>
HRESULT CreateInstance(const std::u16string& progId, ComPtr<T>* out) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  if (FAILED(hr)) return hr;
  return CreateInstance(clsid, out);
}

// Loads a library by path (kept loaded for the life of the process) and
// finds a symbol in it; null when either fails, with the reason in `error`.
void* LoadLibrarySymbol(const std::string& path, const char* symbol, std::string* error = nullptr);
}  // namespace kv
