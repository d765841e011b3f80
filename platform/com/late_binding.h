// Late binding by table: an object that scripts call by name lists its
// members once (identifier, the kinds of call each serves, how many
// arguments it takes, a handler) and answers GetIDsOfNames and Invoke from
// that list. Each handler reads its arguments through DispCall's typed
// readers and sets the result through its setters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/variant/oleaut.h"

namespace kv::com {

// A member's name and identifier, as GetIDsOfNames hands them out.
struct DispName {
  const char16_t* name;
  DISPID id;
};

// Looks a member name up (ignoring case) in a table.
template <size_t N>
HRESULT FindDispName(const DispName (&table)[N], const std::u16string& name, DISPID* id) {
  if (!id) return E_POINTER;
  std::u16string up = kv::variant::CharUpper(name);
  for (const auto& e : table)
    if (kv::variant::CharUpper(e.name) == up) {
      *id = e.id;
      return S_OK;
    }
  *id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// One call's arguments (in call order) and its result.
class DispCall {
 public:
  DispCall(WORD flags, std::vector<Variant>& args, Variant* result)
      : flags_(flags), args_(args), result_(result ? result : &spare_) {}

  WORD Flags() const { return flags_; }
  size_t Count() const { return args_.size(); }
  std::vector<Variant>& Args() { return args_; }
  const Variant& At(size_t i) const { return args_[i]; }
  // The argument at `i`, or the missing-argument marker (a DISP_E_PARAMNOTFOUND
  // error) when the caller left it out.
  Variant Optional(size_t i) const { return i < args_.size() ? args_[i] : Variant::Error(DISP_E_PARAMNOTFOUND); }

  // Converting readers. A failed conversion gives an empty value and is kept
  // in Status() (a later failure replaces an earlier one), so a handler reads
  // all its arguments and then checks once.
  Bstr Str(size_t i) {
    if (args_[i].vt == VT_BSTR) return args_[i].bstrVal;
    return Convert(i, VT_BSTR).bstrVal;
  }
  LONG Long(size_t i) { return Convert(i, VT_I4).lVal; }
  VARIANT_BOOL Bool(size_t i) { return Convert(i, VT_BOOL).boolVal; }
  HRESULT Status() const { return status_; }

  // Result setters: the value is stored only when `hr` succeeded; `hr` is
  // returned as the call's result.
  Variant& Result() { return *result_; }
  HRESULT Set(HRESULT hr, Variant v) {
    if (SUCCEEDED(hr)) *result_ = std::move(v);
    return hr;
  }
  HRESULT SetStr(HRESULT hr, Bstr b) { return SUCCEEDED(hr) ? Set(hr, Variant::Str(std::move(b))) : hr; }
  HRESULT SetBool(HRESULT hr, VARIANT_BOOL b) { return SUCCEEDED(hr) ? Set(hr, Variant::Bool(b == VARIANT_TRUE)) : hr; }
  HRESULT SetI2(HRESULT hr, int16_t v) { return SUCCEEDED(hr) ? Set(hr, Variant::I2(v)) : hr; }
  HRESULT SetI4(HRESULT hr, int32_t v) { return SUCCEEDED(hr) ? Set(hr, Variant::I4(v)) : hr; }
  // Takes over the reference in `p` (released when the call failed).
  template <class I>
  HRESULT SetDispatch(HRESULT hr, I* p) {
    auto owned = ComPtr<I>::Adopt(p);
    return SUCCEEDED(hr) ? Set(hr, Variant::Dispatch(owned.get())) : hr;
  }
  template <class I>
  HRESULT SetUnknown(HRESULT hr, I* p) {
    auto owned = ComPtr<I>::Adopt(p);
    return SUCCEEDED(hr) ? Set(hr, Variant::Unknown(owned.get())) : hr;
  }

 private:
  Variant Convert(size_t i, VARTYPE vt) {
    Variant c;
    HRESULT r = VariantChangeType(&c, args_[i], 0, vt);
    if (FAILED(r)) status_ = r;
    return c;
  }

  WORD flags_;
  std::vector<Variant>& args_;
  Variant spare_;
  Variant* result_;
  HRESULT status_ = S_OK;
};

// The kinds of call a member serves: any mix of DISPATCH_METHOD,
// DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT and DISPATCH_PROPERTYPUTREF, or
// kDispAny for every call whatever its flags.
inline constexpr uint8_t kDispAny = 0xFF;
inline constexpr uint8_t kDispPut = DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF;
inline constexpr uint8_t kDispGet = DISPATCH_PROPERTYGET | DISPATCH_METHOD;
// No upper bound on the argument count.
inline constexpr uint8_t kDispAnyCount = 0xFF;

template <class T>
struct DispMember {
  DISPID id;
  uint8_t serves;
  uint8_t minArgs;
  uint8_t maxArgs;
  HRESULT (*handler)(T& self, DispCall& call);
};

// How InvokeMember picks a member among those with the called identifier.
enum class DispMatch {
  // The first that serves the call's kind decides: a wrong argument count is
  // DISP_E_BADPARAMCOUNT.
  kFirstServing,
  // The first that serves the call's kind with that many arguments; when
  // none fits, DISP_E_BADPARAMCOUNT for a known identifier.
  kFirstFitting,
};

// Calls the member of `table` that `match` picks for identifier `id` and
// `flags`; DISP_E_MEMBERNOTFOUND when none serves the call.
template <class T, size_t N>
HRESULT InvokeMember(const DispMember<T> (&table)[N], T& self, DISPID id, WORD flags, std::vector<Variant>& args,
                     Variant* result, DispMatch match = DispMatch::kFirstServing) {
  bool known = false;
  for (const auto& m : table) {
    if (m.id != id) continue;
    known = true;
    if (m.serves != kDispAny && !(m.serves & flags)) continue;
    if (args.size() < m.minArgs || (m.maxArgs != kDispAnyCount && args.size() > m.maxArgs)) {
      if (match == DispMatch::kFirstServing) return DISP_E_BADPARAMCOUNT;
      continue;
    }
    DispCall call(flags, args, result);
    return m.handler(self, call);
  }
  return known && match == DispMatch::kFirstFitting ? DISP_E_BADPARAMCOUNT : DISP_E_MEMBERNOTFOUND;
}

}  // namespace kv::com
