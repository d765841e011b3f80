// System message texts for the HRESULTs and Win32 errors the system shows,
// in place of the platform's message lookup. Empty when the code has no text.
#pragma once
#include <string>

#include "platform/com/types.h"

namespace kv {
std::u16string SystemMessageText(HRESULT hr);
// Text of a Win32 error number (strerror-like fallback for unknown ones).
std::u16string Win32ErrorText(LONG err);
}  // namespace kv
