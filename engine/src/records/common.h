// Shared pieces of the record collections: the VARIANT enumerator, the
// parts of IPersistStreamInit that do no work, and name lookup for the
// late-bound members.
#pragma once
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"
#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "engine/src/records/transfer.h"
#include "platform/com/late_binding.h"
#include "platform/com/stream.h"
#include "platform/variant/oleaut.h"

namespace kv::engine {

// Enumerates a snapshot of VARIANTs.
class VariantEnum final : public ComObject<VariantEnum, IEnumVARIANT>, public ModuleCounted {
 public:
  explicit VariantEnum(std::vector<Variant> items, size_t pos = 0) : items_(std::move(items)), pos_(pos) {}
  HRESULT Next(ULONG celt, Variant* out, ULONG* fetched) override {
    if (!out && celt) return E_POINTER;
    ULONG n = 0;
    for (; n < celt && pos_ < items_.size(); ++n) out[n] = items_[pos_++];
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    size_t left = items_.size() - pos_;
    pos_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumVARIANT** out) override {
    if (!out) return E_POINTER;
    *out = VariantEnum::Create(items_, pos_).Detach();
    return S_OK;
  }

  static HRESULT Make(std::vector<Variant> items, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = static_cast<IEnumVARIANT*>(VariantEnum::Create(std::move(items)).Detach());
    return S_OK;
  }

 private:
  std::vector<Variant> items_;
  size_t pos_;
};

// The members of IPersistStreamInit that the collections do not support.
template <class Base = IPersistStreamInit>
struct PersistStreamLoadOnly : Base {
  HRESULT GetClassID(CLSID*) override { return S_OK; }
  HRESULT IsDirty() override { return E_NOTIMPL; }
  HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT GetSizeMax(uint64_t*) override { return E_NOTIMPL; }
};

using kv::com::DispName;
using kv::com::FindDispName;

// Ends a Load whose record cannot be read.
[[noreturn]] inline void RaiseBadRecord() {
  RaiseEngineError(kBadTransferRecord, kBadTransferRecord);
  throw EngineError{kBadTransferRecord};  // not reached
}

// Clears the thread's error object; for failures reported without one.
inline HRESULT WithoutErrorObject(HRESULT hr) {
  SetErrorInfo(0, nullptr);
  return hr;
}

// The upper-cased form of a field name (CharUpper semantics).
inline std::u16string UpperName(std::u16string_view s) { return kv::variant::CharUpper(s); }

}  // namespace kv::engine
