// RelayCfg: configures, starts, stops and inspects the local relay. One
// modal property sheet; the program ends when it closes. No arguments.
#include <signal.h>

#include "relay/config/core/config_store.h"
#include "relay/config/src/sheet.h"

#include <wx/app.h>

namespace kv::relaycfg {

class CRelayCfgApp : public wxApp {
 public:
  bool OnInit() override {
    signal(SIGPIPE, SIG_IGN);
    SetAppName(kProgramName);
    return true;
  }
  int OnRun() override {
    auto store = SettingsConfigStore();
    CPropSheet sheet(*store);
    sheet.ShowModal();
    return 0;
  }
};

}  // namespace kv::relaycfg

wxIMPLEMENT_APP(kv::relaycfg::CRelayCfgApp);
