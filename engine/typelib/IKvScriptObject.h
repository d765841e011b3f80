#pragma once
#include "platform/com/com.h"

struct IKvFields;

// The object that scripts see by the name "mailer": the record's fields,
// and the text, attachments and skip mark that a script contributes.
struct IKvScriptObject : IDispatch {
  static constexpr IID iid = MakeGuid("{96B99308-FECD-4004-A575-5C7C37899853}");
  virtual HRESULT get_Fields(IKvFields** out) = 0;
  virtual HRESULT write(const Bstr& sText) = 0;
  // sContentId is optional (VT_EMPTY or VT_ERROR when left out).
  virtual HRESULT attachFile(const Bstr& sFile, const Variant& sContentId) = 0;
  virtual HRESULT skip() = 0;
};

namespace dispid::KvScriptObject {
constexpr DISPID Fields = 1, write = 2, attachFile = 3, skip = 4;
}
