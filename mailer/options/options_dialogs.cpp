/*
 * Builds the options, server, proxy, results and list dialogs and opens them from the frame's menu
 * commands. The settings dialogs work on a model: ToModel copies the controls into it, the model
 * decides what is valid or enabled, and FromModel shows its answer. Handlers copy the controls
 * first, or text typed since the last copy would be lost. The server and proxy dialogs edit
 * copies, which reach the sheet's model through a commit callback. A save returns an invalid
 * field, which gets selected, or an error text, and the dialog closes only without either.
 */
#include "mailer/options/options_dialogs.h"

#include <string.h>

#include <utility>

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/docview.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include "mailer/core/checks.h"
#include "mailer/core/commands.h"
#include "mailer/core/texts.h"
#include "mailer/document/engine_errors.h"
#include "shared/wx/dialog_layout.h"
#include "shared/wx/text.h"
#include "shared/help_launcher.h"
#include "shared/wx/windows.h"
#include "shared/sending_settings.h"

namespace kv::mailer {
namespace {

using options::Field;
using options::FieldError;
using options::IntRange;
using options::SaveResult;

// Control identifiers, as the rest of the program knows them.
enum : int {
  kIdLocalServer = 1100,
  kIdRemoteServer = 1101,
  kIdSettings = 1164,
  kIdProxy = 1165,
  kIdAutoWrap = 1147,
  kIdLogBrowse = 1014,
  kIdAuth = 1195,
  kIdEsmtp = 1197,
  kIdPop3 = 1198,
  // The first of five ids in a row: the proxy dialog adds the type, 0 to 4, so 1204 to 1208 are
  // taken.
  kIdProxyNone = 1204,
  kIdBrowseReport = 1171,
  kIdBrowseOutput = 1172,
  // These numbers repeat those of the report and output buttons. The two pairs sit in different
  // dialogs, each with its own bindings, so they do not meet; within one dialog the ids must
  // differ, because the handlers are bound by id.
  kIdBrowseSendOnly = 1171,
  kIdBrowseDoNotSend = 1172,
  kIdClearSendOnly = 1175,
  kIdClearDoNotSend = 1176,
  kIdSheetHelp = 1300,
  kIdSheetCancel = 1301,
};

void Warn(wxWindow* parent, const std::string& text, long icon = wxICON_EXCLAMATION) {
  wxMessageBox(wxui::ToWx(text), texts::kAppTitle, wxOK | icon, parent);
}

void Help(wxWindow* parent, int topic) {
  wxui::ShowHelpOrError(parent, topic, kv::shared::MailerHelpOptions(), texts::kAppTitle);
}

// F1 presses the dialog's Help button.
void HelpOnF1(wxWindow* w, int helpId = wxID_HELP) {
  // An accelerator arrives as a menu event with this id, so a dialog calling this must bind
  // wxEVT_MENU for it as well as the button's own event.
  wxAcceleratorEntry f1(wxACCEL_NORMAL, WXK_F1, helpId);
  w->SetAcceleratorTable(wxAcceleratorTable(1, &f1));
}

// Empties a password control, overwriting what it held in our copy.
void ClearSecret(wxTextCtrl* t) {
  wxString v = t->GetValue();
  for (auto it = v.begin(); it != v.end(); ++it) *it = ' ';
  t->ChangeValue(wxString());
}

std::string Text(const wxTextCtrl* t) { return wxui::FromWx(t->GetValue()); }

wxStaticText* Label(wxWindow* parent, const char* text) { return new wxStaticText(parent, wxID_ANY, wxui::ToWx(text)); }

// Created in tab order: the label first, so its mnemonic reaches the
// field after it.
IntField MakeIntField(wxWindow* parent, const IntRange& range, const char* before = nullptr,
                      const char* after = nullptr, const wxValidator& validator = wxDefaultValidator) {
  // The range limits the spin only. Text outside it, or text that is no number, stays in the field
  // as typed until the model checks it.
  IntField f;
  if (before) f.before = Label(parent, before);
  f.text = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(70, -1), 0, validator);
  f.spin = new wxSpinButton(parent, wxID_ANY, wxDefaultPosition, wxSize(-1, f.text->GetBestSize().y),
                            wxSP_VERTICAL | wxSP_ARROW_KEYS);
  if (after) f.after = Label(parent, after);
  f.spin->SetRange(static_cast<int>(range.lo), static_cast<int>(range.hi));
  // The handlers take the two pointers by value: `f` is a local that is returned by value, so a
  // reference to it would not outlive this call.
  wxTextCtrl* text = f.text;
  wxSpinButton* spin = f.spin;
  // SetValue sends wxEVT_TEXT, so this runs the handler below, which gives the spin the number it
  // already has and ends there.
  spin->Bind(wxEVT_SPIN, [text, spin](wxSpinEvent&) { text->SetValue(wxString::Format("%d", spin->GetValue())); });
  // The spin starts from what the field shows.
  text->Bind(wxEVT_TEXT, [text, spin, range](wxCommandEvent& e) {
    // With a range of 1 to 20, typing 25 puts the spin at 2 after the first digit and leaves it
    // there after the second, so the next arrow press counts from 2.
    if (auto v = options::ParseInteger(wxui::FromWx(text->GetValue())); v && *v >= range.lo && *v <= range.hi)
      spin->SetValue(static_cast<int>(*v));
    e.Skip();
  });
  return f;
}

// [label] [text][spin] [label]
wxSizer* IntRow(IntField& f) {
  // Either label may be null, which leaves a row of just the text and its spin.
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  if (f.before) row->Add(f.before, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  row->Add(f.text, 0, wxALIGN_CENTER_VERTICAL);
  row->Add(f.spin, 0, wxALIGN_CENTER_VERTICAL);
  if (f.after) row->Add(f.after, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
  return row;
}

void ShowValue(IntField& f, const std::string& value) {
  // ChangeValue sends no wxEVT_TEXT, so the handler that keeps the spin in step does not run and
  // the spin is set here by the same rule. A stored value outside the range is shown as it is,
  // without moving the spin.
  f.text->ChangeValue(wxui::ToWx(value));
  if (auto v = options::ParseInteger(value); v && *v >= f.spin->GetMin() && *v <= f.spin->GetMax())
    f.spin->SetValue(static_cast<int>(*v));
}

void Select(IntField& f) {
  f.text->SetFocus();
  f.text->SelectAll();
}

// Shows a model's failed field: the message, then the field selected.
void ShowFieldError(wxWindow* parent, const FieldError& e, const std::map<Field, IntField*>& fields) {
  // The message box is modal, so the field is selected after it closes; selected earlier, it would
  // lose the focus to the box. A field that is not in the map gets the message alone.
  Warn(parent, e.message);
  if (auto it = fields.find(e.field); it != fields.end()) Select(*it->second);
}

// The file dialogs of the list and report fields: the folder and the name
// (without extension) of `current` proposed.
std::optional<std::string> AskCsvFile(wxWindow* parent, const std::string& current, bool save) {
  // An empty `current` proposes neither folder nor name, which leaves the starting place to the
  // toolkit.
  wxFileName proposed(wxui::ToWx(current));
  long style = save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  wxFileDialog dlg(parent, save ? "Save As" : "Open", current.empty() ? wxString() : proposed.GetPath(),
                   current.empty() ? wxString() : proposed.GetName(),
                   wxui::ToWx(DialogFilter(options::kAddressListFileFilter)), style);
  if (dlg.ShowModal() != wxID_OK) return std::nullopt;
  wxFileName chosen(dlg.GetPath());
  // Index 0 is the *.csv entry of the filter: "result" becomes "result.csv". With an extension of
  // its own, or under "All files", the name stays as typed.
  if (save && !chosen.HasExt() && dlg.GetFilterIndex() == 0) chosen.SetExt("csv");
  return wxui::FromWx(chosen.GetFullPath());
}

}  // namespace

void IntField::Enable(bool on) {
  // Labels are optional, hence the null test below. They are switched with the field so that the
  // whole row looks alike.
  for (wxWindow* w : {static_cast<wxWindow*>(text), static_cast<wxWindow*>(spin), static_cast<wxWindow*>(before),
                      static_cast<wxWindow*>(after)})
    if (w) w->Enable(on);
}

// ---- Remote SMTP Server Settings -------------------------------------------

RemoteServerSettingsDialog::RemoteServerSettingsDialog(wxWindow* parent, options::RemoteServerDialog& model,
                                                       Commit commit)
    : wxDialog(parent, wxID_ANY, "Remote SMTP Server Settings"), m_(model), commit_(std::move(commit)) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  auth_ = new wxCheckBox(this, kIdAuth, "Use &authenticated SMTP settings");
  body->Add(auth_, 0, wxBOTTOM, 6);
  auto* method = new wxStaticBoxSizer(wxHORIZONTAL, this, "Method");
  // wxRB_GROUP on the first button starts the group and POP3 joins it, so choosing one clears the
  // other.
  esmtp_ = new wxRadioButton(method->GetStaticBox(), kIdEsmtp, "ESMTP", wxDefaultPosition, wxDefaultSize,
                             wxRB_GROUP);
  pop3_ = new wxRadioButton(method->GetStaticBox(), kIdPop3, "POP3");
  method->Add(esmtp_, 0, wxALL, 4);
  method->Add(pop3_, 0, wxALL, 4);
  body->Add(method, 0, wxEXPAND | wxBOTTOM, 6);

  auto* grid = new wxFlexGridSizer(2, 6, 6);
  grid->AddGrowableCol(1);
  grid->Add(Label(this, "&Login:"), 0, wxALIGN_CENTER_VERTICAL);
  login_ = new wxTextCtrl(this, wxID_ANY);
  grid->Add(login_, 1, wxEXPAND);
  grid->Add(Label(this, "&Password:"), 0, wxALIGN_CENTER_VERTICAL);
  password_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  grid->Add(password_, 1, wxEXPAND);
  port_ = MakeIntField(this, options::kSmtpPortRange, "&SMTP port number:");
  retries_ = MakeIntField(this, options::kRetriesRange, "&Number of retries:");
  interval_ = MakeIntField(this, options::kIntervalRange, "&Interval between retries (in sec):");
  // IntRow would put the label next to the text, and a window may be in one sizer only. The label
  // is therefore taken out of the field while IntRow runs and put back afterwards, so that
  // IntField::Enable still reaches it.
  for (IntField* field : {&port_, &retries_, &interval_}) {
    // The label goes in the grid's first column, the field and its spin in
    // the second.
    wxStaticText* label = std::exchange(field->before, nullptr);
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(IntRow(*field));
    field->before = label;
  }
  body->Add(grid, 0, wxEXPAND);
  body->Add(wxui::ButtonRow(this, {{wxID_OK, "&OK"}, {wxID_CANCEL, "&Cancel"}}, wxID_OK), 0, wxEXPAND | wxTOP, 12);

  auth_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
    // The typed login and password must be in the model before SetAuthenticate, which may change
    // them; the two controls are then filled from the model again. The number fields are copied
    // too but need no refresh.
    ToModel();
    m_.SetAuthenticate(m_.authenticate);
    login_->ChangeValue(wxui::ToWx(m_.login));
    password_->ChangeValue(wxui::ToWx(m_.password));
    UpdateEnabled();
  });
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); }, wxID_OK);
  // Cancel never calls commit_, so what was typed goes no further than this dialog's model. The
  // handler does not skip the event, so it has to end the dialog itself.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    ClearSecret(password_);
    EndModal(wxID_CANCEL);
  }, wxID_CANCEL);
  // FromModel fills every control and sets the first enabled state, so it has to wait until all of
  // them exist.
  FromModel();
  wxui::FinishDialog(this, body);
}

// Port, retries and interval go over as text, not as numbers, so a wrong entry reaches the check
// in the commit intact and can be reported against its field.
void RemoteServerSettingsDialog::ToModel() {
  m_.authenticate = auth_->GetValue();
  m_.pop3 = pop3_->GetValue();
  m_.login = Text(login_);
  m_.password = Text(password_);
  m_.port = Text(port_.text);
  m_.retries = Text(retries_.text);
  m_.interval = Text(interval_.text);
}

void RemoteServerSettingsDialog::FromModel() {
  auth_->SetValue(m_.authenticate);
  (m_.pop3 ? pop3_ : esmtp_)->SetValue(true);
  login_->ChangeValue(wxui::ToWx(m_.login));
  password_->ChangeValue(wxui::ToWx(m_.password));
  ShowValue(port_, m_.port);
  ShowValue(retries_, m_.retries);
  ShowValue(interval_, m_.interval);
  UpdateEnabled();
}

// Only the method and the credentials depend on the check box; port, retries and interval can be
// edited either way. The state is read from the model, so the controls must have been copied into
// it before.
void RemoteServerSettingsDialog::UpdateEnabled() {
  const bool on = m_.CredentialsEnabled();
  for (wxWindow* w : {static_cast<wxWindow*>(esmtp_), static_cast<wxWindow*>(pop3_),
                      static_cast<wxWindow*>(login_), static_cast<wxWindow*>(password_)})
    w->Enable(on);
}

void RemoteServerSettingsDialog::OnOk() {
  ToModel();
  const SaveResult r = commit_(m_);
  // An invalid number returns before the password control is emptied, so the user can correct the
  // number without typing the password again.
  if (r.invalid) {
    ShowFieldError(this, *r.invalid, {{Field::SmtpPort, &port_}, {Field::Retries, &retries_},
                                      {Field::Interval, &interval_}});
    return;
  }
  // The model is done with the password: the control lets it go too.
  ClearSecret(password_);
  if (!r.error.empty()) {
    Warn(this, r.error, wxICON_ERROR);
    return;
  }
  EndModal(wxID_OK);
}

// ---- Proxy Settings --------------------------------------------------------

ProxySettingsDialog::ProxySettingsDialog(wxWindow* parent, options::ProxyDialog& model, Commit commit)
    : wxDialog(parent, wxID_ANY, "Proxy Settings"), m_(model), commit_(std::move(commit)) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  static constexpr const char* kTypeLabels[] = {"&Do not use proxy", "Use SOCKS &4 proxy", "Use SOCKS 4&A proxy",
                                                "Use SOCKS &5 proxy", "Use H&TTP 1.1 proxy"};
  // The index is the proxy type itself: it picks the label, the id and the place in types_, and
  // SelectType receives it. The labels must therefore stay in type order.
  for (int t = 0; t < 5; ++t) {
    types_[static_cast<size_t>(t)] = new wxRadioButton(this, kIdProxyNone + t, kTypeLabels[t], wxDefaultPosition,
                                                        wxDefaultSize, t == 0 ? wxRB_GROUP : 0);
    body->Add(types_[static_cast<size_t>(t)], 0, wxBOTTOM, 4);
    // `t` is captured by value, so each button keeps its own type. ToModel comes first because
    // FromModel rewrites all the controls, and host or user text typed just before the click would
    // otherwise be replaced by older values.
    types_[static_cast<size_t>(t)]->Bind(wxEVT_RADIOBUTTON, [this, t](wxCommandEvent&) {
      ToModel();
      m_.SelectType(t);
      FromModel();
    });
  }
  auto* grid = new wxFlexGridSizer(2, 6, 6);
  grid->AddGrowableCol(1);
  auto* hostLabel = Label(this, "Proxy &Host:");
  host_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(220, -1));
  auto* portLabel = Label(this, "Proxy &Port:");
  // The port label is made separately just above, so the field is built without one. The validator
  // lets only digits be typed; whether the number lies in the range is still for the commit to
  // say.
  port_ = MakeIntField(this, options::kProxyPortRange, nullptr, nullptr, wxTextValidator(wxFILTER_DIGITS));
  grid->Add(hostLabel, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(host_, 1, wxEXPAND);
  grid->Add(portLabel, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(IntRow(port_));
  body->Add(grid, 0, wxEXPAND | wxTOP | wxBOTTOM, 6);
  // Kept so that FromModel can grey each label together with its field; port_ does not know its
  // label here.
  addressLabels_ = {hostLabel, portLabel};

  auth_ = new wxCheckBox(this, kIdAuth, "Use SOCKS 5 / HTTP 1.1 authe&ntication");
  body->Add(auth_, 0, wxBOTTOM, 6);
  auto* creds = new wxFlexGridSizer(2, 6, 6);
  creds->AddGrowableCol(1);
  auto* userLabel = Label(this, "Proxy &User:");
  user_ = new wxTextCtrl(this, wxID_ANY);
  auto* passwordLabel = Label(this, "Proxy Pass&word:");
  password_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  creds->Add(userLabel, 0, wxALIGN_CENTER_VERTICAL);
  creds->Add(user_, 1, wxEXPAND);
  creds->Add(passwordLabel, 0, wxALIGN_CENTER_VERTICAL);
  creds->Add(password_, 1, wxEXPAND);
  body->Add(creds, 0, wxEXPAND);
  authLabels_ = {userLabel, passwordLabel};
  body->Add(wxui::ButtonRow(this, {{wxID_OK, "&OK"}, {wxID_CANCEL, "&Cancel"}}, wxID_OK), 0, wxEXPAND | wxTOP, 12);

  auth_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
    // The full round trip is needed because the model may answer the new tick with other enabled
    // states, while the texts typed so far come back unchanged through it.
    ToModel();
    FromModel();
  });
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); }, wxID_OK);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    ClearSecret(password_);
    EndModal(wxID_CANCEL);
  }, wxID_CANCEL);
  FromModel();
  wxui::FinishDialog(this, body);
}

void ProxySettingsDialog::ToModel() {
  // The button that is set gives the type by its index. Were none set, the model would keep the
  // type it had.
  for (int t = 0; t < 5; ++t)
    if (types_[static_cast<size_t>(t)]->GetValue()) m_.type = t;
  m_.host = Text(host_);
  m_.port = Text(port_.text);
  m_.authenticate = auth_->GetValue();
  m_.user = Text(user_);
  m_.password = Text(password_);
}

void ProxySettingsDialog::FromModel() {
  // The type is used as an index, so the model must hold 0 to 4 here.
  types_[static_cast<size_t>(m_.type)]->SetValue(true);
  host_->ChangeValue(wxui::ToWx(m_.host));
  ShowValue(port_, m_.port);
  auth_->SetValue(m_.authenticate);
  user_->ChangeValue(wxui::ToWx(m_.user));
  password_->ChangeValue(wxui::ToWx(m_.password));
  // Two separate questions to the model: whether the type has an address at all, and whether it
  // can authenticate. Host and port follow the first, the check box and the credentials the
  // second.
  const bool address = m_.AddressEnabled(), authOffered = m_.AuthenticationEnabled();
  host_->Enable(address);
  port_.Enable(address);
  for (wxWindow* w : addressLabels_) w->Enable(address);
  auth_->Enable(authOffered);
  for (wxWindow* w : {static_cast<wxWindow*>(user_), static_cast<wxWindow*>(password_)}) w->Enable(authOffered);
  for (wxWindow* w : authLabels_) w->Enable(authOffered);
}

void ProxySettingsDialog::OnOk() {
  ToModel();
  const SaveResult r = commit_(m_);
  if (r.invalid) {
    // The port is the one field that can be selected here; another invalid field would be reported
    // by its message alone.
    ShowFieldError(this, *r.invalid, {{Field::ProxyPort, &port_}});
    return;
  }
  ClearSecret(password_);
  if (!r.error.empty()) {
    Warn(this, r.error, wxICON_ERROR);
    return;
  }
  EndModal(wxID_OK);
}

// ---- The options sheet -----------------------------------------------------

OptionsSheetDialog::OptionsSheetDialog(wxWindow* parent, options::OptionsSheet& model, std::string programDir)
    : m_(model), programDir_(std::move(programDir)) {
  // The base class is built empty, so Create must run before the inner sizer or the book control
  // is asked for.
  Create(parent, wxID_ANY, "Korvo Mailer Options");
  // Help and Cancel carry no mnemonic, so the pages' own ("t&hreads", "line
  // &concatenation") work; F1 and Escape reach them. Ids of their own keep
  // the toolkit from putting its stock labels back.
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, kIdSheetHelp, "Help"));
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, kIdSheetCancel, "Cancel"), 0, wxLEFT, 6);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxLEFT, 6);
  GetInnerSizer()->Add(buttons, wxSizerFlags().Expand().Border(wxALL, 6));
  // Escape looks for wxID_CANCEL by default. The Cancel button has an id of its own, so it has to
  // be named here.
  SetEscapeId(kIdSheetCancel);
  wxBookCtrlBase* book = GetBookCtrl();
  // The page order must match options::OptionsPage: the handlers below take index 0 for the Send
  // page and cast the other indexes to that type.
  book->AddPage(BuildSendPage(book), "Send Options", true);
  book->AddPage(BuildStartupPage(book), "Startup Options");
  book->AddPage(BuildMailPage(book), "Mail Options");
  // The page handlers are not bound yet, so the first page is reported to the model by hand; later
  // ones go through the page-changed event.
  m_.Show(options::OptionsPage::Send);
  LayoutDialog();
  HelpOnF1(this, kIdSheetHelp);

  // Leaving a page validates it first.
  book->Bind(wxEVT_BOOKCTRL_PAGE_CHANGING, [this](wxBookCtrlEvent& e) {
    // Only leaving the Send page, index 0, is held up; the other two can be left freely, and their
    // controls are read on OK.
    if (e.GetOldSelection() == 0) {
      SendToModel();
      if (auto error = m_.ValidatePage(options::OptionsPage::Send)) {
        e.Veto();
        // The message has to wait until the book is done with the vetoed change, since it opens a
        // modal box and moves the focus. The error is copied into the lambda because the local one
        // is gone by the time it runs.
        CallAfter([this, err = *error] { ShowInvalid(err); });
        return;
      }
    }
    e.Skip();
  });
  book->Bind(wxEVT_BOOKCTRL_PAGE_CHANGED, [this](wxBookCtrlEvent& e) {
    // The selection can be -1 when no page is chosen, so it is checked before the cast.
    if (e.GetSelection() >= 0 && e.GetSelection() < 3) m_.Show(static_cast<options::OptionsPage>(e.GetSelection()));
    e.Skip();
  });
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); }, wxID_OK);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, kIdSheetCancel);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Help(this, kv::shared::help::kOptions); }, kIdSheetHelp);
  // The same help for F1, which comes in as a menu event and not as a press of the button.
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { Help(this, kv::shared::help::kOptions); }, kIdSheetHelp);
}

wxWindow* OptionsSheetDialog::BuildSendPage(wxWindow* book) {
  auto* page = new wxPanel(book);
  auto* body = new wxBoxSizer(wxVERTICAL);
  auto* server = new wxStaticBoxSizer(wxVERTICAL, page, "Please specify the SMTP server that will be used to send e-mail");
  // Controls placed inside a static box are made its children, not the page's; their command
  // events still travel up to the page.
  wxWindow* box = server->GetStaticBox();
  local_ = new wxRadioButton(box, kIdLocalServer, "Use &local server", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  remote_ = new wxRadioButton(box, kIdRemoteServer, "Use &remote server");
  server->Add(local_, 0, wxALL, 3);
  auto* hostRow = new wxBoxSizer(wxHORIZONTAL);
  hostRow->Add(remote_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
  hostRow->Add(Label(box, "SMTP &Mail Server:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  host_ = new wxTextCtrl(box, 1000, wxEmptyString, wxDefaultPosition, wxSize(200, -1));
  hostRow->Add(host_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  settings_ = new wxButton(box, kIdSettings, "&Settings...");
  hostRow->Add(settings_, 0, wxALIGN_CENTER_VERTICAL);
  server->Add(hostRow, 0, wxEXPAND | wxALL, 3);
  timeout_ = MakeIntField(box, options::kTimeoutRange, "Operation &timeout:", "sec.");
  // IntRow's sizer is kept so that the proxy button can share the line, pushed to the right by the
  // stretch spacer.
  auto* timeoutRow = IntRow(timeout_);
  timeoutRow->AddStretchSpacer();
  timeoutRow->Add(new wxButton(box, kIdProxy, "Pro&xy Settings..."), 0, wxALIGN_CENTER_VERTICAL);
  server->Add(timeoutRow, 0, wxEXPAND | wxALL, 3);
  threads_ = MakeIntField(box, options::kThreadsRange, "Number of t&hreads:", "(from 1 to 20, 10 recommended)");
  server->Add(IntRow(threads_), 0, wxALL, 3);
  body->Add(server, 0, wxEXPAND | wxALL, 6);

  auto* editor = new wxStaticBoxSizer(wxVERTICAL, page, "Text Editor Options");
  box = editor->GetStaticBox();
  autoWrap_ = new wxCheckBox(box, kIdAutoWrap, "Enable text &auto-wrapping");
  editor->Add(autoWrap_, 0, wxALL, 3);
  wrap_ = MakeIntField(box, options::kWrapRange, "Automatically &wrap text at", "characters, when sending");
  editor->Add(IntRow(wrap_), 0, wxALL, 3);
  concat_ = new wxCheckBox(box, 1159, "Enable line &concatenation");
  editor->Add(concat_, 0, wxALL, 3);
  body->Add(editor, 0, wxEXPAND | wxALL, 6);
  page->SetSizer(body);

  local_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) {
    // ChooseLocalServer works on the model, so the fields are copied in first. Afterwards only the
    // enabled states are refreshed; the texts on the page stay as they are.
    SendToModel();
    m_.send.ChooseLocalServer();
    UpdateSendEnabled();
  });
  remote_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) {
    SendToModel();
    m_.send.ChooseRemoteServer();
    UpdateSendEnabled();
  });
  autoWrap_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
    // Without this copy UpdateSendEnabled would still see the old tick and leave the wrap controls
    // in their former state.
    SendToModel();
    UpdateSendEnabled();
  });
  // Leaving the field lets the model settle the width at once, and the outcome is shown. Only this
  // one text is copied, as nothing else is looked at. The event must be skipped on, because the
  // native control needs its own focus handling.
  wrap_.text->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
    m_.send.wrapWidth = Text(wrap_.text);
    m_.send.LeaveWrapField();
    ShowValue(wrap_, m_.send.wrapWidth);
    e.Skip();
  });
  settings_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnRemoteServer(); });
  // The proxy button has no member, so its event is caught by id on the way up through the page.
  page->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnProxy(); }, kIdProxy);
  // Last, because it fills and enables controls from both boxes.
  SendFromModel();
  return page;
}

wxWindow* OptionsSheetDialog::BuildStartupPage(wxWindow* book) {
  auto* page = new wxPanel(book);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, page, "Startup options");
  skipWizard_ = new wxCheckBox(box->GetStaticBox(), 1104, "Skip &wizard at startup");
  dontCheckExt_ = new wxCheckBox(box->GetStaticBox(), 1105, "Do not &check for .kvq extension");
  box->Add(skipWizard_, 0, wxALL, 3);
  box->Add(dontCheckExt_, 0, wxALL, 3);
  // Nothing is bound to these boxes: they are filled here and read back in OnOk, so until then the
  // model keeps its values.
  skipWizard_->SetValue(m_.startup.skipWizard);
  dontCheckExt_->SetValue(m_.startup.dontCheckExtension);
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(box, 0, wxEXPAND | wxALL, 6);
  page->SetSizer(body);
  return page;
}

wxWindow* OptionsSheetDialog::BuildMailPage(wxWindow* book) {
  auto* page = new wxPanel(book);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, page, "When sending...");
  wxWindow* b = box->GetStaticBox();
  duplicates_ = new wxCheckBox(b, 1161, "Disable &duplicate emails");
  validOnly_ = new wxCheckBox(b, 1160, "Send only &valid email addresses");
  validOnly_->Hide();  // kept in the settings, not offered
  box->Add(duplicates_, 0, wxALL, 3);
  box->Add(validOnly_, 0, wxALL, 3);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(Label(b, "&Log file directory:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  logDir_ = new wxTextCtrl(b, 1199, wxEmptyString, wxDefaultPosition, wxSize(260, -1));
  row->Add(logDir_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  row->Add(new wxButton(b, kIdLogBrowse, "&Browse"), 0, wxALIGN_CENTER_VERTICAL);
  box->Add(row, 0, wxEXPAND | wxALL, 3);
  duplicates_->SetValue(m_.mail.disableDuplicates);
  // The hidden box carries the stored value through the dialog. Set here and read in OnOk, it
  // keeps the setting as it was; without this line OK would store it as off.
  validOnly_->SetValue(m_.mail.checkEmailOnSend);
  logDir_->ChangeValue(wxui::ToWx(m_.mail.logDir));
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(box, 0, wxEXPAND | wxALL, 6);
  page->SetSizer(body);
  page->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBrowseLogDir(); }, kIdLogBrowse);
  return page;
}

void OptionsSheetDialog::SendToModel() {
  auto& s = m_.send;
  s.localServer = local_->GetValue();
  s.host = Text(host_);
  s.autoWrap = autoWrap_->GetValue();
  s.wrapWidth = Text(wrap_.text);
  s.concatLines = concat_->GetValue();
  s.timeout = Text(timeout_.text);
  s.threads = Text(threads_.text);
}

// The reverse of SendToModel. The enabled states come last, since they are worked out from the
// same model values.
void OptionsSheetDialog::SendFromModel() {
  const auto& s = m_.send;
  (s.localServer ? local_ : remote_)->SetValue(true);
  host_->ChangeValue(wxui::ToWx(s.host));
  autoWrap_->SetValue(s.autoWrap);
  ShowValue(wrap_, s.wrapWidth);
  concat_->SetValue(s.concatLines);
  ShowValue(timeout_, s.timeout);
  ShowValue(threads_, s.threads);
  UpdateSendEnabled();
}

// Looks at the model only, never at the controls, so each caller has to bring the model up to date
// first.
void OptionsSheetDialog::UpdateSendEnabled() {
  host_->Enable(m_.send.HostFieldEnabled());
  settings_->Enable(m_.send.settingsButtonEnabled);
  wrap_.Enable(m_.send.WrapControlsEnabled());
  concat_->Enable(m_.send.WrapControlsEnabled());
}

void OptionsSheetDialog::ShowInvalid(const FieldError& e) {
  // OK may be pressed on another page, while all three fields are on the first. ChangeSelection
  // sends no page events, unlike SetSelection, so the check on leaving a page does not run again
  // from here.
  GetBookCtrl()->ChangeSelection(0);
  ShowFieldError(this, e, {{Field::WrapWidth, &wrap_}, {Field::Timeout, &timeout_}, {Field::Threads, &threads_}});
}

void OptionsSheetDialog::OnOk() {
  // All three pages are gathered before m_.Ok(), whichever of them is showing, because pages other
  // than Send are not copied on leaving.
  SendToModel();
  m_.startup.skipWizard = skipWizard_->GetValue();
  m_.startup.dontCheckExtension = dontCheckExt_->GetValue();
  m_.mail.disableDuplicates = duplicates_->GetValue();
  m_.mail.checkEmailOnSend = validOnly_->GetValue();
  m_.mail.logDir = Text(logDir_);
  const SaveResult r = m_.Ok();
  if (r.invalid) {
    ShowInvalid(*r.invalid);
    return;
  }
  if (!r.error.empty()) {
    Warn(this, r.error, wxICON_ERROR);
    return;
  }
  EndModal(wxID_OK);
}

void OptionsSheetDialog::OnRemoteServer() {
  // BeforeRemoteServer must judge what is typed now, so the Send page is copied first. If it
  // objects, the offending field is selected and the server dialog does not open.
  SendToModel();
  if (auto e = m_.BeforeRemoteServer()) {
    ShowInvalid(*e);
    return;
  }
  std::vector<std::string> warnings;
  // The dialog edits this copy, so Cancel leaves the sheet's model alone. The warnings collected
  // on opening are shown one by one before the dialog appears.
  options::RemoteServerDialog model = m_.OpenRemoteServer(&warnings);
  for (const std::string& w : warnings) Warn(this, w);
  RemoteServerSettingsDialog dlg(this, model,
                                 [this](options::RemoteServerDialog& d) { return m_.CommitRemoteServer(d); });
  // The result is not needed: on OK the commit has already run inside the dialog.
  dlg.ShowModal();
}

void OptionsSheetDialog::OnProxy() {
  // Opens at once on its own copy. Unlike the remote server settings, it needs neither a check nor
  // a copy of the Send page first.
  options::ProxyDialog model = m_.OpenProxy();
  ProxySettingsDialog dlg(this, model, [this](options::ProxyDialog& d) { return m_.CommitProxy(d); });
  dlg.ShowModal();
}

void OptionsSheetDialog::OnBrowseLogDir() {
  // The typed folder goes into the model first, so the start folder is chosen from what the user
  // sees. The folder picked goes back into the field only and reaches the model on OK or on the
  // next Browse.
  m_.mail.logDir = Text(logDir_);
  const std::string start = m_.mail.BrowseStartFolder(m_.settings(), programDir_);
  wxDirDialog dlg(this, "Select a folder:", wxui::ToWx(start), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  if (dlg.ShowModal() == wxID_OK) logDir_->ChangeValue(dlg.GetPath());
}

// ---- Process Results -------------------------------------------------------

ProcessResultsDialog::ProcessResultsDialog(wxWindow* parent, const std::string& reportPath)
    : wxDialog(parent, wxID_ANY, "Process Results...") {
  auto* body = new wxBoxSizer(wxVERTICAL);
  auto* first = Label(this,
                      "To process the results of the last mailing and build a new list of email addresses, first "
                      "select which email addresses you would like included in your result:");
  first->Wrap(460);
  body->Add(first, 0, wxBOTTOM, 6);
  auto* grid = new wxGridSizer(2, 4, 12);
  // Box i stands for kResultCodeChoices[i] here and again in OnProcess, so codes_ and that table
  // must have the same length and order.
  for (size_t i = 0; i < codes_.size(); ++i) {
    codes_[i] = new wxCheckBox(this, wxID_ANY, wxui::ToWx(options::kResultCodeChoices[i].label));
    grid->Add(codes_[i]);
  }
  body->Add(grid, 0, wxLEFT | wxBOTTOM, 12);
  auto* second = Label(this, "Then choose the report file that contains all of the summary information from your "
                             "last &mailing:");
  second->Wrap(460);
  body->Add(second, 0, wxBOTTOM, 4);
  auto* reportRow = new wxBoxSizer(wxHORIZONTAL);
  report_ = new wxTextCtrl(this, 1185, wxui::ToWx(reportPath), wxDefaultPosition, wxSize(360, -1));
  reportRow->Add(report_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  reportRow->Add(new wxButton(this, kIdBrowseReport, "&Browse..."), 0, wxALIGN_CENTER_VERTICAL);
  body->Add(reportRow, 0, wxEXPAND | wxBOTTOM, 8);
  body->Add(Label(this, "And last, choose &where you want to save your resulting email list:"), 0, wxBOTTOM, 4);
  auto* outputRow = new wxBoxSizer(wxHORIZONTAL);
  output_ = new wxTextCtrl(this, 1186, wxEmptyString, wxDefaultPosition, wxSize(360, -1));
  outputRow->Add(output_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  outputRow->Add(new wxButton(this, kIdBrowseOutput, "Browse..."), 0, wxALIGN_CENTER_VERTICAL);
  body->Add(outputRow, 0, wxEXPAND);
  body->Add(wxui::ButtonRow(this, {{wxID_OK, "&Process"}, {wxID_CANCEL, "&Cancel"}, {wxID_HELP, "&Help"}}, wxID_OK), 0,
            wxEXPAND | wxTOP, 12);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBrowseReport(); }, kIdBrowseReport);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBrowseOutput(); }, kIdBrowseOutput);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnProcess(); }, wxID_OK);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Help(this, kv::shared::help::kIndex); }, wxID_HELP);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { Help(this, kv::shared::help::kIndex); }, wxID_HELP);
  HelpOnF1(this);
  wxui::FinishDialog(this, body);
}

void ProcessResultsDialog::OnBrowseReport() {
  if (auto path = AskCsvFile(this, Text(report_), false)) report_->ChangeValue(wxui::ToWx(*path));
}

void ProcessResultsDialog::OnBrowseOutput() {
  // The report's own folder and name are proposed for the result, so accepting the proposal
  // unchanged would pick the report itself. That is why the choice is compared with it before it
  // reaches the field.
  auto path = AskCsvFile(this, Text(report_), true);
  if (!path) return;
  if (options::IsSameFile(*path, Text(report_))) {
    Warn(this, options::kUnableToWriteSourceMessage);
    return;
  }
  output_->ChangeValue(wxui::ToWx(*path));
}

void ProcessResultsDialog::OnProcess() {
  options::ResultCodeSet ticked;
  // The bit is chosen by the code of the choice, not by its place in the table, so the order on
  // screen can differ from the order of the codes.
  for (size_t i = 0; i < codes_.size(); ++i) ticked.set(static_cast<size_t>(options::kResultCodeChoices[i].code),
                                                        codes_[i]->GetValue());
  const options::ProcessResult r = options::ProcessResults(Text(report_), Text(output_), ticked);
  // A failure keeps the dialog open with all its entries for another try; success shows its own
  // message and then closes.
  if (!r.ok()) {
    Warn(this, r.message, wxICON_ERROR);
    return;
  }
  Warn(this, r.message, wxICON_INFORMATION);
  EndModal(wxID_OK);
}

// ---- List restrictions -----------------------------------------------------

ListRestrictionsDialog::ListRestrictionsDialog(wxWindow* parent, const options::ListRestrictions& lists)
    : wxDialog(parent, wxID_ANY, "Advanced Email List Management") {
  auto* body = new wxBoxSizer(wxVERTICAL);
  // Builds one list's label, field and two buttons and returns the field for the caller to keep.
  // The outer lambda may capture by reference because it runs only inside this constructor; the
  // button handlers live on, so they hold the field's pointer by value.
  auto row = [&](const char* label, int editId, const std::string& value, int browseId, const char* browse,
                 int clearId, const char* clear) {
    body->Add(Label(this, label), 0, wxBOTTOM, 4);
    auto* r = new wxBoxSizer(wxHORIZONTAL);
    auto* edit = new wxTextCtrl(this, editId, wxui::ToWx(value), wxDefaultPosition, wxSize(340, -1));
    r->Add(edit, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    r->Add(new wxButton(this, browseId, wxui::ToWx(browse)), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    r->Add(new wxButton(this, clearId, wxui::ToWx(clear)), 0, wxALIGN_CENTER_VERTICAL);
    body->Add(r, 0, wxEXPAND | wxBOTTOM, 10);
    Bind(wxEVT_BUTTON, [this, edit](wxCommandEvent&) { Browse(edit); }, browseId);
    // Empties the field only. The client keeps its path until Set is pressed and the caller
    // applies both lists.
    Bind(wxEVT_BUTTON, [edit](wxCommandEvent&) { edit->ChangeValue(wxString()); }, clearId);
    return edit;
  };
  sendOnly_ = row("Send emails found in this list &ONLY:", 1173, lists.sendOnly, kIdBrowseSendOnly, "&Browse...",
                  kIdClearSendOnly, "C&lear");
  doNotSend_ = row("Do &not send emails found in this list:", 1174, lists.doNotSend, kIdBrowseDoNotSend,
                   "Bro&wse...", kIdClearDoNotSend, "Cl&ear");
  body->Add(wxui::ButtonRow(this, {{wxID_OK, "&Set"}, {wxID_CANCEL, "&Cancel"}, {wxID_HELP, "&Help"}}, wxID_OK), 0,
            wxEXPAND | wxTOP, 6);
  // Set and Cancel have no handlers here: wxDialog ends the modal loop for wxID_OK and wxID_CANCEL
  // by itself, and the caller then asks for lists().
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Help(this, kv::shared::help::kIndex); }, wxID_HELP);
  wxui::FinishDialog(this, body);
}

void ListRestrictionsDialog::Browse(wxTextCtrl* field) {
  if (auto path = AskCsvFile(this, Text(field), false)) field->ChangeValue(wxui::ToWx(*path));
}

options::ListRestrictions ListRestrictionsDialog::lists() const { return {Text(sendOnly_), Text(doNotSend_)}; }

// ---- The commands ----------------------------------------------------------

void ShowProgramOptions(wxWindow* parent, const OptionsServices& services) {
  options::OptionsSheet model(*services.settings, services.programDir);
  OptionsSheetDialog dlg(parent, model, services.programDir);
  // Cancel returns before the views are touched, since no page was saved by it.
  if (dlg.ShowModal() != wxID_OK) return;
  // The views reload (what the editors hold goes into the project first).
  if (wxDocument* d = services.currentDocument()) d->UpdateAllViews();
}

void ShowProcessResults(wxWindow* parent, const OptionsServices& services) {
  std::string title;
  // Without an open document the title stays empty, and the report path is offered from the log
  // folder setting and the program folder alone.
  if (wxDocument* d = services.currentDocument()) title = wxui::FromWx(d->GetUserReadableName());
  const std::string report = options::OfferedReportPath(services.settings->Text(kv::shared::setting::LogDir),
                                                        services.programDir, title);
  ProcessResultsDialog dlg(parent, report);
  dlg.ShowModal();
}

void ShowListRestrictions(wxWindow* parent, const OptionsServices& services) {
  IKvSmtpClient* sender = services.client();
  // Without a sending client there is nowhere to read the lists from or put them, so the command
  // does nothing.
  if (!sender) return;
  options::ListRestrictionsClientAdapter<IKvSmtpClient> client(sender);
  options::ListRestrictions lists;
  auto failed = [parent](HRESULT hr) {
    Warn(parent, kv::Utf16ToUtf8(std::u16string(document::EngineErrorText(hr))), wxICON_ERROR);
  };
  // The dialog opens only with both paths read; were it opened after a failed read, Set could
  // overwrite a list the user never saw.
  if (HRESULT hr = options::ListRestrictions::Load(client, &lists); FAILED(hr)) return failed(hr);
  ListRestrictionsDialog dlg(parent, lists);
  if (dlg.ShowModal() != wxID_OK) return;
  // The fields are read while the dialog object still exists, as ShowModal only hides it. A
  // failure here is reported after the dialog has closed, so the command must be chosen again to
  // retry.
  if (HRESULT hr = dlg.lists().Apply(client); FAILED(hr)) failed(hr);
}

void BindOptionsCommands(wxWindow* frame, OptionsServices services) {
  // Each handler holds its own copy of `services`, so the caller's may go away, but what it points
  // to must live as long as the frame can receive these commands.
  frame->Bind(wxEVT_MENU, [frame, services](wxCommandEvent&) { ShowProgramOptions(frame, services); },
              cmd::kMailOptions);
  frame->Bind(wxEVT_MENU, [frame, services](wxCommandEvent&) { ShowProcessResults(frame, services); },
              cmd::kMailProcessResults);
  frame->Bind(wxEVT_MENU, [frame, services](wxCommandEvent&) { ShowListRestrictions(frame, services); },
              cmd::kMailListRestrictions);
}

}  // namespace kv::mailer
