#pragma once
#include "platform/com/com.h"

struct IXTable;

// The tables of a workbook: defined names and used ranges.
struct IXTables : IDispatch {
  static constexpr IID iid = MakeGuid("{BE45C26C-24D8-4170-A896-5C146BC1D3E9}");
  virtual HRESULT get__NewEnum(IUnknown** out) = 0;
  virtual HRESULT get_Item(const Variant& Index, IXTable** out) = 0;
  virtual HRESULT get_Count(LONG* out) = 0;
};

namespace dispid::XTables {
constexpr DISPID NewEnum = -4, Item = 0, Count = 1;
}
