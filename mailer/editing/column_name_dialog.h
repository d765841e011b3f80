// "Add column" / "Rename column" of the CSV editor: a column name of at most
// 64 characters (kMaxColumnName, mailer/core/checks.h).
#pragma once
#include <wx/dialog.h>

#include <string>

class wxTextCtrl;

namespace kv::mailer {

class ColumnNameDialog final : public wxDialog {
 public:
  ColumnNameDialog(wxWindow* parent, const std::string& caption, const std::string& prompt,
                   const std::string& name = "");
  std::string name() const;

 private:
  wxTextCtrl* name_;
};

}  // namespace kv::mailer
