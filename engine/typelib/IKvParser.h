#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvParser : IDispatch {
  static constexpr IID iid = MakeGuid("{61A66A44-CBCF-4C2E-8F5C-3640509964BF}");
};
