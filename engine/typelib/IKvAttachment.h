#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvAttachment : IDispatch {
  static constexpr IID iid = MakeGuid("{17704360-AB79-453E-8E83-82491937D8FB}");
};
