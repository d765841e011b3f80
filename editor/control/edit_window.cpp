#include "editor/control/edit_window.h"

#include "platform/com/bstr.h"

namespace kv::edit {

EditWindow::EditWindow(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                       EditWindowOwner* owner)
    : wxStyledTextCtrl(parent, id, pos, size, wxBORDER_SUNKEN | wxVSCROLL, "KvTextEdit"), doc_(this), owner_(owner) {
  SetUndoCollection(false);
  EmptyUndoBuffer();
  SetLexer(wxSTC_LEX_CONTAINER);
  SetCodePage(wxSTC_CP_UTF8);
  SetEOLMode(wxSTC_EOL_CR);
  SetPasteConvertEndings(true);
  // Long lines wrap at the window's edge; there is no horizontal scrolling.
  SetWrapMode(wxSTC_WRAP_WORD);
  SetUseHorizontalScrollBar(false);
  for (int m = 0; m < 5; ++m) SetMarginWidth(m, 0);
  SetTabWidth(2);
  UsePopUp(wxSTC_POPUP_NEVER);
  // Line commands of the window that the control does not offer; their
  // keys stay free for the host's accelerators (Ctrl+D, Ctrl+L, ...). A
  // cleared key would be bound to the window's null command and so taken:
  // command 0 leaves the key unhandled.
  for (int key : {'D', 'L', 'T', 'U'}) {
    CmdKeyAssign(key, wxSTC_KEYMOD_CTRL, 0);
    CmdKeyAssign(key, wxSTC_KEYMOD_CTRL | wxSTC_KEYMOD_SHIFT, 0);
  }
  SetModEventMask(wxSTC_MOD_INSERTTEXT | wxSTC_MOD_DELETETEXT | wxSTC_MOD_BEFOREDELETE);

  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    if (owner_) owner_->OnKeyDown(e); else e.Skip();
  });
  Bind(wxEVT_CHAR, [this](wxKeyEvent& e) {
    if (owner_) owner_->OnChar(e); else e.Skip();
  });
  Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& e) {
    wxPoint p = e.GetPosition();
    if (p == wxDefaultPosition) p = ClientToScreen(PointFromPosition(GetCurrentPos()));
    if (owner_) owner_->OnContextMenu(p);
  });
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    viewDirty_ = true;
    e.Skip();
  });
  Bind(wxEVT_STC_MODIFIED, &EditWindow::OnModified, this);
  Bind(wxEVT_STC_UPDATEUI, &EditWindow::OnUpdateUi, this);
  Bind(wxEVT_STC_STYLENEEDED, &EditWindow::OnStyleNeeded, this);
}

EditWindow::~EditWindow() {
  if (owner_) owner_->OnWindowDestroyed();
}

void EditWindow::OnModified(wxStyledTextEvent& e) {
  const int type = e.GetModificationType();
  if (type & wxSTC_MOD_BEFOREDELETE) {
    // The window does not keep deleted text for us (its own undo is off):
    // take it while it is still there.
    pendingDeletePos_ = -1;
    if (!doc_.Editing()) {
      pendingDeletePos_ = doc_.ToChar(e.GetPosition());
      pendingDelete_ = doc_.GetText(pendingDeletePos_, doc_.ToChar(e.GetPosition() + e.GetLength()));
    }
    return;
  }
  if (!(type & (wxSTC_MOD_INSERTTEXT | wxSTC_MOD_DELETETEXT))) return;
  doc_.Invalidate();
  viewDirty_ = true;
  if (!doc_.Editing() && owner_) {
    if (type & wxSTC_MOD_INSERTTEXT) {
      const wxString inserted = e.GetText();  // the buffer below points into it
      const wxScopedCharBuffer utf8 = inserted.utf8_str();
      owner_->OnWindowEdit(true, doc_.ToChar(e.GetPosition()), kv::Utf8ToUtf16({utf8.data(), utf8.length()}));
    } else if (pendingDeletePos_ >= 0) {
      owner_->OnWindowEdit(false, pendingDeletePos_, pendingDelete_);
    }
  }
  pendingDeletePos_ = -1;
  pendingDelete_.clear();
  if (owner_) owner_->OnTextChanged();
}

void EditWindow::OnUpdateUi(wxStyledTextEvent& e) {
  if (viewDirty_ || (e.GetUpdated() & wxSTC_UPDATE_V_SCROLL)) {
    viewDirty_ = false;
    if (owner_) owner_->OnViewChanged();
  }
  e.Skip();
}

void EditWindow::OnStyleNeeded(wxStyledTextEvent& e) {
  if (owner_) owner_->OnViewChanged();
  viewDirty_ = false;
  // What lies past the coloured window gets the plain style for now; it is
  // coloured when it is scrolled into view.
  const int styled = GetEndStyled();
  if (e.GetPosition() > styled) {
    StartStyling(styled);
    SetStyling(e.GetPosition() - styled, 0);
  }
}

void EditWindow::VisibleRange(int* start, int* end) const {
  auto* self = const_cast<EditWindow*>(this);
  const int firstLine = self->DocLineFromVisible(self->GetFirstVisibleLine());
  const int b0 = self->PositionFromLine(firstLine);
  const wxSize sz = self->GetClientSize();
  int b1 = self->PositionFromPoint(wxPoint(std::max(0, sz.x - 1), std::max(0, sz.y - 1)));
  b1 = self->GetLineEndPosition(self->LineFromPosition(b1));
  *start = doc_.ToChar(b0);
  *end = doc_.ToChar(b1);
}

}  // namespace kv::edit
