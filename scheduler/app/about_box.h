// The About box: the program's picture and name, the version with the build
// number and the day the program file was written, and OK.
#pragma once
#include <wx/dialog.h>

namespace kv::sched::gui {

class AboutBox final : public wxDialog {
 public:
  AboutBox(wxWindow* parent, const wxIcon& picture);
};

}  // namespace kv::sched::gui
