// The mailer's session over the real engine project and a CSV source: the
// editors' texts reach the project before any reload of the views, but never
// into a project the editors have not shown yet; the changes the windows
// hear, in order; the source read again after its file changed.
#include "mailer/document/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/KvEngineInProcess.h"
#include "mailer/document/engine_errors.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"

namespace kv::mailer::document {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvsessXXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KORVO_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
    kv::variant::SetUserLocale("en_US");
    ComPtr<IKvProject> project;
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project), S_OK);
    session_ = std::make_unique<Session>(project.get(), nullptr, nullptr);
    session_->SetTextKeeper([this] { return session_->StorePlainText(editor_); });
    key_ = session_->Subscribe([this](SessionChange c) {
      heard_.push_back(c);
      // What the views show after a reload: the project's text.
      if (c == SessionChange::TextsChanged) editor_ = PlainText();
    });
  }
  void TearDown() override {
    session_->Release();
    fs::remove_all(dir_);
  }

  // A project file over `csv` (recipients.csv beside it) with `plain`.
  std::u16string MakeProject(const std::string& name, const std::string& plain,
                             const std::string& csv = "Email,Name\nann@example.test,Ann\n") {
    std::ofstream(dir_ / "recipients.csv") << csv;
    std::string xml = ReadAll(fs::path(KV_BIN_DIR) / "kv_new.xml");
    auto fill = [&xml](const std::string& tag, const std::string& value) {
      const std::string empty = "<" + tag + "></" + tag + ">";
      xml.replace(xml.find(empty), empty.size(), "<" + tag + ">" + value + "</" + tag + ">");
    };
    fill("connection_string", (dir_ / "recipients.csv").string());
    fill("receipt_db_field", "Email");
    fill("plain_text", plain);
    std::ofstream(dir_ / name) << xml;
    return kv::Utf8ToUtf16((dir_ / name).string());
  }
  std::u16string PlainText() {
    Bstr text;
    session_->project()->get_PlainText(&text);
    return std::u16string(text.str());
  }

  fs::path dir_;
  std::unique_ptr<Session> session_;
  std::u16string editor_;  // the Plain editor's text, as the keeper hands it over
  std::vector<SessionChange> heard_;
  int key_ = 0;
};

using C = SessionChange;

// The rule every reload follows: what was typed goes into the project
// first and comes back into the editor; after an open the editor still
// shows the old project, so nothing of it is stored into the new one.
TEST_F(SessionTest, ReloadStoresTypedTextsOnlyIntoTheProjectTheEditorsShow) {
  ASSERT_EQ(session_->Open(MakeProject("a.kvq", "first")), S_OK);
  EXPECT_FALSE(session_->editorsLoaded());
  ASSERT_EQ(session_->ReloadViews(), S_OK);
  EXPECT_EQ(editor_, u"first");

  editor_ = u"first, typed";
  ASSERT_EQ(session_->ReloadViews(), S_OK);
  EXPECT_EQ(PlainText(), u"first, typed");
  EXPECT_EQ(editor_, u"first, typed");

  // Another project opened: the editor's text is the old project's.
  editor_ = u"typed into a";
  ASSERT_EQ(session_->Open(MakeProject("b.kvq", "second")), S_OK);
  ASSERT_EQ(session_->ReloadViews(), S_OK);
  EXPECT_EQ(PlainText(), u"second");
  EXPECT_EQ(editor_, u"second");

  // A save stores the editor's text too; a closed project takes nothing.
  editor_ = u"second, saved";
  ASSERT_EQ(session_->Save(kv::Utf8ToUtf16((dir_ / "b.kvq").string())), S_OK);
  EXPECT_NE(ReadAll(dir_ / "b.kvq").find("<plain_text>second, saved</plain_text>"), std::string::npos);
  session_->Close();
  EXPECT_EQ(session_->StoreTexts(), S_OK);
  EXPECT_FALSE(session_->IsOpen());
}

// A keeper's failure reaches the caller of the reload, and the views still
// reload.
TEST_F(SessionTest, FailedStoreIsReportedByTheReload) {
  ASSERT_EQ(session_->Open(MakeProject("a.kvq", "first")), S_OK);
  session_->ReloadViews();
  session_->SetTextKeeper([] { return E_FAIL; });
  heard_.clear();
  EXPECT_EQ(session_->ReloadViews(), E_FAIL);
  EXPECT_EQ(heard_, std::vector<C>{C::TextsChanged});
}

// The changes the windows hear for each operation.
TEST_F(SessionTest, EachOperationAnnouncesItsChanges) {
  const std::u16string path = MakeProject("a.kvq", "first");
  struct Case {
    const char* what;
    std::function<void()> run;
    std::vector<C> heard;
  };
  const std::vector<Case> cases = {
      {"open", [&] { ASSERT_EQ(session_->Open(path), S_OK); }, {C::Opened, C::SourceChanged, C::FieldsChanged}},
      {"modified", [&] { session_->SetModified(true); }, {C::Modified}},
      {"modified again", [&] { session_->SetModified(true); }, {}},
      {"refresh", [&] { ASSERT_EQ(session_->RefreshSource(), S_OK); }, {C::SourceChanged, C::FieldsChanged}},
      {"columns edited", [&] { session_->FieldsEdited(); }, {C::FieldsChanged}},
      {"reload", [&] { session_->ReloadViews(); }, {C::TextsChanged}},
      {"close", [&] { session_->Close(); }, {C::Closed, C::Modified}},
      {"new", [&] { ASSERT_EQ(session_->CreateNew(), S_OK); }, {C::Opened, C::SourceChanged, C::FieldsChanged}},
  };
  for (const Case& c : cases) {
    heard_.clear();
    c.run();
    EXPECT_EQ(heard_, c.heard) << c.what;
  }
  EXPECT_FALSE(session_->modified()) << "a new project starts unmodified";
  session_->Unsubscribe(key_);
  heard_.clear();
  session_->FieldsEdited();
  EXPECT_TRUE(heard_.empty());
}

// The source read again after its file changed on disk: the new field
// names and records; a source that could not be read again has no field
// names at all.
TEST_F(SessionTest, RefreshReadsTheChangedFile) {
  ASSERT_EQ(session_->Open(MakeProject("a.kvq", "")), S_OK);
  EXPECT_EQ(session_->SourceType(), dtCsv);
  EXPECT_EQ(session_->FieldNames(), (std::vector<std::u16string>{u"Email", u"Name"}));
  EXPECT_EQ(session_->RecordCount(), 1);
  std::ofstream(dir_ / "recipients.csv") << "Mail,First,Last\na@x.test,A,B\nb@x.test,C,D\n";
  ASSERT_EQ(session_->RefreshSource(), S_OK);
  EXPECT_EQ(session_->FieldNames(), (std::vector<std::u16string>{u"Mail", u"First", u"Last"}));
  EXPECT_EQ(session_->RecordCount(), 2);
  // The file gone: the refresh fails and leaves the source closed.
  fs::remove(dir_ / "recipients.csv");
  heard_.clear();
  EXPECT_TRUE(FAILED(session_->RefreshSource()));
  EXPECT_EQ(heard_, (std::vector<C>{C::SourceChanged, C::FieldsChanged}));
  EXPECT_FALSE(session_->FieldNames().has_value());
  EXPECT_EQ(session_->RecordCount(), 0);
}

// Another source handed to the project: the old one is closed.
TEST_F(SessionTest, ReplaceSourceClosesTheOldProvider) {
  ASSERT_EQ(session_->Open(MakeProject("a.kvq", "")), S_OK);
  ComPtr<IKvDataProvider> old = session_->provider();
  ComPtr<IKvDataProvider> next;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &next), S_OK);
  heard_.clear();
  ASSERT_EQ(session_->ReplaceSource(next.get()), S_OK);
  EXPECT_EQ(heard_, (std::vector<C>{C::SourceChanged, C::FieldsChanged}));
  EXPECT_EQ(session_->provider().get(), next.get());
  VARIANT_BOOL open = VARIANT_TRUE;
  old->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
  EXPECT_EQ(session_->ReplaceSource(nullptr), E_POINTER);
}

// The project's values the windows read, and the script languages the
// wizard offers: the built-in language among them; without a script
// manager the list cannot be read.
TEST_F(SessionTest, ProjectValuesAndScriptLanguages) {
  std::vector<std::u16string> names{u"stale"};
  EXPECT_EQ(session_->ScriptLanguages(&names), E_POINTER);
  ASSERT_EQ(session_->Open(MakeProject("a.kvq", "")), S_OK);
  EXPECT_EQ(session_->RecipientField(), u"Email");
  ASSERT_EQ(session_->SetRecipientField(u"Name"), S_OK);
  EXPECT_EQ(session_->RecipientField(), u"Name");
  EXPECT_EQ(session_->Charset(), u"utf-8");
  EXPECT_EQ(session_->ReplyToEmail(), u"");
  ASSERT_EQ(session_->StoreHtmlText(u"<p>Hi</p>"), S_OK);
  EXPECT_EQ(session_->HtmlText(), u"<p>Hi</p>");
  ASSERT_EQ(session_->StorePlainText(u"Hi"), S_OK);
  EXPECT_EQ(session_->PlainText(), u"Hi");
  ASSERT_EQ(session_->project()->put_ReplyToEmail(Bstr(u"answers@example.test")), S_OK);
  EXPECT_EQ(session_->ReplyToEmail(), u"answers@example.test");
  // Without a sending client there is nowhere to put the test address.
  EXPECT_EQ(session_->SetTestEmail(u"me@example.test"), E_POINTER);
  EXPECT_TRUE(session_->EncodeHeaders());
  EXPECT_EQ(session_->ScriptLanguage(), u"KvMailer");
  ASSERT_EQ(session_->SetFilter(u"<%IF [Name] = \"Ann\" THEN \"1\" ELSE \"0\" END IF%>"), S_OK);
  std::u16string filter;
  ASSERT_EQ(session_->Filter(&filter), S_OK);
  EXPECT_EQ(filter, u"<%IF [Name] = \"Ann\" THEN \"1\" ELSE \"0\" END IF%>");

  ComPtr<IKvScriptManager> scripts;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvScriptManager, &scripts), S_OK);
  session_->SetScripts(scripts.get());
  ASSERT_EQ(session_->ScriptLanguages(&names), S_OK);
  EXPECT_NE(std::find(names.begin(), names.end(), u"KvMailer"), names.end()) << names.size();
}

// A cell edited in the CSV editor that the file's code page cannot hold
// (a Windows-1252 file): saving the document, or the editor's edits before
// a refresh, fails with the engine's text, which the mailer's error box
// shows; the CSV file keeps every byte and the source keeps the edit, so
// the user can change it; changed, it saves.
TEST_F(SessionTest, CsvEditTheFileCannotHoldIsRefusedAndKept) {
  kv::text::SetAnsiCharsetForTesting("UTF-8");
  const std::string csv = "Email,Name\r\na@x.test,Ann\r\nb@x.test,Ren\xE9" "e\r\n";
  const std::u16string project = MakeProject("a.kvq", "", csv);
  ASSERT_EQ(session_->Open(project), S_OK);
  ComPtr<IKvDataProvider> dp = session_->provider();
  // What the editor's cell commit does.
  auto commit = [&](LONG row, std::u16string_view text) {
    ASSERT_EQ(dp->put_AbsolutePosition(row), S_OK);
    ASSERT_EQ(dp->Edit(), S_OK);
    IKvFields* raw = nullptr;
    ASSERT_EQ(dp->get_Fields(&raw), S_OK);
    auto fields = ComPtr<IKvFields>::Adopt(raw);
    IKvField* f = nullptr;
    ASSERT_EQ(fields->get_Item(Variant::I4(2), &f), S_OK);
    ASSERT_EQ(ComPtr<IKvField>::Adopt(f)->put_Value(Variant::Str(Bstr(std::u16string(text)))), S_OK);
    ASSERT_EQ(dp->Update(), S_OK);
  };
  auto name = [&](LONG row) {
    EXPECT_EQ(dp->put_AbsolutePosition(row), S_OK);
    IKvFields* raw = nullptr;
    EXPECT_EQ(dp->get_Fields(&raw), S_OK);
    auto fields = ComPtr<IKvFields>::Adopt(raw);
    IKvField* f = nullptr;
    EXPECT_EQ(fields->get_Item(Variant::I4(2), &f), S_OK);
    Bstr text;
    ComPtr<IKvField>::Adopt(f)->get_Text(&text);
    return std::u16string(text.str());
  };
  commit(1, u"\u0141ukasz \u017B" u"ak");
  const std::string want =
      "The CSV file cannot be saved: the character \"\u0141\" (U+0141) in record 2, field \"Name\" has no place in the "
      "file's code page, Windows-1252. The file was left as it was; change that text and save again.";
  HRESULT hr = session_->Save(project);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(kv::Utf16ToUtf8(EngineErrorText(hr)), want);
  hr = session_->SaveCsv();
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(kv::Utf16ToUtf8(EngineErrorText(hr)), want);
  EXPECT_EQ(ReadAll(dir_ / "recipients.csv"), csv);
  EXPECT_EQ(name(1), u"\u0141ukasz \u017B" u"ak");

  commit(1, u"Lukasz \u017D\u00E1k");
  ASSERT_EQ(session_->Save(project), S_OK) << kv::Utf16ToUtf8(EngineErrorText(E_FAIL));
  EXPECT_EQ(ReadAll(dir_ / "recipients.csv"), "Email,Name\r\na@x.test,Ann\r\nb@x.test,Lukasz \x8E\xE1k\r\n");
  kv::text::SetAnsiCharsetForTesting("");
}

}  // namespace
}  // namespace kv::mailer::document
