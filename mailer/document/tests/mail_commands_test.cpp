// The enable rules and the decisions of Send Mail, Test Run, File New,
// Refresh Database and Data source Change over recording hosts; and the
// name that Save As proposes.
#include "mailer/document/mail_commands.h"
#include "mailer/document/document_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/KvEngineInProcess.h"

namespace fs = std::filesystem;

namespace kv::mailer::document {
namespace {

using C = MailCommand;

// Baseline that meets the conditions for sending: project, database and record set open, three
// records, two recipient entries, a chosen recipient and the editor in front. Rows start from it
// and spoil one field, so a failure points to that field. Everything not set here keeps its
// CommandState default.
CommandState Ready() {
  CommandState s;
  s.projectOpen = s.dbOpen = s.rstOpen = true;
  s.recordCount = 3;
  s.recipientEntries = 2;
  s.recipientTextEmpty = false;
  s.activeViewIsEditor = true;
  return s;
}

// Each row is checked against the whole command range, not just the commands it lists, so a
// command missing from `enabled` is an assertion that it is disabled. A new command therefore has
// to be added to the rows where it is expected.
TEST(CommandEnable, Table) {
  struct Case {
    const char* name;
    CommandState state;
    std::vector<C> enabled;  // every other command is disabled
  };
  // Expected even with nothing open. The one row that lacks an entry of this list is the last,
  // where ProgramOptions is marked unavailable.
  const std::vector<C> always = {C::New,           C::Open,         C::ProgramOptions, C::LaunchRelayConfig,
                                 C::LaunchChecker, C::LaunchScheduler, C::HelpContents, C::GettingStarted,
                                 C::Support,       C::About};
  // Builds on a copy, so `always` stays unchanged for the rows that follow.
  auto with = [&](std::vector<C> more) {
    std::vector<C> v = always;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // These need an open project and nothing else: they are expected with no source, no records and
  // either view active.
  const std::vector<C> projectOnly = {C::Save, C::SaveAs, C::MergeInfo, C::ChangeSource, C::ProcessResults,
                                      C::ListRestrictions};
  // These follow the open record set, not the database flag: the "database closed" row clears
  // dbOpen, leaves rstOpen set and still expects all three.
  const std::vector<C> recordSet = {C::RefreshDatabase, C::FieldTypes, C::SetFilter};
  std::vector<Case> cases;
  cases.push_back({"nothing open", CommandState{}, always});
  {
    CommandState s;
    s.projectOpen = true;
    // The row keeps a copy of the state, so setting activeViewIsEditor on `s` afterwards affects
    // the second row alone.
    cases.push_back({"project without a source", s, with(projectOnly)});
    s.activeViewIsEditor = true;
    std::vector<C> v = with(projectOnly);
    v.insert(v.end(), {C::InsertField, C::InsertIf, C::AttachFile});
    cases.push_back({"project, editor active", s, v});
  }
  // The full set for an idle project with a source and the editor active, short of SendMail and
  // TestRun. The rows that break one sending condition expect exactly this.
  std::vector<C> all = with(projectOnly);
  all.insert(all.end(), recordSet.begin(), recordSet.end());
  all.insert(all.end(), {C::InsertField, C::InsertIf, C::AttachFile});
  {
    std::vector<C> v = all;
    v.insert(v.end(), {C::SendMail, C::TestRun});
    cases.push_back({"ready to send", Ready(), v});
  }
  // Each of the four conditions is enough by itself to take SendMail and TestRun away, and none of
  // them touches another command.
  for (const char* what : {"no records", "no recipient entries", "empty recipient text", "database closed"}) {
    CommandState s = Ready();
    // Copied to a std::string so that the comparisons below look at the characters; comparing the
    // const char* with a literal would compare addresses.
    std::string w = what;
    if (w == "no records") s.recordCount = 0;
    if (w == "no recipient entries") s.recipientEntries = 0;
    if (w == "empty recipient text") s.recipientTextEmpty = true;
    if (w == "database closed") s.dbOpen = false;
    cases.push_back({what, s, all});
  }
  {
    // Two changes at once: without the editor the insert and attach commands go, and a going run
    // adds Stop. SendMail and TestRun stay enabled during a run, because choosing them then brings
    // up the progress window (see the "a run is going on" row of MailingRun).
    CommandState s = Ready();
    s.activeViewIsEditor = false;
    s.sending = true;
    std::vector<C> v = with(projectOnly);
    v.insert(v.end(), recordSet.begin(), recordSet.end());
    v.insert(v.end(), {C::SendMail, C::TestRun, C::Stop});
    cases.push_back({"sending, preview active", s, v});
  }
  {
    // Entries whose dialog is not in this build stay disabled.
    CommandState s = Ready();
    // The unavailable set overrides the rules: in this state all seven would otherwise be enabled.
    for (C c : {C::ProgramOptions, C::MergeInfo, C::FieldTypes, C::SetFilter, C::ChangeSource, C::ProcessResults,
                C::ListRestrictions})
      Add(s.unavailable, c);
    // Written out in full because `with` would bring ProgramOptions back in.
    std::vector<C> v = {C::New,          C::Open,           C::LaunchRelayConfig, C::LaunchChecker,
                        C::LaunchScheduler, C::HelpContents, C::GettingStarted,   C::Support,
                        C::About,        C::Save,           C::SaveAs,            C::RefreshDatabase,
                        C::InsertField,  C::InsertIf,       C::AttachFile,        C::SendMail,
                        C::TestRun};
    cases.push_back({"dialogs not built yet", s, v});
  }
  for (const Case& c : cases) {
    MailCommandSet want;
    for (C e : c.enabled) Add(want, e);
    // The loop index is cast to the command, so the enumerators have to run from 0 to
    // kMailCommandCount - 1 without gaps. The message carries that index, as the command has no
    // printable name here.
    for (size_t i = 0; i < kMailCommandCount; ++i)
      EXPECT_EQ(IsCommandEnabled(static_cast<C>(i), c.state), want.test(i)) << c.name << ": command " << i;
  }
}

// A host that answers from its fields and writes down every step.
class RecordingHost final : public MailingHost {
 public:
  // The defaults let a run go through to the end, so each case sets just the answers that make it
  // differ.
  bool sending = false, confirm = true, validEmail = true, configured = true;
  HRESULT storeHr = S_OK, addressHr = S_OK, sendHr = S_OK;
  Answer continueAnswer = Answer::Yes;
  std::u16string address = u"ann@example.test";
  std::vector<std::string> steps;
  std::vector<std::u16string> errors;

  // Plain queries such as this one and IsValidEmail leave no step; the step lists hold the
  // questions and actions whose order matters.
  bool IsSending() override { return sending; }
  void ShowProgress() override { steps.push_back("progress"); }
  bool ConfirmSend() override {
    steps.push_back("confirm-send");
    return confirm;
  }
  bool ConfirmTestRun(std::u16string_view text) override {
    steps.push_back("confirm-test");
    // The wording is checked inside the host, since the recorded step carries no text. A test run
    // asked with the wrong question fails here.
    EXPECT_EQ(text, kTestRunText);
    return confirm;
  }
  HRESULT StoreMessage() override {
    steps.push_back("store");
    // Leaves a description behind as a failing COM call would. RunMailing is expected to show this
    // text rather than the general one for E_FAIL.
    if (FAILED(storeHr)) kv::SetError(Bstr(u"store failed"), Bstr(u"test"));
    return storeHr;
  }
  HRESULT FirstRecipientAddress(std::u16string* out) override {
    steps.push_back("address");
    *out = address;
    // The address is filled in even when the result is a failure, so the caller has to go by the
    // HRESULT and not by the string.
    return addressHr;
  }
  bool IsValidEmail(std::u16string_view a) override {
    // Ties the two calls together: the address that is judged must be the one
    // FirstRecipientAddress returned.
    EXPECT_EQ(a, address);
    return validEmail;
  }
  Answer AskContinue(std::u16string_view text) override {
    steps.push_back("ask-invalid");
    EXPECT_EQ(text, kInvalidFirstAddressText);
    return continueAnswer;
  }
  bool ConfigureClient() override {
    steps.push_back("configure");
    return configured;
  }
  HRESULT SendMail(bool testRun) override {
    // The flag becomes part of the step, so mixing up the two run kinds shows as a wrong step list
    // even if the outcome is right.
    steps.push_back(testRun ? "send(test)" : "send(real)");
    return sendHr;
  }
  void ShowError(std::u16string_view text) override { errors.emplace_back(text); }
};

// The step lists fix the order confirm, store, address, configure, send, and each case shows where
// a given answer cuts it off. A refusal by the user ends the run silently; only a failed HRESULT
// adds an error text.
TEST(MailingRun, DecisionTable) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    RunKind kind;
    std::function<void(RecordingHost&)> setup;
    RunOutcome want;
    S steps;
    std::vector<std::u16string> errors;
  } cases[] = {
      {"send", RunKind::Send, [](RecordingHost&) {}, RunOutcome::Started,
       S{"confirm-send", "store", "address", "configure", "send(real)"}, {}},
      {"test run", RunKind::Test, [](RecordingHost&) {}, RunOutcome::Started,
       S{"confirm-test", "store", "address", "configure", "send(test)"}, {}},
      {"a run is going on", RunKind::Send, [](RecordingHost& h) { h.sending = true; }, RunOutcome::ProgressShown,
       S{"progress"}, {}},
      {"test while a run is going on", RunKind::Test, [](RecordingHost& h) { h.sending = true; },
       RunOutcome::ProgressShown, S{"progress"}, {}},
      {"not confirmed", RunKind::Send, [](RecordingHost& h) { h.confirm = false; }, RunOutcome::NotConfirmed,
       S{"confirm-send"}, {}},
      {"test not confirmed", RunKind::Test, [](RecordingHost& h) { h.confirm = false; }, RunOutcome::NotConfirmed,
       S{"confirm-test"}, {}},
      {"invalid address, Yes", RunKind::Send, [](RecordingHost& h) { h.validEmail = false; }, RunOutcome::Started,
       S{"confirm-send", "store", "address", "ask-invalid", "configure", "send(real)"}, {}},
      {"invalid address, No", RunKind::Send,
       [](RecordingHost& h) {
         // The host does not examine the text, so the verdict is set by hand next to the empty
         // address it belongs to. A missing address thus takes the same path as a malformed one:
         // the user is asked.
         h.validEmail = false;
         h.address = u"";
         h.continueAnswer = Answer::No;
       },
       RunOutcome::AddressDeclined, S{"confirm-send", "store", "address", "ask-invalid"}, {}},
      {"invalid address, Cancel", RunKind::Test,
       [](RecordingHost& h) {
         // Cancel ends the run just as No does; Yes is the one answer that goes on to "configure".
         h.validEmail = false;
         h.continueAnswer = Answer::Cancel;
       },
       RunOutcome::AddressDeclined, S{"confirm-test", "store", "address", "ask-invalid"}, {}},
      {"relay configuration started instead", RunKind::Send, [](RecordingHost& h) { h.configured = false; },
       RunOutcome::NotConfigured, S{"confirm-send", "store", "address", "configure"}, {}},
      {"storing the texts fails", RunKind::Send, [](RecordingHost& h) { h.storeHr = E_FAIL; }, RunOutcome::Failed,
       S{"confirm-send", "store"}, {u"store failed"}},
      {"no first record", RunKind::Send, [](RecordingHost& h) { h.addressHr = E_FAIL; }, RunOutcome::Failed,
       S{"confirm-send", "store", "address"}, {u"Unspecified error"}},
      {"the client refuses", RunKind::Test, [](RecordingHost& h) { h.sendHr = MakeHresult(0x80040E4D); },
       RunOutcome::Failed, S{"confirm-test", "store", "address", "configure", "send(test)"},
       {u"Unspecified error."}},
  };
  for (const Case& c : cases) {
    RecordingHost h;
    c.setup(h);
    // Clears the thread's COM error object before each run. A description left by one case, such
    // as "store failed", could otherwise turn up in the next, which expects the general text
    // "Unspecified error".
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(RunMailing(h, c.kind), c.want) << c.name;
    EXPECT_EQ(h.steps, c.steps) << c.name;
    EXPECT_EQ(h.errors, c.errors) << c.name;
  }
}

// `modified` starts out true, standing for a project with unsaved edits, so a path that wrongly
// clears the mark is noticed.
class RecordingNewHost final : public NewProjectHost {
 public:
  bool skipped = false, document = true, saveOk = true, wizardFinished = true, mainWindow = true;
  HRESULT applyHr = S_OK;
  bool modified = true;
  std::vector<std::string> steps;

  bool TakeWizardSkipped() override {
    // Reading the flag also resets it: a skip holds for one File New, and the next one runs the
    // wizard again.
    const bool s = skipped;
    skipped = false;
    return s;
  }
  bool HasDocument() override { return document; }
  bool SaveModified() override {
    steps.push_back("ask-save");
    return saveOk;
  }
  bool RunWizard() override {
    steps.push_back("wizard");
    return wizardFinished;
  }
  HRESULT ApplyWizard() override {
    steps.push_back("apply");
    return applyHr;
  }
  // Decides what a cancelled wizard means. With a main window the open project stays as it was;
  // without one the program is starting up and goes on with an empty project.
  bool MainWindowExists() override { return mainWindow; }
  void SetModified(bool m) override {
    // Both records the step and changes the state, because "clean" followed by "modified" ends in
    // the same state as no call at all.
    steps.push_back(m ? "modified" : "clean");
    modified = m;
  }
  void FrameworkNew() override { steps.push_back("new"); }
  void ShowError(std::u16string_view) override { steps.push_back("error"); }
};

// A finished wizard marks the project clean before FrameworkNew and modified after it, so the new
// project ends up as unsaved. A skipped wizard bypasses the save question too, although a document
// is open. When applying fails, the run stops before "clean" and the mark survives.
TEST(FileNew, DecisionTable) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(RecordingNewHost&)> setup;
    NewOutcome want;
    S steps;
    bool modifiedAfter;
  } cases[] = {
      {"wizard finished", [](RecordingNewHost&) {}, NewOutcome::Created,
       S{"ask-save", "wizard", "apply", "clean", "new", "modified"}, true},
      {"save question cancelled", [](RecordingNewHost& h) { h.saveOk = false; }, NewOutcome::Cancelled,
       S{"ask-save"}, true},
      // The unsaved edits of the open project stay marked.
      {"wizard cancelled later", [](RecordingNewHost& h) { h.wizardFinished = false; },
       NewOutcome::WizardCancelled, S{"ask-save", "wizard"}, true},
      {"wizard cancelled at start-up",
       [](RecordingNewHost& h) {
         // Start-up takes all three flags: with no document there is nothing to save, hence no
         // "ask-save", and with no main window the cancelled wizard still leads to "new".
         h.wizardFinished = false;
         h.mainWindow = false;
         h.document = false;
       },
       NewOutcome::EmptyProject, S{"wizard", "new"}, true},
      {"wizard skipped once", [](RecordingNewHost& h) { h.skipped = true; }, NewOutcome::EmptyProject, S{"new"},
       true},
      {"the new project fails", [](RecordingNewHost& h) { h.applyHr = E_FAIL; }, NewOutcome::Failed,
       S{"ask-save", "wizard", "apply", "error"}, true},
  };
  for (const Case& c : cases) {
    RecordingNewHost h;
    c.setup(h);
    EXPECT_EQ(RunFileNew(h), c.want) << c.name;
    EXPECT_EQ(h.steps, c.steps) << c.name;
    EXPECT_EQ(h.modified, c.modifiedAfter) << c.name;
    // Matters for the skipped case, where it proves that RunFileNew used the flag up; the other
    // cases start with it false.
    EXPECT_FALSE(h.skipped) << c.name;
  }
}

// The first record's address through the engine's own project and source.
TEST(FirstRecipientAddress, ReadsTheFirstRecordsField) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kvfrXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // Done before the first engine object is created, so that the settings directory is already the
  // temporary one by then.
  setenv("KORVO_SETTINGS_DIR", (dir / "settings").c_str(), 1);
  kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
  const fs::path csv = dir / "r.csv";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before OpenDb reads it. Binary mode keeps the CRLF line ends as written.
  std::ofstream(csv, std::ios::binary) << "name,mail\r\nAnn,ann@example.test\r\nBob,bob@example.test\r\n";
  ComPtr<IKvProject> project;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project), S_OK);
  ASSERT_EQ(project->CreateNew(Bstr(u"")), S_OK);
  ComPtr<IKvDataProvider> dp;
  project->get_DataProvider(dp.ReleaseAndGetAddressOf());
  // Set before OpenDb so that "name,mail" is taken as field names; the lookup of "mail" below
  // depends on it.
  dp->put_FirstRowHeader(VARIANT_TRUE);
  ASSERT_EQ(dp->OpenDb(Bstr::FromUtf8(csv.string()), dtCsv), S_OK);
  // Moves the cursor on before the address is read. The expected answer is still the first row's,
  // whatever record is current.
  dp->MoveNext();
  project->put_ReceiptDbField(Bstr(u"mail"));
  std::u16string address;
  ASSERT_EQ(FirstRecipientAddress(project.get(), &address), S_OK);
  EXPECT_EQ(address, u"ann@example.test");
  // A field the source does not have must give a failure, not an empty address.
  project->put_ReceiptDbField(Bstr(u"nosuch"));
  EXPECT_TRUE(FAILED(FirstRecipientAddress(project.get(), &address)));
  kv::TakeErrorDescription();
  // The provider and the project are closed before the directory with their files is removed.
  dp->CloseDb();
  project->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::mailer::document

namespace kv::mailer::document {
namespace {

TEST(SaveAsName, ProposedNames) {
  struct Case {
    std::u16string path, title;
    bool replace;
    std::u16string extension, want;
  } cases[] = {
      {u"", u"New mail", true, u".kvq", u"New.kvq"},
      {u"", u"Offer#2", true, u".kvq", u"Offer.kvq"},
      {u"", u"a%b", true, u".kvq", u"a.kvq"},
      {u"", u"x;y", true, u".kvq", u"x.kvq"},
      {u"", u"dir/name", true, u".kvq", u"dir.kvq"},
      {u"", u"dir\\name", true, u".kvq", u"dir.kvq"},
      {u"", u"Mailing", true, u"", u"Mailing"},
      {u"", u"Mailing", false, u".kvq", u""},  // a copy of a never-saved document: no proposal
      {u"/home/ann/Offer 1.kvq", u"Offer 1.kvq", true, u".kvq", u"/home/ann/Offer 1.kvq"},
      {u"/home/ann/Offer 1.kvq", u"Offer 1.kvq", false, u".kvq", u"/home/ann/Offer 1.kvq"},
  };
  // Compared as UTF-8 so that a failure prints readable names.
  for (const Case& c : cases)
    EXPECT_EQ(kv::Utf16ToUtf8(ProposedSaveName(c.path, c.title, c.replace, c.extension)), kv::Utf16ToUtf8(c.want))
        << kv::Utf16ToUtf8(c.title);
}

}  // namespace
}  // namespace kv::mailer::document

namespace kv::mailer::document {
namespace {

// The match is on the whole name: "mail" is not found in "email", so the first field, index 0, is
// selected and the old one reported gone. An empty remembered name counts as gone as well.
TEST(Recipient, ReselectAfterRefill) {
  using V = std::vector<std::u16string>;
  struct Case {
    std::u16string remembered;
    V names;
    // Empty when the list has no names, which keeps "nothing to select" apart from index 0.
    std::optional<size_t> select;
    bool gone;
  } cases[] = {
      {u"email", {u"name", u"email"}, 1, false},
      {u"mail", {u"name", u"email"}, 0, true},
      {u"email", {}, std::nullopt, true},
      {u"", {u"name"}, 0, true},
  };
  for (const Case& c : cases) {
    const RecipientReselect r = ReselectRecipient(c.remembered, c.names);
    EXPECT_EQ(r.select, c.select) << kv::Utf16ToUtf8(c.remembered);
    EXPECT_EQ(r.gone, c.gone) << kv::Utf16ToUtf8(c.remembered);
  }
}

class RecordingSourceHost final : public SourceCommandHost {
 public:
  // `type` is the source in use when the command starts; `newType` answers for the one the wizard
  // sets up and is read through NewSourceIsCsv.
  int32_t type = dtAdo, newType = dtAdo;
  bool csvModified = false, tracked = false, preview = false, wizardFinished = true;
  std::vector<Answer> answers;  // in the order asked
  HRESULT saveHr = S_OK, refreshHr = S_OK, replaceHr = S_OK;
  // With these defaults the remembered field is found at index 1, hence the "select 1" in most
  // step lists.
  std::u16string recipient = u"email";
  std::vector<std::u16string> names = {u"name", u"email"};
  std::vector<std::string> steps;

  int32_t DatabaseType() override { return type; }
  bool CsvEditorModified() override { return csvModified; }
  Answer AskYesNoCancel(std::u16string_view text) override {
    // An unexpected wording is recorded as "ask-?", which matches no step list and so fails the
    // case.
    steps.push_back(text == kSaveCsvText ? "ask-save-csv" : text == kChangeSourceText ? "ask-change" : "ask-?");
    // A question the case did not foresee is answered with Cancel, so the command stops there
    // instead of running on with a made-up consent.
    if (answers.empty()) return Answer::Cancel;
    Answer a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  HRESULT SaveCsv() override {
    steps.push_back("save-csv");
    return saveHr;
  }
  HRESULT Refresh() override {
    steps.push_back("refresh");
    return refreshHr;
  }
  void ReloadCsvEditor() override { steps.push_back("reload-csv"); }
  bool TrackedExcelRange() override { return tracked; }
  // The argument is kept in the step, as a refresh has to ask for the range to be read again and
  // not just checked.
  void CheckExcelRange(bool refresh) override { steps.push_back(refresh ? "check-range(refresh)" : "check-range"); }
  // Not recorded, so the step lists do not settle whether the remembered field is read before or
  // after the refill.
  std::u16string RecipientText() override { return recipient; }
  std::vector<std::u16string> RefillRecipientList() override {
    steps.push_back("refill");
    return names;
  }
  void SelectRecipient(size_t i) override { steps.push_back("select " + std::to_string(i)); }
  void SetModified(bool m) override { steps.push_back(m ? "modified" : "clean"); }
  bool PreviewActive() override { return preview; }
  void RenderPreview() override { steps.push_back("render"); }
  void UpdateAllViews() override { steps.push_back("update-views"); }
  bool RunSourceWizard() override {
    steps.push_back("wizard");
    return wizardFinished;
  }
  HRESULT ReplaceProvider() override {
    steps.push_back("replace");
    return replaceHr;
  }
  HRESULT StoreRecipientField(std::u16string_view n) override {
    // The name is part of the step; an empty name leaves "store-field " with its trailing space.
    steps.push_back("store-field " + kv::Utf16ToUtf8(n));
    return S_OK;
  }
  bool NewSourceIsCsv() override { return newType == dtCsv; }
  void ShowCsvTab(bool shown) override { steps.push_back(shown ? "csv-tab" : "no-csv-tab"); }
  void ShowError(std::u16string_view) override { steps.push_back("error"); }
};

// Unsaved CSV edits are settled first, then the data is read again, then the recipient list is
// refilled and its field reselected. The project is marked modified only if that field has gone,
// since otherwise nothing in it has changed.
TEST(RefreshDatabase, DecisionTable) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(RecordingSourceHost&)> setup;
    SourceOutcome want;
    S steps;
  } cases[] = {
      {"ODBC source", [](RecordingSourceHost&) {}, SourceOutcome::Done, S{"refresh", "refill", "select 1"}},
      {"CSV without edits", [](RecordingSourceHost& h) { h.type = dtCsv; }, SourceOutcome::Done,
       S{"refresh", "reload-csv", "refill", "select 1"}},
      {"CSV edits saved",
       [](RecordingSourceHost& h) {
         h.type = dtCsv;
         h.csvModified = true;
         h.answers = {Answer::Yes};
       },
       SourceOutcome::Done, S{"ask-save-csv", "save-csv", "refresh", "reload-csv", "refill", "select 1"}},
      {"CSV edits dropped",
       [](RecordingSourceHost& h) {
         h.type = dtCsv;
         h.csvModified = true;
         // No drops the edits: the refresh goes ahead without "save-csv" and the editor is
         // reloaded from the source.
         h.answers = {Answer::No};
       },
       SourceOutcome::Done, S{"ask-save-csv", "refresh", "reload-csv", "refill", "select 1"}},
      {"CSV question cancelled",
       [](RecordingSourceHost& h) {
         h.type = dtCsv;
         h.csvModified = true;
         h.answers = {Answer::Cancel};
       },
       SourceOutcome::Cancelled, S{"ask-save-csv"}},
      {"CSV save fails",
       [](RecordingSourceHost& h) {
         h.type = dtCsv;
         h.csvModified = true;
         h.answers = {Answer::Yes};
         // A failed save stops before "refresh" and "reload-csv", so the edits remain in the
         // editor.
         h.saveHr = E_FAIL;
       },
       SourceOutcome::Failed, S{"ask-save-csv", "save-csv", "error"}},
      {"tracked workbook range", [](RecordingSourceHost& h) {
         h.type = dtDXl;
         // For a tracked range the range check takes the place of the plain refresh; the next
         // case, a workbook without one, uses "refresh".
         h.tracked = true;
       },
       SourceOutcome::Done, S{"check-range(refresh)", "refill", "select 1"}},
      {"workbook table", [](RecordingSourceHost& h) { h.type = dtDXl; }, SourceOutcome::Done,
       S{"refresh", "refill", "select 1"}},
      {"recipient field gone, preview active",
       [](RecordingSourceHost& h) {
         // "mail" is not among name and email, so index 0 is selected and the project marked
         // modified. The preview is drawn last, once the new field is in place.
         h.recipient = u"mail";
         h.preview = true;
       },
       SourceOutcome::Done, S{"refresh", "refill", "select 0", "modified", "render"}},
      {"refresh fails", [](RecordingSourceHost& h) { h.refreshHr = E_FAIL; }, SourceOutcome::Failed,
       S{"refresh", "error"}},
  };
  for (const Case& c : cases) {
    RecordingSourceHost h;
    c.setup(h);
    EXPECT_EQ(RunRefreshDatabase(h), c.want) << c.name;
    EXPECT_EQ(h.steps, c.steps) << c.name;
  }
}

// Every refusal comes before "replace", so up to that point the project keeps its old source.
// After it the recipient is reselected, and stored in the project only when the old field is gone;
// the CSV tab, the views and the modified mark follow in each successful case.
TEST(ChangeSource, DecisionTable) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(RecordingSourceHost&)> setup;
    SourceOutcome want;
    S steps;
  } cases[] = {
      {"changed to another ODBC source", [](RecordingSourceHost& h) { h.answers = {Answer::Yes}; },
       SourceOutcome::Done,
       S{"ask-change", "wizard", "replace", "refill", "select 1", "no-csv-tab", "update-views", "modified"}},
      {"answered No", [](RecordingSourceHost& h) { h.answers = {Answer::No}; }, SourceOutcome::Cancelled,
       S{"ask-change"}},
      // The old provider stays open: nothing is replaced.
      {"wizard cancelled",
       [](RecordingSourceHost& h) {
         h.answers = {Answer::Yes};
         h.wizardFinished = false;
       },
       SourceOutcome::Cancelled, S{"ask-change", "wizard"}},
      {"from CSV with edits, to CSV, field gone",
       [](RecordingSourceHost& h) {
         h.type = h.newType = dtCsv;
         h.csvModified = true;
         // Used in order: the first answers the question about the CSV edits, the second the one
         // about changing the source.
         h.answers = {Answer::Yes, Answer::Yes};
         h.recipient = u"mail";
       },
       SourceOutcome::Done,
       S{"ask-save-csv", "save-csv", "ask-change", "wizard", "replace", "refill", "select 0", "store-field name",
         "csv-tab", "update-views", "modified"}},
      {"CSV question cancelled",
       [](RecordingSourceHost& h) {
         h.type = dtCsv;
         h.csvModified = true;
         // One answer is enough, as cancelling the save question ends the command before
         // "ask-change".
         h.answers = {Answer::Cancel};
       },
       SourceOutcome::Cancelled, S{"ask-save-csv"}},
      {"new source without fields",
       [](RecordingSourceHost& h) {
         h.answers = {Answer::Yes};
         // With no names there is nothing to select, so no "select" step appears and an empty
         // field name is stored, replacing the one of the old source.
         h.names.clear();
       },
       SourceOutcome::Done,
       S{"ask-change", "wizard", "replace", "refill", "store-field ", "no-csv-tab", "update-views", "modified"}},
      {"the project refuses the provider",
       [](RecordingSourceHost& h) {
         h.answers = {Answer::Yes};
         // The failure ends the command at once: the list is not refilled, the tab and views are
         // not updated and the project is not marked modified.
         h.replaceHr = E_FAIL;
       },
       SourceOutcome::Failed, S{"ask-change", "wizard", "replace", "error"}},
  };
  for (const Case& c : cases) {
    RecordingSourceHost h;
    c.setup(h);
    EXPECT_EQ(RunChangeSource(h), c.want) << c.name;
    EXPECT_EQ(h.steps, c.steps) << c.name;
  }
}

}  // namespace
}  // namespace kv::mailer::document
