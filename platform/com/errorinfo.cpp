// The per-thread error object. It lives in this one shared library so that
// the engine, the editor control and the programs all see the same one.
#include "platform/com/object.h"

namespace {

class ErrorInfo final : public ComObject<ErrorInfo, IErrorInfo> {
 public:
  ErrorInfo(Bstr d, Bstr s, GUID g) : desc_(std::move(d)), source_(std::move(s)), guid_(g) {}
  HRESULT GetGUID(GUID* g) override {
    if (!g) return E_POINTER;
    *g = guid_;
    return S_OK;
  }
  HRESULT GetSource(Bstr* s) override {
    if (!s) return E_POINTER;
    *s = source_;
    return S_OK;
  }
  HRESULT GetDescription(Bstr* d) override {
    if (!d) return E_POINTER;
    *d = desc_;
    return S_OK;
  }

 private:
  Bstr desc_, source_;
  GUID guid_;
};

thread_local ComPtr<IErrorInfo> t_error;

}  // namespace

HRESULT SetErrorInfo(DWORD, IErrorInfo* info) {
  t_error = info;
  return S_OK;
}

HRESULT GetErrorInfo(DWORD, IErrorInfo** info) {
  if (!info) return E_POINTER;
  *info = t_error.Detach();
  return *info ? S_OK : S_FALSE;
}

namespace kv {

ComPtr<IErrorInfo> CreateErrorInfo(const Bstr& description, const Bstr& source, const GUID& guid) {
  return ErrorInfo::Create(description, source, guid);
}

void SetError(const Bstr& description, const Bstr& source, const GUID& guid) {
  t_error = CreateErrorInfo(description, source, guid);
}

bool HasErrorInfo() { return static_cast<bool>(t_error); }

std::u16string TakeErrorDescription() {
  ComPtr<IErrorInfo> e = ComPtr<IErrorInfo>::Adopt(t_error.Detach());
  if (!e) return {};
  Bstr d;
  e->GetDescription(&d);
  return d.str();
}

}  // namespace kv
