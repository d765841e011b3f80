/*
 * Runs the modal Insert IF and Attach File dialogs and the floating list of fields. Both dialogs
 * follow one path: Entries reads the controls into a plain struct, Apply enables controls from it,
 * and the OK handler gets a plug-in and has the insert logic compose a statement. Finish then
 * either closes the dialog with that statement or leaves it open. The field list has no result to
 * return: it writes straight into the editor its callback supplies, then hides. The session
 * pointer in the context is dereferenced without a check, so it must be set before a window is
 * built.
 */
#include "mailer/editing/insert_dialogs.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "mailer/core/texts.h"
#include "mailer/editing/insert_logic.h"
#include "mailer/editing/editing_ui.h"
#include "platform/com/bstr.h"
#include "shared/help_launcher.h"
#include "shared/wx/windows.h"

namespace kv::mailer {

namespace ed = kv::mailer::editing;

namespace {

// Control identifiers, as the rest of the program knows them.
enum : int {
  kIdFieldList = 1066,
  kIdPath = 1000,
  kIdContentId = 1001,
  kIdBrowse = 1014,
  kIdFromFile = 1061,
  kIdFromField = 1062,
  kIdAttachField = 1063,
  kIdInline = 1170,
  kIdIfField = 1049,
  kIdComparison = 1050,
  // The values 1000 and 1001 are used twice, here and for the path and Content-Id boxes. They
  // don't clash because the controls belong to different dialogs, and FindWindow searches only the
  // children of its own dialog.
  kIdCompareText = 1000,
  kIdThenText = 1001,
  kIdElseText = 1002,
  kIdCase = 1051,
  kIdThenStatic = 1016,
  kIdElseStatic = 1017,
  kIdThenIsText = 1052,
  kIdThenIsField = 1053,
  kIdThenField = 1054,
  kIdElseIsText = 1055,
  kIdElseIsField = 1056,
  kIdElseField = 1057,
};

void ShowHelp(wxWindow* parent, int topic) {
  wxui::ShowHelpOrError(parent, topic, kv::shared::MailerHelpOptions(), texts::kAppTitle);
}

// Set replaces the old entries and leaves nothing selected, so the first entry is chosen here.
// With no names the selection stays empty and GetStringSelection later gives an empty string.
void FillChoice(wxChoice* c, const std::vector<std::u16string>& names) {
  c->Set(ToWxArray(names));
  if (c->GetCount() > 0) c->SetSelection(0);
}

// What both modal insert dialogs share: the context, the statement they
// close with, their OK and Help buttons, and the outcome of OK.
class InsertDialog : public wxDialog {
 public:
  InsertDialog(wxWindow* parent, const InsertContext& ctx, const char* title)
      : wxDialog(parent, wxID_ANY, title), ctx_(ctx) {}
  // Empty until Finish has accepted a result, so read it only after ShowModal returned wxID_OK.
  const std::u16string& statement() const { return statement_; }

 protected:
  // The OK handler does not call Skip, so wxDialog's own handling of wxID_OK never runs. The
  // dialog therefore closes with OK only through Finish, which lets a refused entry keep it open.
  void BindButtons(int helpTopic, std::function<void()> onOk) {
    Bind(wxEVT_BUTTON, [onOk](wxCommandEvent&) { onOk(); }, wxID_OK);
    Bind(wxEVT_BUTTON, [this, helpTopic](wxCommandEvent&) { ShowHelp(this, helpTopic); }, wxID_HELP);
    Bind(wxEVT_HELP, [this, helpTopic](wxHelpEvent&) { ShowHelp(this, helpTopic); });
  }
  // Closes with the statement, or shows why not and stays open with the
  // user's entries; false then.
  bool Finish(const ed::DialogResult& r) {
    if (r.close) {
      statement_ = r.statement;
      EndModal(wxID_OK);
      return true;
    }
    // A result can be refused without a message, as when the user declines to attach a missing
    // file; the dialog then just stays open. Missing comparison text gets the warning icon, other
    // refusals the error icon.
    if (!r.message.empty()) ShowMessage(this, r.message, wxOK | (r.focusCompare ? wxICON_WARNING : wxICON_ERROR));
    return false;
  }

  InsertContext ctx_;

 private:
  std::u16string statement_;
};

// ---- Insert IF ----------------------------------------------------------

class InsertIfDialog final : public InsertDialog {
 public:
  InsertIfDialog(wxWindow* parent, const InsertContext& ctx, bool filterMode)
      : InsertDialog(parent, ctx, "Insert IF"), filterMode_(filterMode) {
    const auto names = ProjectFieldNames(*ctx.session);
    auto* body = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(2, 6, 8);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, "IF"), 0, wxALIGN_CENTER_VERTICAL);
    // Fills the second column of the IF row, so that the next label starts a new row of the
    // two-column grid.
    grid->AddSpacer(0);
    grid->Add(new wxStaticText(this, wxID_ANY, "Field &Name:"), 0, wxALIGN_CENTER_VERTICAL);
    // The list sorts itself, so its positions need not match those in names. Entries therefore
    // reads the chosen field by its text and not by its index.
    field_ = new wxChoice(this, kIdIfField, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_SORT);
    grid->Add(field_, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "Co&mparison:"), 0, wxALIGN_CENTER_VERTICAL);
    comparison_ = new wxChoice(this, kIdComparison);
    // The order of kComparisons must be kept: the position selected here is the comparison number
    // the insert logic works with. Position 0 is passed to the plug-in as 1, and positions 8 and 9
    // take no comparison text.
    for (auto c : ed::kComparisons) comparison_->Append(WxU(std::u16string(c)));
    grid->Add(comparison_, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "Compare T&o:"), 0, wxALIGN_CENTER_VERTICAL);
    compare_ = new wxTextCtrl(this, kIdCompareText);
    grid->Add(compare_, 1, wxEXPAND);
    grid->AddSpacer(0);
    case_ = new wxCheckBox(this, kIdCase, "Case &sensitive");
    grid->Add(case_);
    body->Add(grid, 0, wxEXPAND);

    // Builds one THEN or ELSE block and stores its controls in the given Part. It captures
    // constructor locals by reference, so it must not outlive the constructor; the handlers bound
    // inside capture only the dialog.
    auto part = [&](int staticId, const char* title, int textRadioId, int fieldRadioId, int textId, int fieldId,
                    Part* p) {
      body->Add(new wxStaticText(this, staticId, title), 0, wxTOP, 12);
      auto* g = new wxFlexGridSizer(2, 6, 8);
      g->AddGrowableCol(1);
      // wxRB_GROUP starts a new radio group for each block. Without it the THEN and ELSE buttons
      // would form one group, and choosing in one block would clear the other.
      p->isText = new wxRadioButton(this, textRadioId, "&Text", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
      p->text = new wxTextCtrl(this, textId);
      p->isField = new wxRadioButton(this, fieldRadioId, "&Field");
      p->field = new wxChoice(this, fieldId, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_SORT);
      g->Add(p->isText, 0, wxALIGN_CENTER_VERTICAL);
      g->Add(p->text, 1, wxEXPAND);
      g->Add(p->isField, 0, wxALIGN_CENTER_VERTICAL);
      g->Add(p->field, 1, wxEXPAND);
      body->Add(g, 0, wxEXPAND | wxLEFT | wxTOP, 6);
      p->isText->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Apply(); });
      p->isField->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Apply(); });
    };
    part(kIdThenStatic, "THEN insert this", kIdThenIsText, kIdThenIsField, kIdThenText, kIdThenField, &then_);
    part(kIdElseStatic, "ELSE insert this", kIdElseIsText, kIdElseIsField, kIdElseText, kIdElseField, &else_);
    body->Add(DialogButtons(this, "&Insert"), 0, wxEXPAND | wxTOP, 12);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(body, 1, wxEXPAND | wxALL, 12);
    SetSizerAndFit(outer);
    // Widens the fitted dialog to at least 420 pixels; the -1 leaves the height as it was.
    SetSize(wxSize(std::max(GetSize().x, 420), -1));
    CentreOnParent();

    // Initialisation: Equals, the first field, THEN and ELSE as text.
    comparison_->SetSelection(0);
    FillChoice(field_, names);
    hasFields_ = !names.empty();
    // In filter mode the THEN and ELSE field lists stay empty, since ComposeIf ignores what they
    // hold. Only the captions are disabled here; Apply disables the controls below them.
    if (filterMode_) {
      FindWindow(kIdThenStatic)->Disable();
      FindWindow(kIdElseStatic)->Disable();
    } else {
      FillChoice(then_.field, names);
      FillChoice(else_.field, names);
    }
    // SetValue sends no radio button event, so the Apply call after these two lines is what brings
    // the enabled states into line.
    then_.isText->SetValue(true);
    else_.isText->SetValue(true);
    Apply();

    comparison_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
      // Text left from an earlier comparison is removed when the new one takes none. Otherwise it
      // would stay visible in a disabled box.
      if (!Controls().compareText) compare_->Clear();
      Apply();
    });
    BindButtons(kv::shared::help::kConditionals, [this] { OnInsert(); });
    field_->SetFocus();
  }

 private:
  // The controls of one THEN or ELSE block. The pointers don't own anything: the windows are
  // children of the dialog, which destroys them.
  struct Part {
    wxRadioButton* isText = nullptr;
    wxRadioButton* isField = nullptr;
    wxTextCtrl* text = nullptr;
    wxChoice* field = nullptr;
  };

  ed::IfEntries Entries() const {
    ed::IfEntries e;
    e.field = U16(field_->GetStringSelection());
    // A zero-based position, or -1 when nothing is selected; ComposeIf refuses a negative value.
    e.comparison = comparison_->GetSelection();
    e.compareText = U16(compare_->GetValue());
    e.caseSensitive = case_->GetValue();
    e.thenIsText = then_.isText->GetValue();
    e.thenText = U16(then_.text->GetValue());
    e.thenField = U16(then_.field->GetStringSelection());
    e.elseIsText = else_.isText->GetValue();
    e.elseText = U16(else_.text->GetValue());
    e.elseField = U16(else_.field->GetStringSelection());
    return e;
  }

  ed::IfControls Controls() const { return ed::IfDialogControls(filterMode_, Entries(), hasFields_); }

  // Looks up the OK button by its identifier, so DialogButtons must have created it before the
  // first call.
  void Apply() {
    const ed::IfControls c = Controls();
    compare_->Enable(c.compareText);
    then_.isText->Enable(c.thenRadios);
    then_.isField->Enable(c.thenRadios);
    then_.text->Enable(c.thenText);
    then_.field->Enable(c.thenField);
    else_.isText->Enable(c.elseRadios);
    else_.isField->Enable(c.elseRadios);
    else_.text->Enable(c.elseText);
    else_.field->Enable(c.elseField);
    FindWindow(wxID_OK)->Enable(c.insert);
  }

  void OnInsert() {
    const ed::IfEntries e = Entries();
    ComPtr<IKvScriptPlugin> plugin;
    ed::DialogResult r;
    // Filter conditions are written in the built-in language whatever language the project uses,
    // because the filter is stored in that form.
    const std::u16string language = filterMode_ ? std::u16string(ed::kBuiltInLanguage) : ProjectLanguage(*ctx_.session);
    // This is the same test that ComposeIf makes first, which is why a null plug-in and an empty
    // type function are enough for this call.
    if (e.compareText.empty() && Controls().compareText) {
      r = ed::ComposeIf(e, filterMode_, nullptr, {});  // the missing comparison text, before any engine call
    } else if (ed::Status s = ed::PluginFor(*ctx_.session, language, &plugin); !s) {
      r.message = s.message;
    } else {
      // The field types are needed because the case flag applies only to text fields; ComposeIf
      // asks for the type of the compared field.
      auto provider = ProjectProvider(*ctx_.session);
      r = ed::ComposeIf(e, filterMode_, plugin.get(), ed::ProviderFieldTypes(provider.get()));
    }
    if (!Finish(r) && r.focusCompare) compare_->SetFocus();
  }

  bool filterMode_;
  // Set once in the constructor. Without fields there is nothing to compare, and the Insert button
  // stays disabled.
  bool hasFields_ = false;
  wxChoice* field_ = nullptr;
  wxChoice* comparison_ = nullptr;
  wxTextCtrl* compare_ = nullptr;
  wxCheckBox* case_ = nullptr;
  Part then_, else_;
};

// ---- Attach File --------------------------------------------------------

class AttachFileDialog final : public InsertDialog {
 public:
  AttachFileDialog(wxWindow* parent, const InsertContext& ctx) : InsertDialog(parent, ctx, "Attach the file...") {
    const auto names = ProjectFieldNames(*ctx.session);
    // Without fields the database choice can still be selected, but OK is then disabled.
    hasFields_ = !names.empty();
    auto* body = new wxBoxSizer(wxVERTICAL);
    auto* intro = new wxStaticText(this, wxID_ANY,
                                   "Specify a file to attach to the e-mail message. You can attach a file from your "
                                   "hard drive or attach the file indicated by a database field.");
    intro->Wrap(440);
    body->Add(intro, 0, wxBOTTOM, 10);
    fromFile_ = new wxRadioButton(this, kIdFromFile, "Attach the &file:", wxDefaultPosition, wxDefaultSize,
                                  wxRB_GROUP);
    body->Add(fromFile_);
    auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
    path_ = new wxTextCtrl(this, kIdPath);
    pathRow->Add(path_, 1, wxALIGN_CENTER_VERTICAL);
    browse_ = new wxButton(this, kIdBrowse, "&Browse...");
    pathRow->Add(browse_, 0, wxLEFT, 6);
    body->Add(pathRow, 0, wxEXPAND | wxLEFT | wxTOP, 6);
    fromField_ = new wxRadioButton(this, kIdFromField, "Attach the file in this &database field:");
    body->Add(fromField_, 0, wxTOP, 10);
    field_ = new wxChoice(this, kIdAttachField);
    body->Add(field_, 0, wxEXPAND | wxLEFT | wxTOP, 6);
    inline_ = new wxCheckBox(this, kIdInline, "This attachment will be displayed within HTML &email");
    body->Add(inline_, 0, wxTOP, 10);
    auto* cidRow = new wxBoxSizer(wxHORIZONTAL);
    cidRow->Add(new wxStaticText(this, wxID_ANY, "Content-&Id:"), 0, wxALIGN_CENTER_VERTICAL);
    contentId_ = new wxTextCtrl(this, kIdContentId);
    cidRow->Add(contentId_, 1, wxLEFT, 6);
    body->Add(cidRow, 0, wxEXPAND | wxLEFT | wxTOP, 6);
    body->Add(DialogButtons(this, "&OK"), 0, wxEXPAND | wxTOP, 12);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(body, 1, wxEXPAND | wxALL, 12);
    SetSizerAndFit(outer);
    CentreOnParent();

    fromFile_->SetValue(true);
    FillChoice(field_, names);
    Apply();
    // Both buttons are bound, so Apply runs whichever of the two the user picks.
    for (wxWindow* w : {static_cast<wxWindow*>(fromFile_), static_cast<wxWindow*>(fromField_)})
      w->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Apply(); });
    inline_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { Apply(); });
    browse_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBrowse(); });
    BindButtons(kv::shared::help::kAttachingFiles, [this] { OnOk(); });
    path_->SetFocus();
  }

 private:
  ed::AttachEntries Entries() const {
    ed::AttachEntries e;
    e.fromFile = fromFile_->GetValue();
    e.path = U16(path_->GetValue());
    e.field = U16(field_->GetStringSelection());
    e.isInline = inline_->GetValue();
    e.contentId = U16(contentId_->GetValue());
    return e;
  }

  // Enables either the path controls or the field list, and the Content-Id box only while the
  // inline box is checked. Disabled controls keep their contents, so switching back and forth
  // loses nothing.
  void Apply() {
    const ed::AttachControls c = ed::AttachDialogControls(Entries(), hasFields_);
    FindWindow(wxID_OK)->Enable(c.ok);
    path_->Enable(c.path);
    browse_->Enable(c.browse);
    field_->Enable(c.field);
    contentId_->Enable(c.contentId);
  }

  void OnBrowse() {
    wxFileDialog dlg(this, wxFileSelectorPromptStr, "", "", "All files (*.*)|*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    // Cancelling leaves a path typed earlier as it was.
    if (dlg.ShowModal() == wxID_OK) path_->SetValue(dlg.GetPath());
  }

  // The plug-in is obtained first, so a language failure is reported before the path is looked at.
  // ComposeAttach receives the file test and the question as functions, which keeps the window out
  // of the insert logic.
  void OnOk() {
    const ed::AttachEntries e = Entries();
    ComPtr<IKvScriptPlugin> plugin;
    ed::DialogResult r;
    if (ed::Status s = ed::PluginFor(*ctx_.session, ProjectLanguage(*ctx_.session), &plugin); !s) {
      r.message = s.message;
    } else {
      r = ed::ComposeAttach(e, plugin.get(), ed::FileExists,
                            [this](const std::u16string& q) { return AskYesNoCancel(this, q); });
    }
    Finish(r);
  }

  bool hasFields_ = false;
  wxRadioButton* fromFile_ = nullptr;
  wxRadioButton* fromField_ = nullptr;
  wxTextCtrl* path_ = nullptr;
  wxButton* browse_ = nullptr;
  wxChoice* field_ = nullptr;
  wxCheckBox* inline_ = nullptr;
  wxTextCtrl* contentId_ = nullptr;
};

}  // namespace

// The dialog lives on the stack, and the statement is copied into the result before it is
// destroyed. Cancel, or closing the window, gives nullopt.
std::optional<std::u16string> RunInsertIfDialog(wxWindow* parent, const InsertContext& ctx, bool filterMode) {
  InsertIfDialog dlg(parent, ctx, filterMode);
  if (dlg.ShowModal() != wxID_OK) return std::nullopt;
  return dlg.statement();
}

std::optional<std::u16string> RunAttachFileDialog(wxWindow* parent, const InsertContext& ctx) {
  AttachFileDialog dlg(parent, ctx);
  if (dlg.ShowModal() != wxID_OK) return std::nullopt;
  return dlg.statement();
}

// ---- the floating field list ----------------------------------------------

FieldListWindow::FieldListWindow(wxWindow* parent, const InsertContext& ctx, TargetFn target)
    : wxFrame(parent, wxID_ANY, "Fields", wxDefaultPosition, wxSize(180, 240),
              wxRESIZE_BORDER | wxFRAME_TOOL_WINDOW | wxFRAME_FLOAT_ON_PARENT | wxFRAME_NO_TASKBAR | wxCLIP_CHILDREN),
      ctx_(ctx),
      target_(std::move(target)) {
  list_ = new wxListBox(this, kIdFieldList, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                        wxLB_SINGLE | wxLB_NEEDED_SB);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(list_, 1, wxEXPAND);
  SetSizer(sizer);
  // A single click chooses, like a double click: after the list took the
  // click's selection.
  list_->Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
    // Skip lets the list box handle the click itself, and CallAfter delays Choose until that is
    // done. Calling Choose directly could read the previous selection.
    e.Skip();
    CallAfter([this] { Choose(list_->GetSelection()); });
  });
  list_->Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent&) { Choose(list_->GetSelection()); });
  list_->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    // The hook sees keys before the list does. Enter and Escape are consumed here, while other
    // keys are passed on so that arrow keys and typing still move the selection.
    if (e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_NUMPAD_ENTER)
      Choose(list_->GetSelection());
    else if (e.GetKeyCode() == WXK_ESCAPE)
      Hide();
    else
      e.Skip();
  });
  Bind(wxEVT_ACTIVATE, &FieldListWindow::OnActivate, this);
  Refill();
}

void FieldListWindow::Refill() {
  // Returning early keeps the old names, where Set with an empty array would clear the list.
  if (!ProjectRecordSetOpen(*ctx_.session)) return;
  list_->Set(ToWxArray(ProjectFieldNames(*ctx_.session)));
}

void FieldListWindow::ShowAt(const wxPoint& screenPos, const wxSize& size) {
  SetPosition(screenPos);
  // A size with a -1 in either direction is ignored, and the window keeps the size it has.
  if (size.IsFullySpecified()) SetSize(size);
  Show();
  Raise();
  list_->SetFocus();
}

void FieldListWindow::Choose(int index) {
  if (index < 0 || index >= static_cast<int>(list_->GetCount())) return;  // nothing chosen: the list stays
  const std::u16string field = U16(list_->GetString(static_cast<unsigned>(index)));
  if (field.empty()) return;
  // The editor is asked for at each choice and not remembered, because the active view can change
  // while this window exists. With no editor the list only hides.
  IInsertTarget* target = target_ ? target_() : nullptr;
  if (target) {
    ComPtr<IKvScriptPlugin> plugin;
    std::u16string text;
    ed::Status s = ed::PluginFor(*ctx_.session, ProjectLanguage(*ctx_.session), &plugin);
    if (s) s = ed::FieldListText(plugin.get(), field, target->IsCaretInScript(), &text);
    if (!s) {
      // The list hides before the message appears, so the message box takes the parent window as
      // its owner. The editor is left unchanged in this case.
      Hide();
      ShowMessage(GetParent(), s.message, wxOK | wxICON_ERROR);
      return;
    }
    target->ReplaceSelection(text);
  }
  Hide();
}

void FieldListWindow::OnActivate(wxActivateEvent& e) {
  e.Skip();
  // Losing the activation counts as dismissing the list, so a click in another window hides it
  // without inserting anything.
  if (!e.GetActive()) {
    Hide();
  } else if (list_) {
    list_->SetFocus();
  }
}

}  // namespace kv::mailer
