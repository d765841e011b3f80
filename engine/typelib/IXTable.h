#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IXTable : IDispatch {
  static constexpr IID iid = MakeGuid("{C9B488BC-A03C-4A42-A640-A0C54DB020ED}");
};
