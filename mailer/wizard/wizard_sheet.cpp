/*
 * Runs either a paged wizard or a two-tab property sheet, depending on the constructor used. In
 * the wizard, the current page decides what Next and Finish lead to, while Back follows the
 * navigation rules and may close part of the data source on the way. The pages share the provider
 * and nav_, whose source type is read again from the provider at each page change. Run shows the
 * dialog modally, and the results are then read from the message and general pages.
 */
#include "mailer/wizard/wizard_sheet.h"

#include <wx/button.h>
#include <wx/notebook.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/utils.h>

#include <vector>

#include "mailer/wizard/source_steps.h"
#include "mailer/core/texts.h"
#include "mailer/wizard/csv_file_page.h"
#include "mailer/wizard/data_source_page.h"
#include "mailer/wizard/field_types_page.h"
#include "mailer/wizard/general_info_page.h"
#include "mailer/wizard/message_info_page.h"
#include "mailer/wizard/table_page.h"
#include "mailer/wizard/workbook_page.h"
#include "shared/help_launcher.h"
#include "shared/wx/keys.h"
#include "shared/wx/windows.h"

namespace kv::mailer {

using wizard::PageId;
using namespace wizard_ui;

NewProjectWizard::NewProjectWizard(wxWindow* parent, const WizardServices& services, ComPtr<IKvDataProvider> provider,
                                   bool changeMode)
    : wxDialog(parent, wxID_ANY, "Wizard", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      services_(services),
      provider_(std::move(provider)) {
  nav_.changeMode = changeMode;
  book_ = new wxSimplebook(this);
  std::vector<WizardPage*> pages = {new DataSourcePage(this, book_), new CsvPage(this, book_),
                                    new TablePage(this, book_)};
  message_ = new MessageInfoPage(this, book_);
  pages.push_back(message_);
  pages.push_back(new FieldTypesPage(this, book_));
  pages.push_back(new WorkbookPage(this, book_));
  general_ = new GeneralInfoPage(this, book_);
  pages.push_back(general_);
  // The page count is read before AddPage, so it is the position the page is about to take: the
  // data source page gets 0, the CSV page 1. Lookups go by PageId and do not depend on this order.
  for (WizardPage* p : pages) {
    index_[p->id()] = static_cast<int>(book_->GetPageCount());
    pages_[p->id()] = p;
    book_->AddPage(p, p->caption());
  }
  // Only Next and Finish carry mnemonics: the pages' own texts use the
  // letters of Back, Cancel and Help ("&Browse...", "&comma separated",
  // "first row as &header"), and Escape cancels.
  // (Stock identifiers would bring the toolkit's mnemonics back.)
  auto* help = new wxButton(this, wxID_ANY, "Help");
  back_ = new wxButton(this, wxID_ANY, "< Back");
  next_ = new wxButton(this, wxID_ANY, "&Next >");
  finish_ = new wxButton(this, wxID_ANY, "&Finish");
  auto* cancel = new wxButton(this, wxID_ANY, "Cancel");
  SetEscapeId(cancel->GetId());
  cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); });
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(help, 0);
  buttons->AddStretchSpacer();
  buttons->Add(back_, 0, wxRIGHT, 4);
  buttons->Add(next_, 0, wxRIGHT, 4);
  buttons->Add(finish_, 0, wxRIGHT, 12);
  buttons->Add(cancel, 0);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(book_, 1, wxEXPAND | wxALL, 6);
  s->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
  s->Add(buttons, 0, wxEXPAND | wxALL, 8);
  SetSizerAndFit(s);
  SetMinSize(GetSize());
  wxui::BindMnemonics(this);
  back_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBack(); });
  next_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnNext(); });
  finish_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnFinish(); });
  help->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnHelp(); });
  Bind(wxEVT_HELP, [this](wxHelpEvent&) { OnHelp(); });
}

// This mode creates no book and no Back, Next or Finish button, so ShowPage and the handlers of
// those buttons must not run here. Only two pages are entered in pages_, which is enough for
// OnHelp.
NewProjectWizard::NewProjectWizard(wxWindow* parent, const WizardServices& services, PropertiesMode)
    : wxDialog(parent, wxID_ANY, "Mail Merge Information", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      services_(services),
      propertiesMode_(true) {
  tabs_ = new wxNotebook(this, wxID_ANY);
  message_ = new MessageInfoPage(this, tabs_);
  general_ = new GeneralInfoPage(this, tabs_);
  pages_[PageId::Message] = message_;
  pages_[PageId::General] = general_;
  tabs_->AddPage(message_, "Message Properties", true);
  tabs_->AddPage(general_, "General", false);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(tabs_, 1, wxEXPAND | wxALL, 6);
  s->Add(CreateSeparatedButtonSizer(wxOK | wxCANCEL | wxHELP), 0, wxEXPAND | wxALL, 8);
  SetSizer(s);
  message_->LoadFromProject();
  message_->Activate();
  general_->Activate();
  Fit();
  SetMinSize(GetSize());
  wxui::BindMnemonics(this);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnPropertiesOk(); }, wxID_OK);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnHelp(); }, wxID_HELP);
  Bind(wxEVT_HELP, [this](wxHelpEvent&) { OnHelp(); });
}

NewProjectWizard::~NewProjectWizard() = default;

// Only the message page can refuse OK. Its tab is brought to the front then, since OK may have
// been pressed on the General tab, and the dialog stays open.
void NewProjectWizard::OnPropertiesOk() {
  if (!message_->Apply()) {
    tabs_->SetSelection(0);
    return;
  }
  EndModal(wxID_OK);
}

bool NewProjectWizard::Run() {
  if (propertiesMode_) {
    CentreOnParent();
    return ShowModal() == wxID_OK;
  }
  ShowPage(PageId::DataSource);
  CentreOnParent();
  return ShowModal() == wxID_OK;
}

void NewProjectWizard::SetButtons(const wizard::WizardButtons& b) {
  // The base Activate of a page calls this in both modes, and here the three buttons were never
  // created.
  if (propertiesMode_) return;  // a property sheet: OK, Cancel and Help only
  back_->Enable(b.back);
  next_->Enable(b.next);
  // Next gives way only to Finish: with both flags false it stays visible but disabled, and with
  // finish alone it is hidden.
  next_->Show(b.next || !b.finish);
  finish_->Enable(b.finish);
  finish_->Show(b.finish);
  // Showing or hiding a button does not move its neighbours until the sizer runs again.
  Layout();
  (b.next ? next_ : b.finish ? finish_ : back_)->SetDefault();
}

void NewProjectWizard::UpdateDbType() {
  nav_.dbType = wizard::SourceType(provider_.get());
}

// The current page and the source type are set before Activate, because the page's buttons are
// worked out from nav_. ChangeSelection switches the book without sending page change events.
void NewProjectWizard::ShowPage(PageId id) {
  current_ = id;
  UpdateDbType();
  book_->ChangeSelection(static_cast<size_t>(index_[id]));
  SetTitle(pages_[id]->caption());
  pages_[id]->Activate();
  pages_[id]->FocusFirst();
}

void NewProjectWizard::OnNext() {
  if (!next_->IsEnabled()) return;
  wxBusyCursor wait;
  // The busy cursor covers the page's own work as well as the activation of the following page.
  // Without a value the current page stays, its state untouched by the sheet.
  const std::optional<PageId> next = pages_[current_]->Next();
  if (next) ShowPage(*next);
}

// The order matters: the step is chosen from the source type as it is now, BeforeBack runs while
// the source is still open, and only then is the record set or database closed. ShowPage comes
// last, so the earlier page sees the type left after closing.
void NewProjectWizard::OnBack() {
  if (!back_->IsEnabled()) return;
  UpdateDbType();
  const wizard::BackStep step = wizard::BackFrom(current_, nav_);
  if (!step.to) return;
  pages_[current_]->BeforeBack();
  wizard::CloseForBack(provider_.get(), step.close);
  ShowPage(*step.to);
}

void NewProjectWizard::OnFinish() {
  if (!finish_->IsEnabled()) return;
  wxBusyCursor wait;
  if (pages_[current_]->Finish()) EndModal(wxID_OK);
}

void NewProjectWizard::OnHelp() {
  // ShowPage never sets current_ in the property sheet, so it is taken from the selected tab: 1 is
  // General, anything else Message.
  if (tabs_) current_ = tabs_->GetSelection() == 1 ? PageId::General : PageId::Message;
  wxui::ShowHelpOrError(this, pages_[current_]->HelpTopic(), kv::shared::MailerHelpOptions(), texts::kAppTitle);
}

// The values come from pages owned by this dialog, so callers need to fetch them before destroying
// it.
wizard::MessageValues NewProjectWizard::MessageResults() const { return message_->values(); }
wizard::GeneralValues NewProjectWizard::GeneralResults() const { return general_->values(); }

}  // namespace kv::mailer
