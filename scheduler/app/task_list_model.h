// The task list's rows as the list control draws them: one row per task, in
// list order, each with one child row that holds the task's project file,
// and the texts each row had when it was last filled (a row shows what it
// was given, as before, not what a redraw would compute).
//
// The control asks the model for the rows it draws, so opening a schedule of
// many tasks fills the list once, in time linear in the number of tasks. (A
// tree list told of every row one by one rebuilt its own view of all rows
// each time: 10,000 tasks took two minutes.)
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include <wx/dataview.h>
#include <wx/icon.h>

#include "scheduler/core/task_model.h"

namespace kv::sched::gui {

class TaskListModel final : public wxDataViewModel {
 public:
  // Columns: the name with the status image, the status, last and next run.
  static constexpr unsigned kColumns = 4;

  // `icons` by status (its value is the index).
  explicit TaskListModel(std::vector<wxIcon> icons);

  // A task's row and its project file's row (task identifiers are > 0).
  static wxDataViewItem TaskItem(int id);
  static wxDataViewItem ProjectItem(int id);
  // The task of a row or of its child row; 0 for none.
  static int TaskOf(const wxDataViewItem& item);
  static bool IsProjectRow(const wxDataViewItem& item);

  // The rows before the model is shown (no notices).
  void Fill(const std::vector<RowView>& rows);
  bool Has(int id) const { return views_.count(id) != 0; }
  const std::vector<int>& order() const { return order_; }
  const RowView* View(int id) const;

  // A new last row; a row's new texts (`projectShown`: its child row is on
  // screen and must be redrawn); a row gone.
  void Append(const RowView& view);
  void Update(const RowView& view, bool projectShown);
  void Remove(int id);

  // wxDataViewModel
  unsigned int GetColumnCount() const override { return kColumns; }
  wxString GetColumnType(unsigned int col) const override;
  void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int col) const override;
  bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
  wxDataViewItem GetParent(const wxDataViewItem& item) const override;
  bool IsContainer(const wxDataViewItem& item) const override;
  bool HasContainerColumns(const wxDataViewItem&) const override { return true; }
  unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override;

 private:
  std::vector<wxIcon> icons_;
  std::vector<int> order_;                    // task ids in list order
  std::unordered_map<int, RowView> views_;    // what each row shows
};

}  // namespace kv::sched::gui
