#pragma once
#include "platform/com/com.h"

// One attachment: the file path and the content identifier.
struct IKvAttachment : IDispatch {
  static constexpr IID iid = MakeGuid("{17704360-AB79-453E-8E83-82491937D8FB}");
  virtual HRESULT get_Path(Bstr* out) = 0;
  virtual HRESULT get_ContentId(Bstr* out) = 0;
};

namespace dispid::KvAttachment {
constexpr DISPID Path = 1, ContentId = 2;
}
