#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvScriptPlugin : IUnknown {
  static constexpr IID iid = MakeGuid("{9118AFE4-269D-4E1A-BF25-2F3F9CD39E8A}");
};
