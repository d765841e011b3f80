#pragma once
#include "platform/com/com.h"

struct IKvField;

// The fields of the current record; 1-based, names matched ignoring case.
struct IKvFields : IDispatch {
  static constexpr IID iid = MakeGuid("{C680A4C0-BA28-4A21-99F1-B996D4010D18}");
  virtual HRESULT get__NewEnum(IUnknown** out) = 0;
  virtual HRESULT get_Item(const Variant& Index, IKvField** out) = 0;
  virtual HRESULT get_Count(LONG* out) = 0;
};

namespace dispid::KvFields {
constexpr DISPID NewEnum = -4, Item = 0, Count = 1;
}
