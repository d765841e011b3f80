#pragma once
#include "platform/com/com.h"

// Sinks that a control asks before a property changes (OnRequestEdit:
// S_OK allows, S_FALSE refuses) and tells after it changed (OnChanged).
// Advised through the control's connection point for this interface.
struct IPropertyNotifySink : IUnknown {
  static constexpr IID iid = MakeGuid("{9BFBBC02-EFF1-101A-84ED-00AA00341D07}");
  virtual HRESULT OnChanged(DISPID id) = 0;
  virtual HRESULT OnRequestEdit(DISPID id) = 0;
};
