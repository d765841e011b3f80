/*
 * Carries out the mailing and data source commands of the main window. MailingCommands puts a
 * short-lived host object over the app and hands it to docs::RunMailing, RunChangeSource or
 * RunRefreshDatabase, which call back for the questions, stores and engine calls they need. The
 * hosts hold borrowed pointers and references, so they must not outlive the call that made them.
 * ReadCommandState collects the project and data state from which the frame decides what to
 * enable.
 */
#include "mailer/src/mailing.h"

#include <unistd.h>

#include "mailer/core/checks.h"
#include "mailer/core/texts.h"
#include "mailer/docs/engine_errors.h"
#include "mailer/docs/source_openers.h"
#include "mailer/src/app.h"
#include "mailer/src/csv_edit_page.h"
#include "mailer/src/dialogs.h"
#include "mailer/src/main_frame.h"
#include "mailer/src/new_project.h"
#include "mailer/src/progress_window.h"
#include "mailer/src/props_bar.h"
#include "mailer/src/wx_prompter.h"
#include "platform/com/bstr.h"
#include "platform/sys/sys.h"
#include "shared/smtp_client_adapter.h"

namespace kv::mailer {
namespace {

std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(std::u16string(s)); }

// The getter's result code is dropped, so callers test the pointer: it is empty without a project
// or when the getter gave nothing. The returned ComPtr holds the reference, and a caller that
// passes dp.get() on must keep it until that use is over.
ComPtr<IKvDataProvider> Provider(IKvProject* project) {
  ComPtr<IKvDataProvider> dp;
  if (project) project->get_DataProvider(dp.ReleaseAndGetAddressOf());
  return dp;
}

// `v` by reference: it is read after the getter that fills it has run (the
// order in which call arguments are evaluated is unspecified).
bool Flag(HRESULT hr, const VARIANT_BOOL& v) { return SUCCEEDED(hr) && v == VARIANT_TRUE; }

// Answers the questions of a mailing with the app's dialogs, project and engine client. It lives
// on the stack of one Run or ConfigureSingleMessage call and writes into that caller's environment
// through env_.
class FrameMailingHost final : public docs::MailingHost {
 public:
  FrameMailingHost(MailerApp& app, wxWindow* parent, kv::shared::ConfigureEnvironment& env,
                   bool singleMessage = false)
      : app_(app), parent_(parent), env_(env), singleMessage_(singleMessage) {}

  bool IsSending() override { return app_.IsSending(); }
  void ShowProgress() override {
    // Another kind of parent window makes the cast null, and the progress window may not have been
    // created yet; in both cases nothing is raised.
    if (auto* f = dynamic_cast<MainFrame*>(parent_); f && f->progressWindow()) {
      f->progressWindow()->Show();
      f->progressWindow()->Raise();
    }
  }
  bool ConfirmSend() override {
    SendConfirmDialog dlg(parent_, [this] { SaveOldLogNow(); });
    return dlg.ShowModal() == wxID_OK;
  }
  bool ConfirmTestRun(std::u16string_view text) override {
    return app_.prompter().Message(U8(text), MsgButtons::OkCancel, MsgIcon::Question) == Answer::Ok;
  }
  HRESULT StoreMessage() override {
    // The editors' texts, then the properties bar's fields.
    auto* f = dynamic_cast<MainFrame*>(parent_);
    // Without a main frame there are no editors or bar to copy from, which counts as success.
    if (!f) return S_OK;
    // The first text that cannot be stored ends the method, so the bar's fields are then not
    // written and the caller gets that error.
    if (const HRESULT hr = f->SaveEditorTexts(); FAILED(hr)) return hr;
    // `true` where the frame's SyncPropertiesBar passes `false`: here the fields go from the bar
    // to the project.
    return f->propertiesBar() ? f->propertiesBar()->model().SyncProject(true, f->ActiveViewKind()) : S_OK;
  }
  HRESULT FirstRecipientAddress(std::u16string* address) override {
    return docs::FirstRecipientAddress(app_.project(), address);
  }
  bool IsValidEmail(std::u16string_view address) override { return kv::mailer::IsValidEmail(U8(address)); }
  docs::Answer AskContinue(std::u16string_view text) override {
    // The prompter and docs have separate answer types. Whatever is neither Yes nor No becomes
    // Cancel.
    switch (app_.prompter().Message(U8(text), MsgButtons::YesNoCancel, MsgIcon::Warning)) {
      case Answer::Yes: return docs::Answer::Yes;
      case Answer::No: return docs::Answer::No;
      default: return docs::Answer::Cancel;
    }
  }
  // Describes the open project in a SendingProject and lets the shared code set up the client from
  // it; true means the client is ready. A project must exist, since p is used directly. A getter
  // that fails leaves the SendingProject's own default in place.
  bool ConfigureClient() override {
    kv::shared::SendingProject project;
    IKvProject* p = app_.project();
    Bstr charset;
    if (SUCCEEDED(p->get_Charset(&charset))) project.charset = kv::Utf16ToUtf8(charset.str());
    VARIANT_BOOL encode = VARIANT_TRUE;
    if (SUCCEEDED(p->get_EncodeHeaders(&encode))) project.encodeHeaders = encode == VARIANT_TRUE;
    LONG count = 0;
    if (auto dp = Provider(p); dp && SUCCEEDED(dp->get_RecordCount(&count))) project.recordCount = count;
    if (wxDocument* d = app_.docManager()->GetCurrentDocument()) project.title = Utf8(d->GetUserReadableName());
    // Environment() fills in the relay, POP3 and folder parts; the settings are added here, so
    // env_ is not complete before this line.
    env_.settings = app_.settings();
    kv::shared::SmtpClientAdapter<IKvSmtpClient> adapter(app_.client());
    const kv::shared::ConfigureResult r = kv::shared::ConfigureSmtpClient(adapter, project, singleMessage_, env_);
    // Warnings are shown before the status is looked at, so they also appear when the set-up
    // succeeded, and they do not stop the run.
    for (const std::string& w : r.warnings) app_.prompter().Message(w, MsgButtons::Ok, MsgIcon::Warning);
    switch (r.status) {
      case kv::shared::ConfigureStatus::Ready: return true;
      case kv::shared::ConfigureStatus::RelayNotConfigured:
        // With an empty message no box appears here, but the result is still false.
        if (!r.message.empty()) app_.prompter().Message(r.message, MsgButtons::Ok, MsgIcon::Error);
        return false;
      case kv::shared::ConfigureStatus::ClientRefused:
        ShowError(docs::EngineErrorText(r.hr));
        return false;
    }
    return false;
  }
  HRESULT SendMail(bool testRun) override { return app_.client()->SendMail(testRun ? VARIANT_TRUE : VARIANT_FALSE); }
  void ShowError(std::u16string_view text) override {
    app_.prompter().Message(U8(text), MsgButtons::Ok, MsgIcon::Error);
  }

 private:
  static std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }
  // "Save Old Log...": the results file of the previous run, copied where
  // the user says before this run replaces it.
  void SaveOldLogNow() {
    wxString title;
    if (wxDocument* d = app_.docManager()->GetCurrentDocument()) title = d->GetUserReadableName();
    SaveOldLog(app_.settings(), app_.programDir(), Utf8(title), app_.prompter());
  }

  MailerApp& app_;
  wxWindow* parent_;
  kv::shared::ConfigureEnvironment& env_;
  bool singleMessage_;
};

// Refresh Database. The recipient box and the preview are not in the frame
// yet: the hooks for them do nothing.
class FrameSourceHost final : public docs::SourceCommandHost {
 public:
  // `provider` is borrowed: the ComPtr in ChangeSource or Refresh holds it for the whole run.
  FrameSourceHost(MailerApp& app, IKvDataProvider* provider) : app_(app), dp_(provider) {}
  int32_t DatabaseType() override {
    int32_t type = 0;
    dp_->get_DatabaseType(&type);
    return type;
  }
  bool CsvEditorModified() override {
    EditDataPage* page = CsvPage();
    // No main frame or no data page counts as unmodified.
    return page && page->EndEditAndModified();
  }
  docs::Answer AskYesNoCancel(std::u16string_view text) override {
    switch (app_.prompter().Message(U8(text), MsgButtons::YesNoCancel, MsgIcon::Question)) {
      case Answer::Yes: return docs::Answer::Yes;
      case Answer::No: return docs::Answer::No;
      default: return docs::Answer::Cancel;
    }
  }
  HRESULT SaveCsv() override { return dp_->csvSaveFile(Variant::Str(Bstr(u""))); }
  HRESULT Refresh() override { return dp_->Refresh(); }
  void ReloadCsvEditor() override {
    if (EditDataPage* page = CsvPage()) page->LoadGrid();
  }
  bool TrackedExcelRange() override {
    VARIANT_BOOL range = VARIANT_FALSE, track = VARIANT_FALSE;
    // The tests run from left to right and stop at the first no, so the two Excel getters are
    // asked only of a dtDXl source, and both must answer yes.
    return DatabaseType() == dtDXl && Flag(dp_->get_xlTableAsRange(&range), range) &&
           Flag(dp_->get_xlTrackRange(&track), track);
  }
  void CheckExcelRange(bool refresh) override {
    EngineWorkbookRange source(dp_);
    // The document is marked modified only when the check reports that it applied something.
    if (kv::mailer::CheckExcelRange(source, refresh, app_.prompter()).applied) SetModified(true);
  }
  std::u16string RecipientText() override {
    Bstr field;
    app_.project()->get_ReceiptDbField(&field);
    return std::u16string(field.str());
  }
  std::vector<std::u16string> RefillRecipientList() override {
    return docs::FieldNames(dp_).value_or(std::vector<std::u16string>{});
  }
  void SelectRecipient(size_t index) override {
    // The names are read again and `index` counts in that fresh list. With three names, 2 picks
    // the last and 3 leaves the recipient field as it is.
    const auto names = RefillRecipientList();
    if (index < names.size()) app_.project()->put_ReceiptDbField(Bstr(names[index]));
  }
  void SetModified(bool modified) override {
    if (wxDocument* d = app_.docManager()->GetCurrentDocument()) d->Modify(modified);
  }
  bool PreviewActive() override { return false; }
  void RenderPreview() override {}
  void UpdateAllViews() override {
    if (wxDocument* d = app_.docManager()->GetCurrentDocument()) d->UpdateAllViews();
  }
  // The wizard puts its result in newProvider_, from where ReplaceProvider takes it; the two must
  // run in this order.
  bool RunSourceWizard() override { return RunSourceChangeWizard(app_, app_.GetTopWindow(), &newProvider_); }
  HRESULT ReplaceProvider() override {
    // The recordset is closed before the database it reads from, and both before the project gets
    // the new provider.
    dp_->CloseRst();
    dp_->CloseDb();
    const HRESULT hr = app_.project()->putref_DataProvider(newProvider_.get());
    // dp_ moves only once the project has accepted the new provider. dp_ owns nothing;
    // newProvider_ keeps the object alive for the rest of the run. From here on, DatabaseType and
    // the other methods speak of the new source.
    if (SUCCEEDED(hr)) dp_ = newProvider_.get();
    return hr;
  }
  HRESULT StoreRecipientField(std::u16string_view name) override {
    return app_.project()->put_ReceiptDbField(Bstr(std::u16string(name)));
  }
  // Tells about the new source only after ReplaceProvider has moved dp_; before that it answers
  // for the old one.
  bool NewSourceIsCsv() override { return DatabaseType() == dtCsv; }
  void ShowCsvTab(bool) override {}
  void ShowError(std::u16string_view text) override {
    app_.prompter().Message(U8(text), MsgButtons::Ok, MsgIcon::Error);
  }

 private:
  EditDataPage* CsvPage() const {
    // Looked up at each use instead of kept, because the frame creates and deletes this page as
    // the document changes.
    auto* frame = dynamic_cast<MainFrame*>(app_.GetTopWindow());
    return frame ? frame->editDataPage() : nullptr;
  }

  MailerApp& app_;
  IKvDataProvider* dp_;
  ComPtr<IKvDataProvider> newProvider_;
};

}  // namespace

docs::SourceOutcome MailingCommands::ChangeSource() {
  auto dp = Provider(app_.project());
  // Without a provider the outcome is Failed and no host is built; no message is shown here.
  if (!dp) return docs::SourceOutcome::Failed;
  FrameSourceHost host(app_, dp.get());
  return docs::RunChangeSource(host);
}

docs::SourceOutcome MailingCommands::Refresh() {
  auto dp = Provider(app_.project());
  if (!dp) return docs::SourceOutcome::Failed;
  FrameSourceHost host(app_, dp.get());
  return docs::RunRefreshDatabase(host);
}

// Takes a fresh snapshot for one enable decision. The frame calls it from its update handlers, so
// it runs often and should stay cheap. What cannot be read keeps the default of CommandState.
docs::CommandState ReadCommandState(MailerApp& app, bool activeViewIsEditor) {
  docs::CommandState s;
  IKvProject* p = app.project();
  VARIANT_BOOL v = VARIANT_FALSE;
  s.projectOpen = p && Flag(p->get_IsProjectOpen(&v), v);
  s.sending = app.IsSending();
  s.activeViewIsEditor = activeViewIsEditor;
  if (s.projectOpen) {
    if (auto dp = Provider(p)) {
      // v is shared by the getters. A value left from an earlier call does no harm, since Flag
      // says false when the getter failed.
      s.dbOpen = Flag(dp->get_IsDbOpen(&v), v);
      s.rstOpen = Flag(dp->get_IsRstOpen(&v), v);
      LONG count = 0;
      if (s.rstOpen && SUCCEEDED(dp->get_RecordCount(&count))) s.recordCount = count;
      if (s.rstOpen) {
        if (auto names = docs::FieldNames(dp.get())) s.recipientEntries = names->size();
      }
    }
    Bstr field;
    if (SUCCEEDED(p->get_ReceiptDbField(&field))) s.recipientTextEmpty = field.str().empty();
  }
  // The dialogs that later work brings; until then they are not offered.
  using docs::MailCommand;
  // MainFrame::BindInsertCommands clears the bit of its own command in its copy before it applies
  // the rule; a caller that does not do so sees these three as unavailable.
  for (MailCommand c : {MailCommand::InsertField, MailCommand::InsertIf,
                        MailCommand::AttachFile})
    docs::Add(s.unavailable, c);
  return s;
}

MailingCommands::MailingCommands(MailerApp& app, wxWindow* parent) : app_(app), parent_(parent) {}
MailingCommands::~MailingCommands() = default;

// The result points at the members relay_ and pop3_. Each call replaces relay_, so an environment
// from an earlier call must no longer be in use.
kv::shared::ConfigureEnvironment MailingCommands::Environment() {
  // The relay's root folder is read at each run: the configuration program
  // may have set it since.
  relay_ = std::make_unique<kv::shared::RelayStarter>(kv::shared::RelayStarter::MailerOptions(), starter_);
  kv::shared::ConfigureEnvironment env;
  env.relay = relay_.get();
  env.pop3 = &pop3_;
  env.programDir = app_.programDir();
  return env;
}

docs::RunOutcome MailingCommands::Run(docs::RunKind kind) {
  kv::shared::ConfigureEnvironment env = Environment();
  // The host keeps a reference to env, so env is declared first and is destroyed last.
  FrameMailingHost host(app_, parent_, env);
  return docs::RunMailing(host, kind);
}

// Only the client set-up of a mailing: nothing is confirmed, stored or sent here.
bool MailingCommands::ConfigureSingleMessage() {
  kv::shared::ConfigureEnvironment env = Environment();
  FrameMailingHost host(app_, parent_, env, true);
  return host.ConfigureClient();
}

void MailingCommands::Stop() {
  // Does nothing while no mailing runs. The message is the text for E_FAIL, whichever code the
  // engine returned.
  if (app_.IsSending() && FAILED(app_.client()->Stop()))
    app_.prompter().Message(U8(docs::EngineErrorText(E_FAIL)), MsgButtons::Ok, MsgIcon::Error);
}

// Starts a program from the mailer's own folder: with the folder /opt/m and the name "ravelin" the
// path is /opt/m/ravelin. A file that cannot be executed and a failed start end in the same
// message, each with its own reason in `error`.
void MailingCommands::Launch(const std::string& name) {
  const std::string path = app_.programDir() + "/" + name;
  std::string error;
  if (::access(path.c_str(), X_OK) != 0) {
    error = "it is not installed beside the mailer";
  } else if (kv::sys::SpawnDetached(path, {}, app_.programDir(), &error)) {
    return;
  }
  app_.prompter().Message(wxString::Format(texts::kProgramMissing, path, error).utf8_string(), MsgButtons::Ok,
                          MsgIcon::Error);
}

void MailingCommands::OpenWebPage(const std::string& page) {
  std::string error;
  kv::sys::OpenDocument(WebPageUrl(page), &error);  // the outcome is not reported
}

}  // namespace kv::mailer
