#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IExcelDb : IDispatch {
  static constexpr IID iid = MakeGuid("{76967D1A-50B3-44FA-A00F-0D63CAC6655D}");
};
