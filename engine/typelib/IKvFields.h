#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvFields : IDispatch {
  static constexpr IID iid = MakeGuid("{C680A4C0-BA28-4A21-99F1-B996D4010D18}");
};
