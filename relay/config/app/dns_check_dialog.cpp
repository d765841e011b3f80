/*
 * Shows the progress of a DNS check in a window that is hidden rather than destroyed, so that one
 * instance serves many checks. A run goes through Begin, which fills the rows and disables Close,
 * then SetStatus for the rows in whatever order results come, then Finish. The rows and servers_
 * share their order, so one index serves both. Add and Replace hand servers_ to the owner's
 * callbacks and hide the window.
 */
#include "relay/config/app/dns_check_dialog.h"

#include <wx/sizer.h>

#include "shared/wx/keys.h"
#include "shared/wx/text.h"
#include "shared/wx/windows.h"

namespace kv::relaycfg {

namespace {
constexpr const char* kWaitTitle = "Performing DNS check. Please, wait...";
constexpr const char* kDoneTitle = "Done.";
}  // namespace

DnsCheckDialog::DnsCheckDialog(wxWindow* owner, std::function<void(const std::vector<std::string>&)> onAdd,
                               std::function<void(const std::vector<std::string>&)> onReplace)
    : wxDialog(owner, wxID_ANY, kWaitTitle, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      onAdd_(std::move(onAdd)),
      onReplace_(std::move(onReplace)) {
  list_ = new wxListCtrl(this, ID_LIST, wxDefaultPosition, wxSize(420, 200), wxLC_REPORT | wxLC_SINGLE_SEL);
  list_->AppendColumn("DNS Servers", wxLIST_FORMAT_LEFT, 140);
  list_->AppendColumn("Status", wxLIST_FORMAT_CENTRE, 280);
  add_ = new wxButton(this, ID_ADD, "&Add");
  replace_ = new wxButton(this, ID_REPLACE, "&Replace");
  close_ = new wxButton(this, ID_CLOSE, "&Close");

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(add_, 0, wxRIGHT, 6);
  buttons->Add(replace_, 0, wxRIGHT, 6);
  buttons->AddStretchSpacer();
  buttons->Add(close_);
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(list_, 1, wxEXPAND | wxALL, 10);
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(top);

  close_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); });
  add_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (onAdd_) onAdd_(servers_);
    Hide();
  });
  replace_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    // With no servers Replace only hides the window, so it never hands the owner an empty list.
    if (onReplace_ && !servers_.empty()) onReplace_(servers_);
    Hide();
  });
  // Enter and Esc hide the window even while Close is disabled; the check
  // goes on until it ends.
  Bind(wxEVT_CHAR_HOOK, &DnsCheckDialog::OnCharHook, this);
  kv::wxui::BindMnemonics(this);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
    // Only a close that may be refused is turned into a hide; a forced one goes on to the default
    // handling.
    if (e.CanVeto()) {
      e.Veto();
      Hide();
    } else {
      e.Skip();
    }
  });
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    e.Skip();
    // Deferred until the size event has been handled, so that the list already has its new width
    // when the columns are measured.
    CallAfter([this] { Layout_(); });
  });
  Layout_();
}

void DnsCheckDialog::Layout_() {
  const int width = list_->GetClientSize().GetWidth();
  if (width <= 0) return;
  list_->SetColumnWidth(0, width / 3);
  // The second column takes the remainder, so integer division loses no pixel: a width of 421
  // gives 140 and 281.
  list_->SetColumnWidth(1, width - width / 3);
}

void DnsCheckDialog::OnCharHook(wxKeyEvent& e) {
  const int key = e.GetKeyCode();
  if (key == WXK_ESCAPE || ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !e.HasAnyModifiers())) {
    // Enter on a focused button presses that button.
    auto* focused = dynamic_cast<wxButton*>(FindFocus());
    if (key != WXK_ESCAPE && focused != nullptr && focused->GetParent() == this) {
      e.Skip();
      return;
    }
    Hide();
    return;
  }
  e.Skip();
}

void DnsCheckDialog::Begin(const std::vector<std::string>& servers, bool addAndReplace) {
  // Set before any status arrives, because SetStatus and StatusOf check their index against it.
  servers_ = servers;
  list_->DeleteAllItems();
  for (size_t i = 0; i < servers.size(); ++i) {
    list_->InsertItem(static_cast<long>(i), kv::wxui::ToWx(servers[i]));
    list_->SetItem(static_cast<long>(i), 1, "");
  }
  add_->Show(addAndReplace);
  replace_->Show(addAndReplace);
  SetTitle(kWaitTitle);
  close_->Disable();
  // Showing or hiding the two buttons changes the space they take, so the row has to be laid out
  // again.
  GetSizer()->Layout();
  kv::wxui::BringToFront(this);
}

void DnsCheckDialog::SetStatus(size_t index, const std::string& status) {
  if (index >= servers_.size()) return;
  list_->SetItem(static_cast<long>(index), 1, kv::wxui::ToWx(status));
}

std::string DnsCheckDialog::StatusOf(size_t index) const {
  if (index >= servers_.size()) return "";
  return kv::wxui::FromWx(list_->GetItemText(static_cast<long>(index), 1));
}

void DnsCheckDialog::Finish() {
  SetTitle(kDoneTitle);
  // Comes before SetFocus, since a disabled button cannot take the focus.
  close_->Enable();
  close_->SetFocus();
}

}  // namespace kv::relaycfg
