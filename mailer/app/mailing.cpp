/*
 * Carries out the mailing commands by pairing the rules in kv::mailer::document with the session
 * and the main window. Run, Refresh and ChangeSource build a host on the stack and hand it to
 * RunMailing, RunRefreshDatabase or RunChangeSource, which call back into it for questions, data
 * and steps. A send passes through ConfigureClient, where the client gets its settings and a relay
 * may have to come up first. The hosts keep references to the members of MailingCommands, so they
 * must not outlive the call that made them.
 */
#include "mailer/app/mailing.h"

#include <unistd.h>

#include "mailer/core/checks.h"
#include "mailer/core/texts.h"
#include "mailer/document/engine_errors.h"
#include "mailer/editing/csv_edit_page.h"
#include "mailer/app/dialogs.h"
#include "mailer/wizard/new_project.h"
#include "mailer/app/wx_prompter.h"
#include "platform/com/bstr.h"
#include "platform/sys/sys.h"
#include "shared/smtp_client_adapter.h"
#include "shared/wx/text.h"

namespace kv::mailer {
namespace {

std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(std::u16string(s)); }

// Answers RunMailing for one run. It owns nothing: the services, the window hooks and the
// environment are held by reference and must stay alive as long as the host does.
class FrameMailingHost final : public document::MailingHost {
 public:
  FrameMailingHost(const MailingServices& services, const MailingWindow& window,
                   kv::shared::ConfigureEnvironment& env, bool singleMessage = false)
      : services_(services), session_(*services.session), window_(window), env_(env), singleMessage_(singleMessage) {}

  bool IsSending() override { return session_.IsSending(); }
  void ShowProgress() override {
    // The window's hooks are optional, and calling an empty std::function throws, so they are
    // tested before use here and in the source host.
    if (window_.showProgress) window_.showProgress();
  }
  bool ConfirmSend() override {
    SendConfirmDialog dlg(window_.parent, [this] { SaveOldLogNow(); });
    return dlg.ShowModal() == wxID_OK;
  }
  bool ConfirmTestRun(std::u16string_view text) override {
    return services_.prompter->Message(U8(text), MsgButtons::OkCancel, MsgIcon::Question) == Answer::Ok;
  }
  // Without a hook there is nothing to store, which counts as success and lets the run go on.
  HRESULT StoreMessage() override { return window_.storeMessage ? window_.storeMessage() : S_OK; }
  HRESULT FirstRecipientAddress(std::u16string* address) override {
    return document::FirstRecipientAddress(session_, address);
  }
  // The qualified name is needed because this member hides the free function of the same name.
  bool IsValidEmail(std::u16string_view address) override { return kv::mailer::IsValidEmail(U8(address)); }
  Answer AskContinue(std::u16string_view text) override {
    return services_.prompter->Message(U8(text), MsgButtons::YesNoCancel, MsgIcon::Warning);
  }
  // Sets up the session's client from the project and the settings. The warnings are shown first
  // and do not stop the send; the status alone decides. Ready with a relay start to follow is not
  // yet a yes, since FollowRelay has the last word then.
  bool ConfigureClient() override {
    kv::shared::SendingProject project;
    project.charset = kv::Utf16ToUtf8(session_.Charset());
    project.encodeHeaders = session_.EncodeHeaders();
    project.recordCount = session_.RecordCount();
    if (wxDocument* d = services_.currentDocument()) project.title = wxui::FromWx(d->GetUserReadableName());
    // Filled in here, not in Environment(), which leaves the settings to this step.
    env_.settings = *services_.settings;
    kv::shared::SmtpClientAdapter<IKvSmtpClient> adapter(session_.client());
    const kv::shared::ConfigureResult r = kv::shared::ConfigureSmtpClient(adapter, project, singleMessage_, env_);
    for (const std::string& w : r.warnings) services_.prompter->Message(w, MsgButtons::Ok, MsgIcon::Warning);
    switch (r.status) {
      case kv::shared::ConfigureStatus::Ready: return r.relayStart ? FollowRelay(*r.relayStart) : true;
      case kv::shared::ConfigureStatus::RelayNotConfigured:
        // An empty message ends the send without a further dialog.
        if (!r.message.empty()) services_.prompter->Message(r.message, MsgButtons::Ok, MsgIcon::Error);
        return false;
      case kv::shared::ConfigureStatus::ClientRefused:
        ShowError(document::EngineErrorText(r.hr));
        return false;
    }
    // Reached only by a status outside the three cases, which then counts as a failure.
    return false;
  }
  HRESULT SendMail(bool testRun) override { return session_.StartRun(testRun); }
  void ShowError(std::u16string_view text) override {
    services_.prompter->Message(U8(text), MsgButtons::Ok, MsgIcon::Error);
  }

 private:
  // The relay the configuration has just started: the send begins only once
  // it runs (or another relay serves its queue); why it could not start is
  // shown instead.
  bool FollowRelay(kv::shared::RelayStartWatch& relay) {
    // The message is read after the wait, so it belongs to the outcome. Failed shows it as an
    // error and ends the send; on a relay that can serve, a message is shown as a warning and the
    // send goes on.
    const kv::shared::RelayStartOutcome outcome = FollowRelayStart(window_.parent, relay);
    if (outcome == kv::shared::RelayStartOutcome::Pending) return false;  // cancelled
    const std::string message = relay.Message();
    if (outcome == kv::shared::RelayStartOutcome::Failed) {
      services_.prompter->Message(message, MsgButtons::Ok, MsgIcon::Error);
      return false;
    }
    if (!message.empty()) services_.prompter->Message(message, MsgButtons::Ok, MsgIcon::Warning);
    return true;
  }

  // "Save Old Log...": the results file of the previous run, copied where
  // the user says before this run replaces it.
  void SaveOldLogNow() {
    wxString title;
    if (wxDocument* d = services_.currentDocument()) title = d->GetUserReadableName();
    SaveOldLog(*services_.settings, services_.programDir, wxui::FromWx(title), *services_.prompter);
  }

  const MailingServices& services_;
  document::Session& session_;
  const MailingWindow& window_;
  kv::shared::ConfigureEnvironment& env_;
  bool singleMessage_;
};

// Refresh Database and Data source Change over the session and the frame.
class FrameSourceHost final : public document::SourceCommandHost {
 public:
  FrameSourceHost(const MailingServices& services, const MailingWindow& window)
      : services_(services), session_(*services.session), window_(window) {}
  int32_t DatabaseType() override { return session_.SourceType(); }
  bool CsvEditorModified() override {
    EditDataPage* page = CsvPage();
    // Without the page there is no grid edit to lose, so the answer is false.
    return page && page->EndEditAndModified();
  }
  Answer AskYesNoCancel(std::u16string_view text) override {
    return services_.prompter->Message(U8(text), MsgButtons::YesNoCancel, MsgIcon::Question);
  }
  HRESULT SaveCsv() override { return session_.SaveCsv(); }
  HRESULT Refresh() override { return session_.RefreshSource(); }
  void ReloadCsvEditor() override {
    if (EditDataPage* page = CsvPage()) page->LoadGrid();
  }
  bool TrackedExcelRange() override { return session_.TrackedExcelRange(); }
  void CheckExcelRange(bool refresh) override {
    EngineWorkbookRange source(session_);
    // The project counts as modified only if the check applied a change, while the fields are
    // announced as edited in either case.
    if (kv::mailer::CheckExcelRange(source, refresh, *services_.prompter).applied) SetModified(true);
    // The range may name other columns now.
    session_.FieldsEdited();
  }
  std::u16string RecipientText() override { return session_.RecipientField(); }
  // If the session has no field names to give, the list is empty and SelectRecipient turns down
  // any index.
  std::vector<std::u16string> RefillRecipientList() override {
    // The session told the frame to refill the list when the source changed.
    return session_.FieldNames().value_or(std::vector<std::u16string>{});
  }
  // The index refers to the names as they are read now. With three names, index 3 is out of range
  // and leaves both project and bar alone. A name that is already the recipient is not set again,
  // but the bar is still refreshed.
  void SelectRecipient(size_t index) override {
    const auto names = RefillRecipientList();
    if (index >= names.size()) return;
    if (names[index] != session_.RecipientField()) session_.SetRecipientField(names[index]);
    if (window_.showRecipient) window_.showRecipient();
  }
  void SetModified(bool modified) override { session_.SetModified(modified); }
  bool PreviewActive() override { return window_.previewActive && window_.previewActive(); }
  void RenderPreview() override {
    if (window_.renderPreview) window_.renderPreview();
  }
  void UpdateAllViews() override {
    if (wxDocument* d = services_.currentDocument()) d->UpdateAllViews();
  }
  // The wizard leaves its provider in newProvider_, from where ReplaceProvider passes it to the
  // session; the two must therefore run in this order on the same host.
  bool RunSourceWizard() override {
    return RunSourceChangeWizard(services_.newProject(), window_.parent, &newProvider_);
  }
  HRESULT ReplaceProvider() override { return session_.ReplaceSource(newProvider_.get()); }
  // The bar is refreshed even if storing fails, so that it shows what the project holds; the
  // result still goes to the caller.
  HRESULT StoreRecipientField(std::u16string_view name) override {
    const HRESULT hr = session_.SetRecipientField(name);
    if (window_.showRecipient) window_.showRecipient();
    return hr;
  }
  // This asks the session for its present source, so it describes the new one only after
  // ReplaceProvider has put it in place.
  bool NewSourceIsCsv() override { return DatabaseType() == dtCsv; }
  void ShowCsvTab(bool shown) override {
    if (window_.showCsvTab) window_.showCsvTab(shown);
  }
  void ShowError(std::u16string_view text) override {
    services_.prompter->Message(U8(text), MsgButtons::Ok, MsgIcon::Error);
  }

 private:
  EditDataPage* CsvPage() const { return window_.csvPage ? window_.csvPage() : nullptr; }

  const MailingServices& services_;
  document::Session& session_;
  const MailingWindow& window_;
  ComPtr<IKvDataProvider> newProvider_;
};

}  // namespace

document::SourceOutcome MailingCommands::ChangeSource() {
  // Without a source there is nothing to replace, and the wizard does not open.
  if (!session_.HasSource()) return document::SourceOutcome::Failed;
  FrameSourceHost host(services_, window_);
  return document::RunChangeSource(host);
}

document::SourceOutcome MailingCommands::Refresh() {
  if (!session_.HasSource()) return document::SourceOutcome::Failed;
  FrameSourceHost host(services_, window_);
  return document::RunRefreshDatabase(host);
}

// Takes a fresh snapshot for the enable rules. The database, record and recipient values are read
// only with a project open, and the field names only with an open record set; otherwise those
// entries keep their defaults.
document::CommandState ReadCommandState(const document::Session& session, bool activeViewIsEditor) {
  document::CommandState s;
  s.projectOpen = session.IsOpen();
  s.sending = session.IsSending();
  s.activeViewIsEditor = activeViewIsEditor;
  if (s.projectOpen) {
    s.dbOpen = session.IsDbOpen();
    s.rstOpen = session.IsRstOpen();
    s.recordCount = session.RecordCount();
    if (s.rstOpen) {
      if (auto names = session.FieldNames()) s.recipientEntries = names->size();
    }
    s.recipientTextEmpty = session.RecipientField().empty();
  }
  // The dialogs that later work brings; until then they are not offered.
  using document::MailCommand;
  for (MailCommand c : {MailCommand::InsertField, MailCommand::InsertIf,
                        MailCommand::AttachFile})
    document::Add(s.unavailable, c);
  return s;
}

// session_ is bound through the member services_, because the parameter has been moved from by
// then. services_ must stay declared before session_, and its session pointer must not be null.
MailingCommands::MailingCommands(MailingServices services, MailingWindow window)
    : services_(std::move(services)), session_(*services_.session), window_(std::move(window)) {}
MailingCommands::~MailingCommands() = default;

// The environment points at relay_ and pop3_, which belong to this object. A further call replaces
// relay_, so an environment from an earlier call must no longer be used.
kv::shared::ConfigureEnvironment MailingCommands::Environment() {
  // The relay's root folder is read at each run: the configuration program
  // may have set it since.
  relay_ = std::make_unique<kv::shared::RelayStarter>(kv::shared::RelayStarter::MailerOptions(), starter_);
  kv::shared::ConfigureEnvironment env;
  env.relay = relay_.get();
  env.pop3 = &pop3_;
  env.programDir = services_.programDir;
  return env;
}

document::RunOutcome MailingCommands::Run(document::RunKind kind) {
  // Declared before the host, which keeps a reference to it.
  kv::shared::ConfigureEnvironment env = Environment();
  FrameMailingHost host(services_, window_, env);
  return document::RunMailing(host, kind);
}

bool MailingCommands::ConfigureSingleMessage() {
  kv::shared::ConfigureEnvironment env = Environment();
  FrameMailingHost host(services_, window_, env, true);
  return host.ConfigureClient();
}

// Does nothing without a run. If the session refuses to stop, the text shown is the one for
// E_FAIL, whatever code came back.
void MailingCommands::Stop() {
  if (session_.IsSending() && FAILED(session_.StopRun()))
    services_.prompter->Message(U8(document::EngineErrorText(E_FAIL)), MsgButtons::Ok, MsgIcon::Error);
}

void MailingCommands::Launch(const std::string& name) {
  const std::string path = services_.programDir + "/" + name;
  std::string error;
  // Tested before the start so that a missing or non-executable file gets a reason of its own; for
  // a failed start the reason comes from SpawnDetached.
  if (::access(path.c_str(), X_OK) != 0) {
    error = "it is not installed beside the mailer";
  } else if (kv::sys::SpawnDetached(path, {}, services_.programDir, &error)) {
    return;
  }
  services_.prompter->Message(wxString::Format(texts::kProgramMissing, path, error).utf8_string(), MsgButtons::Ok,
                          MsgIcon::Error);
}

void MailingCommands::OpenWebPage(const std::string& page) {
  std::string error;
  kv::sys::OpenDocument(WebPageUrl(page), &error);  // the outcome is not reported
}

}  // namespace kv::mailer
