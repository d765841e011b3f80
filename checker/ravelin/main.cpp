// ravelin: reads returned mail and unsubscribe requests from a POP3 mailbox
// into the exclusion list that later sends skip.
#include <wx/app.h>

#include "checker/ravelin/main_frame.h"

namespace kv::checker::ui {

class RavelinApp : public wxApp {
 public:
  bool OnInit() override {
    SetAppName("ravelin");
    SetAppDisplayName("Korvo Ravelin");
    auto* frame = new MainFrame;
    frame->Show();
    SetTopWindow(frame);
    return true;
  }
};

}  // namespace kv::checker::ui

wxIMPLEMENT_APP(kv::checker::ui::RavelinApp);
