// IDispatch, error objects, class factories, enumerators and connection
// points. Late binding is simplified: Invoke takes its arguments in call
// order (first argument first), not reversed as DISPPARAMS holds them.
#pragma once
#include <vector>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;

struct IDispatch : IUnknown {
  static constexpr IID iid = MakeGuid("{00020400-0000-0000-C000-000000000046}");
  virtual HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) = 0;
  // `args` in call order; for a property put the last argument is the value.
  virtual HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) = 0;
};

inline Variant Variant::Dispatch(IDispatch* p) {
  auto r = Of(VT_DISPATCH);
  r.punkVal = p;
  return r;
}

// For dual interfaces whose members nobody calls by name: late binding is
// not offered, early binding is the contract.
template <class Base>
struct NoLateBinding : Base {
  HRESULT GetIDsOfNames(const std::u16string&, DISPID* id) override {
    if (id) *id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID, WORD, std::vector<Variant>&, Variant*) override { return DISP_E_MEMBERNOTFOUND; }
};

struct IErrorInfo : IUnknown {
  static constexpr IID iid = MakeGuid("{1CF2B120-547D-101B-8E65-08002B2BC119}");
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(Bstr* source) = 0;
  virtual HRESULT GetDescription(Bstr* description) = 0;
};

struct ISupportErrorInfo : IUnknown {
  static constexpr IID iid = MakeGuid("{DF0B3D60-548F-101B-8E65-08002B2BC119}");
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

struct IClassFactory : IUnknown {
  static constexpr IID iid = MakeGuid("{00000001-0000-0000-C000-000000000046}");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

struct IEnumVARIANT : IUnknown {
  static constexpr IID iid = MakeGuid("{00020404-0000-0000-C000-000000000046}");
  virtual HRESULT Next(ULONG celt, Variant* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** out) = 0;
};

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  static constexpr IID iid = MakeGuid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr IID iid = MakeGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) = 0;
};

// The thread's error object, as COM keeps it: Set replaces it, Get hands it
// over and clears it (S_FALSE when there is none).
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);

namespace kv {
// A new error object with the given texts.
ComPtr<IErrorInfo> CreateErrorInfo(const Bstr& description, const Bstr& source, const GUID& guid = GUID_NULL);
// Sets a new error object on this thread.
void SetError(const Bstr& description, const Bstr& source, const GUID& guid = GUID_NULL);
// True when this thread holds an error object (without taking it).
bool HasErrorInfo();
// Takes the thread's error object and returns its description ("" when none).
std::u16string TakeErrorDescription();
}  // namespace kv
