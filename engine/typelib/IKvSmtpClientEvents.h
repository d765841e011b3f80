#pragma once
#include "platform/com/com.h"

// Outgoing dispinterface of KvSmtpClient: sinks implement IDispatch and are
// called through Invoke with these dispatch identifiers.
struct _IKvSmtpClientEvents : IDispatch {
  static constexpr IID iid = MakeGuid("{00C5FFB7-1383-45B0-85BC-502270F9C4FA}");
};
