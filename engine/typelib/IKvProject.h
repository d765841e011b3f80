#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvProject : IDispatch {
  static constexpr IID iid = MakeGuid("{DC15D150-FA71-476E-BA4E-59FB8203B1E7}");
};
