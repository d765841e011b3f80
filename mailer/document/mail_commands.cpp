/*
 * Runs the mailer's commands as fixed sequences of host calls, each ending in an outcome value
 * that tells the caller where it stopped. Questions come before the steps that change something,
 * and a failed engine call is shown through EngineErrorText before Failed is returned. Refresh and
 * source change share the handling of unsaved CSV edits and the new choice of the recipient field.
 * The enable rules stand apart and read only the state they are given.
 */
#include "mailer/document/mail_commands.h"

#include "mailer/document/engine_errors.h"

namespace kv::mailer::document {

bool IsCommandEnabled(MailCommand c, const CommandState& s) {
  // The unavailable set wins over every rule below, even for commands that are otherwise enabled
  // at all times.
  if (s.unavailable.test(static_cast<size_t>(c))) return false;
  switch (c) {
    case MailCommand::SendMail:
    case MailCommand::TestRun:
      // Sending is not looked at here: during a run the command stays enabled, and RunMailing then
      // brings the progress window back. An open source with 5 fields in the box, a chosen field
      // and 0 records is still refused.
      return s.dbOpen && s.recipientEntries > 0 && !s.recipientTextEmpty && s.recordCount > 0;
    case MailCommand::Save:
    case MailCommand::SaveAs:
    case MailCommand::MergeInfo:
    case MailCommand::ChangeSource:
    case MailCommand::ProcessResults:
    case MailCommand::ListRestrictions:
      return s.projectOpen;
    case MailCommand::InsertField:
    case MailCommand::InsertIf:
    case MailCommand::AttachFile:
      return s.projectOpen && s.activeViewIsEditor;
    case MailCommand::RefreshDatabase:
    case MailCommand::FieldTypes:
    case MailCommand::SetFilter:
      return s.rstOpen;
    case MailCommand::Stop:
      return s.sending;
    case MailCommand::New:
    case MailCommand::Open:
    case MailCommand::ProgramOptions:
    case MailCommand::LaunchRelayConfig:
    case MailCommand::LaunchChecker:
    case MailCommand::LaunchScheduler:
    case MailCommand::HelpContents:
    case MailCommand::GettingStarted:
    case MailCommand::Support:
    case MailCommand::About:
      return true;
    // The switch has no default label, so a compiler that warns about unhandled enum values can
    // point at a command added without a rule.
    case MailCommand::Count_: return false;
  }
  return false;
}

// Asks first, then stores, checks the address, configures and sends; each step runs only if the
// one before it let the run go on.
RunOutcome RunMailing(MailingHost& host, RunKind kind) {
  if (host.IsSending()) {
    host.ShowProgress();
    return RunOutcome::ProgressShown;
  }
  const bool confirmed = kind == RunKind::Send ? host.ConfirmSend() : host.ConfirmTestRun(kTestRunText);
  if (!confirmed) return RunOutcome::NotConfirmed;
  // The message is stored before the address is read, because the project's recipient field may
  // just have been changed in the properties bar.
  HRESULT hr = host.StoreMessage();
  std::u16string address;
  if (SUCCEEDED(hr)) hr = host.FirstRecipientAddress(&address);
  if (FAILED(hr)) {
    host.ShowError(EngineErrorText(hr));
    return RunOutcome::Failed;
  }
  // The question is asked only for an invalid address. Cancel counts like No, since just Yes goes
  // on.
  if (!host.IsValidEmail(address) && host.AskContinue(kInvalidFirstAddressText) != Answer::Yes)
    return RunOutcome::AddressDeclined;
  // No error text here: the host has already told the user or started the other program.
  if (!host.ConfigureClient()) return RunOutcome::NotConfigured;
  hr = host.SendMail(kind == RunKind::Test);
  if (FAILED(hr)) {
    host.ShowError(EngineErrorText(hr));
    return RunOutcome::Failed;
  }
  return RunOutcome::Started;
}

HRESULT FirstRecipientAddress(const Session& session, std::u16string* address) {
  return FirstRecipientAddress(session.project(), address);
}

// Leaves the provider on its first record and does not restore the earlier position. *address is
// written only when every step succeeded.
HRESULT FirstRecipientAddress(IKvProject* project, std::u16string* address) {
  if (!project || !address) return E_POINTER;
  ComPtr<IKvDataProvider> dp;
  HRESULT hr = project->get_DataProvider(dp.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  if (!dp) return E_POINTER;
  if (FAILED(hr = dp->MoveFirst())) return hr;
  Bstr fieldName;
  if (FAILED(hr = project->get_ReceiptDbField(&fieldName))) return hr;
  Bstr text;
  if (FAILED(hr = CurrentFieldText(dp.get(), fieldName, &text))) return hr;
  *address = text.str();
  return S_OK;
}

HRESULT CurrentFieldText(IKvDataProvider* provider, const Bstr& fieldName, Bstr* text) {
  if (!provider || !text) return E_POINTER;
  ComPtr<IKvFields> fields;
  HRESULT hr = provider->get_Fields(fields.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  // A getter can succeed and still give no object, so the pointer is checked apart from the
  // HRESULT.
  if (!fields) return E_POINTER;
  ComPtr<IKvField> field;
  if (FAILED(hr = fields->get_Item(Variant::Str(fieldName), field.ReleaseAndGetAddressOf()))) return hr;
  if (!field) return E_POINTER;
  return field->get_Text(text);
}

NewOutcome RunFileNew(NewProjectHost& host) {
  // Taking the flag also clears it, so the wizard is skipped for this one call only.
  if (host.TakeWizardSkipped()) {
    host.FrameworkNew();
    return NewOutcome::EmptyProject;
  }
  const bool hadDocument = host.HasDocument();
  // Asked before the wizard runs, so that a Cancel here costs the user no wizard input.
  if (hadDocument && !host.SaveModified()) return NewOutcome::Cancelled;
  const bool finished = host.RunWizard();
  if (finished) {
    const HRESULT hr = host.ApplyWizard();
    if (FAILED(hr)) {
      host.ShowError(EngineErrorText(hr));
      return NewOutcome::Failed;
    }
  } else if (host.MainWindowExists()) {
    // With a main window the old document simply stays, its modified flag untouched. Without one
    // the code goes on and makes an empty project, so that there is a document to show.
    return NewOutcome::WizardCancelled;
  }
  // The user has been asked about the old document's changes: the
  // framework's File New must not ask again.
  if (hadDocument) host.SetModified(false);
  host.FrameworkNew();
  // Set after FrameworkNew, which re-initialises the document; a project from the wizard has not
  // been saved yet.
  if (finished) host.SetModified(true);
  return finished ? NewOutcome::Created : NewOutcome::EmptyProject;
}

// The match is exact, case included, and the first of equal names wins. "Email" in {"Id", "Email"}
// gives select 1; in {"Id", "Name"} it gives select 0 with gone set; an empty list gives gone and
// no selection.
RecipientReselect ReselectRecipient(std::u16string_view remembered, const std::vector<std::u16string>& names) {
  RecipientReselect r;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == remembered) {
      r.select = i;
      return r;
    }
  r.gone = true;
  if (!names.empty()) r.select = 0;
  return r;
}

namespace {

// The CSV editor's unsaved edits: Yes saves them, No leaves them, Cancel
// ends the command (false).
bool SettleCsvEdits(SourceCommandHost& host, bool* failed) {
  // False has two causes: *failed is set when saving failed and left alone when the user
  // cancelled, so the caller must start it at false.
  if (!host.CsvEditorModified()) return true;
  const Answer a = host.AskYesNoCancel(kSaveCsvText);
  if (a == Answer::Cancel) return false;
  if (a == Answer::Yes) {
    const HRESULT hr = host.SaveCsv();
    if (FAILED(hr)) {
      host.ShowError(EngineErrorText(hr));
      *failed = true;
      return false;
    }
  }
  return true;
}

}  // namespace

SourceOutcome RunRefreshDatabase(SourceCommandHost& host) {
  const int32_t type = host.DatabaseType();
  HRESULT hr = S_OK;
  if (type == dtCsv) {
    bool failed = false;
    if (!SettleCsvEdits(host, &failed)) return failed ? SourceOutcome::Failed : SourceOutcome::Cancelled;
    hr = host.Refresh();
    // The editor is loaded again only after a successful refresh, so a failed one leaves its
    // contents as they were.
    if (SUCCEEDED(hr)) host.ReloadCsvEditor();
  } else if (type == dtDXl && host.TrackedExcelRange()) {
    // hr stays S_OK on this path, as the check reports its own outcome; the recipient list is
    // refilled afterwards in either case.
    host.CheckExcelRange(true);
  } else {
    hr = host.Refresh();
  }
  if (FAILED(hr)) {
    host.ShowError(EngineErrorText(hr));
    return SourceOutcome::Failed;
  }
  // Read before the refill, which replaces the entries the text was chosen from.
  const std::u16string remembered = host.RecipientText();
  const RecipientReselect r = ReselectRecipient(remembered, host.RefillRecipientList());
  if (r.select) host.SelectRecipient(*r.select);
  if (r.gone) host.SetModified(true);
  if (host.PreviewActive()) host.RenderPreview();
  return SourceOutcome::Done;
}

SourceOutcome RunChangeSource(SourceCommandHost& host) {
  if (host.DatabaseType() == dtCsv) {
    bool failed = false;
    if (!SettleCsvEdits(host, &failed)) return failed ? SourceOutcome::Failed : SourceOutcome::Cancelled;
  }
  // Nothing of the current source has been replaced up to ReplaceProvider, so a Cancel in the
  // question or the wizard keeps it. CSV edits saved above stay saved.
  if (host.AskYesNoCancel(kChangeSourceText) != Answer::Yes) return SourceOutcome::Cancelled;
  if (!host.RunSourceWizard()) return SourceOutcome::Cancelled;
  HRESULT hr = host.ReplaceProvider();
  if (FAILED(hr)) {
    host.ShowError(EngineErrorText(hr));
    return SourceOutcome::Failed;
  }
  const std::u16string remembered = host.RecipientText();
  // Kept in a local because the view passed to StoreRecipientField points into these strings.
  const std::vector<std::u16string> names = host.RefillRecipientList();
  const RecipientReselect r = ReselectRecipient(remembered, names);
  if (r.select) host.SelectRecipient(*r.select);
  // The project still holds the old source's field name. If "Email" is gone and the new names are
  // {"Id", "Name"}, "Id" is stored; with no names an empty one is.
  if (r.gone) {
    // The box now shows its first entry, or nothing.
    hr = host.StoreRecipientField(r.select ? std::u16string_view(names[*r.select]) : std::u16string_view());
    if (FAILED(hr)) {
      host.ShowError(EngineErrorText(hr));
      return SourceOutcome::Failed;
    }
  }
  host.ShowCsvTab(host.NewSourceIsCsv());
  host.UpdateAllViews();
  host.SetModified(true);
  return SourceOutcome::Done;
}

}  // namespace kv::mailer::document
