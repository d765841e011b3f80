#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvDataProvider : IDispatch {
  static constexpr IID iid = MakeGuid("{B6B2FF62-3D6F-426D-ACAE-A00B21AE12D8}");
};
