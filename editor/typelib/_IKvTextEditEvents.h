#pragma once
#include "platform/com/com.h"

// Outgoing dispinterface of KvTextEdit: sinks implement IDispatch and are
// called through Invoke, to every sink in the order they were advised.
struct _IKvTextEditEvents : IDispatch {
  static constexpr IID iid = MakeGuid("{7D3930F7-5939-4764-8AEC-4D76926913DE}");
};

namespace dispid::KvTextEditEvents {
constexpr DISPID OnChange = 1;  // no parameters; every change of the text
}  // namespace dispid::KvTextEditEvents
