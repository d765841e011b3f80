// The application's small dialogs. Each only binds its controls; what a
// button does lives in mailer/core (checks.h, startup.h).
#pragma once
#include <wx/dialog.h>

#include <string>

#include "mailer/core/checks.h"
#include "mailer/document/prompts.h"
#include "shared/relay_starter.h"

class wxCheckBox;
class wxRadioButton;
class wxTextCtrl;

namespace kv::mailer {

// "About Korvo Mailer": icon, version and date of the program file, OK.
class AboutDialog final : public wxDialog {
 public:
  AboutDialog(wxWindow* parent, const std::string& programPath);
};

// The association prompt: Yes / No and "Never perform this check in the future".
class AssociateDialog final : public wxDialog {
 public:
  explicit AssociateDialog(wxWindow* parent);
  AssociateAnswer Ask();

 private:
  wxCheckBox* never_;
};

// The first-run notice: internal server, remote server with its host, or
// the relay configuration program.
class ServerSetupDialog final : public wxDialog {
 public:
  ServerSetupDialog(wxWindow* parent, ServerSetupLogic& logic, const std::string& programDir);

 private:
  ServerSetupLogic& logic_;
  wxTextCtrl* host_;
};

// The send confirmation with "Save Old Log...".
class SendConfirmDialog final : public wxDialog {
 public:
  // `saveOldLog` runs for the Save Old Log button; the dialog stays open.
  SendConfirmDialog(wxWindow* parent, std::function<void()> saveOldLog);
};

// The start-up choice: create a new merge, open an existing one, or skip.
class StartupDialog final : public wxDialog {
 public:
  explicit StartupDialog(wxWindow* parent);
  StartupAnswer Ask();

 private:
  wxRadioButton* create_;
};

// The range-changed dialog: the old range (read-only) and the new one.
class RangeChangedDialog final : public wxDialog {
 public:
  RangeChangedDialog(wxWindow* parent, const std::string& oldRange, const std::string& newRange);
  std::string newRange() const;

 private:
  wxTextCtrl* new_;
};

// Follows the local relay a send has just started until it says whether it
// runs: a moment under a busy cursor, which is all a relay normally takes;
// after that this window with a moving bar and Cancel, the watch polled from
// its timer so that the program's windows stay alive. The outcome, or
// Pending when the user cancelled (the send does not start).
kv::shared::RelayStartOutcome FollowRelayStart(wxWindow* parent, kv::shared::RelayStartWatch& watch);

}  // namespace kv::mailer
