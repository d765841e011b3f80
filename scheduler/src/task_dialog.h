// The task's "Properties" page as a dialog: name, project file (with a
// browse button), first start, cyclic mode and period. OK runs the page's
// check from the core; the caller writes the accepted task.
#pragma once
#include "scheduler/core/task_model.h"

#include <wx/dialog.h>

class wxTextCtrl;
class wxCheckBox;
class wxDatePickerCtrl;
class wxTimePickerCtrl;

namespace kv::sched::gui {

class TaskDialog final : public wxDialog {
 public:
  // `adding`: the "Add new task..." form; otherwise "Task options" with the
  // task's current values.
  TaskDialog(wxWindow* parent, bool adding, const TaskFields& initial, IClock& clock);
  const TaskFields& result() const { return result_; }

 private:
  void OnOk(wxCommandEvent&);
  void OnBrowse(wxCommandEvent&);
  void UpdatePeriodControls();

  bool adding_;
  IClock& clock_;
  TaskFields result_;
  wxTextCtrl* name_ = nullptr;
  wxTextCtrl* project_ = nullptr;
  wxDatePickerCtrl* date_ = nullptr;
  wxTimePickerCtrl* time_ = nullptr;
  wxCheckBox* cyclic_ = nullptr;
  wxTextCtrl* days_ = nullptr;
  wxTextCtrl* hours_ = nullptr;
  wxTextCtrl* minutes_ = nullptr;
};

}  // namespace kv::sched::gui
