/*
 * Builds a modal dialog for one task and turns its controls back into task fields. The constructor
 * creates the pages first, because the bindings after them use control pointers that
 * BuildProperties sets. While the dialog is open, the cyclic check box only switches the period
 * fields on and off. OnOk gathers the controls into a TaskPageInput and has it checked against the
 * current time; a message keeps the dialog open, and no message ends it with wxID_OK. Callers read
 * result() after that return value.
 */
#include "scheduler/app/task_sheet.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/datectrl.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timectrl.h>
#include <wx/valtext.h>

#include "scheduler/app/browse_edit.h"
#include "shared/wx/keys.h"
#include "shared/wx/text.h"
#include "shared/wx/windows.h"

namespace kv::sched::gui {
namespace {

// wxDateTime counts months from 0, so March goes in as 2. Seconds are dropped: 14:30:45 becomes
// 14:30:00.
wxDateTime ToWx(SchedTime t) {
  const CivilTime c = ToCivil(t);
  return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(c.day), static_cast<wxDateTime::Month>(c.month - 1), c.year,
                    static_cast<wxDateTime::wxDateTime_t>(c.hour), static_cast<wxDateTime::wxDateTime_t>(c.minute), 0);
}

// A period field: decimal digits, an empty field is 0.
unsigned ReadCount(const wxTextCtrl* t) {
  unsigned long v = 0;
  if (!t->GetValue().ToULong(&v)) return 0;
  // The cap is applied before the cast, so a large unsigned long is not cut to an unrelated
  // smaller number: 5000000 gives 100000.
  return v > 100000 ? 100000u : static_cast<unsigned>(v);
}

// The parent window owns the new control and destroys it, so callers keep no pointer for cleanup.
wxTextCtrl* ReadOnly(wxWindow* parent, const std::string& text, long style = 0, wxSize size = wxDefaultSize) {
  return new wxTextCtrl(parent, wxID_ANY, wxString::FromUTF8(text), wxDefaultPosition, size, style | wxTE_READONLY);
}

}  // namespace

// adding_ is set before the body runs because BuildProperties reads it to choose the start time.
// The clock is held by reference and must outlive the dialog.
TaskSheet::TaskSheet(wxWindow* parent, const TaskFields& initial, const TaskHistory* history, IClock& clock)
    : adding_(history == nullptr), clock_(clock) {
  Create(parent, wxID_ANY, adding_ ? "Add new task..." : "Task options");
  CreateButtons(wxOK | wxCANCEL | wxHELP);
  wxBookCtrlBase* book = GetBookCtrl();
  book->AddPage(BuildProperties(book, initial), "Properties", true);
  if (history) book->AddPage(BuildHistory(book, initial, *history), "History");
  // Layout comes after the last AddPage so that the size takes in both pages, and centring comes
  // after layout because it depends on that size.
  LayoutDialog();
  CentreOnParent();

  // OnOk does not skip the event, so the dialog's own OK handling does not run and the sheet
  // closes with OK only through EndModal there.
  Bind(wxEVT_BUTTON, &TaskSheet::OnOk, this, wxID_OK);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnHelp(); }, wxID_HELP);
  // The hook sees a key before the focused control does. F1 with a modifier and other keys must be
  // skipped, or typing and navigation in the dialog would stop working.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_F1 && !e.HasAnyModifiers()) {
      OnHelp();
      return;
    }
    e.Skip();
  });
  kv::wxui::BindMnemonics(this);
  // The time picker keeps Enter for itself; here it presses OK as in the
  // other fields.
  kv::wxui::EnterPressesDefault(this, time_);
  cyclic_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { UpdatePeriodControls(); });
  // wxCheckBox::SetValue sends no event, so the first enabled state has to be set by hand.
  UpdatePeriodControls();
  name_->SetFocus();
}

wxWindow* TaskSheet::BuildProperties(wxWindow* book, const TaskFields& initial) {
  auto* page = new wxPanel(book);
  // A new task starts now; an edited one where it was.
  const SchedTime start = adding_ ? clock_.Now() : initial.start;
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, wxSize(8, 6));
  grid->AddGrowableCol(1);

  grid->Add(new wxStaticText(page, wxID_ANY, "Scheduled &task:"), 0, wxALIGN_CENTER_VERTICAL);
  name_ = new wxTextCtrl(page, wxID_ANY, wxString::FromUTF8(initial.name), wxDefaultPosition, wxSize(320, -1));
  grid->Add(name_, 1, wxEXPAND);
  grid->Add(new wxStaticText(page, wxID_ANY, "&Project file:"), 0, wxALIGN_CENTER_VERTICAL);
  project_ = new BrowseEdit(page, wxID_ANY, wxString::FromUTF8(initial.projectFile));
  grid->Add(project_, 1, wxEXPAND);
  top->Add(grid, 0, wxEXPAND | wxALL, 10);

  auto* startBox = new wxStaticBoxSizer(wxHORIZONTAL, page, "Start at:");
  // Controls inside a static box are created as children of the box itself, not of the page, as
  // wxWidgets advises.
  wxWindow* sb = startBox->GetStaticBox();
  startBox->Add(new wxStaticText(sb, wxID_ANY, "&Date:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  date_ = new wxDatePickerCtrl(sb, wxID_ANY, ToWx(start), wxDefaultPosition, wxDefaultSize,
                               wxDP_DROPDOWN | wxDP_SHOWCENTURY);
  startBox->Add(date_, 0, wxRIGHT, 12);
  startBox->Add(new wxStaticText(sb, wxID_ANY, "T&ime:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  time_ = new wxTimePickerCtrl(sb, wxID_ANY, ToWx(start));
  startBox->Add(time_, 0);
  top->Add(startBox, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

  cyclic_ = new wxCheckBox(page, wxID_ANY, "&Cyclic mode");
  cyclic_->SetValue(initial.cyclic);
  top->Add(cyclic_, 0, wxALL, 10);

  auto* every = new wxStaticBoxSizer(wxHORIZONTAL, page, "Run task every...");
  wxWindow* box = every->GetStaticBox();
  // Makes one numeric field with its unit label and returns it for the member pointer. The
  // validator filters out typed characters other than digits, so a minus sign cannot be entered.
  auto field = [&](unsigned v, const char* label) {
    auto* t = new wxTextCtrl(box, wxID_ANY, wxString::Format("%u", v), wxDefaultPosition, wxSize(60, -1), 0,
                             wxTextValidator(wxFILTER_DIGITS));
    every->Add(t, 0, wxRIGHT, 4);
    every->Add(new wxStaticText(box, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    return t;
  };
  // The fields are filled for a task that is not cyclic too; ticking the box then enables values
  // that are already there.
  const PeriodParts p = SplitPeriod(initial.period);
  days_ = field(p.days, "day(s)");
  hours_ = field(p.hours, "hour(s)");
  minutes_ = field(p.minutes, "minute(s)");
  top->Add(every, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  page->SetSizer(top);
  return page;
}

// The texts are made once, when the sheet opens. A run that ends while the sheet is open does not
// change them.
wxWindow* TaskSheet::BuildHistory(wxWindow* book, const TaskFields& initial, const TaskHistory& history) {
  const HistoryTexts h = MakeHistoryTexts(initial, history);
  auto* page = new wxPanel(book);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, wxSize(8, 6));
  grid->AddGrowableCol(1);
  // The parent is passed in because some rows sit directly on the page and others inside the
  // static box.
  auto row = [&](wxSizer* sizer, wxWindow* parent, const char* label, const std::string& text) {
    sizer->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(ReadOnly(parent, text), 1, wxEXPAND);
  };
  row(grid, page, "Scheduled task:", h.name);
  row(grid, page, "Project file:", h.projectFile);
  top->Add(grid, 0, wxEXPAND | wxALL, 10);

  auto* settings = new wxStaticBoxSizer(wxVERTICAL, page, "Schedule settings");
  wxWindow* sb = settings->GetStaticBox();
  auto* startRow = new wxFlexGridSizer(2, wxSize(8, 6));
  startRow->AddGrowableCol(1);
  row(startRow, sb, "Initial start time:", h.initialStart);
  settings->Add(startRow, 0, wxEXPAND | wxALL, 4);
  if (h.cyclic) {
    auto* every = new wxStaticBoxSizer(wxHORIZONTAL, sb, "Run task every...");
    wxWindow* eb = every->GetStaticBox();
    // The first element names std::pair so that the list's type can be deduced; the other two
    // braces convert to it.
    for (const auto& [text, label] : {std::pair{h.days, "day(s)"}, {h.hours, "hour(s)"}, {h.minutes, "minute(s)"}}) {
      every->Add(ReadOnly(eb, text, 0, wxSize(60, -1)), 0, wxRIGHT, 4);
      every->Add(new wxStaticText(eb, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    }
    settings->Add(every, 0, wxEXPAND | wxALL, 4);
  }
  top->Add(settings, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

  auto* runs = new wxFlexGridSizer(2, wxSize(8, 6));
  runs->AddGrowableCol(1);
  row(runs, page, "Last started:", h.lastStarted);
  row(runs, page, "Last finished:", h.lastFinished);
  row(runs, page, "Attempts:", h.attempts);
  top->Add(runs, 0, wxEXPAND | wxALL, 10);
  top->Add(new wxStaticText(page, wxID_ANY, "Results:"), 0, wxLEFT | wxRIGHT, 10);
  // This is the one item with proportion 1, so the results box takes the spare height when the
  // dialog grows. wxHSCROLL keeps long lines unwrapped.
  top->Add(ReadOnly(page, h.results, wxTE_MULTILINE | wxHSCROLL, wxSize(-1, 120)), 1,
           wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  page->SetSizer(top);
  return page;
}

void TaskSheet::UpdatePeriodControls() {
  // Disabled fields keep their numbers, and OnOk still reads them; in.cyclic tells the check which
  // mode was chosen.
  const bool on = cyclic_->GetValue();
  days_->Enable(on);
  hours_->Enable(on);
  minutes_->Enable(on);
}

void TaskSheet::OnHelp() {
  kv::wxui::ShowHelpOrError(this, 0, kv::shared::SchedulerHelpOptions(), "Korvo Mailer Scheduler");
}

void TaskSheet::OnOk(wxCommandEvent&) {
  const wxDateTime d = date_->GetValue();
  const wxDateTime t = time_->GetValue();
  TaskPageInput in;
  in.name = name_->GetValue().utf8_string();
  in.projectFile = project_->GetValue().utf8_string();
  // The day comes from one picker and the time of day from the other. The month goes back to
  // counting from 1, reversing ToWx, and seconds are always 0.
  in.pickedStart = FromCivil({d.GetYear(), d.GetMonth() + 1, d.GetDay(), t.GetHour(), t.GetMinute(), 0});
  in.cyclic = cyclic_->GetValue();
  in.days = ReadCount(days_);
  in.hours = ReadCount(hours_);
  in.minutes = ReadCount(minutes_);
  // The clock is read again here, so a sheet left open for ten minutes is checked against the time
  // of the click, not of its opening.
  const PageCheck check = ValidateTaskProperties(in, clock_.Now(), adding_, &result_);
  if (!check.message.empty()) {
    // The sheet stays open on the page that holds the field.
    GetBookCtrl()->SetSelection(0);
    wxMessageBox(wxString::FromUTF8(check.message), "Scheduler", wxOK | wxICON_WARNING, this);
    // Focus is set after the message box returns, since the box takes the focus while it is open.
    // The page switch above has already made the field visible.
    if (check.field == PageField::Name) name_->SetFocus();
    if (check.field == PageField::ProjectFile) project_->SetFocus();
    if (check.field == PageField::Start) date_->SetFocus();
    return;
  }
  // EndModal is valid only for a dialog shown with ShowModal.
  EndModal(wxID_OK);
}

}  // namespace kv::sched::gui
