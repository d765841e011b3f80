/*
 * Takes the first of three sources that gives a text; the error object is used up by this, so call
 * it once per failure.
 */
#include "mailer/document/engine_errors.h"

namespace kv::mailer::document {

std::u16string EngineErrorText(HRESULT hr) {
  std::u16string text = kv::TakeErrorDescription();
  if (text.empty()) text = kv::SystemMessageText(hr);
  if (text.empty()) text = std::u16string(kUnspecifiedError);
  return text;
}

}  // namespace kv::mailer::document
