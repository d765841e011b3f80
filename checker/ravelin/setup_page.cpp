/*
 * Builds a panel of controls for the check's settings and gives access to their contents as
 * strings keyed by Field. Get and Set handle the remove-all check box themselves and go through
 * Edit for the text boxes. The interval sits in two controls, a text box that holds the value and
 * a spin that follows it, so both the event handlers and Set have to keep them in step. Button
 * clicks are handed to callbacks that the owner assigns after construction.
 */
#include "checker/ravelin/setup_page.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/valtext.h>

#include "shared/wx/text.h"

namespace kv::checker::ui {

using app::Field;

SetupPage::SetupPage(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  const int gap = FromDIP(6);

  // Interval: digits only, with a spin of 0..99.
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, "Check POP3 &box every"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
  // The validator filters what is typed. Text written by Set bypasses it, so the box can still
  // hold something like "-3".
  interval_ = new wxTextCtrl(this, 1005, "0", wxDefaultPosition, wxSize(FromDIP(50), -1), 0,
                             wxTextValidator(wxFILTER_DIGITS));
  interval_->SetName("interval");
  row->Add(interval_, 0, wxALIGN_CENTER_VERTICAL);
  spin_ = new wxSpinButton(this, 1007, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL | wxSP_ARROW_KEYS);
  spin_->SetRange(0, 99);
  row->Add(spin_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
  row->Add(new wxStaticText(this, wxID_ANY, "hour(s)"), 0, wxALIGN_CENTER_VERTICAL);
  top->Add(row, 0, wxALL, gap);
  top->Add(new wxStaticText(this, wxID_ANY, "(To only check now, set to 0 and click Start)"), 0,
           wxLEFT | wxRIGHT | wxBOTTOM, gap);
  // ChangeValue raises no text event, so writing the spin's position here does not come back
  // through the handler below.
  spin_->Bind(wxEVT_SPIN, [this](wxSpinEvent& e) { interval_->ChangeValue(wxString::Format("%d", e.GetPosition())); });
  interval_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
    long v = 0;
    // Only the spin is clamped: typing 150 puts it at 99 while the box, which Get reads, keeps
    // 150. Empty text does not convert and leaves the spin where it was.
    if (interval_->GetValue().ToLong(&v)) spin_->SetValue(static_cast<int>(std::clamp(v, 0L, 99L)));
  });

  // Three cells a row: label, box, then a button or a spacer. A row without its third cell would
  // pull the next label up into it.
  auto* grid = new wxFlexGridSizer(3, gap, gap);
  grid->AddGrowableCol(1, 1);
  // Call this just before the matching edit: tab order follows creation, and a label's mnemonic
  // leads to the control created after it.
  auto label = [&](const char* text) {
    grid->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALIGN_CENTER_VERTICAL);
  };
  auto edit = [&](int id, const char* name, long style = 0) {
    auto* e = new wxTextCtrl(this, id, "", wxDefaultPosition, wxSize(FromDIP(260), -1), style);
    e->SetName(name);
    grid->Add(e, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
    return e;
  };
  label("&Exclusion list:");
  exclusion_ = edit(1006, "exclusion_list");
  auto* browseExclusion = new wxButton(this, 1008, "Browse...");
  grid->Add(browseExclusion);
  label("&Log file:");
  logFile_ = edit(1009, "log_file");
  auto* browseLog = new wxButton(this, 1010, "Browse...");
  grid->Add(browseLog);
  label("P&OP3 Server:");
  server_ = edit(1012, "server");
  grid->AddSpacer(0);
  label("Account Login &Name:");
  login_ = edit(1013, "login");
  grid->AddSpacer(0);
  label("Pass&word:");
  // The style masks only the display; Get still returns the typed text.
  password_ = edit(1014, "password", wxTE_PASSWORD);
  grid->AddSpacer(0);
  top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, gap);

  top->Add(new wxStaticText(this, wxID_ANY,
                            "Mark for removal email consisting entirely of one of these words in subject or body:"),
           0, wxLEFT | wxRIGHT | wxTOP, gap);
  auto* wordsRow = new wxBoxSizer(wxHORIZONTAL);
  words_ = new wxTextCtrl(this, 1011, "", wxDefaultPosition, wxSize(-1, FromDIP(60)), wxTE_MULTILINE);
  words_->SetName("unsubscribe_words");
  wordsRow->Add(words_, 1, wxEXPAND | wxRIGHT, gap);
  auto* resetWords = new wxButton(this, 1033, "Reset to defaults");
  wordsRow->Add(resetWords, 0, wxALIGN_TOP);
  top->Add(wordsRow, 0, wxEXPAND | wxALL, gap);

  removeAll_ = new wxCheckBox(this, 1018, "Remove all messages from server");
  top->Add(removeAll_, 0, wxLEFT | wxRIGHT | wxBOTTOM, gap);

  // The bounced-subject words take no part in a run: kept, not shown.
  auto* bouncedLabel = new wxStaticText(this, wxID_ANY, "Recognize Bounced Messages with Subject Lines:");
  // In no sizer, so it takes no room, but it has to exist: Get and Set dereference what Edit
  // returns for BouncedWords.
  bounced_ = new wxTextCtrl(this, 1032, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
  auto* resetBounced = new wxButton(this, 1034, "Reset to defaults");
  for (wxWindow* w : {static_cast<wxWindow*>(bouncedLabel), static_cast<wxWindow*>(bounced_),
                      static_cast<wxWindow*>(resetBounced)})
    w->Hide();

  SetSizer(top);

  // The callback is tested at each click, not when binding, so it can be assigned later; until
  // then a click does nothing.
  browseExclusion->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { if (onBrowseExclusion) onBrowseExclusion(); });
  browseLog->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { if (onBrowseLog) onBrowseLog(); });
  resetWords->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { if (onResetUnsubscribe) onResetUnsubscribe(); });
  resetBounced->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { if (onResetBounced) onResetBounced(); });
}

// Null for RemoveAll, which has no text box. Callers dereference the result, so they must branch
// on RemoveAll first.
wxTextCtrl* SetupPage::Edit(Field f) const {
  switch (f) {
    case Field::Interval: return interval_;
    case Field::ExclusionList: return exclusion_;
    case Field::LogFile: return logFile_;
    case Field::Server: return server_;
    case Field::Login: return login_;
    case Field::Password: return password_;
    case Field::UnsubscribeWords: return words_;
    case Field::BouncedWords: return bounced_;
    case Field::RemoveAll: return nullptr;
  }
  return nullptr;
}

std::string SetupPage::Get(Field f) const {
  if (f == Field::RemoveAll) return removeAll_->GetValue() ? "1" : "0";
  return kv::wxui::FromWx(Edit(f)->GetValue());
}

void SetupPage::Set(Field f, const std::string& value) {
  if (f == Field::RemoveAll) {
    // Exactly "1" checks the box; other text, the empty string included, clears it.
    removeAll_->SetValue(value == "1");
    return;
  }
  // No text event follows, so the constructor's handler does not run and the spin has to be moved
  // here.
  Edit(f)->ChangeValue(kv::wxui::ToWx(value));
  if (f == Field::Interval) {
    long v = 0;
    if (Edit(f)->GetValue().ToLong(&v)) spin_->SetValue(static_cast<int>(std::clamp(v, 0L, 99L)));
  }
}

void SetupPage::Focus(Field f) {
  if (onShowPage) onShowPage();
  if (f == Field::RemoveAll)
    removeAll_->SetFocus();
  else
    Edit(f)->SetFocus();
}

void SetupPage::Beep() { wxBell(); }

}  // namespace kv::checker::ui
