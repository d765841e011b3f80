/*
 * Serves a wxDataViewCtrl with a two-level tree: tasks at the root, one project file row under
 * each. An item carries the task id and the row kind in its pointer value, so a query is answered
 * by decoding the item and looking the id up in views_. order_ holds the same ids in display
 * order, and both change together. Append, Update and Remove change the data before they notify
 * the control, which may query the model at once.
 */
#include "scheduler/app/task_list_model.h"

#include <algorithm>
#include <cstdint>

namespace kv::sched::gui {

TaskListModel::TaskListModel(std::vector<wxIcon> icons) : icons_(std::move(icons)) {}

// An item is its task's id times two, plus one for the project file's row:
// never null, and the task is found without a search.
wxDataViewItem TaskListModel::TaskItem(int id) {
  // Task 7 becomes 14 and its project row 15. An id of 0 would give the null item, which wxWidgets
  // takes for the invisible root.
  return wxDataViewItem(reinterpret_cast<void*>(static_cast<uintptr_t>(id) * 2));
}
wxDataViewItem TaskListModel::ProjectItem(int id) {
  return wxDataViewItem(reinterpret_cast<void*>(static_cast<uintptr_t>(id) * 2 + 1));
}
int TaskListModel::TaskOf(const wxDataViewItem& item) {
  // The division drops the row-kind bit, so 14 and 15 both give 7, and a null item gives 0.
  return static_cast<int>(reinterpret_cast<uintptr_t>(item.GetID()) / 2);
}
bool TaskListModel::IsProjectRow(const wxDataViewItem& item) {
  return item.IsOk() && (reinterpret_cast<uintptr_t>(item.GetID()) & 1) != 0;
}

void TaskListModel::Fill(const std::vector<RowView>& rows) {
  order_.clear();
  views_.clear();
  order_.reserve(rows.size());
  for (const RowView& v : rows) {
    // The first row with an id wins. Skipping a duplicate keeps each id once in order_, where
    // Remove erases a single entry.
    if (!views_.emplace(v.id, v).second) continue;
    order_.push_back(v.id);
  }
}

const RowView* TaskListModel::View(int id) const {
  const auto it = views_.find(id);
  return it == views_.end() ? nullptr : &it->second;
}

void TaskListModel::Append(const RowView& view) {
  if (!views_.emplace(view.id, view).second) return;
  order_.push_back(view.id);
  ItemAdded(wxDataViewItem(), TaskItem(view.id));
}

void TaskListModel::Update(const RowView& view, bool projectShown) {
  const auto it = views_.find(view.id);
  if (it == views_.end()) return;
  // Compared before the assignment below overwrites the old path.
  const bool projectChanged = it->second.projectFile != view.projectFile;
  it->second = view;
  ItemChanged(TaskItem(view.id));
  if (projectChanged && projectShown) ItemChanged(ProjectItem(view.id));
}

void TaskListModel::Remove(int id) {
  if (views_.erase(id) == 0) return;
  // The early return above means the id is present here; erasing end() would be undefined.
  order_.erase(std::find(order_.begin(), order_.end(), id));
  ItemDeleted(wxDataViewItem(), TaskItem(id));
}

wxString TaskListModel::GetColumnType(unsigned int col) const {
  return col == 0 ? wxString("wxDataViewIconText") : wxString("string");
}

void TaskListModel::GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int col) const {
  const RowView* v = View(TaskOf(item));
  if (IsProjectRow(item)) {
    if (col == 0) {
      value << wxDataViewIconText(v ? wxString::FromUTF8(v->projectFile) : wxString());
    } else {
      value = wxString();
    }
    return;
  }
  // For an id without a row, the empty value still has the type GetColumnType declares for the
  // column.
  if (!v) {
    if (col == 0) {
      value << wxDataViewIconText();
    } else {
      value = wxString();
    }
    return;
  }
  switch (col) {
    case 0: {
      const auto status = static_cast<size_t>(v->status);
      // A status beyond the icon list gets an empty icon instead of an out-of-range read.
      value << wxDataViewIconText(wxString::FromUTF8(v->name), status < icons_.size() ? icons_[status] : wxIcon());
      break;
    }
    case 1:
      value = wxString::FromUTF8(v->statusText);
      break;
    case 2:
      value = wxString::FromUTF8(v->lastRun);
      break;
    default:
      value = wxString::FromUTF8(v->nextRun);
      break;
  }
}

wxDataViewItem TaskListModel::GetParent(const wxDataViewItem& item) const {
  return IsProjectRow(item) ? TaskItem(TaskOf(item)) : wxDataViewItem();
}

bool TaskListModel::IsContainer(const wxDataViewItem& item) const { return !IsProjectRow(item); }

unsigned int TaskListModel::GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const {
  if (!item.IsOk()) {
    children.reserve(order_.size());
    for (int id : order_) children.push_back(TaskItem(id));
    return static_cast<unsigned int>(order_.size());
  }
  if (IsProjectRow(item) || !Has(TaskOf(item))) return 0;
  children.push_back(ProjectItem(TaskOf(item)));
  return 1;
}

}  // namespace kv::sched::gui
