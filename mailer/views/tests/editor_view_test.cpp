// The editor views' rules over a stand-in control and the engine's own
// project, script manager and built-in plug-in.
#include "mailer/views/editor_view.h"

#include <gtest/gtest.h>

#include "engine/KvEngineInProcess.h"
#include "mailer/views/tests/fake_edit.h"

namespace kv::mailer::views {
namespace {

using test::FakeEdit;

// Makes UTF-16 text readable in a failed check's output.
std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

// Each row gives the text before the caret; it is inside when the last opener has no closer after
// it. In "<%>" the opener takes the first two characters, which leaves a lone ">", so the block is
// still open.
TEST(CaretInScript, Table) {
  struct Case {
    const char16_t* before;
    const char16_t* open;
    const char16_t* close;
    bool inside;
  } cases[] = {
      {u"", u"<%", u"%>", false},
      {u"Hello <%[Name]%> ", u"<%", u"%>", false},       // a closed block behind the caret
      {u"Hello <%[Name]", u"<%", u"%>", true},            // opened, not closed yet
      {u"<%a%> x <%b", u"<%", u"%>", true},               // the second block is open
      {u"<%a%>%> x", u"<%", u"%>", false},                // a stray closer opens nothing
      {u"<%%>", u"<%", u"%>", false},                     // closer right after the opener
      {u"<%>", u"<%", u"%>", true},                       // the closer may not overlap the opener
      {u"{{ x", u"{{", u"}}", true},
      {u"<% x", u"", u"%>", false},                       // no opener: never inside
      {u"<% x", u"<%", u"", false},                       // no closer: never inside
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsCaretInScript(c.before, c.open, c.close), c.inside) << U8(c.before);
}

TEST(CaretInScript, ControlCaretCutsTheTextAtTheSelectionStart) {
  auto edit = FakeEdit::Create();
  edit->open = u"<%";
  edit->close = u"%>";
  // By position: "<%" is at 3 and 4, "[x] " at 5 to 8, "%>" at 9 and 10, and the text ends at 13.
  // Caret 5 is therefore just inside the block and caret 11 just behind it.
  edit->text = u"A\r\n<%[x] %> B";
  edit->selStart = edit->selEnd = 5;  // after "A\r\n<%": line breaks count two
  bool inside = false;
  ASSERT_EQ(IsCaretInScript(edit.get(), &inside), S_OK);
  EXPECT_TRUE(inside);
  edit->selStart = 5;
  edit->selEnd = 13;  // a selection over the closer: its start decides
  ASSERT_EQ(IsCaretInScript(edit.get(), &inside), S_OK);
  EXPECT_TRUE(inside);
  edit->selStart = edit->selEnd = 11;  // after "%>"
  ASSERT_EQ(IsCaretInScript(edit.get(), &inside), S_OK);
  EXPECT_FALSE(inside);
  // Position 400 must be cut back to the 13 characters there are; they end behind a closed block,
  // so the answer is false and not an error.
  edit->selStart = edit->selEnd = 400;  // beyond the text: the whole text
  ASSERT_EQ(IsCaretInScript(edit.get(), &inside), S_OK);
  EXPECT_FALSE(inside);
}

// Gives each test a real project and a script manager tied to it. The project has no content until
// a test calls Open, which the test without a plug-in uses as a case of its own.
class EngineViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvScriptManager, &scripts_), S_OK);
    scripts_->putref_Project(project_.get());
  }
  void Open(const char16_t* language) {
    ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK) << U8(kv::TakeErrorDescription());
    ASSERT_EQ(project_->put_ScriptLanguage(Bstr(language)), S_OK);
  }
  ComPtr<IKvProject> project_;
  ComPtr<IKvScriptManager> scripts_;
};

// Starts from a control holding another language's comment marks and keywords. The built-in
// language has no comment marks, so empty strings must be put to clear the old ones; skipping
// empty values would leave them in force.
TEST_F(EngineViewTest, BuiltInLanguageReplacesEverySyntaxProperty) {
  Open(u"KvMailer");
  auto edit = FakeEdit::Create();
  // What a previous language left in the control.
  edit->comments = u"/* */";
  edit->singleComments = u"//";
  edit->keywords = u"var";
  ASSERT_EQ(ConfigureEditor(edit.get(), project_.get(), scripts_.get()), S_OK);
  EXPECT_TRUE(edit->caseSensitive);
  EXPECT_EQ(U8(edit->open), "<%");
  EXPECT_EQ(U8(edit->close), "%>");
  EXPECT_EQ(edit->comments, u"");
  EXPECT_EQ(edit->singleComments, u"");
  // Keywords are separated by line feeds, with none after the last one.
  EXPECT_NE(edit->keywords.find(u"IF\n"), std::u16string::npos) << U8(edit->keywords);
  EXPECT_NE(edit->keywords.back(), u'\n');
  EXPECT_EQ(edit->registryPath, kScriptEditorPath);
  // The size is asserted first because the next line indexes from the end. The path has to be in
  // place before LoadSettings reads from it.
  ASSERT_GE(edit->calls.size(), 2u);
  EXPECT_EQ(edit->calls[edit->calls.size() - 2], "RegistryPath");
  EXPECT_EQ(edit->calls.back(), "LoadSettings");
  Bstr engine;
  scripts_->get_DefaultEngine(&engine);
  EXPECT_EQ(engine, u"KvMailer");
}

// The first pass has a project that was never opened, the second a language no plug-in serves.
// Both must succeed with exactly two calls, so that the control's keywords stay as they were.
TEST_F(EngineViewTest, WithoutPluginOrProjectOnlyTheSettingsAreRead) {
  for (bool open : {false, true}) {
    if (open) Open(u"NoSuchLanguage");
    auto edit = FakeEdit::Create();
    edit->keywords = u"kept";
    ASSERT_EQ(ConfigureEditor(edit.get(), project_.get(), scripts_.get()), S_OK);
    EXPECT_EQ(edit->calls, (std::vector<std::string>{"RegistryPath", "LoadSettings"})) << open;
    EXPECT_EQ(edit->keywords, u"kept");
  }
  auto edit = FakeEdit::Create();
  EXPECT_EQ(ConfigureEditor(edit.get(), nullptr, nullptr), S_OK);
  EXPECT_EQ(ConfigureEditor(nullptr, project_.get(), scripts_.get()), E_POINTER);
}

// The fake refuses put_Comments. That code must come back unchanged, and the empty path shows that
// nothing after the refused put was carried out.
TEST_F(EngineViewTest, RefusedPutEndsTheConfiguration) {
  Open(u"KvMailer");
  auto edit = FakeEdit::Create();
  edit->failOn = E_ACCESSDENIED;
  EXPECT_EQ(ConfigureEditor(edit.get(), project_.get(), scripts_.get()), E_ACCESSDENIED);
  EXPECT_TRUE(edit->registryPath.empty());
}

TEST_F(EngineViewTest, InsertIfWrapsOutsideBlocksOnly) {
  Open(u"KvMailer");
  ComPtr<IKvScriptPlugin> plugin;
  ASSERT_EQ(PluginForProject(project_.get(), scripts_.get(), &plugin), S_OK);
  ASSERT_TRUE(plugin);
  Bstr statement;
  // The plug-in's own wording is used in the expected texts below, so the test fixes where the
  // delimiters go and not how the statement reads.
  ASSERT_EQ(plugin->InsertIf(Bstr(u"[Name]"), 1, Bstr(u"\"Ann\""), Variant(), Variant(), Variant(), &statement),
            S_OK);
  auto edit = FakeEdit::Create();
  edit->open = u"<%";
  edit->close = u"%>";
  // The caret after a closed block: the statement comes wrapped.
  edit->text = u"Hi <%[Name]%> ";
  edit->selStart = edit->selEnd = static_cast<LONG>(edit->text.size());
  ASSERT_EQ(InsertStatement(edit.get(), plugin.get(), statement.view()), S_OK);
  EXPECT_EQ(edit->text, u"Hi <%[Name]%> <%" + statement.str() + u"%>");
  // Inside an open block: bare.
  edit->text = u"<%[Name] ";
  edit->selStart = edit->selEnd = static_cast<LONG>(edit->text.size());
  ASSERT_EQ(InsertStatement(edit.get(), plugin.get(), statement.view()), S_OK);
  EXPECT_EQ(edit->text, u"<%[Name] " + statement.str());
  // A selection is replaced.
  edit->text = u"abcXYZdef";
  edit->selStart = 3;
  edit->selEnd = 6;
  // Characters 3 to 5, "XYZ", make way for the statement. The text before them, "abc", opens no
  // block, so "S" comes wrapped in the delimiters.
  ASSERT_EQ(InsertStatement(edit.get(), plugin.get(), u"S"), S_OK);
  EXPECT_EQ(U8(edit->text), "abc<%S%>def");
}

TEST(LoadBody, ClearsUndoThenPutsTextThenEnables) {
  auto edit = FakeEdit::Create();
  // A caret at 7 would lie beyond the four characters of "Body"; LoadBody has to move it to the
  // start itself, since the fake's put_Text leaves the selection alone.
  edit->selStart = edit->selEnd = 7;
  ASSERT_EQ(LoadBody(edit.get(), Bstr(u"Body"), false), S_OK);
  EXPECT_EQ(edit->calls, (std::vector<std::string>{"ClearUndoBuffer", "SetSel", "Text", "Enabled"}));
  EXPECT_EQ(edit->text, u"Body");
  EXPECT_EQ(edit->selStart, 0);
  EXPECT_FALSE(edit->enabled);
}

}  // namespace
}  // namespace kv::mailer::views
