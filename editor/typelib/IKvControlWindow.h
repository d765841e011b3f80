#pragma once
#include "platform/com/com.h"

// How a host places the control in its window. The control is a wxWidgets
// window class living in the control's library; host and control share the
// process's wxWidgets libraries and its wxApp, and every call comes on the
// GUI thread.
//
//   ComPtr<IKvTextEdit> edit;
//   kv::CreateInstance(u"Kvedit.KvTextEdit", &edit);      // or CLSID_KvTextEdit
//   auto place = edit.As<IKvControlWindow>();
//   place->CreateControlWindow(parentWxWindow, wxID_ANY, 0, 0, 400, 300);
//   void* w = nullptr; place->GetControlWindow(&w);       // a wxWindow*: add it to a sizer
//   edit->put_Enabled(VARIANT_TRUE); edit->put_Text(...);  // after creation
//
// The window belongs to its parent (destroyed with it, or earlier by
// DestroyControlWindow); the control object may outlive it and then behaves
// as before creation (property puts are stored, window results are empty).
struct IKvControlWindow : IUnknown {
  static constexpr IID iid = MakeGuid("{5C0E7F3A-2B61-4D8E-9A4F-6E1D2C3B4A59}");
  // `parent` is a wxWindow*; position and size in the parent's pixels.
  // E_INVALIDARG without a parent, E_UNEXPECTED when the window exists.
  virtual HRESULT CreateControlWindow(void* parent, int id, int x, int y, int width, int height) = 0;
  // The control's window as a wxWindow* (null when there is none).
  virtual HRESULT GetControlWindow(void** window) = 0;
  virtual HRESULT DestroyControlWindow() = 0;
};
