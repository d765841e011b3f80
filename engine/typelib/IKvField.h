#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvField : IDispatch {
  static constexpr IID iid = MakeGuid("{ACB3BB8D-1A28-47C1-B89E-FE90C419E06F}");
};
