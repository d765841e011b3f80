#pragma once
#include "platform/com/com.h"

// Members are declared as they are built, in type-library order.
struct IKvSmtpClient : IDispatch {
  static constexpr IID iid = MakeGuid("{7A996781-AE0E-4882-A726-A433EE3C34B6}");
};
