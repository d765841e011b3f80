// ravelin: reads returned mail and unsubscribe requests from a POP3 mailbox
// into the exclusion list that later sends skip.
#include <wx/app.h>
#include <wx/msgdlg.h>

#include <memory>

#include "checker/app/checker_controller.h"
#include "checker/ravelin/main_frame.h"
#include "platform/sys/single_instance.h"
#include "shared/wx/text.h"

namespace kv::checker::ui {

class RavelinApp : public wxApp {
 public:
  bool OnInit() override {
    SetAppName("ravelin");
    SetAppDisplayName(app::text::kTitle);
    // One window per user: a later start raises the first one and ends.
    instance_ = std::make_unique<kv::sys::SingleInstance>();
    std::string error;
    if (!instance_->Claim("ravelin", [this](const std::string&) { CallAfter([this] { RaiseWindow(); }); },
                          &error)) {
      instance_.reset();
      if (error.empty()) {
        kv::sys::SingleInstance::Hand("ravelin", "", std::chrono::seconds(5));
        second_ = true;
        return true;  // OnRun ends at once with 0
      }
      // The lock could not be made: the program still works, unguarded.
      wxLogWarning("%s", kv::wxui::ToWx(error));
    }
    auto* frame = new MainFrame;
    frame->Show();
    SetTopWindow(frame);
    return true;
  }

  int OnRun() override { return second_ ? 0 : wxApp::OnRun(); }

  int OnExit() override {
    instance_.reset();  // stops answering later starts
    return wxApp::OnExit();
  }

 private:
  void RaiseWindow() {
    if (auto* frame = dynamic_cast<MainFrame*>(GetTopWindow())) frame->Restore();
  }

  std::unique_ptr<kv::sys::SingleInstance> instance_;
  bool second_ = false;
};

}  // namespace kv::checker::ui

wxIMPLEMENT_APP(kv::checker::ui::RavelinApp);
