// The DNS check window: one row per server with its status, filled by the
// check thread through CallAfter. Modeless; Close, Enter and Esc hide it.
#pragma once
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>

#include <functional>
#include <string>
#include <vector>

namespace kv::relaycfg {

class DnsCheckDialog : public wxDialog {
 public:
  enum { ID_ADD = 1006, ID_LIST = 1007, ID_CLOSE = 1013, ID_REPLACE = 1027 };

  // `onAdd` and `onReplace` get the check's servers.
  DnsCheckDialog(wxWindow* owner, std::function<void(const std::vector<std::string>&)> onAdd,
                 std::function<void(const std::vector<std::string>&)> onReplace);

  // A new check: its servers, Add and Replace shown or not, the waiting
  // title, Close disabled; shows the window.
  void Begin(const std::vector<std::string>& servers, bool addAndReplace);
  void SetStatus(size_t index, const std::string& status);
  // The check has ended.
  void Finish();
  const std::vector<std::string>& servers() const { return servers_; }
  std::string StatusOf(size_t index) const;

 private:
  void OnCharHook(wxKeyEvent& e);
  void Layout_();

  wxListCtrl* list_;
  wxButton* add_;
  wxButton* replace_;
  wxButton* close_;
  std::vector<std::string> servers_;
  std::function<void(const std::vector<std::string>&)> onAdd_, onReplace_;
};

}  // namespace kv::relaycfg
