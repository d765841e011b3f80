/*
 * Lets the user edit the project's filter and stores it only after it has been accepted.
 * RunSetFilterCommand reads the session's filter, runs the dialog on it and writes the result
 * back. The constructor creates the engine's editor control before anything else and stops early
 * if that fails, which is why the command tests ready() before ShowModal. While the dialog is
 * open, Build adds conditions to the editor's text, and OnSet checks that text and fills filter_
 * just before closing.
 */
#include "mailer/editing/filter_dialog.h"

#include <wx/button.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "mailer/core/texts.h"
#include "mailer/document/engine_errors.h"
#include "mailer/editing/filter_logic.h"
#include "mailer/editing/editing_ui.h"
#include "platform/com/bstr.h"
#include "platform/com/create.h"
#include "shared/help_launcher.h"
#include "shared/wx/keys.h"
#include "shared/wx/windows.h"

namespace kv::mailer {

namespace ed = kv::mailer::editing;

namespace {

enum : int {
  kIdEditor = 1118,
  kIdBuild = 1119,
  kIdInclude = 1120,
  kIdExclude = 1121,
  kIdWhenSending = 1148,
  kIdHint = 1149,
  kIdSeparator = 1181,
};
// The build menu's entries (menu identifiers stay below 0x7fff here).
enum : int { kIdFirstFilter = wxID_HIGHEST + 1, kIdAndWith, kIdOrWith };

// Binds the engine's editor control, through its interface.
void SetUpEditor(IKvTextEdit* edit, const std::u16string& keywords) {
  ComPtr<IFontDisp> font;
  // Without a font object the control keeps the font it has; otherwise the changed font is handed
  // back with put_Font.
  if (SUCCEEDED(edit->get_Font(font.ReleaseAndGetAddressOf())) && font) {
    font->put_Name(Bstr(u"Courier New"));
    CY size{};
    // CY holds a value times 10,000, so 11.25 becomes 112,500.
    size.int64 = 112500;  // 11.25 pt
    font->put_Size(size);
    font->put_Bold(VARIANT_FALSE);
    edit->put_Font(font.get());
  }
  // Windows colour values: blue in the high byte.
  edit->put_BackColor(0xFFFFFF);
  // Every token kind gets the same white background as the control, so only the text colours tell
  // them apart.
  for (auto put : {&IKvTextEdit::put_KeywordBackColor, &IKvTextEdit::put_OperatorBackColor,
                   &IKvTextEdit::put_ScopeKeywordBackColor, &IKvTextEdit::put_CommentBackColor,
                   &IKvTextEdit::put_StringBackColor, &IKvTextEdit::put_NumberBackColor,
                   &IKvTextEdit::put_AttributeBackColor})
    (edit->*put)(0xFFFFFF);
  // With blue in the high byte, 0xFF0000 is pure blue, and 0x000080 below is dark red.
  edit->put_KeywordForeColor(0xFF0000);
  edit->put_OperatorForeColor(0x800000);
  edit->put_ScopeKeywordForeColor(0x000000);
  edit->put_CommentForeColor(0xC0C0C0);
  edit->put_StringForeColor(0xFF00FF);
  edit->put_NumberForeColor(0x000080);
  edit->put_AttributeForeColor(0x008000);
  edit->put_ScopeParsing(VARIANT_FALSE);
  edit->put_EnableAutoWrapping(VARIANT_TRUE);
  edit->put_HandleTab(VARIANT_FALSE);
  edit->put_Keywords(Bstr(keywords));
  edit->put_Enabled(VARIANT_TRUE);
}

}  // namespace

FilterDialog::FilterDialog(wxWindow* parent, const InsertContext& ctx, const std::u16string& filter)
    : wxDialog(parent, wxID_ANY, "Set filter...", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      ctx_(ctx) {
  ComPtr<IKvParser> parser;
  // Each step runs only if the one before it succeeded, so hr ends up holding the first failure's
  // code for the message.
  HRESULT hr = kv::CreateInstance(CLSID_KvParser, &parser);
  ComPtr<IKvTextEdit> edit;
  if (SUCCEEDED(hr)) hr = kv::CreateInstance(CLSID_KvTextEdit, &edit);
  ComPtr<IKvControlWindow> place;
  if (SUCCEEDED(hr)) hr = edit.As(&place);
  if (SUCCEEDED(hr)) hr = place->CreateControlWindow(this, kIdEditor, 0, 0, 400, 160);
  void* w = nullptr;
  if (SUCCEEDED(hr)) hr = place->GetControlWindow(&w);
  // A call that succeeds but yields no window is also a failure; hr then holds no error code, so
  // E_FAIL stands in for it.
  if (FAILED(hr) || !w) {
    ShowMessage(parent, document::EngineErrorText(FAILED(hr) ? hr : E_FAIL), wxOK | wxICON_ERROR);
    // The dialog is left without controls or handlers here and must not be shown.
    return;
  }
  edit_ = edit;
  // The window arrives as a void pointer, so this cast is right only if the control stored it as a
  // wxWindow pointer.
  editWindow_ = static_cast<wxWindow*>(w);

  const ed::StoredFilter stored = ed::ReadStoredFilter(filter);
  SetUpEditor(edit_.get(), ParserKeywords(parser.get()));
  // The condition is edited in the engine's editor control, through its interface.
  edit_->put_Text(Bstr(stored.condition));

  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(new wxStaticText(this, wxID_ANY, "Current &Filter:"), 0, wxBOTTOM, 4);
  body->Add(editWindow_, 1, wxEXPAND);
  auto* buildRow = new wxBoxSizer(wxHORIZONTAL);
  buildRow->AddStretchSpacer();
  buildRow->Add(new wxStaticText(this, kIdHint, "Click Build Filter to Start"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
                8);
  build_ = new wxButton(this, kIdBuild, wxString::FromUTF8("&Build Filter \u25BE"));
  buildRow->Add(build_);
  body->Add(buildRow, 0, wxEXPAND | wxTOP, 6);
  body->Add(new wxStaticText(this, kIdWhenSending, "When sending..."), 0, wxTOP, 6);
  // wxRB_GROUP starts the group and the next radio button joins it, so exclude_ must be created
  // right after include_ for the two to switch each other off.
  include_ = new wxRadioButton(this, kIdInclude, "I&nclude only the entries that match", wxDefaultPosition,
                               wxDefaultSize, wxRB_GROUP);
  exclude_ = new wxRadioButton(this, kIdExclude, "&Exclude the matching entries");
  body->Add(include_, 0, wxLEFT | wxTOP, 6);
  body->Add(exclude_, 0, wxLEFT | wxTOP, 6);
  (stored.exclude ? exclude_ : include_)->SetValue(true);
  body->Add(new wxStaticLine(this, kIdSeparator), 0, wxEXPAND | wxTOP | wxBOTTOM, 8);
  body->Add(DialogButtons(this, "&Set"), 0, wxEXPAND);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(body, 1, wxEXPAND | wxALL, 10);
  SetSizer(outer);
  // Sizes are given in dialog units, so they grow with the dialog's font.
  SetMinSize(ConvertDialogToPixels(wxSize(216, 180)));
  SetSize(ConvertDialogToPixels(wxSize(300, 220)));
  CentreOnParent();

  // The editor control takes Alt+letter as typing: the dialog's mnemonics
  // come first.
  wxui::BindMnemonics(this);
  build_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBuild(); });
  // The menu is popped up on the dialog, so its choices arrive here. The joiner travels as an int
  // and Build casts it back.
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { Build(static_cast<int>(ed::Joiner::First)); }, kIdFirstFilter);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { Build(static_cast<int>(ed::Joiner::And)); }, kIdAndWith);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { Build(static_cast<int>(ed::Joiner::Or)); }, kIdOrWith);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSet(); }, wxID_OK);
  // This lambda is a local of the constructor, so each handler below captures its own copy.
  auto help = [this] {
    wxui::ShowHelpOrError(this, kv::shared::help::kFilters, kv::shared::MailerHelpOptions(), texts::kAppTitle);
  };
  Bind(wxEVT_BUTTON, [help](wxCommandEvent&) { help(); }, wxID_HELP);
  Bind(wxEVT_HELP, [help](wxHelpEvent&) { help(); });
  editWindow_->SetFocus();
}

// Gives an empty text when there is no editor.
std::u16string FilterDialog::EditorText() const {
  Bstr text;
  if (edit_) edit_->get_Text(&text);
  return text.str();
}

void FilterDialog::OnBuild() {
  // The state is worked out from the text at each click, so the enabled entries follow what has
  // been typed since.
  const ed::BuildMenuState state = ed::BuildMenu(EditorText());
  wxMenu menu;
  menu.Append(kIdFirstFilter, "&First Filter")->Enable(state.first);
  menu.Append(kIdAndWith, "&AND with existing...")->Enable(state.andWith);
  menu.Append(kIdOrWith, "&OR with existing...")->Enable(state.orWith);
  // The menu opens at the button's lower left corner: a button at (200, 180) that is 26 pixels
  // high puts it at (200, 206). PopupMenu returns once the menu is closed, so the menu can be a
  // local.
  PopupMenu(&menu, build_->GetPosition() + wxPoint(0, build_->GetSize().y));
}

void FilterDialog::Build(int joiner) {
  const auto statement = RunInsertIfDialog(this, ctx_, true);
  // A cancelled dialog or an empty statement leaves the editor's text as it was.
  if (!statement || statement->empty()) return;
  const std::u16string text =
      ed::ConditionInsertion(static_cast<ed::Joiner>(joiner), ed::ConditionOfIfStatement(*statement));
  // The condition is taken out of the If statement, combined with the chosen joiner, and replaces
  // the editor's selection rather than its whole text.
  edit_->ReplaceSel(Bstr(text));
  editWindow_->SetFocus();
}

void FilterDialog::OnSet() {
  // The constructor's parser was released when it returned, so the check creates its own.
  ComPtr<IKvParser> parser;
  HRESULT hr = kv::CreateInstance(CLSID_KvParser, &parser);
  if (FAILED(hr)) {
    ShowMessage(this, document::EngineErrorText(hr), wxOK | wxICON_ERROR);
    return;
  }
  auto provider = ProjectProvider(*ctx_.session);
  const ed::FilterCheck check = ed::AcceptFilter(EditorText(), exclude_->GetValue(), parser.get(), provider.get());
  // A refused filter keeps the dialog open with the typed text intact, and filter_ is not touched.
  if (!check.ok) {
    ShowMessage(this, check.message, wxOK | wxICON_ERROR);
    editWindow_->SetFocus();
    return;
  }
  // Stored before EndModal because the command reads it once ShowModal has returned.
  filter_ = check.filter;
  EndModal(wxID_OK);
}

void RunSetFilterCommand(wxWindow* parent, document::Session& session, const std::function<void()>& filterChanged) {
  std::u16string current;
  if (HRESULT hr = session.Filter(&current); FAILED(hr)) {
    ShowMessage(parent, document::EngineErrorText(hr), wxOK | wxICON_ERROR);
    return;
  }
  FilterDialog dlg(parent, InsertContext{&session}, current);
  // Cancelling leaves the session's filter and its modified flag alone.
  if (!dlg.ready() || dlg.ShowModal() != wxID_OK) return;
  if (HRESULT hr = session.SetFilter(dlg.filter()); FAILED(hr)) {
    ShowMessage(parent, document::EngineErrorText(hr), wxOK | wxICON_ERROR);
    return;
  }
  // Reached only after the session took the filter, so a failed SetFilter neither marks the
  // project modified nor calls filterChanged.
  session.SetModified(true);
  // The callback is optional; calling an empty std::function would throw.
  if (filterChanged) filterChanged();
}

}  // namespace kv::mailer
