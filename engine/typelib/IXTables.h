#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IXTables : IDispatch {
  static constexpr IID iid = MakeGuid("{BE45C26C-24D8-4170-A896-5C146BC1D3E9}");
};
