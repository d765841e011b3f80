/*
 * Builds the program's modal dialogs and turns what the user did into a return value. Constructors
 * lay out the controls and bind the buttons; the Ask methods run ShowModal and read the controls
 * afterwards, while the dialog object still exists. Work beyond closing a window goes to a
 * callback or to an object passed in by reference, which has to outlive the dialog.
 * FollowRelayStart is the one free function: it polls a watch itself first and opens a window only
 * if the answer is still pending.
 */
#include "mailer/app/dialogs.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/valtext.h>

#include "mailer/core/texts.h"
#include "shared/wx/dialog_layout.h"
#include "shared/wx/text.h"
#include "shared/help_launcher.h"
#include "shared/wx/windows.h"
#include "shared/relay_starter.h"

#ifndef KV_VERSION_MAJOR
// The guard tests the major number alone, so a build that defines it has to define the other three
// too, or the About text does not compile.
#define KV_VERSION_MAJOR 0
#define KV_VERSION_MINOR 0
#define KV_VERSION_PATCH 0
#define KV_VERSION_TWEAK 0
#endif

namespace kv::mailer {
namespace {

// Control identifiers, as the rest of the program knows them.
enum : int {
  kIdVersionText = 1140,
  kIdNeverCheck = 1106,
  kIdHost = 1000,
  kIdRelayLink = 1142,
  // Button events are matched by id, so a button has to be created with the same id that its
  // handler is bound with.
  kIdUseInternal = 1143,
  kIdUseRemote = 1144,
  kIdSaveOldLog = 1200,
  kIdCreateNew = 1005,
  kIdOpenExisting = 1006,
  kIdOldRange = 1203,
  kIdNewRange = 1204,
};

}  // namespace

AboutDialog::AboutDialog(wxWindow* parent, const std::string& programPath)
    : wxDialog(parent, wxID_ANY, texts::kAboutTitle) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX)), 0,
           wxRIGHT, 12);
  // This variable shares its name with the namespace, yet texts::kAppTitle still compiles below:
  // lookup of a name in front of :: ignores variables.
  auto* texts = new wxBoxSizer(wxVERTICAL);
  texts->Add(new wxStaticText(this, wxID_ANY, texts::kAppTitle));
  texts->Add(new wxStaticText(this, kIdVersionText,
                              wxui::ToWx(AboutText(KV_VERSION_MAJOR, KV_VERSION_MINOR, KV_VERSION_PATCH, KV_VERSION_TWEAK,
                                           FileDate(programPath)))),
             0, wxTOP, 8);
  top->Add(texts, 1);
  body->Add(top, 1, wxEXPAND);
  body->Add(wxui::ButtonRow(this, {{wxID_OK, "&OK"}}, wxID_OK), 0, wxEXPAND | wxTOP, 12);
  wxui::FinishDialog(this, body);
}

AssociateDialog::AssociateDialog(wxWindow* parent) : wxDialog(parent, wxID_ANY, texts::kAppTitle) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_QUESTION, wxART_MESSAGE_BOX)), 0,
           wxRIGHT, 12);
  top->Add(new wxStaticText(this, wxID_ANY, texts::kAssociateText), 1);
  body->Add(top, 1, wxEXPAND);
  never_ = new wxCheckBox(this, kIdNeverCheck, texts::kAssociateNever);
  body->Add(never_, 0, wxTOP, 12);
  body->Add(wxui::ButtonRow(this, {{wxID_YES, "&Yes"}, {wxID_NO, "&No"}}, wxID_YES), 0, wxEXPAND | wxTOP, 12);
  // wxDialog closes by itself for its affirmative and escape buttons, not for Yes as such, so both
  // answers end the modal loop here with their own id as the result.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { EndModal(e.GetId()); }, wxID_YES);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { EndModal(e.GetId()); }, wxID_NO);
  // Makes the Escape key act as a click on No, since the dialog has no Cancel button to fall back
  // on.
  SetEscapeId(wxID_NO);
  wxui::FinishDialog(this, body);
}

AssociateAnswer AssociateDialog::Ask() {
  AssociateAnswer a;
  // Any result other than Yes counts as no. The check box is read either way, so "No" together
  // with "never" is a valid answer.
  a.yes = ShowModal() == wxID_YES;
  a.neverCheckAgain = never_->GetValue();
  return a;
}

ServerSetupDialog::ServerSetupDialog(wxWindow* parent, ServerSetupLogic& logic, const std::string& programDir)
    : wxDialog(parent, wxID_ANY, texts::kServerSetupTitle), logic_(logic) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(new wxStaticText(this, wxID_ANY,
                             "Korvo Mailer sends through its own SMTP server on this computer, or through a "
                             "remote SMTP server.\nChoose one now; you can change it later in the options."),
            0, wxBOTTOM, 12);
  auto* internal = new wxButton(this, kIdUseInternal, texts::kUseInternalServer);
  body->Add(internal, 0, wxEXPAND | wxBOTTOM, 12);
  auto* remote = new wxBoxSizer(wxHORIZONTAL);
  host_ = new wxTextCtrl(this, kIdHost);
  remote->Add(host_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  remote->Add(new wxButton(this, kIdUseRemote, texts::kUseRemoteServer));
  body->Add(remote, 0, wxEXPAND | wxBOTTOM, 12);
  const std::string relayCfg = ServerSetupLogic::RelayConfigPath(programDir);
  // The path serves as the link's address only because the control wants one; the handler below
  // starts it as a program.
  auto* link = new wxHyperlinkCtrl(this, kIdRelayLink, texts::kLaunchRelayConfig, wxui::ToWx(relayCfg));
  body->Add(link);
  body->Add(wxui::ButtonRow(this, {{wxID_CANCEL, "&Close"}}, kIdUseInternal), 0, wxEXPAND | wxTOP, 12);
  internal->SetDefault();
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    // The dialog closes only when the logic reports success. On false it stays open, so the user
    // can choose again or close it.
    if (logic_.UseInternal()) EndModal(wxID_OK);
  }, kIdUseInternal);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (logic_.UseRemote(wxui::FromWx(host_->GetValue()))) EndModal(wxID_OK);
  }, kIdUseRemote);
  // The path is captured by value because the local string is gone once the constructor returns.
  // The handler does not call Skip, so the event counts as handled and wxWidgets does not open the
  // address in a browser. The dialog stays open whether or not the start succeeds.
  link->Bind(wxEVT_HYPERLINK, [relayCfg](wxHyperlinkEvent&) {
    kv::shared::DetachedProgramStarter starter;
    std::string error;
    if (!starter.Start(relayCfg, &error))
      wxMessageBox(wxui::ToWx(error), texts::kAppTitle, wxOK | wxICON_ERROR);
  });
  wxui::FinishDialog(this, body);
}

SendConfirmDialog::SendConfirmDialog(wxWindow* parent, std::function<void()> saveOldLog)
    : wxDialog(parent, wxID_ANY, texts::kAppTitle) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_QUESTION, wxART_MESSAGE_BOX)), 0,
           wxRIGHT, 12);
  auto* text = new wxStaticText(this, wxID_ANY, texts::kSendConfirmText);
  text->Wrap(420);
  top->Add(text, 1);
  body->Add(top, 1, wxEXPAND);
  body->Add(wxui::ButtonRow(this, {{wxID_OK, "&OK"}, {kIdSaveOldLog, texts::kSaveOldLog}, {wxID_CANCEL, "&Cancel"}},
                    wxID_OK),
            0, wxEXPAND | wxTOP, 12);
  // The callback is copied into the handler, as the parameter ends with the constructor. An empty
  // one is allowed and makes the button do nothing.
  Bind(wxEVT_BUTTON, [saveOldLog](wxCommandEvent&) { if (saveOldLog) saveOldLog(); }, kIdSaveOldLog);
  wxui::FinishDialog(this, body);
}

StartupDialog::StartupDialog(wxWindow* parent) : wxDialog(parent, wxID_ANY, texts::kAppTitle) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  // wxRB_GROUP starts a new group and the next radio button joins it. Exactly one of the two is
  // then on, so keeping a pointer to this one is enough to know the choice.
  create_ = new wxRadioButton(this, kIdCreateNew, texts::kCreateNewMerge, wxDefaultPosition, wxDefaultSize,
                              wxRB_GROUP);
  body->Add(create_, 0, wxBOTTOM, 6);
  body->Add(new wxRadioButton(this, kIdOpenExisting, texts::kOpenExistingMerge));
  create_->SetValue(true);
  body->Add(wxui::ButtonRow(this, {{wxID_OK, "&OK"}, {wxID_CANCEL, texts::kSkip}, {wxID_HELP, texts::kHelpButton}},
                    wxID_OK),
            0, wxEXPAND | wxTOP, 12);
  // Captures only the dialog pointer, so the button handler and the key handler can each hold
  // their own copy.
  auto help = [this] {
    wxui::ShowHelpOrError(this, kv::shared::help::kQuickStart, kv::shared::MailerHelpOptions(), texts::kAppTitle);
  };
  Bind(wxEVT_BUTTON, [help](wxCommandEvent&) { help(); }, wxID_HELP);
  // F1 opens the same page as the Help button.
  Bind(wxEVT_CHAR_HOOK, [help](wxKeyEvent& e) {
    // The char hook sees keys before the focused control does. F1 with a modifier, such as
    // Shift+F1, is not taken here.
    if (e.GetKeyCode() == WXK_F1 && !e.HasAnyModifiers()) {
      help();
      return;
    }
    // Passes every other key on; without this the dialog would no longer react to Enter, Escape or
    // Tab.
    e.Skip();
  });
  wxui::FinishDialog(this, body);
}

StartupAnswer StartupDialog::Ask() {
  // Skip carries the Cancel id, so pressing it, pressing Escape and closing the window all give
  // the same answer.
  if (ShowModal() != wxID_OK) return StartupAnswer::Skip;
  return create_->GetValue() ? StartupAnswer::CreateNew : StartupAnswer::OpenExisting;
}

RangeChangedDialog::RangeChangedDialog(wxWindow* parent, const std::string& oldRange, const std::string& newRange)
    : wxDialog(parent, wxID_ANY, texts::kAppTitle) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(this, wxID_ANY, texts::kRangeChangedText);
  text->Wrap(380);
  body->Add(text, 0, wxBOTTOM, 12);
  // Two columns with gaps of 6 pixels; the second one, counted from 0 as column 1, takes the extra
  // width so that long ranges have room.
  auto* grid = new wxFlexGridSizer(2, 6, 6);
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, "&Old range:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxTextCtrl(this, kIdOldRange, wxui::ToWx(oldRange), wxDefaultPosition, wxDefaultSize, wxTE_READONLY), 1,
            wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "&New range:"), 0, wxALIGN_CENTER_VERTICAL);
  new_ = new wxTextCtrl(this, kIdNewRange, wxui::ToWx(newRange));
  grid->Add(new_, 1, wxEXPAND);
  body->Add(grid, 0, wxEXPAND);
  body->Add(wxui::ButtonRow(this, {{wxID_OK, texts::kApply}, {wxID_CANCEL, texts::kIgnore}}, wxID_OK), 0,
            wxEXPAND | wxTOP, 12);
  wxui::FinishDialog(this, body);
}

// Returns the field as it stands, edited or not and possibly empty. Callers read it after
// ShowModal and before the dialog is destroyed.
std::string RangeChangedDialog::newRange() const { return wxui::FromWx(new_->GetValue()); }

namespace {

// Shows a moving bar while a relay start is pending. The outcome stays in the watch, so the modal
// result tells nothing about success.
class RelayStartDialog final : public wxDialog {
 public:
  RelayStartDialog(wxWindow* parent, kv::shared::RelayStartWatch& watch)
      : wxDialog(parent, wxID_ANY, "SMTP Server"), watch_(watch), timer_(this) {
    auto* body = new wxBoxSizer(wxVERTICAL);
    body->Add(new wxStaticText(this, wxID_ANY, "Starting the SMTP server, please wait..."), 0, wxBOTTOM, 8);
    gauge_ = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(320, -1));
    body->Add(gauge_, 0, wxEXPAND);
    body->Add(wxui::ButtonRow(this, {{wxID_CANCEL, "&Cancel"}}, wxID_CANCEL), 0, wxEXPAND | wxTOP, 12);
    // Each tick moves the bar and polls once. The timer is stopped before EndModal so that no
    // later tick can end the dialog a second time. wxID_OK means just that the watch has an
    // answer, whatever it is.
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      gauge_->Pulse();
      if (watch_.Poll() != kv::shared::RelayStartOutcome::Pending) {
        timer_.Stop();
        EndModal(wxID_OK);
      }
    });
    wxui::FinishDialog(this, body);
    // Started last, when the gauge and the handler exist. Ticks are delivered by the event loop,
    // so the first one comes about 100 ms later, once ShowModal is running.
    timer_.Start(100);
  }

 private:
  kv::shared::RelayStartWatch& watch_;
  // Owned by this dialog, which is why its ticks reach the handler bound above; destroying the
  // dialog also stops it.
  wxTimer timer_;
  wxGauge* gauge_ = nullptr;
};

}  // namespace

kv::shared::RelayStartOutcome FollowRelayStart(wxWindow* parent, kv::shared::RelayStartWatch& watch) {
  using kv::shared::RelayStartOutcome;
  {
    // The inner scope restores the normal cursor before the window opens; otherwise its Cancel
    // button would sit under a busy cursor.
    wxBusyCursor wait;
    const RelayStartOutcome o = watch.Poll(std::chrono::milliseconds(500));
    if (o != RelayStartOutcome::Pending) return o;
  }
  RelayStartDialog dlg(parent, watch);
  dlg.ShowModal();
  // Read from the watch rather than from ShowModal, so a cancel before any answer comes back as
  // Pending.
  return watch.outcome();
}

}  // namespace kv::mailer
