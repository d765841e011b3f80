// The field list with its types: the wizard's Field list page and the
// stand-alone Field Types sheet of the Database menu share one panel.
#pragma once
#include <wx/bitmap.h>

#include <vector>

#include "mailer/wizard/field_types.h"
#include "mailer/wizard/wizard_page.h"

class wxDataViewChoiceRenderer;
class wxDataViewColumn;
class wxDataViewItem;
class wxDataViewListCtrl;

namespace kv::mailer {

namespace wizard_ui {

// A flat two-column list, the name with its type's image and the type,
// which is chosen in its own cell from a drop-down for sources whose types
// can change (a double click, Return or F2 on the row opens it).
class FieldTypesPanel final : public wxPanel {
 public:
  FieldTypesPanel(wxWindow* parent, const WizardServices& services);

  void Fill(IKvDataProvider* provider);
  // Writes the changed types; false after the failure was shown.
  bool Apply();

 private:
  // The keyboard in the list, its cursor and selection on `item`.
  void FocusRow(const wxDataViewItem& item);
  void EditType(const wxDataViewItem& item);
  // The type chosen in a row's cell; a name that is none of the choices
  // puts the row's own back.
  void Chosen(const wxDataViewItem& item);

  WizardServices services_;
  IKvDataProvider* provider_ = nullptr;
  wxDataViewListCtrl* list_;
  wxDataViewChoiceRenderer* typeRenderer_;
  wxDataViewColumn* typeColumn_;
  std::vector<wxBitmap> images_;
  std::vector<wizard::FieldTypeRow> rows_;
  bool editable_ = false;
};

class FieldTypesPage final : public WizardPage {
 public:
  FieldTypesPage(NewProjectWizard* sheet, wxWindow* parent);
  void Activate() override;
  std::optional<wizard::PageId> Next() override;

 private:
  FieldTypesPanel* panel_;
};

}  // namespace wizard_ui

// The Field Types sheet of the Database menu, on the project's provider.
// OK writes the changed types and closes whatever the outcome.
void ShowFieldTypesSheet(wxWindow* parent, const WizardServices& services, IKvDataProvider* provider,
                         const wxString& caption);

}  // namespace kv::mailer
