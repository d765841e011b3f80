// The About box: the program's icon and name, the version line with the
// program file's date, and a link.
#pragma once
#include <wx/dialog.h>

#include <string>

namespace kv::checker::ui {

class AboutBox : public wxDialog {
 public:
  AboutBox(wxWindow* parent, const std::string& linkUrl);
};

}  // namespace kv::checker::ui
