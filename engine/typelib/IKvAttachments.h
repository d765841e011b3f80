#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvAttachments : IDispatch {
  static constexpr IID iid = MakeGuid("{4AB48DDA-84F6-4BAA-B365-8081019A6738}");
};
