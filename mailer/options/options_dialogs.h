// The program options and the mailing lists' windows: the options sheet
// ("Korvo Mailer Options") with its Remote SMTP Server Settings and Proxy
// Settings dialogs, "Process Results..." and "Advanced Email List
// Management". Each binds its controls to a model of mailer/options, which
// holds the rules, the bounds, the texts and the writes.
#pragma once
#include <wx/dialog.h>
#include <wx/propdlg.h>

#include <array>
#include <functional>
#include <map>
#include <string>

#include "engine/KvEngineLib.h"
#include "mailer/options/list_restrictions.h"
#include "mailer/options/options_model.h"
#include "mailer/options/results_processing.h"

class wxButton;
class wxCheckBox;
class wxRadioButton;
class wxSpinButton;
class wxStaticText;
class wxTextCtrl;
class wxDocument;

namespace kv::mailer {

// What the Mail menu's option commands use of the program.
struct OptionsServices {
  kv::shared::SharedSettings* settings = nullptr;
  std::string programDir;
  // The open document, or null.
  std::function<wxDocument*()> currentDocument;
  // The sending client, or null.
  std::function<IKvSmtpClient*()> client;
};

// A whole-number edit with its spin control; the text is free, so what the
// user types is validated by the model, and the spin keeps to the range.
struct IntField {
  wxTextCtrl* text = nullptr;
  wxSpinButton* spin = nullptr;
  wxStaticText* before = nullptr;
  wxStaticText* after = nullptr;
  void Enable(bool on);
};

// Remote SMTP Server Settings. OK commits through `commit` (which writes at
// once); a field that fails keeps the dialog open on that field.
class RemoteServerSettingsDialog final : public wxDialog {
 public:
  using Commit = std::function<options::SaveResult(options::RemoteServerDialog&)>;
  RemoteServerSettingsDialog(wxWindow* parent, options::RemoteServerDialog& model, Commit commit);

 private:
  void ToModel();
  void FromModel();
  void UpdateEnabled();
  void OnOk();

  options::RemoteServerDialog& m_;
  Commit commit_;
  wxCheckBox* auth_;
  wxRadioButton* esmtp_;
  wxRadioButton* pop3_;
  wxTextCtrl* login_;
  wxTextCtrl* password_;
  IntField port_, retries_, interval_;
};

// Proxy Settings. OK commits through `commit`, as above.
class ProxySettingsDialog final : public wxDialog {
 public:
  using Commit = std::function<options::SaveResult(options::ProxyDialog&)>;
  ProxySettingsDialog(wxWindow* parent, options::ProxyDialog& model, Commit commit);

 private:
  void ToModel();
  void FromModel();
  void OnOk();

  options::ProxyDialog& m_;
  Commit commit_;
  std::array<wxRadioButton*, 5> types_{};
  wxTextCtrl* host_;
  IntField port_;
  wxCheckBox* auth_;
  wxTextCtrl* user_;
  wxTextCtrl* password_;
  std::vector<wxWindow*> addressLabels_, authLabels_;
};

// The options sheet: Send Options, Startup Options, Mail Options. Pages
// write on OK, and only the pages that were shown.
class OptionsSheetDialog final : public wxPropertySheetDialog {
 public:
  OptionsSheetDialog(wxWindow* parent, options::OptionsSheet& model, std::string programDir);

 private:
  wxWindow* BuildSendPage(wxWindow* book);
  wxWindow* BuildStartupPage(wxWindow* book);
  wxWindow* BuildMailPage(wxWindow* book);
  void SendToModel();
  void SendFromModel();
  void UpdateSendEnabled();
  // A failed field: its page, its text selected, the message.
  void ShowInvalid(const options::FieldError& e);
  void OnOk();
  void OnRemoteServer();
  void OnProxy();
  void OnBrowseLogDir();

  options::OptionsSheet& m_;
  std::string programDir_;
  wxRadioButton* local_;
  wxRadioButton* remote_;
  wxTextCtrl* host_;
  wxButton* settings_;
  IntField timeout_, threads_, wrap_;
  wxCheckBox* autoWrap_;
  wxCheckBox* concat_;
  wxCheckBox* skipWizard_;
  wxCheckBox* dontCheckExt_;
  wxCheckBox* duplicates_;
  wxCheckBox* validOnly_;
  wxTextCtrl* logDir_;
};

// "Process Results...": the codes to keep, the report, the list to write.
class ProcessResultsDialog final : public wxDialog {
 public:
  ProcessResultsDialog(wxWindow* parent, const std::string& reportPath);

 private:
  void OnBrowseReport();
  void OnBrowseOutput();
  void OnProcess();

  std::array<wxCheckBox*, options::kResultCodeCount> codes_{};
  wxTextCtrl* report_;
  wxTextCtrl* output_;
};

// "Advanced Email List Management": the send-only and do-not-send lists.
class ListRestrictionsDialog final : public wxDialog {
 public:
  ListRestrictionsDialog(wxWindow* parent, const options::ListRestrictions& lists);
  options::ListRestrictions lists() const;

 private:
  void Browse(wxTextCtrl* field);

  wxTextCtrl* sendOnly_;
  wxTextCtrl* doNotSend_;
};

// The Mail menu's commands. Program options updates the document's views
// after OK; List Restrictions puts both paths into the sending client on
// Set; Process results presets the report of the open project.
void ShowProgramOptions(wxWindow* parent, const OptionsServices& services);
void ShowProcessResults(wxWindow* parent, const OptionsServices& services);
void ShowListRestrictions(wxWindow* parent, const OptionsServices& services);
// Binds the three commands on the frame.
void BindOptionsCommands(wxWindow* frame, OptionsServices services);

}  // namespace kv::mailer
