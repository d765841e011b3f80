// The preview's two dialogs: the record search (a worker examines the
// records while the dialog shows the record number and offers Stop) and
// the send-to dialog of Send This Message.
#pragma once
#include <wx/dialog.h>
#include <wx/timer.h>

#include <optional>
#include <string>

#include "mailer/document/prompts.h"
#include "mailer/preview/record_search.h"

class wxStaticText;
class wxTextCtrl;
class wxActivityIndicator;

namespace kv::mailer {

// Searches the project's data source for the next record whose filter
// evaluates to "1". Nothing else may reach the project or its data source
// while the dialog is up: the window updates that read them are paused.
class RecordSearchDialog final : public wxDialog {
 public:
  RecordSearchDialog(wxWindow* parent, const document::Session& session, const preview::SearchParams& params);
  ~RecordSearchDialog() override;
  // Runs the search to its end (found, nothing found or stopped); the
  // position the search reports.
  long Run();

 private:
  void Begin();
  void ShowExamining();
  void RequestStop();

  const document::Session& session_;
  preview::SearchParams params_;
  preview::RecordSearch search_;
  wxActivityIndicator* busy_;
  wxStaticText* number_;
  wxTimer shown_;
  wxTimer tick_;
  bool started_ = false;
};

// "Send current message to...": Go accepts a valid address only; nullopt
// when the dialog was closed without Go.
class SendToDialog final : public wxDialog {
 public:
  SendToDialog(wxWindow* parent, const std::string& initial, IPrompter& prompter);
  std::optional<std::string> Ask();

 private:
  void OnGo();

  IPrompter& prompter_;
  wxTextCtrl* address_;
  std::optional<std::string> chosen_;
};

}  // namespace kv::mailer
