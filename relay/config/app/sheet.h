// The property sheet "SMTP Server Configuration Utility" and its four
// pages. Each page binds its controls to its object of the core
// (relay/config/core/pages.h); the General page also runs the DNS check and
// starts and stops the relay.
#pragma once
#include "relay/config/core/dns_check.h"
#include "relay/config/core/pages.h"
#include "relay/config/core/relay_control.h"
#include "relay/config/core/relay_launch.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/propdlg.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <memory>
#include <optional>

#include "relay/config/app/dns_check_dialog.h"

namespace kv::relaycfg {

class CPropSheet;

// General: root path, DNS servers, relay start and stop (the flow is
// RelayLaunch's; the page shows its questions and follows on its timer).
class CPropPage1 : public wxPanel, private ILaunchView {
 public:
  enum {
    ID_ROOT = 1000, ID_ADDRESS = 1005, ID_ADD = 1006, ID_LIST = 1007, ID_REMOVE = 1008, ID_RETRIEVE = 1009,
    ID_LAUNCH = 1012, ID_STOP = 1013, ID_STATUS = 1014
  };
  CPropPage1(wxWindow* parent, CPropSheet* sheet, ConfigStore& store);
  ~CPropPage1() override;

  // Writes the list when it was changed; false when the write was refused
  // (the message was shown). `check`: run the DNS check over the saved list.
  bool Apply(bool check);
  bool modified() const { return page_.modified(); }
  wxString StatusText() const { return status_->GetLabel(); }
  const std::string& rootPath() const { return page_.rootPath(); }
  // Ends a running check (before the windows go).
  void StopCheck() { check_.Stop(); }
  DnsCheckDialog* checkDialog() const { return checkDialog_; }

 private:
  void FillList();
  // ILaunchView
  Answer Ask(const std::string& question, bool warning) override;
  void ShowInfo(const std::string& text) override;
  void ShowWarning(const std::string& text) override;
  void SetStatus(bool running) override;
  void SetBusy(bool busy) override;

  void OnAdd();
  void OnRemove();
  void OnRetrieve();
  void RunDnsCheck(const std::vector<std::string>& servers, bool addAndReplace);
  void Changed();

  CPropSheet* sheet_;
  ConfigStore& store_;
  GeneralPage page_;
  wxTextCtrl* root_;
  wxTextCtrl* address_;
  wxListBox* list_;
  wxButton* launch_;
  wxButton* stop_;
  wxStaticText* status_;
  DnsCheckDialog* checkDialog_ = nullptr;
  DnsCheck check_;
  unsigned checkGeneration_ = 0;
  wxTimer timer_;
  RealRelayControl relay_;
  RelayLaunch launchFlow_;
};

// Failed Messages: attempts and retry interval.
class CPropPage2 : public wxPanel {
 public:
  enum { ID_ATTEMPTS = 1000, ID_DAYS = 1005, ID_HOURS = 1006, ID_MINUTES = 1007 };
  CPropPage2(wxWindow* parent, CPropSheet* sheet, ConfigStore& store);
  bool Apply();

 private:
  CPropSheet* sheet_;
  FailedMessagesPage page_;
  wxTextCtrl* attempts_;
  wxTextCtrl* days_;
  wxTextCtrl* hours_;
  wxTextCtrl* minutes_;
};

// Server Log: the end of the relay log and its size limit.
class CPropPage3 : public wxPanel {
 public:
  enum { ID_VIEW = 1020, ID_REFRESH = 1021, ID_CLEAR = 1022, ID_ENABLE = 1029, ID_SIZE = 1030 };
  CPropPage3(wxWindow* parent, CPropSheet* sheet, ConfigStore& store, std::string rootPath);
  bool Apply();

 private:
  void OnRefresh();
  void OnClear();

  CPropSheet* sheet_;
  ServerLogPage page_;
  std::string rootPath_;
  wxTextCtrl* view_;
  wxCheckBox* enable_;
  wxSpinCtrl* size_;
};

// Statistics: queue counts and the relay's status.
class CPropPage4 : public wxPanel {
 public:
  enum { ID_REFRESH = 1021, ID_PROJECTS = 1028, ID_ITEMS = 1029, ID_STATUS = 1030 };
  CPropPage4(wxWindow* parent, CPropPage1* general);
  void Refresh_();

 private:
  CPropPage1* general_;
  wxTextCtrl* projects_;
  wxTextCtrl* items_;
  wxTextCtrl* status_;
};

class CPropSheet : public wxPropertySheetDialog {
 public:
  explicit CPropSheet(ConfigStore& store);
  ~CPropSheet() override;

  // A page was changed: Apply becomes available.
  void SetModified(bool modified = true);
  CPropPage1* general() const { return general_; }

 private:
  // Writes the pages that were shown; false when a write was refused.
  bool ApplyPages(bool closing);
  void OnHelp();

  ConfigStore& store_;
  CPropPage1* general_;
  CPropPage2* failed_;
  CPropPage3* log_;
  CPropPage4* stats_;
  bool visited_[4] = {true, false, false, false};
};

}  // namespace kv::relaycfg
