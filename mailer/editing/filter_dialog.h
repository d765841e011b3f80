// "Set filter...": the project's record filter. The editor control shows
// only the condition; the Build Filter menu adds conditions through the
// Insert IF dialog in its filter mode; "&Set" checks the stored form with a
// parser over the project's data source (mailer/editing/filter_logic.h).
#pragma once
#include <wx/dialog.h>

#include <functional>
#include <string>

#include "editor/KvEditLib.h"
#include "mailer/document/session.h"
#include "mailer/editing/insert_dialogs.h"

class wxButton;
class wxRadioButton;

namespace kv::mailer {

class FilterDialog final : public wxDialog {
 public:
  // `filter`: the project's stored filter expression.
  FilterDialog(wxWindow* parent, const InsertContext& ctx, const std::u16string& filter);
  // False when the editor control could not be created (reported).
  bool ready() const { return edit_ != nullptr; }
  // After "&Set": the new filter expression, empty for none.
  const std::u16string& filter() const { return filter_; }

 private:
  std::u16string EditorText() const;
  void OnBuild();
  void Build(int joiner);
  void OnSet();

  InsertContext ctx_;
  ComPtr<IKvTextEdit> edit_;
  wxWindow* editWindow_ = nullptr;
  wxButton* build_ = nullptr;
  wxRadioButton* include_ = nullptr;
  wxRadioButton* exclude_ = nullptr;
  std::u16string filter_;
};

// The Database menu's "Set &Filter..." command: the dialog over the
// project's filter; on "&Set" the project takes the new filter, the
// document is marked modified and the preview refreshed when it shows.
// Set Filter: the dialog over the project's filter; OK stores it, marks the
// project modified and calls `filterChanged` (the preview renders again).
void RunSetFilterCommand(wxWindow* parent, document::Session& session, const std::function<void()>& filterChanged);

}  // namespace kv::mailer
