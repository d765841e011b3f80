/*
 * Joins the host's COM calls and the window's events into one editing control. A property put asks
 * the property sinks for consent, stores the value, applies it to the window and then reports it.
 * Typing, pasting and deleting record an undo step first and then change the document, so the
 * record sees the selection as it was. Text changes are gathered into one queued OnChange event,
 * except for a Text put, which fires at once. Properties may be set before the window exists;
 * CreateControlWindow applies the stored fonts, colours and language.
 */
#include "editor/control/text_edit.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <algorithm>

#include "editor/core/find.h"
#include "editor/core/store.h"
#include "editor/control/dialogs.h"
#include "editor/control/font.h"

namespace kv::edit {

namespace id = dispid::KvTextEdit;
using namespace undo_kind;

namespace {

// Context menu commands: the toolkit's own identifiers for them (it
// refuses menu identifiers above 0x7fff).
enum : int {
  kMenuCopy = wxID_COPY,
  kMenuCut = wxID_CUT,
  kMenuPaste = wxID_PASTE,
  kMenuSelectAll = wxID_SELECTALL,
  kMenuUndo = wxID_UNDO,
  kMenuRedo = wxID_REDO,
};

// An ordinary colour holds red in its lowest byte: 0x00FF8000 is red 0, green 0x80, blue 0xFF.
wxColour ToColour(OLE_COLOR c) {
  // 0x800000nn: system colour nn (the wx system colours use the same numbers).
  if ((c & 0xFF000000u) == 0x80000000u) return wxSystemSettings::GetColour(static_cast<wxSystemColour>(c & 0xFF));
  return wxColour(static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>((c >> 8) & 0xFF),
                  static_cast<unsigned char>((c >> 16) & 0xFF));
}

VARIANT_BOOL Vb(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

}  // namespace

// The values are read one by one into a new object, so later changes to the source do not reach
// the copy. The source must not be null; put_Font checks that.
ComPtr<FontObject> FontObject::CopyOf(IFontDisp* f) {
  Bstr name;
  // 11 points, kept if the source gives no size. A size of zero or less is refused by put_Size and
  // leaves 11 points as well.
  CY size{110000};
  f->get_Name(&name);
  f->get_Size(&size);
  auto c = FontObject::Create(name.str(), 11.0);
  c->put_Size(size);
  VARIANT_BOOL b = 0;
  int16_t s = 0;
  if (SUCCEEDED(f->get_Italic(&b))) c->put_Italic(b);
  if (SUCCEEDED(f->get_Underline(&b))) c->put_Underline(b);
  if (SUCCEEDED(f->get_Strikethrough(&b))) c->put_Strikethrough(b);
  // Bold needs no copy of its own, as it is derived from the weight.
  if (SUCCEEDED(f->get_Weight(&s))) c->put_Weight(s);
  if (SUCCEEDED(f->get_Charset(&s))) c->put_Charset(s);
  return c;
}

TextEditControl::TextEditControl() {
  events_ = kv::ConnectionPoint::Create(static_cast<IConnectionPointContainer*>(this), _IKvTextEditEvents::iid);
  propertySinks_ = kv::ConnectionPoint::Create(static_cast<IConnectionPointContainer*>(this), IPropertyNotifySink::iid);
}

TextEditControl::~TextEditControl() {
  // A client may still hold a connection point that it got from FindConnectionPoint, so both are
  // detached from the control before it goes.
  events_->Detach();
  propertySinks_->Detach();
  if (window_) {
    // Detached before it is destroyed, so that the window's last events do not call into an owner
    // that is being torn down.
    window_->Detach();
    window_->Destroy();
    window_ = nullptr;
  }
}

// ---- property puts -------------------------------------------------------

template <class F>
HRESULT TextEditControl::PutProperty(DISPID dispid, F store) {
  // Every sink is asked before anything is stored. One S_FALSE vetoes the put: the value, the
  // dirty flag and the window stay as they were.
  for (auto& s : propertySinks_->Sinks()) {
    ComPtr<IPropertyNotifySink> sink;
    if (SUCCEEDED(s.As(&sink)) && sink->OnRequestEdit(dispid) == S_FALSE) return S_FALSE;
  }
  store();
  dirty_ = true;
  // The window follows before the sinks are told, so a sink that reads the control back meets the
  // new state.
  OnPropertyChanged(dispid);
  for (auto& s : propertySinks_->Sinks()) {
    ComPtr<IPropertyNotifySink> sink;
    if (SUCCEEDED(s.As(&sink))) sink->OnChanged(dispid);
  }
  // Tested only now, because a sink may have destroyed the window during the calls above.
  if (window_) window_->Refresh();
  return S_OK;
}

HRESULT TextEditControl::GetColor(OLE_COLOR* out, COLORREF v) const {
  if (!out) return E_POINTER;
  *out = v;
  return S_OK;
}
HRESULT TextEditControl::PutColor(DISPID dispid, COLORREF& field, OLE_COLOR v) {
  // The write is passed as a function, so it happens only after the sinks have agreed.
  return PutProperty(dispid, [&] { field = v; });
}
HRESULT TextEditControl::GetBool(VARIANT_BOOL* out, bool v) const {
  if (!out) return E_POINTER;
  *out = Vb(v);
  return S_OK;
}
HRESULT TextEditControl::PutBool(DISPID dispid, bool& field, VARIANT_BOOL v) {
  return PutProperty(dispid, [&] { field = v != 0; });
}
HRESULT TextEditControl::GetText(Bstr* out, const Bstr& v) const {
  if (!out) return E_POINTER;
  *out = Bstr(v.str());
  return S_OK;
}
HRESULT TextEditControl::PutText(DISPID dispid, Bstr& field, const Bstr& v) {
  return PutProperty(dispid, [&] { field = Bstr(v.str()); });
}

HRESULT TextEditControl::put_BackColor(OLE_COLOR clr) { return PutColor(id::BackColor, colors_.back, clr); }
HRESULT TextEditControl::get_BackColor(OLE_COLOR* out) { return GetColor(out, colors_.back); }
HRESULT TextEditControl::put_ForeColor(OLE_COLOR clr) { return PutColor(id::ForeColor, colors_.fore, clr); }
HRESULT TextEditControl::get_ForeColor(OLE_COLOR* out) { return GetColor(out, colors_.fore); }
HRESULT TextEditControl::get_Enabled(VARIANT_BOOL* out) { return GetBool(out, enabled_); }
HRESULT TextEditControl::put_Enabled(VARIANT_BOOL v) { return PutBool(id::Enabled, enabled_, v); }

HRESULT TextEditControl::put_OvertypeEnabled(VARIANT_BOOL v) {
  return PutProperty(id::OvertypeEnabled, [&] {
    overtype_ = v != 0;
    // Set here because OnPropertyChanged has no case for this property. The overwriting of typed
    // characters is done in OnChar from overtype_.
    if (window_) window_->SetOvertype(overtype_);
  });
}

HRESULT TextEditControl::putref_Font(IFontDisp* font) {
  if (!font) return E_INVALIDARG;
  // Shares the caller's object: changes made to it later show the next time ApplyFont runs.
  return PutProperty(id::Font, [&] { font_ = font; });
}
HRESULT TextEditControl::put_Font(IFontDisp* font) {
  if (!font) return E_INVALIDARG;
  // Takes a copy, so the caller's object and the control's font go separate ways from here.
  return PutProperty(id::Font, [&] { font_ = FontObject::CopyOf(font); });
}
HRESULT TextEditControl::get_Font(IFontDisp** out) {
  if (!out) return E_POINTER;
  return font_.CopyTo(out);
}

// Copies the stored strings into the language used for colouring. Keywords and comments are absent
// because they go through SetKeywords and SetComments when they change.
void TextEditControl::SyncLanguage() {
  lang_.scopeOpen = scopeKeywords1_.str();
  lang_.scopeClose = scopeKeywords2_.str();
  lang_.operators = operators_.str();
  lang_.stringDelims = stringDelims_.str();
  lang_.attributeOpen = attributeKeywords1_.str();
  lang_.attributeClose = attributeKeywords2_.str();
  lang_.singleLineComment = singleLineComments_.str();
}

void TextEditControl::OnPropertyChanged(DISPID dispid) {
  // Without a window the value is just stored; CreateControlWindow applies it later.
  if (!window_) return;
  switch (dispid) {
    case id::Keywords:
      lang_.SetKeywords(keywords_.str());
      break;
    case id::Comments:
      lang_.SetComments(comments_.str());
      break;
    case id::Enabled:
      ApplyEnabled();
      break;
    case id::Font:
      ApplyFont();
      break;
    case id::BackColor:
      // The default style is set here by its own number; ApplyColors walks the numbered text
      // styles.
      window_->StyleSetBackground(EditWindow::kDefaultStyle, ToColour(colors_.back));
      break;
    default:
      break;
  }
  // The window's styles follow the stored colours and language at once;
  // the text is recoloured while the control is enabled.
  const bool colouring = dispid == id::ForeColor || dispid == id::BackColor || (dispid > 9 && dispid < 40);
  if (colouring || dispid == id::Enabled) {
    SyncLanguage();
    ApplyColors();
  }
  if (enabled_ && (colouring || dispid == id::Enabled)) RecolorVisibleRange();
}

// ---- the window ----------------------------------------------------------

HRESULT TextEditControl::CreateControlWindow(void* parent, int winId, int x, int y, int width, int height) {
  if (!parent) return E_INVALIDARG;
  // One window at a time: the old one must be destroyed before a new one is made.
  if (window_) return E_UNEXPECTED;
  // The wx parent owns the window; the control keeps a plain pointer, which OnWindowDestroyed
  // clears.
  window_ = new EditWindow(static_cast<wxWindow*>(parent), winId, wxPoint(x, y), wxSize(width, height), this);
  undo_.SetDocument(&window_->Doc());
  if (!font_) font_ = FontObject::Create(u"Courier New", 11.0);
  ApplyFont();
  // Copies the default style over all others, so the font must be set before this call and the
  // colours after it, or they would be wiped.
  window_->StyleClearAll();
  // Properties stored before the window existed take effect now.
  lang_.SetKeywords(keywords_.str());
  lang_.SetComments(comments_.str());
  SyncLanguage();
  ApplyColors();
  window_->SetOvertype(overtype_);
  RecolorVisibleRange();
  return S_OK;
}

// The pointer is converted to wxWindow* before it becomes void*, so the caller can cast it back to
// that type. Before the window exists the result is null with S_OK.
HRESULT TextEditControl::GetControlWindow(void** window) {
  if (!window) return E_POINTER;
  *window = static_cast<wxWindow*>(window_);
  return S_OK;
}

HRESULT TextEditControl::DestroyControlWindow() {
  if (!window_) return S_FALSE;
  EditWindow* w = window_;
  // Detaching silences the window, so its own notice of destruction will not come; the control
  // therefore clears its state by hand before it destroys the window.
  w->Detach();
  OnWindowDestroyed();
  w->Destroy();
  return S_OK;
}

void TextEditControl::OnWindowDestroyed() {
  window_ = nullptr;
  // The undo buffer works on the window's document, which dies with the window.
  undo_.SetDocument(nullptr);
}

// The locals start with usable defaults, so a getter that fails leaves 11 points, weight 400 and
// no decoration.
void TextEditControl::ApplyFont() {
  if (!window_ || !font_) return;
  Bstr name;
  CY size{110000};
  VARIANT_BOOL italic = 0, underline = 0;
  int16_t weight = 400;
  font_->get_Name(&name);
  font_->get_Size(&size);
  font_->get_Italic(&italic);
  font_->get_Underline(&underline);
  font_->get_Weight(&weight);
  wxFont f(wxFontInfo(static_cast<double>(size.int64) / 10000.0)
               .Family(wxFONTFAMILY_TELETYPE)
               .FaceName(ToWx(name.str()))
               .Italic(italic != 0)
               .Underlined(underline != 0)
               .Weight(weight));
  window_->StyleSetFont(EditWindow::kDefaultStyle, f);
  // Each style keeps its own font, so setting the default alone would leave already styled text
  // unchanged.
  for (int s = 0; s < kStyleCount; ++s) window_->StyleSetFont(s, f);
}

void TextEditControl::ApplyColors() {
  if (!window_) return;
  for (int s = 0; s < kStyleCount; ++s) {
    window_->StyleSetForeground(s, ToColour(colors_.Fore(static_cast<Style>(s))));
    window_->StyleSetBackground(s, ToColour(colors_.Back(static_cast<Style>(s))));
  }
}

// Needs a window; OnPropertyChanged has tested for one. The read-only flag set here is what
// Writable reads, so it also turns the control's own editing commands off.
void TextEditControl::ApplyEnabled() {
  window_->SetReadOnly(!enabled_);
  window_->StyleSetBackground(EditWindow::kDefaultStyle,
                              wxSystemSettings::GetColour(enabled_ ? wxSYS_COLOUR_WINDOW : wxSYS_COLOUR_BTNFACE));
}

// Styles just the part in view, so the cost of applying styles does not grow with the text; it
// runs again when the view or the colouring changes.
void TextEditControl::RecolorVisibleRange() {
  if (!window_) return;
  try {
    StcDocument& doc = window_->Doc();
    const int len = doc.Length();
    if (len == 0) return;
    int start = 0, end = 0;
    window_->VisibleRange(&start, &end);
    const int count = VisibleCount(start, end - start, len);
    // The whole text goes in together with the range, so positions need no shifting.
    doc.ApplyStyles(ColorWindow(lang_, std::u16string_view(doc.Snapshot()), start, start + count));
  } catch (const std::exception&) {
    // Colouring is cosmetic: a failure leaves the old colours.
  }
}

void TextEditControl::OnTextChanged() {
  // Sinks hear of the change once the window has finished it, so that they
  // may call back into the control. A Text put tells them itself.
  if (changeQueued_ || puttingText_ || !window_) return;
  changeQueued_ = true;
  // However many changes come before the callback runs, one notice is queued. The serial is
  // captured now: if a Text put raises it from 4 to 5 meanwhile, the callback holding 4 returns
  // without firing.
  window_->CallAfter([this, serial = changeSerial_] {
    if (serial != changeSerial_) return;
    changeQueued_ = false;
    FireOnChange();
  });
}

void TextEditControl::FireOnChange() {
  // A sink may release the last outside reference during the event; this one keeps the control
  // alive until the loop ends.
  ComPtr<TextEditControl> keep(this);
  for (auto& s : events_->Sinks()) {
    ComPtr<IDispatch> d;
    if (SUCCEEDED(s.As(&d))) {
      std::vector<Variant> none;
      d->Invoke(dispid::KvTextEditEvents::OnChange, DISPATCH_METHOD, none, nullptr);
    }
  }
}

void TextEditControl::OnWindowEdit(bool insertion, int pos, const std::u16string& text) {
  // Edits that the window made by itself are recorded too, so that undo
  // stays in step with the text.
  undo_.Recorded(insertion ? kInsertion : kDeletion, pos, text);
}

bool TextEditControl::HasFocus() const { return window_ && wxWindow::FindFocus() == window_; }
// Also stands in for a null test: callers that get true may use window_.
bool TextEditControl::Writable() const { return window_ && !window_->GetReadOnly(); }

// The window must exist. Its caret is a byte offset and is turned into a document position.
int TextEditControl::Caret() const { return window_->Doc().ToChar(window_->GetCurrentPos()); }

void TextEditControl::ShowCaret() {
  window_->EnsureCaretVisible();
  // Makes the present column the one that later up and down moves aim for.
  window_->ChooseCaretX();
}

// The common path for typed, pasted and replaced text. Callers make sure that the window is
// writable and that line breaks are already CR.
void TextEditControl::TypeText(std::u16string text) {
  StcDocument& doc = window_->Doc();
  int s = 0, e = 0;
  doc.GetSelection(&s, &e);
  // The selection will be replaced, so it does not count: 100 units with 10 selected and 5 typed
  // are checked as 95. Over the limit nothing changes and nothing is recorded.
  if (doc.Length() - (e - s) + static_cast<int>(text.size()) > kTextLimit) {
    wxBell();
    return;
  }
  // Recorded before the replacement, while the text to be replaced is still selected.
  undo_.Push(UndoRecord(kInsertion, text));
  doc.ReplaceSelection(text);
  ShowCaret();
}

// ---- keys and menu -------------------------------------------------------

void TextEditControl::OnKeyDown(wxKeyEvent& e) {
  // A key handled here returns without Skip, so the window neither acts on it nor turns it into a
  // character. Leaving the switch by break reaches the Skip at the end.
  const int key = e.GetKeyCode();
  const bool ctrl = e.RawControlDown() || e.ControlDown();
  const bool shift = e.ShiftDown();
  const bool alt = e.AltDown();
  StcDocument& doc = window_->Doc();
  ComPtr<TextEditControl> keep(this);
  // Ctrl with Alt is AltGr on many keyboards and must stay free for typing.
  if (ctrl && !alt) {
    switch (key) {
      case 'C': Copy(); return;
      case 'V': Paste(); return;
      case 'X': Cut(); return;
      case 'Z': Undo(); return;
      case 'Y': Redo(); return;
      case 'F': ExecuteCmd(cmdFind); return;
      case 'H': ExecuteCmd(cmdReplace); return;
      case 'G': ExecuteCmd(cmdGoto); return;
      case WXK_INSERT: Copy(); return;
      default: break;
    }
  }
  switch (key) {
    case WXK_BACK:
      if (ctrl || alt || !Writable()) break;
      if (doc.Length() > 0) {
        // Pushed while the selection is still as the user left it; the range is widened only
        // afterwards.
        undo_.Push(UndoRecord(kBackspace, u""));
        int s = 0, t = 0;
        doc.GetSelection(&s, &t);
        // Without a selection the unit before the caret goes: a caret at 5 deletes 4 to 5. At 0
        // the range stays empty and nothing is deleted.
        if (s == t && s > 0) --s;
        doc.Delete(s, t);
        doc.SetSelection(s, s);
        ShowCaret();
      }
      return;
    case WXK_DELETE:
    case WXK_NUMPAD_DELETE:
      // Shift+Delete is the older shortcut for Cut.
      if (shift && !ctrl) {
        Cut();
        return;
      }
      if (ctrl || alt || !Writable()) break;
      if (doc.Length() > 0) {
        undo_.Push(UndoRecord(kDeletion, u""));
        int s = 0, t = 0;
        doc.GetSelection(&s, &t);
        // At the end of the text the range stays empty, so nothing is deleted.
        if (s == t) t = std::min(s + 1, doc.Length());
        doc.Delete(s, t);
        doc.SetSelection(s, s);
        ShowCaret();
      }
      return;
    case WXK_TAB:
      if (ctrl || alt) break;
      // Without a parent there is nothing to move the focus to, so the tab is then text whatever
      // handleTab_ says.
      if (!window_->GetParent() || handleTab_) {
        // The tab is recorded like any typed character, so that undo stays
        // in step with the text.
        if (Writable()) TypeText(u"\t");
      } else {
        window_->Navigate(shift ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
      }
      return;
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
      if (ctrl || alt || !Writable()) break;
      TypeText(u"\r");
      return;
    case WXK_ESCAPE:
      if (wxWindow* p = window_->GetParent()) {
        // The parent gets a copy with itself as the event's source, so a host dialog can treat
        // Escape as its own key.
        wxKeyEvent copy(e);
        copy.SetEventObject(p);
        p->GetEventHandler()->ProcessEvent(copy);
      }
      return;
    case WXK_INSERT:
    case WXK_NUMPAD_INSERT:
      if (shift) {
        Paste();
        return;
      }
      // Ignores repeats, as a held key would keep flipping the mode. The change goes through the
      // property, so sinks can refuse it and hear of it.
      if (!e.IsAutoRepeat()) put_OvertypeEnabled(Vb(!overtype_));
      return;
    case WXK_F3:
      ExecuteCmd(shift ? cmdFindPrev : cmdFindNext);
      return;
    default:
      break;
  }
  e.Skip();
}

// Takes printable characters only; codes below 32 and 127 are passed on. Tab and Enter are handled
// in OnKeyDown.
void TextEditControl::OnChar(wxKeyEvent& e) {
  const wxChar c = e.GetUnicodeKey();
  // Ctrl or Alt alone makes a command key for the host (accelerators, menu
  // mnemonics), never text; Ctrl+Alt together (AltGr) types.
  if (c == WXK_NONE || c < 32 || c == 127 || e.ControlDown() != e.AltDown() || !Writable()) {
    e.Skip();
    return;
  }
  ComPtr<TextEditControl> keep(this);
  std::u16string text;
  const uint32_t cp = static_cast<uint32_t>(c);
  // Where wxChar is 32 bits wide, one event can carry a character that needs two UTF-16 units.
  if (cp >= 0x10000) {
    text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    text.push_back(static_cast<char16_t>(cp));
  }
  StcDocument& doc = window_->Doc();
  int s = 0, t = 0;
  doc.GetSelection(&s, &t);
  // Overwriting applies to a bare caret in front of an ordinary character. At a line break or at
  // the end of the text the character is inserted, so lines are not joined.
  if (overtype_ && s == t && s < doc.Length() && doc.GetText(s, s + 1) != u"\r") {
    // The overwritten character is selected first, so that the record keeps
    // it and undo brings it back.
    doc.SetSelection(s, s + 1);
  }
  TypeText(text);
}

void TextEditControl::OnContextMenu(const wxPoint& screen) {
  ComPtr<TextEditControl> keep(this);
  VARIANT_BOOL canUndo = 0, canRedo = 0, canCut = 0, canCopy = 0, canPaste = 0;
  get_CanUndo(&canUndo);
  get_CanRedo(&canRedo);
  get_CanCut(&canCut);
  get_CanCopy(&canCopy);
  get_CanPaste(&canPaste);
  wxMenu menu;
  menu.Append(kMenuUndo, "&Undo")->Enable(canUndo != 0);
  menu.Append(kMenuRedo, "&Redo")->Enable(canRedo != 0);
  menu.AppendSeparator();
  menu.Append(kMenuCut, "Cu&t")->Enable(canCut != 0);
  menu.Append(kMenuCopy, "&Copy")->Enable(canCopy != 0);
  menu.Append(kMenuPaste, "&Paste")->Enable(canPaste != 0);
  menu.AppendSeparator();
  menu.Append(kMenuSelectAll, "Select A&ll")->Enable(window_->GetLength() > 0);
  // Returns the chosen identifier instead of sending a command event; dismissing the menu matches
  // no case below.
  const int chosen = window_->GetPopupMenuSelectionFromUser(menu, window_->ScreenToClient(screen));
  // Events are handled while the menu is open, so the window may be gone by now.
  if (!window_) return;
  switch (chosen) {
    case kMenuUndo: Undo(); break;
    case kMenuRedo: Redo(); break;
    case kMenuCut: Cut(); break;
    case kMenuCopy: Copy(); break;
    case kMenuPaste: Paste(); break;
    case kMenuSelectAll: window_->SelectAll(); break;
    default: break;
  }
}

// ---- text, selection and clipboard ----------------------------------------

HRESULT TextEditControl::get_Window(LONG* out) {
  if (!out) return E_POINTER;
  *out = window_ ? window_->GetId() : 0;
  return S_OK;
}

HRESULT TextEditControl::put_Text(const Bstr& v) {
  // The body runs as the store step: OnChange fires before the dirty flag is set and before the
  // property sinks get their OnChanged.
  return PutProperty(id::Text, [&] {
    if (!window_) return;  // a text put before the window exists is not kept
    {
      puttingText_ = true;
      window_->Doc().SetAll(NormalizeLineBreaks(v.str()));
      puttingText_ = false;
    }
    // A whole new text is not an edit the user can undo, and records made
    // against the old text no longer fit it.
    undo_.Clear();
    // Sinks hear of the new text now, in order with the put: a host that
    // marks its document clean right after the put must not see a late
    // notice (of this put, or of an edit before it) turn it dirty again.
    ++changeSerial_;
    // A callback made stale by the new serial returns before it clears this flag. If it were not
    // cleared here, OnTextChanged would queue no further notice.
    changeQueued_ = false;
    FireOnChange();
  });
}

// The host gets CR LF line breaks, though the document keeps CR alone; without a window the text
// is empty.
HRESULT TextEditControl::get_Text(Bstr* out) {
  if (!out) return E_POINTER;
  *out = Bstr(window_ ? ToCrLf(window_->Doc().Snapshot()) : std::u16string());
  return S_OK;
}

// The command is offered only while this window has the focus. HasFocus is false without a window,
// so the calls after it are reached with a valid pointer.
HRESULT TextEditControl::get_CanCopy(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = Vb(HasFocus() && window_->GetSelectionStart() != window_->GetSelectionEnd());
  return S_OK;
}
HRESULT TextEditControl::get_CanCut(VARIANT_BOOL* out) { return get_CanCopy(out); }
HRESULT TextEditControl::get_CanPaste(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = Vb(HasFocus() && window_->CanPaste());
  return S_OK;
}
HRESULT TextEditControl::get_CanRedo(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = Vb(HasFocus() && undo_.CanRedo());
  return S_OK;
}
HRESULT TextEditControl::get_CanUndo(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = Vb(HasFocus() && undo_.CanUndo());
  return S_OK;
}

HRESULT TextEditControl::Copy() {
  if (window_) window_->Copy();
  return S_OK;
}

HRESULT TextEditControl::Cut() {
  if (!Writable()) return S_OK;
  StcDocument& doc = window_->Doc();
  int s = 0, e = 0;
  doc.GetSelection(&s, &e);
  if (s == e) return S_OK;  // nothing selected: nothing to record or cut
  // Recorded before the deletion, while the text to go is still selected.
  undo_.Push(UndoRecord(kDeletion, u""));
  // The copy takes the window's selection, so it has to come before the deletion.
  window_->Copy();
  doc.Delete(s, e);
  doc.SetSelection(s, s);
  ShowCaret();
  return S_OK;
}

HRESULT TextEditControl::Paste() {
  if (!Writable()) return S_OK;
  std::u16string text;
  if (wxTheClipboard->Open()) {
    if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) || wxTheClipboard->IsSupported(wxDF_TEXT)) {
      wxTextDataObject data;
      if (wxTheClipboard->GetData(data)) text = FromWx(data.GetText());
    }
    wxTheClipboard->Close();
  }
  // With no text on the clipboard, or one that cannot be opened, the selection is left alone.
  if (!text.empty()) TypeText(NormalizeLineBreaks(text));
  return S_OK;
}

HRESULT TextEditControl::Undo() {
  // An undo step edits the text, so it is skipped while the control is disabled.
  if (Writable() && undo_.CanUndo()) {
    undo_.Undo();
    ShowCaret();
  }
  return S_OK;
}

HRESULT TextEditControl::Redo() {
  if (Writable() && undo_.CanRedo()) {
    undo_.Redo();
    ShowCaret();
  }
  return S_OK;
}

// Cut without the clipboard: with no selection it neither records nor deletes.
HRESULT TextEditControl::DeleteSel() {
  if (!Writable()) return S_OK;
  StcDocument& doc = window_->Doc();
  int s = 0, e = 0;
  doc.GetSelection(&s, &e);
  if (s == e) return S_OK;
  undo_.Push(UndoRecord(kDeletion, u""));
  doc.Delete(s, e);
  doc.SetSelection(s, s);
  return S_OK;
}

HRESULT TextEditControl::ReplaceSel(const Bstr& text) {
  if (Writable()) TypeText(NormalizeLineBreaks(text.str()));
  return S_OK;
}

// Reports positions as in the text that get_Text returns, where a break takes two units, by adding
// the breaks before each end. In "ab\rcd" a selection of 3 to 5 is reported as 4 to 6.
HRESULT TextEditControl::GetSel(LONG* min, LONG* max) {
  if (!min || !max) return E_POINTER;
  *min = *max = 0;
  if (!window_) return S_OK;
  StcDocument& doc = window_->Doc();
  int s = 0, e = 0;
  doc.GetSelection(&s, &e);
  const std::u16string& t = doc.Snapshot();
  const auto breaks = [&](int p) {
    return static_cast<LONG>(std::count(t.begin(), t.begin() + std::clamp(p, 0, static_cast<int>(t.size())), u'\r'));
  };
  *min = s + breaks(s);
  *max = e + breaks(e);
  return S_OK;
}

HRESULT TextEditControl::SetSel(LONG min, LONG max) {
  if (!window_) return S_OK;
  StcDocument& doc = window_->Doc();
  const int len = doc.Length();
  // 0 and -1 select everything, and any other negative min drops the selection at the caret.
  // Otherwise a negative max means the end: in a text of 10 units, 4 and -1 select 4 to 10, as do
  // 4 and 50.
  if (min == 0 && max == -1) {
    doc.SetSelection(0, len);
  } else if (min < 0) {
    const int c = Caret();
    doc.SetSelection(c, c);
  } else {
    if (max < 0) max = len;
    doc.SetSelection(std::min<int>(min, len), std::min<int>(max, len));
  }
  ShowCaret();
  return S_OK;
}

HRESULT TextEditControl::GetCaretPos(LONG* line, LONG* col) {
  if (!line || !col) return E_POINTER;
  *line = *col = 0;
  if (!HasFocus()) return S_FALSE;
  // Line and column count from zero. Both ends are converted before they are subtracted, so the
  // column counts UTF-16 units and "é" takes one, not two. Without the focus the caller gets zeros
  // and S_FALSE.
  const int bytePos = window_->GetCurrentPos();
  const int l = window_->LineFromPosition(bytePos);
  StcDocument& doc = window_->Doc();
  *line = l;
  *col = doc.ToChar(bytePos) - doc.ToChar(window_->PositionFromLine(l));
  return S_OK;
}

HRESULT TextEditControl::ClearUndoBuffer() {
  undo_.Clear();
  return S_OK;
}

// ---- settings --------------------------------------------------------------

HRESULT TextEditControl::LoadSettings() {
  // Loaded even without a window; the colours then take effect when one is created.
  LoadColors(registryPath_.str(), &colors_);
  if (window_) {
    ApplyColors();
    window_->StyleSetBackground(EditWindow::kDefaultStyle, ToColour(colors_.back));
  }
  return S_OK;
}

HRESULT TextEditControl::SaveSettings() {
  SaveColors(registryPath_.str(), colors_);
  return S_OK;
}

// ---- find, replace, go to ---------------------------------------------------

HRESULT TextEditControl::ExecuteCmd(ExecuteCmdEnum cmd) {
  if (!window_) return S_OK;
  ComPtr<TextEditControl> keep(this);
  switch (cmd) {
    case cmdFind: StartFind(false, true); break;
    case cmdReplace: StartReplace(); break;
    case cmdFindPrev: StartFind(true, false); break;
    case cmdFindNext: StartFind(true, true); break;
    case cmdGoto: GoTo(); break;
    // Returns at once, so an unknown command does not move the focus.
    default: return E_INVALIDARG;
  }
  // The commands can show dialogs, during which the host may destroy the window, so it is tested
  // again.
  if (window_) {
    window_->SetFocus();
    window_->Refresh();
  }
  return S_OK;
}

void TextEditControl::StartFind(bool repeat, bool forward) {
  StcDocument& doc = window_->Doc();
  FindStore store(registryPath_.str());
  const int caret = Caret();
  auto after = [this] {
    if (window_) ShowCaret();
  };
  if (repeat) {
    // Nothing has been searched for yet, so there is nothing to repeat.
    if (lastFind_.empty()) return;
    FindOptions opt = store.LoadOptions();
    // The stored options are reused, but the direction comes from the command: previous or next
    // overrides what was saved.
    opt.down = forward;
    Finder finder(doc, &undo_, caret);
    MessageBoxPrompter ask(wxGetActiveWindow());
    if (finder.FindText(lastFind_, opt, ask)) after();
    return;
  }
  FindContext ctx{window_, doc, undo_, caret, store, after};
  // The dialog's result is remembered for the next and previous commands.
  lastFind_ = RunFindDialog(ctx, InitialFindText(doc, caret));
}

void TextEditControl::StartReplace() {
  StcDocument& doc = window_->Doc();
  FindStore store(registryPath_.str());
  const int caret = Caret();
  int s = 0, e = 0;
  doc.GetSelection(&s, &e);
  FindContext ctx{window_, doc, undo_, caret, store, [this] {
                    if (window_) ShowCaret();
                  }};
  // The last argument tells the dialog whether text was selected when it opened.
  lastFind_ = RunReplaceDialog(ctx, InitialFindText(doc, caret), e > s);
}

void TextEditControl::GoTo() {
  StcDocument& doc = window_->Doc();
  if (auto pos = RunGoToDialog(window_, doc)) {
    // The document is a member of the window, so it must not be touched once the dialog has
    // outlived the window. An empty result leaves the caret where it was.
    if (!window_) return;
    doc.SetSelection(*pos, *pos);
    ShowCaret();
  }
}

HRESULT TextEditControl::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  kv::ConnectionPoint* cp = riid == _IKvTextEditEvents::iid     ? events_.get()
                           : riid == IPropertyNotifySink::iid ? propertySinks_.get()
                                                              : nullptr;
  if (!cp) return CONNECT_E_NOCONNECTION;
  // The caller receives its own reference and must release it; an interface that is not offered
  // returned above with a null pointer.
  cp->AddRef();
  *out = cp;
  return S_OK;
}

}  // namespace kv::edit
