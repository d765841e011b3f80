#include "tests/xsession/wx_session.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <cstdio>

namespace kv::xtest {

void Pump(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // At least one pass, and `done` asked after each: a thread the loaded
  // machine held up past the end still gets the pending work done and its
  // outcome seen.
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= end;
    wxTheApp->ProcessPendingEvents();
    wxYield();
    if (done()) return true;
    if (last) return false;
    wxMilliSleep(10);
  }
}

void ClickButton(wxWindow* top, int id) {
  wxWindow* button = top->FindWindow(id);
  ASSERT_NE(button, nullptr) << "no button " << id;
  wxCommandEvent e(wxEVT_BUTTON, id);
  e.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(e);
}

}  // namespace kv::xtest

// wxWidgets on the test's display, and the tests inside an active event
// loop (modal dialogs run their own inside it).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "cannot start wxWidgets (no display?)\n");
    return 2;
  }
  wxTheApp->CallOnInit();
  int rc = 0;
  {
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    rc = RUN_ALL_TESTS();
  }
  wxEntryCleanup();
  return rc;
}
