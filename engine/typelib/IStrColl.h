#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IStrColl : IDispatch {
  static constexpr IID iid = MakeGuid("{84856A52-B438-474C-8E84-14433978698A}");
};
