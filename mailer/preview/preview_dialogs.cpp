/*
 * Runs two modal dialogs: one covers a record search done by a worker, the other asks for a
 * recipient address. For a search, Run opens the dialog, a one-shot timer calls Begin to start the
 * worker, and a second timer polls the record being examined. The worker's completion callback is
 * posted to the main thread, which ends the modal loop. Stop, Escape and closing the window all
 * become a stop request, so a started search ends the dialog itself. The address dialog checks the
 * typed text on Go and stays open until it is accepted or cancelled.
 */
#include "mailer/preview/preview_dialogs.h"

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "mailer/core/checks.h"
#include "mailer/preview/preview.h"
#include "shared/wx/text.h"

namespace kv::mailer {
namespace {

constexpr int kStopId = 1156;
constexpr int kNumberId = 1157;
constexpr int kShownMs = 200;
constexpr int kTickMs = 100;
// Both timers send wxEVT_TIMER to the same dialog; these ids let each handler receive only its
// own.
constexpr int kShownTimer = 1;
constexpr int kTickTimer = 2;

// Window updates read the project's data source (the command enable rules,
// the field lists): paused while the search's worker owns it.
class PausedWindowUpdates {
 public:
  // The interval is one setting for the whole program and -1 turns update events off, so the
  // earlier value is kept here and put back by the destructor however the scope is left.
  PausedWindowUpdates() : interval_(wxUpdateUIEvent::GetUpdateInterval()) {
    wxUpdateUIEvent::SetUpdateInterval(-1);
  }
  ~PausedWindowUpdates() { wxUpdateUIEvent::SetUpdateInterval(interval_); }
  PausedWindowUpdates(const PausedWindowUpdates&) = delete;
  PausedWindowUpdates& operator=(const PausedWindowUpdates&) = delete;

 private:
  long interval_;
};

}  // namespace

RecordSearchDialog::RecordSearchDialog(wxWindow* parent, const document::Session& session,
                                       const preview::SearchParams& params)
    : wxDialog(parent, wxID_ANY, "Record search", wxDefaultPosition, wxDefaultSize, wxBORDER_RAISED),
      session_(session),
      params_(params),
      search_(preview::CreateParserThroughCom),
      shown_(this, kShownTimer),
      tick_(this, kTickTimer) {
  busy_ = new wxActivityIndicator(this, 1155);
  auto* text = new wxStaticText(this, wxID_ANY, "Searching records, please wait...");
  auto* stop = new wxButton(this, kStopId, "&Stop");
  auto* label = new wxStaticText(this, wxID_ANY, "Record number:");
  number_ = new wxStaticText(this, kNumberId, "", wxDefaultPosition, wxSize(80, -1));

  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(busy_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
  top->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
  top->Add(stop, 0, wxALIGN_CENTER_VERTICAL);
  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  bottom->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
  bottom->Add(number_, 1, wxALIGN_CENTER_VERTICAL);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(top, 0, wxEXPAND | wxALL, 10);
  outer->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(outer);
  CentreOnParent();
  // Turns off wxDialog's own Escape handling, so that Escape acts only through the hook below, as
  // a stop request.
  SetEscapeId(wxID_NONE);

  stop->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { RequestStop(); });
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) RequestStop();
    else e.Skip();
  });
  // Closing the dialog is a Stop: it ends once the worker has ended.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { RequestStop(); });
  // The worker starts once the dialog has been drawn.
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Begin(); }, kShownTimer);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowExamining(); }, kTickTimer);
}

// Timers go first so that neither fires during destruction. Wait after Stop holds the destructor
// until the worker is done, because its callback uses this object.
RecordSearchDialog::~RecordSearchDialog() {
  shown_.Stop();
  tick_.Stop();
  search_.Stop();
  search_.Wait();
}

long RecordSearchDialog::Run() {
  // Read before the modal loop, while no worker can be moving the cursor.
  const long saved = preview::RecordPosition(session_).value_or(0);
  {
    PausedWindowUpdates paused;
    busy_->Start();
    shown_.StartOnce(kShownMs);
    ShowModal();
    busy_->Stop();
    tick_.Stop();
  }
  // Nothing started (the dialog went at once): the data source never moved.
  return started_ ? search_.Wait() : saved;
}

// Called by the one-shot timer inside the modal loop. Run and RequestStop both read started_ to
// know whether there is a worker to wait for.
void RecordSearchDialog::Begin() {
  // A Stop before this point is kept by the search and ends it at once.
  started_ = search_.Start(session_, params_, nullptr, [this](long) {
    // On the worker: the dialog ends on the main thread.
    CallAfter([this] { EndModal(0); });
  });
  // Without a worker nothing else would end the modal loop; Run then returns the saved position.
  if (!started_) {
    EndModal(0);
    return;
  }
  tick_.Start(kTickMs);
}

void RecordSearchDialog::ShowExamining() {
  // Zero or less means there is no record number to show yet, and the label stays blank.
  const long n = search_.Examining();
  number_->SetLabel(n > 0 ? wxString::Format("%ld", n) : wxString());
}

// With a worker running this only asks; the completion callback closes the dialog later. Before
// the start it also cancels the one-shot timer, so Begin cannot run afterwards.
void RecordSearchDialog::RequestStop() {
  search_.Stop();
  if (!started_) {
    // The worker never ran: nothing to wait for.
    shown_.Stop();
    // EndModal is valid only while the modal loop runs, and a second request may come after it has
    // ended.
    if (IsModal()) EndModal(0);
  }
}

// ---- send-to dialog -------------------------------------------------------

SendToDialog::SendToDialog(wxWindow* parent, const std::string& initial, IPrompter& prompter)
    : wxDialog(parent, wxID_ANY, wxui::ToWx(std::string(preview::kSendToCaption))), prompter_(prompter) {
  auto* label = new wxStaticText(this, wxID_ANY, wxui::ToWx(std::string(preview::kSendToLabel)));
  address_ = new wxTextCtrl(this, 1001, wxui::ToWx(initial), wxDefaultPosition, wxSize(300, -1));
  auto* go = new wxButton(this, wxID_OK, "&Go");
  auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");
  go->SetDefault();

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(go, 0, wxRIGHT, 5);
  buttons->Add(cancel);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 10);
  outer->Add(address_, 0, wxEXPAND | wxALL, 10);
  outer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(outer);
  CentreOnParent();
  // The handler does not call Skip, so the default wxID_OK handling cannot close the dialog with
  // an address that was refused.
  go->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnGo(); });
  address_->SetFocus();
  address_->SelectAll();
}

void SendToDialog::OnGo() {
  const std::string typed = wxui::FromWx(address_->GetValue());
  if (auto warning = preview::CheckSendToAddress(typed, [](std::string_view a) {
        return IsValidEmail(std::string(a));
      })) {
    prompter_.Message(std::string(*warning), MsgButtons::Ok, MsgIcon::Warning);
    address_->SetFocus();
    return;
  }
  chosen_ = typed;
  EndModal(wxID_OK);
}

std::optional<std::string> SendToDialog::Ask() {
  // OnGo sets chosen_ right before it ends with wxID_OK, so that result implies a value.
  chosen_.reset();
  if (ShowModal() != wxID_OK) return std::nullopt;
  return chosen_;
}

}  // namespace kv::mailer
