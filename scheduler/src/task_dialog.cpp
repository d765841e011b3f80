/*
 * Builds the form for a scheduled task, fills it from a TaskFields and turns the controls'
 * contents back into a TaskPageInput when OK is pressed. The constructor creates the controls,
 * binds the handlers and brings the period fields in line with the cyclic box. OnOk passes the
 * input to the core's check, which writes result_; the dialog ends with wxID_OK once the check
 * accepts, and result() is meant to be read after that.
 */
#include "scheduler/src/task_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/datectrl.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timectrl.h>
#include <wx/valtext.h>

namespace kv::sched::gui {
namespace {

// wxDateTime counts months from 0, so March goes in as 2. Seconds are dropped: 10:30:45 becomes
// 10:30:00.
wxDateTime ToWx(SchedTime t) {
  const CivilTime c = ToCivil(t);
  return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(c.day), static_cast<wxDateTime::Month>(c.month - 1), c.year,
                    static_cast<wxDateTime::wxDateTime_t>(c.hour), static_cast<wxDateTime::wxDateTime_t>(c.minute), 0);
}

// Empty or non-numeric text reads as 0. Large numbers are capped before the cast so that they fit
// an unsigned: 250000 gives 100000.
unsigned ReadCount(const wxTextCtrl* t) {
  unsigned long v = 0;
  if (!t->GetValue().ToULong(&v)) return 0;
  return v > 100000 ? 100000u : static_cast<unsigned>(v);
}

}  // namespace

TaskDialog::TaskDialog(wxWindow* parent, bool adding, const TaskFields& initial, IClock& clock)
    : wxDialog(parent, wxID_ANY, adding ? "Add new task..." : "Task options"), adding_(adding), clock_(clock) {
  // A new task starts from the current time whatever initial.start holds; the other fields come
  // from `initial` in both modes.
  const SchedTime start = adding ? clock.Now() : initial.start;
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, wxSize(8, 6));
  grid->AddGrowableCol(1);

  grid->Add(new wxStaticText(this, wxID_ANY, "Scheduled &task:"), 0, wxALIGN_CENTER_VERTICAL);
  name_ = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(initial.name), wxDefaultPosition, wxSize(320, -1));
  grid->Add(name_, 1, wxEXPAND);

  grid->Add(new wxStaticText(this, wxID_ANY, "&Project file:"), 0, wxALIGN_CENTER_VERTICAL);
  auto* projectRow = new wxBoxSizer(wxHORIZONTAL);
  project_ = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(initial.projectFile));
  auto* browse = new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxSize(32, -1));
  projectRow->Add(project_, 1, wxEXPAND);
  projectRow->Add(browse, 0, wxLEFT, 4);
  grid->Add(projectRow, 1, wxEXPAND);
  top->Add(grid, 0, wxEXPAND | wxALL, 10);

  auto* startBox = new wxStaticBoxSizer(wxHORIZONTAL, this, "Start at:");
  startBox->Add(new wxStaticText(startBox->GetStaticBox(), wxID_ANY, "&Date:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  date_ = new wxDatePickerCtrl(startBox->GetStaticBox(), wxID_ANY, ToWx(start));
  startBox->Add(date_, 0, wxRIGHT, 12);
  startBox->Add(new wxStaticText(startBox->GetStaticBox(), wxID_ANY, "T&ime:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  time_ = new wxTimePickerCtrl(startBox->GetStaticBox(), wxID_ANY, ToWx(start));
  startBox->Add(time_, 0);
  top->Add(startBox, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

  cyclic_ = new wxCheckBox(this, wxID_ANY, "&Cyclic mode");
  cyclic_->SetValue(initial.cyclic);
  top->Add(cyclic_, 0, wxALL, 10);

  auto* every = new wxStaticBoxSizer(wxHORIZONTAL, this, "Run task every...");
  wxWindow* box = every->GetStaticBox();
  const SchedSpan p = initial.period;
  // Adds a field and its label to the row, so the order of the calls below is the order on screen.
  // The validator filters typed characters; ReadCount handles what is left.
  auto field = [&](SchedSpan v, const char* label) {
    auto* t = new wxTextCtrl(box, wxID_ANY, wxString::Format("%u", static_cast<unsigned>(v)), wxDefaultPosition,
                             wxSize(60, -1), 0, wxTextValidator(wxFILTER_DIGITS));
    every->Add(t, 0, wxRIGHT, 4);
    every->Add(new wxStaticText(box, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    return t;
  };
  // Each remainder drops the larger units: 1 day 2 hours 30 minutes gives 1, 2 and 30.
  days_ = field(p / kDay, "day(s)");
  hours_ = field((p % kDay) / kHour, "hour(s)");
  minutes_ = field((p % kHour) / kMinute, "minute(s)");
  top->Add(every, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

  top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
  SetSizerAndFit(top);
  CentreOnParent();

  browse->Bind(wxEVT_BUTTON, &TaskDialog::OnBrowse, this);
  cyclic_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { UpdatePeriodControls(); });
  Bind(wxEVT_BUTTON, &TaskDialog::OnOk, this, wxID_OK);
  // SetValue sends no checkbox event, so the initial enabled state has to be set here, after the
  // three fields exist.
  UpdatePeriodControls();
  name_->SetFocus();
}

void TaskDialog::UpdatePeriodControls() {
  const bool on = cyclic_->GetValue();
  days_->Enable(on);
  hours_->Enable(on);
  minutes_->Enable(on);
}

void TaskDialog::OnBrowse(wxCommandEvent&) {
  // wxFD_FILE_MUST_EXIST applies to a picked file, not to a path typed into the field. Cancel
  // leaves the field as it was.
  wxFileDialog dlg(this, "Open", "", "", "Korvo Mailer Project Files (*.kvq)|*.kvq|All files (*.*)|*.*",
                   wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dlg.ShowModal() == wxID_OK) project_->SetValue(dlg.GetPath());
}

// Replaces the default OK handling: without EndModal the dialog stays open with the user's entries
// intact.
void TaskDialog::OnOk(wxCommandEvent&) {
  const wxDateTime d = date_->GetValue();
  const wxDateTime t = time_->GetValue();
  TaskPageInput in;
  in.name = name_->GetValue().utf8_string();
  in.projectFile = project_->GetValue().utf8_string();
  // The day comes from one picker and the time from the other. The month goes back to counting
  // from 1, undoing the shift in ToWx.
  in.pickedStart = FromCivil({d.GetYear(), d.GetMonth() + 1, d.GetDay(), t.GetHour(), t.GetMinute(), 0});
  in.cyclic = cyclic_->GetValue();
  // The period is read even while its fields are disabled; in.cyclic goes along with it.
  in.days = ReadCount(days_);
  in.hours = ReadCount(hours_);
  in.minutes = ReadCount(minutes_);
  // The clock is read again here, so a form opened at 10:30 and confirmed at 10:31 is checked
  // against 10:31.
  const PageCheck check = CheckTaskPage(in, clock_.Now(), adding_, &result_);
  if (!check.message.empty()) {
    wxMessageBox(wxString::FromUTF8(check.message), "Scheduler", wxOK | wxICON_WARNING, this);
    if (check.field == PageField::Name) name_->SetFocus();
    if (check.field == PageField::ProjectFile) project_->SetFocus();
    if (check.field == PageField::Start) date_->SetFocus();
    return;
  }
  EndModal(wxID_OK);
}

}  // namespace kv::sched::gui
