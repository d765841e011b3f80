// The modeless send progress window: Hide and Stop, the overall bar, the
// retry label and one vertical bar per sending thread (Threads\ThreadCount
// read once, when the window is made; views::ProgressColumns places them).
// Updates are kept and applied by Flush(), so a burst of engine events
// costs one repaint.
#pragma once
#include <wx/dialog.h>

#include <functional>
#include <string>
#include <vector>

class wxGauge;
class wxStaticText;

namespace kv::mailer {

class ProgressWindow final : public wxDialog {
 public:
  ProgressWindow(wxWindow* owner, int workerBars);

  void ResetBars(int32_t recordCount);
  int32_t Step();
  // A worker index without a bar is ignored.
  void SetWorkerBar(int worker, int32_t position, int32_t total);
  void SetRetryLabel(const std::string& text);
  void Flush();

  // Stop: the caption turns to "Terminating, please wait..." and the run is
  // asked to stop; the window stays until the run ends.
  std::function<void()> onStop;

  int32_t overall() const { return overall_; }
  int workerBars() const { return static_cast<int>(workers_.size()); }

 private:
  struct Bar {
    wxGauge* gauge = nullptr;
    int32_t position = 0, total = 0;
    bool dirty = false;
  };
  wxStaticText* retry_;
  wxGauge* overallGauge_;
  int32_t overall_ = 0, records_ = 0;
  bool overallDirty_ = false;
  std::vector<Bar> workers_;
};

}  // namespace kv::mailer
