/*
 * Declares a read-only, enumerable list of attachments.
 */
#pragma once
#include "platform/com/com.h"

struct IKvAttachment;

// The attachments a merge produced, in order; 1-based.
struct IKvAttachments : IDispatch {
  static constexpr IID iid = MakeGuid("{4AB48DDA-84F6-4BAA-B365-8081019A6738}");
  virtual HRESULT get__NewEnum(IUnknown** out) = 0;
  virtual HRESULT get_Item(LONG Index, IKvAttachment** out) = 0;
  virtual HRESULT get_Count(LONG* out) = 0;
};

namespace dispid::KvAttachments {
// Automation reserves -4 for the enumerator and 0 for the default member.
constexpr DISPID NewEnum = -4, Item = 0, Count = 1;
}
