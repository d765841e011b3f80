#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvScriptManager : IDispatch {
  static constexpr IID iid = MakeGuid("{3318460B-4B3B-4549-94C4-1304A71C82AA}");
};
