#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvScriptObject : IDispatch {
  static constexpr IID iid = MakeGuid("{96B99308-FECD-4004-A575-5C7C37899853}");
};
