// A text field for a project file with a "..." button beside it: the button,
// or Alt+Enter in the field, opens the file dialog for "*.kvq" files and puts
// the chosen full path into the field. A read-only or disabled field greys
// the button and ignores it.
#pragma once
#include <wx/panel.h>

class wxTextCtrl;
class wxButton;

namespace kv::sched::gui {

class BrowseEdit final : public wxPanel {
 public:
  BrowseEdit(wxWindow* parent, wxWindowID id, const wxString& value);

  wxString GetValue() const;
  void SetValue(const wxString& value);
  void SetEditable(bool editable);
  // Focus goes to the text field, not the panel.
  void SetFocus() override;
  bool Enable(bool enable = true) override;

  // The button's action: the file dialog.
  void OnButtonPressed();

 private:
  void UpdateButton();

  wxTextCtrl* text_ = nullptr;
  wxButton* button_ = nullptr;
  bool editable_ = true;
};

}  // namespace kv::sched::gui
