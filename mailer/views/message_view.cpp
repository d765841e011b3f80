/*
 * Hosts an editor control in a page and passes text, commands and change events between it and the
 * session. The constructor creates the control and its window, connects a sink for its events and
 * leaves it empty. Reload() later configures it and loads the session's body. The control's change
 * event comes back through the sink to OnEditorChange(), which marks the document modified unless
 * a load is running. A null edit_ means that creation failed, and methods outside the edit
 * commands test for it.
 */
#include "mailer/views/message_view.h"

#include <wx/sizer.h>

#include "mailer/views/editor_view.h"
#include "platform/com/connection.h"
#include "platform/com/create.h"
#include "platform/com/object.h"

namespace kv::mailer {

// The page's sink for the control's _IKvTextEditEvents.
class EditorChangeSink final : public ComObject<EditorChangeSink, _IKvTextEditEvents> {
 public:
  explicit EditorChangeSink(MessagePage* page) : page_(page) {}
  // The sink is reference counted and can outlive the page, so the page cuts the raw pointer when
  // it goes. Later events are then accepted and ignored.
  void Detach() { page_ = nullptr; }
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, WORD, std::vector<Variant>&, Variant*) override {
    if (id == dispid::KvTextEditEvents::OnChange && page_) page_->OnEditorChange();
    return S_OK;
  }

 private:
  MessagePage* page_;
};

namespace {
// A BOOL property of an object; false when it cannot be read.
template <class T>
bool Flag(T* object, HRESULT (T::*get)(VARIANT_BOOL*)) {
  VARIANT_BOOL v = VARIANT_FALSE;
  // A null object, a failed call and a false value all give false, so a page without a control
  // reports each command as unavailable.
  return object && SUCCEEDED((object->*get)(&v)) && v != VARIANT_FALSE;
}
}  // namespace

MessagePage::MessagePage(wxWindow* parent, document::Session& session, Body body)
    : TabPage(parent), session_(session), body_(body) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  ComPtr<IKvTextEdit> edit;
  // Each early return up to the window check leaves edit_ null, and EditTarget() then offers no
  // target.
  if (FAILED(kv::CreateInstance(CLSID_KvTextEdit, &edit)) || !edit) return;
  ComPtr<IKvControlWindow> place;
  if (FAILED(edit.As(&place))) return;
  if (FAILED(place->CreateControlWindow(static_cast<wxWindow*>(this), wxID_ANY, 0, 0, 400, 300))) return;
  void* window = nullptr;
  place->GetControlWindow(&window);
  if (!window) {
    place->DestroyControlWindow();
    return;
  }
  sizer->Add(static_cast<wxWindow*>(window), 1, wxEXPAND);
  // Kept only now that the control has a window, so a non-null edit_ implies one.
  edit_ = std::move(edit);
  sink_ = EditorChangeSink::Create(this);
  if (FAILED(kv::AtlAdvise(edit_.get(), static_cast<IUnknown*>(static_cast<IDispatch*>(sink_.get())),
                           _IKvTextEditEvents::iid, &cookie_)))
    cookie_ = 0;
  // No project yet: empty and disabled.
  views::ConfigureEditor(edit_.get(), nullptr, nullptr);
  // The sink is already connected here, so the flag is needed for this first load too.
  loading_ = true;
  views::LoadBody(edit_.get(), Bstr(u""), false);
  loading_ = false;
}

MessagePage::~MessagePage() {
  // Detached before the connection is closed, so an event raised meanwhile can't reach a page
  // being destroyed.
  if (sink_) sink_->Detach();
  if (cookie_ && edit_) kv::AtlUnadvise(edit_.get(), _IKvTextEditEvents::iid, cookie_);
}

std::u16string MessagePage::Text() const {
  // The editor control is the engine's: its text is read through its interface.
  Bstr text;
  if (edit_) edit_->get_Text(&text);
  return text.str();
}

bool MessagePage::Overtype() const {
  return Flag(edit_.get(), &IKvTextEdit::get_OvertypeEnabled);
}

void MessagePage::Configure() {
  if (edit_) views::ConfigureEditor(edit_.get(), session_);
}

HRESULT MessagePage::InsertStatement(const std::u16string& statement) {
  if (!edit_) return E_UNEXPECTED;
  ComPtr<IKvScriptPlugin> plugin;
  HRESULT hr = views::PluginForProject(session_, &plugin);
  if (FAILED(hr)) return hr;
  // The lookup can succeed without yielding a plugin, which is reported as a failure because the
  // insertion needs one.
  if (!plugin) return E_FAIL;
  return views::InsertStatement(edit_.get(), plugin.get(), statement);
}

bool MessagePage::CaretInScript() const {
  bool inside = false;
  return edit_ && SUCCEEDED(views::IsCaretInScript(edit_.get(), &inside)) && inside;
}

bool MessagePage::CaretPos(int* line, int* column) {
  LONG l = 0, c = 0;
  // Success codes other than S_OK also count as no position, and the caller's variables are then
  // left untouched.
  if (!edit_ || edit_->GetCaretPos(&l, &c) != S_OK) return false;
  *line = static_cast<int>(l);
  *column = static_cast<int>(c);
  return true;
}

void MessagePage::Reload(bool sameProject) {
  if (!edit_) return;
  // Done even when the text turns out to be unchanged, since the script language may differ.
  Configure();
  const bool isOpen = session_.IsOpen();
  const Bstr text(!isOpen ? std::u16string() : body_ == Body::Plain ? session_.PlainText() : session_.HtmlText());
  // The Enabled() test matters for a project with an empty body: its text equals that of the
  // empty, disabled page, yet the load must still run. A different project is loaded even if its
  // text is the same, so the previous one's undo history isn't carried over.
  if (sameProject && isOpen && text.str() == Text() && Enabled()) return;
  // Loading is no edit of the user's: the document keeps its flag.
  loading_ = true;
  views::LoadBody(edit_.get(), text, isOpen);
  loading_ = false;
}

void MessagePage::OnEditorChange() {
  if (loading_) return;
  // Without an open project there is no document to mark.
  if (session_.IsOpen()) session_.SetModified(true);
}

// ---- the Edit commands' target ------------------------------------------

bool MessagePage::CanUndo() { return Flag(edit_.get(), &IKvTextEdit::get_CanUndo); }
bool MessagePage::CanRedo() { return Flag(edit_.get(), &IKvTextEdit::get_CanRedo); }
bool MessagePage::CanCut() { return Flag(edit_.get(), &IKvTextEdit::get_CanCut); }
bool MessagePage::CanCopy() { return Flag(edit_.get(), &IKvTextEdit::get_CanCopy); }
bool MessagePage::CanPaste() { return Flag(edit_.get(), &IKvTextEdit::get_CanPaste); }
bool MessagePage::TextEmpty() { return Text().empty(); }
bool MessagePage::Enabled() { return Flag(edit_.get(), &IKvTextEdit::get_Enabled); }
// The commands from here on use edit_ without a test. They rely on being reached through
// EditTarget(), which returns null when there is no control.
void MessagePage::Undo() { edit_->Undo(); }
void MessagePage::Redo() { edit_->Redo(); }
void MessagePage::Cut() { edit_->Cut(); }
void MessagePage::Copy() { edit_->Copy(); }
void MessagePage::Paste() { edit_->Paste(); }
void MessagePage::Clear() { edit_->DeleteSel(); }
void MessagePage::SelectAll() { edit_->SetSel(0, -1); }
void MessagePage::Execute(EditorCommand c) {
  switch (c) {
    case EditorCommand::Find: edit_->ExecuteCmd(cmdFind); break;
    case EditorCommand::FindNext: edit_->ExecuteCmd(cmdFindNext); break;
    case EditorCommand::Replace: edit_->ExecuteCmd(cmdReplace); break;
    case EditorCommand::Goto: edit_->ExecuteCmd(cmdGoto); break;
  }
}

}  // namespace kv::mailer
