// The control's window: a wxStyledTextCtrl with the container lexer (the
// control colours the text itself) and its own undo off (the control keeps
// its own). It only binds events: keys, the context menu and the window's
// notifications go to its owner, the control object.
#pragma once
#include <wx/stc/stc.h>

#include <string>

#include "editor/control/stc_document.h"

namespace kv::edit {

class EditWindowOwner {
 public:
  virtual ~EditWindowOwner() = default;
  virtual void OnKeyDown(wxKeyEvent& e) = 0;   // Skip() lets the window act
  virtual void OnChar(wxKeyEvent& e) = 0;
  virtual void OnContextMenu(const wxPoint& screen) = 0;
  virtual void OnTextChanged() = 0;            // after every change of the text
  virtual void OnViewChanged() = 0;            // scrolled, resized or text changed: recolour
  // An edit that the window made by itself (drag and drop, middle-button
  // paste, its own key commands): an insertion or a deletion of `text` at
  // `pos`, in document positions.
  virtual void OnWindowEdit(bool insertion, int pos, const std::u16string& text) = 0;
  virtual void OnWindowDestroyed() = 0;
};

class EditWindow final : public wxStyledTextCtrl {
 public:
  // The style number of the default style.
  static constexpr int kDefaultStyle = wxSTC_STYLE_DEFAULT;

  EditWindow(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, EditWindowOwner* owner);
  ~EditWindow() override;

  StcDocument& Doc() { return doc_; }
  // The owner goes away before the window: no more calls to it.
  void Detach() { owner_ = nullptr; }

  // First and last character positions of the visible lines.
  void VisibleRange(int* start, int* end) const;

 private:
  void OnModified(wxStyledTextEvent& e);
  void OnUpdateUi(wxStyledTextEvent& e);
  void OnStyleNeeded(wxStyledTextEvent& e);

  StcDocument doc_;
  EditWindowOwner* owner_;
  bool viewDirty_ = true;
  // The text that the window is about to delete by itself.
  int pendingDeletePos_ = -1;
  std::u16string pendingDelete_;
};

}  // namespace kv::edit
