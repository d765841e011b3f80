// The text a failed engine call shows the user.
#pragma once
#include <string>
#include <string_view>

#include "platform/com/com.h"

namespace kv::mailer::document {

inline constexpr std::u16string_view kUnspecifiedError = u"Unspecified error.";

// The description of the thread's error object (which is taken), else the
// system's text for `hr`, else "Unspecified error.".
std::u16string EngineErrorText(HRESULT hr);

}  // namespace kv::mailer::document
