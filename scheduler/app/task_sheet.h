// The task property sheet: the "Properties" page (name, project file through
// the browse edit, first start, cyclic mode and period) and, when editing,
// the read-only "History" page. OK runs the core's ValidateTaskProperties;
// the caller writes the accepted task.
#pragma once
#include "scheduler/core/task_sheet.h"

#include <wx/propdlg.h>

class wxTextCtrl;
class wxCheckBox;
class wxDatePickerCtrl;
class wxTimePickerCtrl;

namespace kv::sched::gui {

class BrowseEdit;

class TaskSheet final : public wxPropertySheetDialog {
 public:
  // `history` null: the "Add new task..." sheet, one page, starting now.
  // Otherwise "Task options" with the task's values and its history.
  TaskSheet(wxWindow* parent, const TaskFields& initial, const TaskHistory* history, IClock& clock);
  const TaskFields& result() const { return result_; }

 private:
  wxWindow* BuildProperties(wxWindow* book, const TaskFields& initial);
  wxWindow* BuildHistory(wxWindow* book, const TaskFields& initial, const TaskHistory& history);
  void OnOk(wxCommandEvent&);
  void OnHelp();
  void UpdatePeriodControls();

  bool adding_;
  IClock& clock_;
  TaskFields result_;
  wxTextCtrl* name_ = nullptr;
  BrowseEdit* project_ = nullptr;
  wxDatePickerCtrl* date_ = nullptr;
  wxTimePickerCtrl* time_ = nullptr;
  wxCheckBox* cyclic_ = nullptr;
  wxTextCtrl* days_ = nullptr;
  wxTextCtrl* hours_ = nullptr;
  wxTextCtrl* minutes_ = nullptr;
};

}  // namespace kv::sched::gui
