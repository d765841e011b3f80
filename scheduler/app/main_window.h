// The scheduler's main window: the task list over the core's TaskModel, the
// buttons and context menu that drive the TaskRunner, the due-check timer,
// hiding into the notification area and the close path that waits for a
// running send. The window holds no state of its own beyond the list's rows.
#pragma once
#include "scheduler/core/task_runner.h"

#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include <memory>
#include <string>

class wxTaskBarIcon;

namespace kv::sched::gui {

class TaskListModel;

class MainWindow final : public wxFrame {
 public:
  MainWindow(TaskModel& model, TaskRunner& runner, TimerDelays delays);
  ~MainWindow() override;

  // Shows the window again (a second start, the notification-area icon).
  void Reappear();
  void StartClosing();

 private:
  void BuildList();
  std::vector<int> SelectedTasks() const;
  int SingleSelectedTask() const;
  void FillRow(int id);
  void AddRow(int id);
  void RemoveRow(int id);
  void WriteRowsFile() const;
  void HideToTray();
  // Left collapses or goes to the parent row; Right expands or goes to the
  // child row. False when it is not for the list to handle.
  bool MoveInTree(bool right);

  void OnTimer(wxTimerEvent&);
  void OnAdd();
  void OnDelete();
  void OnOptions();
  void OnHelp();
  void OnAbout();
  void OnContextMenu(wxDataViewEvent& e);
  void OnCharHook(wxKeyEvent& e);
  void OnClose(wxCloseEvent& e);
  void OnExitPoll(wxTimerEvent&);
  void OnRelayPoll(wxTimerEvent&);

  TaskModel& model_;
  TaskRunner& runner_;
  TimerDelays delays_;
  wxDataViewCtrl* list_ = nullptr;
  TaskListModel* rows_ = nullptr;  // the list's rows (the control holds its reference)
  wxTimer timer_;
  wxTimer exitPoll_;
  wxTimer relayPoll_;  // while a run waits for the relay it started
  bool closing_ = false;
  std::unique_ptr<wxTaskBarIcon> tray_;
  std::string rowsFile_;  // tests only: the rows as text after every change
};

}  // namespace kv::sched::gui
