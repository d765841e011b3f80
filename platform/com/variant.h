// VARIANT substitute keeping the VT numbers. Arrays are held as vectors:
// VT_ARRAY|VT_VARIANT as std::vector<Variant>, VT_ARRAY|VT_UI1 as bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

using VARTYPE = uint16_t;
// The numbers are the standard VARIANT type codes and must not be renumbered; 15 is not assigned.
enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  // A flag combined with an element type: VT_ARRAY | VT_UI1 is 0x2011. Comparing vt with a plain
  // type therefore does not match an array of it.
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

// Currency: a 64-bit integer scaled by 10,000 (four decimals).
struct CY {
  // 1.25 is held as 12500.
  int64_t int64 = 0;
  bool operator==(const CY&) const = default;
};

struct IDispatch;

struct Variant {
  VARTYPE vt = VT_EMPTY;
  // These share storage, and vt tells which one is valid. The members after the union own
  // resources, so they stay outside it, where the implicit copy and destructor handle them.
  union {
    int64_t llVal;
    int32_t lVal;
    int16_t iVal;
    int8_t cVal;
    uint8_t bVal;
    uint16_t uiVal;
    uint32_t ulVal;
    uint64_t ullVal;
    float fltVal;
    double dblVal;
    DATE date;
    CY cyVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
  };
  Bstr bstrVal;                                   // VT_BSTR
  ComPtr<IUnknown> punkVal;                       // VT_UNKNOWN and VT_DISPATCH
  // Copying a Variant copies the pointer, not the elements, so a change made through one copy
  // shows in the others.
  std::shared_ptr<std::vector<Variant>> parray;   // VT_ARRAY | VT_VARIANT
  std::shared_ptr<std::vector<uint8_t>> pbytes;   // VT_ARRAY | VT_UI1

  // CY has a default member initializer, which leaves the union without a usable default
  // constructor, so one member must be set here; llVal clears all eight bytes.
  Variant() : llVal(0) {}

  static Variant Empty() { return Variant(); }
  static Variant Null() { return Of(VT_NULL); }
  static Variant I2(int16_t v) { auto r = Of(VT_I2); r.iVal = v; return r; }
  static Variant I4(int32_t v) { auto r = Of(VT_I4); r.lVal = v; return r; }
  static Variant I8(int64_t v) { auto r = Of(VT_I8); r.llVal = v; return r; }
  static Variant UI1(uint8_t v) { auto r = Of(VT_UI1); r.bVal = v; return r; }
  static Variant R4(float v) { auto r = Of(VT_R4); r.fltVal = v; return r; }
  static Variant R8(double v) { auto r = Of(VT_R8); r.dblVal = v; return r; }
  static Variant Date(DATE v) { auto r = Of(VT_DATE); r.date = v; return r; }
  static Variant Cy(CY v) { auto r = Of(VT_CY); r.cyVal = v; return r; }
  static Variant Bool(bool v) { auto r = Of(VT_BOOL); r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return r; }
  static Variant Error(SCODE v) { auto r = Of(VT_ERROR); r.scode = v; return r; }
  static Variant Str(Bstr v) { auto r = Of(VT_BSTR); r.bstrVal = std::move(v); r.bstrVal.mutable_str(); return r; }
  static Variant Str(std::u16string v) { return Str(Bstr(std::move(v))); }
  // Assigning the raw pointer takes a new reference and leaves the caller's own in place, which is
  // why DispCall::SetUnknown still releases the one it adopted.
  static Variant Unknown(IUnknown* p) { auto r = Of(VT_UNKNOWN); r.punkVal = p; return r; }
  // Only declared here, because IDispatch is incomplete at this point and its conversion to
  // IUnknown needs the full type.
  static Variant Dispatch(IDispatch* p);
  static Variant Array(std::vector<Variant> items) {
    auto r = Of(VT_ARRAY | VT_VARIANT);
    r.parray = std::make_shared<std::vector<Variant>>(std::move(items));
    return r;
  }
  static Variant Bytes(std::vector<uint8_t> bytes) {
    auto r = Of(VT_ARRAY | VT_UI1);
    r.pbytes = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    return r;
  }

  // Tests the type only: a Variant holding an empty string or an empty array is not empty.
  bool IsEmpty() const { return vt == VT_EMPTY; }
  bool IsNull() const { return vt == VT_NULL; }
  // Assigning a fresh value also lets go of the string, the interface reference and the arrays,
  // which resetting vt alone would keep alive.
  void Clear() { *this = Variant(); }

 private:
  static Variant Of(VARTYPE t) {
    Variant r;
    r.vt = t;
    return r;
  }
};
