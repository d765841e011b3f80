/*
 * Declares a read-only COM view of one table: two strings and a flag, each returned through an out
 * pointer.
 */
#pragma once
#include "platform/com/com.h"

// One table of a workbook.
struct IXTable : IDispatch {
  static constexpr IID iid = MakeGuid("{C9B488BC-A03C-4A42-A640-A0C54DB020ED}");
  virtual HRESULT get_Name(Bstr* out) = 0;
  virtual HRESULT get_Range(Bstr* out) = 0;
  virtual HRESULT get_IsRange(VARIANT_BOOL* out) = 0;
};

namespace dispid::XTable {
constexpr DISPID Name = 1, Range = 2, IsRange = 3;
}
