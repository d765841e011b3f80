// RelayCfg: configures, starts, stops and inspects the local relay. One
// property sheet; the program ends when it closes. No arguments.
#include <signal.h>

#include "relay/config/core/config_store.h"
#include "relay/config/app/sheet.h"

#include <wx/app.h>

namespace kv::relaycfg {

class CRelayCfgApp : public wxApp {
 public:
  bool OnInit() override {
    signal(SIGPIPE, SIG_IGN);
    SetAppName(kProgramName);
    store_ = SettingsConfigStore();
    auto* sheet = new CPropSheet(*store_);
    SetTopWindow(sheet);
    sheet->Show();
    return true;
  }

 private:
  std::unique_ptr<ConfigStore> store_;  // outlives the sheet
};

}  // namespace kv::relaycfg

wxIMPLEMENT_APP(kv::relaycfg::CRelayCfgApp);
