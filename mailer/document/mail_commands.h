// The decisions of the mailer's project-level commands, apart from any
// window: which commands are enabled, and the steps of Send Mail, Test Run,
// File New, Refresh Database and Data source Change over small host
// interfaces that the main frame implements.
#pragma once
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/document/prompts.h"
#include "mailer/document/session.h"

namespace kv::mailer::document {

enum class MailCommand : size_t {
  New,
  Open,
  Save,
  SaveAs,
  SendMail,
  TestRun,
  Stop,
  ListRestrictions,
  RefreshDatabase,
  ProgramOptions,
  MergeInfo,
  ProcessResults,
  FieldTypes,
  SetFilter,
  ChangeSource,
  InsertField,
  InsertIf,
  AttachFile,
  LaunchRelayConfig,
  LaunchChecker,
  LaunchScheduler,
  HelpContents,
  GettingStarted,
  Support,
  About,
  Count_,
};
inline constexpr size_t kMailCommandCount = static_cast<size_t>(MailCommand::Count_);
using MailCommandSet = std::bitset<kMailCommandCount>;
inline MailCommandSet& Add(MailCommandSet& s, MailCommand c) { return s.set(static_cast<size_t>(c)); }

// What the enable rules look at.
struct CommandState {
  bool projectOpen = false;  // IsProjectOpen
  bool dbOpen = false;       // the data provider's IsDbOpen
  bool rstOpen = false;      // the data provider's IsRstOpen
  long recordCount = 0;      // the data provider's RecordCount
  size_t recipientEntries = 0;     // entries of the recipient-field combo box
  bool recipientTextEmpty = true;  // its text
  bool activeViewIsEditor = false;  // the active view is a message editor
  bool sending = false;             // the client's IsSending
  // Commands whose dialog or program is not part of this build: disabled
  // rather than offered and then doing nothing.
  MailCommandSet unavailable;
};

bool IsCommandEnabled(MailCommand command, const CommandState& state);

// Texts of the mailing commands.
inline constexpr std::u16string_view kInvalidFirstAddressText =
    u"In your message information, the To: part of your message header doesn't contain a valid e-mail address. "
    u"The To: field in your message information needs to refer to a field in your database that contains the "
    u"email address of the recipient. If you click on the message information button in the toolbar and choose "
    u"the correct database field you want to send your message to, that will solve your problem.\n\n"
    u"Continue mailing ?";
inline constexpr std::u16string_view kTestRunText =
    u"You are about to do a test run. Every message will be run through the Mailer processor. Any errors and "
    u"filter results will appear in the log. No mail will actually be sent.";

using kv::mailer::Answer;
enum class RunKind { Send, Test };

// What Send Mail and Test Run need from the program.
class MailingHost {
 public:
  virtual ~MailingHost() = default;
  virtual bool IsSending() = 0;
  virtual void ShowProgress() = 0;
  // The send confirmation dialog: true for OK.
  virtual bool ConfirmSend() = 0;
  // An OK/Cancel question (question icon): true for OK.
  virtual bool ConfirmTestRun(std::u16string_view text) = 0;
  // Stores the editors' texts and the properties bar's fields into the
  // project; a failed engine call leaves its error object.
  virtual HRESULT StoreMessage() = 0;
  // The recipient field's text in the first record.
  virtual HRESULT FirstRecipientAddress(std::u16string* address) = 0;
  virtual bool IsValidEmail(std::u16string_view address) = 0;
  // A Yes/No/Cancel warning.
  virtual Answer AskContinue(std::u16string_view text) = 0;
  // Configures the sending client; false when no run may start (the relay
  // configuration program was started instead, or the host has shown why).
  virtual bool ConfigureClient() = 0;
  virtual HRESULT SendMail(bool testRun) = 0;
  virtual void ShowError(std::u16string_view text) = 0;
};

enum class RunOutcome {
  ProgressShown,     // a run was going on: its progress window came back
  NotConfirmed,      // the confirmation was not given
  AddressDeclined,   // the first address is not valid and the user stopped
  NotConfigured,     // the client could not be configured
  Failed,            // an engine call failed; its text was shown
  Started,
};

RunOutcome RunMailing(MailingHost& host, RunKind kind);

// The recipient field's text in the first record of the project's source
// (the provider moves to its first record).
HRESULT FirstRecipientAddress(IKvProject* project, std::u16string* address);
// The same for the session's project.
HRESULT FirstRecipientAddress(const Session& session, std::u16string* address);

// The text of the field named `fieldName` in the provider's current record.
HRESULT CurrentFieldText(IKvDataProvider* provider, const Bstr& fieldName, Bstr* text);

// What File New needs from the program.
class NewProjectHost {
 public:
  virtual ~NewProjectHost() = default;
  // Reads and clears the flag that skips the wizard once.
  virtual bool TakeWizardSkipped() = 0;
  virtual bool HasDocument() = 0;
  // The framework's save-modified question: false when the user cancelled
  // (or a save failed).
  virtual bool SaveModified() = 0;
  // Runs the new-project wizard on a provider of its own: true on Finish.
  virtual bool RunWizard() = 0;
  // Makes the new project from the wizard's results.
  virtual HRESULT ApplyWizard() = 0;
  virtual bool MainWindowExists() = 0;
  virtual void SetModified(bool modified) = 0;
  // The framework's File New: re-initialises the document and its views.
  virtual void FrameworkNew() = 0;
  virtual void ShowError(std::u16string_view text) = 0;
};

enum class NewOutcome { Cancelled, WizardCancelled, Failed, Created, EmptyProject };

// File New. A document's modified flag is cleared only when the document is
// really replaced: a wizard cancelled afterwards leaves unsaved edits marked.
NewOutcome RunFileNew(NewProjectHost& host);

inline constexpr std::u16string_view kSaveCsvText = u"Do you want to save the changes to the CSV file ?";
inline constexpr std::u16string_view kChangeSourceText =
    u"Are you sure you want to change data source for the current merge ?";

// Choosing the recipient field again after the field list was refilled: the
// remembered name when it is still there, else the first entry (when there
// is one), and `gone` tells the caller that the choice changed.
struct RecipientReselect {
  std::optional<size_t> select;
  bool gone = false;
};
RecipientReselect ReselectRecipient(std::u16string_view remembered, const std::vector<std::u16string>& names);

// What Refresh Database and Data source Change need from the program.
class SourceCommandHost {
 public:
  virtual ~SourceCommandHost() = default;
  virtual int32_t DatabaseType() = 0;  // of the current provider
  virtual bool CsvEditorModified() = 0;
  virtual Answer AskYesNoCancel(std::u16string_view text) = 0;  // question icon
  virtual HRESULT SaveCsv() = 0;                                 // csvSaveFile with its own name
  virtual HRESULT Refresh() = 0;                                 // the provider's Refresh
  virtual void ReloadCsvEditor() = 0;
  // A directly opened workbook whose table is a tracked range.
  virtual bool TrackedExcelRange() = 0;
  // The workbook range check; it reports its own outcome.
  virtual void CheckExcelRange(bool refresh) = 0;
  virtual std::u16string RecipientText() = 0;
  // Refills the recipient-field box with the provider's field names and
  // returns them.
  virtual std::vector<std::u16string> RefillRecipientList() = 0;
  virtual void SelectRecipient(size_t index) = 0;
  virtual void SetModified(bool modified) = 0;
  virtual bool PreviewActive() = 0;
  virtual void RenderPreview() = 0;
  virtual void UpdateAllViews() = 0;
  // Runs the data-source wizard on a new provider (the program's
  // source-change flag set meanwhile): true on Finish.
  virtual bool RunSourceWizard() = 0;
  // Closes the old provider's record set and database and hands the new
  // provider to the project.
  virtual HRESULT ReplaceProvider() = 0;
  virtual HRESULT StoreRecipientField(std::u16string_view name) = 0;  // the project's ReceiptDbField
  virtual bool NewSourceIsCsv() = 0;
  // Adds, reloads or removes the CSV editor's tab.
  virtual void ShowCsvTab(bool shown) = 0;
  virtual void ShowError(std::u16string_view text) = 0;
};

enum class SourceOutcome { Done, Cancelled, Failed };

SourceOutcome RunRefreshDatabase(SourceCommandHost& host);
SourceOutcome RunChangeSource(SourceCommandHost& host);

}  // namespace kv::mailer::document
