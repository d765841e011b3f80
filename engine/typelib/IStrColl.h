/*
 * Declares a read-only COM collection of strings, read by count and index or through the
 * enumerator that get__NewEnum returns.
 */
#pragma once
#include "platform/com/com.h"

// An ordered list of strings; 1-based.
struct IStrColl : IDispatch {
  static constexpr IID iid = MakeGuid("{84856A52-B438-474C-8E84-14433978698A}");
  virtual HRESULT get__NewEnum(IUnknown** out) = 0;
  virtual HRESULT get_Item(LONG Index, Bstr* out) = 0;
  virtual HRESULT get_Count(LONG* out) = 0;
};

namespace dispid::StrColl {
constexpr DISPID NewEnum = -4, Item = 0, Count = 1;
}
