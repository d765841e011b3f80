// The insert dialogs over the built-in language's plug-in: the statements
// they build, and that those statements parse back to what the user chose.
#include "mailer/editing/insert_logic.h"

#include <gtest/gtest.h>

#include "mailer/editing/tests/engine_support.h"
#include "platform/variant/oleaut.h"

namespace kv::mailer::editing {
namespace {

std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

// gtest builds a new fixture for each test, and the members are initialised in the order they are
// declared: the locale comes before the data is opened, and the provider before the type lookup
// made from it.
class InsertTest : public ::testing::Test {
 protected:
  kv::variant::ScopedUserLocale locale_{"en_US"};
  ComPtr<IKvScriptPlugin> plugin_ = test::BuiltInPlugin();
  // Name is text, Age a number, Born a date.
  ComPtr<IKvDataProvider> provider_ = test::OpenCsv("Name,Age,Born,Doc\r\nAnn,31,1/2/1990,/tmp/a.pdf\r\n");
  FieldTypeOf types_ = ProviderFieldTypes(provider_.get());

  // Merges a statement against the first record.
  std::string Merge(const std::u16string& statement, std::vector<std::string>* attachments = nullptr) {
    // Each call gets its own parser, so attachments gathered by one statement do not show up in
    // the next.
    auto parser = test::NewParser();
    parser->putref_DataProvider(provider_.get());
    Bstr open, close;
    plugin_->get_ScopeKeyword1(&open);
    plugin_->get_ScopeKeyword2(&close);
    // The composed statements carry no delimiters, so the plug-in's current pair is put around
    // them: IF ... END IF becomes <%IF ... END IF%>.
    HRESULT hr = parser->Parse(Bstr(open.str() + statement + close.str()));
    // A failure comes back as text, so the caller's comparison fails and shows the parser's own
    // description.
    if (FAILED(hr)) return "error: " + U8(kv::TakeErrorDescription());
    Bstr text;
    parser->get_ParsedText(&text);
    if (attachments) {
      ComPtr<IKvAttachments> list;
      parser->get_Attachments(list.ReleaseAndGetAddressOf());
      LONG n = 0;
      list->get_Count(&n);
      // The list counts from 1, so the last index is n itself.
      for (LONG i = 1; i <= n; ++i) {
        ComPtr<IKvAttachment> a;
        list->get_Item(i, a.ReleaseAndGetAddressOf());
        Bstr path, cid;
        a->get_Path(&path);
        a->get_ContentId(&cid);
        // Without a content id the entry ends in the bar, as in "/srv/a.pdf|".
        attachments->push_back(U8(path.str()) + "|" + U8(cid.str()));
      }
    }
    return U8(text.str());
  }
};

// The flag tells whether the insertion point is already inside a script block, where a second pair
// of delimiters would be wrong. An empty field name succeeds with empty text, not with an empty
// pair. The last part changes the plug-in's keywords and expects the wrapping to follow them.
TEST_F(InsertTest, FieldListWrapsOutsideScriptBlocks) {
  std::u16string text;
  ASSERT_TRUE(FieldListText(plugin_.get(), u"Name", false, &text));
  EXPECT_EQ(U8(text), "<%[Name]%>");
  ASSERT_TRUE(FieldListText(plugin_.get(), u"Name", true, &text));
  EXPECT_EQ(U8(text), "[Name]");
  ASSERT_TRUE(FieldListText(plugin_.get(), u"", false, &text));
  EXPECT_TRUE(text.empty());
  plugin_->put_ScopeKeyword1(Bstr(u"{{"));
  plugin_->put_ScopeKeyword2(Bstr(u"}}"));
  ASSERT_TRUE(FieldListText(plugin_.get(), u"Age", false, &text));
  EXPECT_EQ(U8(text), "{{[Age]}}");
}

TEST_F(InsertTest, ComparisonAgainstEmptyText) {
  // Runs through the whole comparison table: indexes 8 and 9 test for emptiness and need no text,
  // and the rest must refuse an empty one and send the focus to the compare field. A comparison
  // added to the table has to fit one of the two groups.
  for (int op = 0; op < static_cast<int>(kComparisons.size()); ++op) {
    SCOPED_TRACE(U8(kComparisons[op]));
    IfEntries e{u"Name", op, u""};
    DialogResult r = ComposeIf(e, false, plugin_.get(), types_);
    const bool emptyTest = op == 8 || op == 9;
    EXPECT_EQ(r.close, emptyTest);
    if (emptyTest) {
      EXPECT_EQ(U8(r.statement), op == 8 ? "IF ISEMPTY [Name] THEN \"\" ELSE \"\" END IF" : "IF NOT ISEMPTY [Name] THEN \"\" ELSE \"\" END IF");
    } else {
      EXPECT_EQ(U8(r.message), "Please enter some comparison text");
      EXPECT_TRUE(r.focusCompare);
    }
  }
  // An empty test ignores a compare text left behind.
  DialogResult r = ComposeIf({u"Name", 8, u"x"}, false, plugin_.get(), types_);
  EXPECT_EQ(U8(r.statement), "IF ISEMPTY [Name] THEN \"\" ELSE \"\" END IF");
}

// CASEYES needs both the flag and a text field. Age is a number and Born a date, so the flag is
// dropped for them without an error.
TEST_F(InsertTest, CaseOnlyForTextFields) {
  struct Case {
    const char16_t* field;
    bool caseSensitive;
    const char* want;
  } cases[] = {
      {u"Name", true, "IF CASEYES [Name] = \"Ann\" THEN \"yes\" ELSE \"\" END IF"},
      {u"Name", false, "IF [Name] = \"Ann\" THEN \"yes\" ELSE \"\" END IF"},
      {u"Age", true, "IF [Age] = \"Ann\" THEN \"yes\" ELSE \"\" END IF"},
      {u"Born", true, "IF [Born] = \"Ann\" THEN \"yes\" ELSE \"\" END IF"},
  };
  for (const Case& c : cases) {
    IfEntries e{c.field, 0, u"Ann", c.caseSensitive, true, u"yes"};
    DialogResult r = ComposeIf(e, false, plugin_.get(), types_);
    ASSERT_TRUE(r.close) << U8(r.message);
    EXPECT_EQ(U8(r.statement), c.want);
  }
}

// Each branch has a flag that picks quoted text or a bracketed field. Name and Doc are passed in
// all the cases, so a case with text also shows that the field left in the entries is ignored.
// Ann's 31 passes >= 18, so the merged result is the THEN branch, and quotes written as \" come
// back bare.
TEST_F(InsertTest, ThenAndElseAsTextOrField) {
  struct Case {
    bool thenIsText;
    std::u16string thenText;
    bool elseIsText;
    std::u16string elseText;
    const char* want;
    const char* merged;  // against Ann, 31
  } cases[] = {
      {true, u"adult", true, u"minor", "IF [Age] >= 18 THEN \"adult\" ELSE \"minor\" END IF", "adult"},
      {true, u"adult", true, u"", "IF [Age] >= 18 THEN \"adult\" ELSE \"\" END IF", "adult"},
      {false, u"", true, u"x", "IF [Age] >= 18 THEN [Name] ELSE \"x\" END IF", "Ann"},
      {true, u"", false, u"", "IF [Age] >= 18 THEN \"\" ELSE [Doc] END IF", ""},
      {true, u"say \"hi\"", true, u"", "IF [Age] >= 18 THEN \"say \\\"hi\\\"\" ELSE \"\" END IF", "say \"hi\""},
  };
  for (const Case& c : cases) {
    IfEntries e{u"Age", 5, u"18", false, c.thenIsText, c.thenText, u"Name", c.elseIsText, c.elseText, u"Doc"};
    DialogResult r = ComposeIf(e, false, plugin_.get(), types_);
    ASSERT_TRUE(r.close) << U8(r.message);
    EXPECT_EQ(U8(r.statement), c.want);
    EXPECT_EQ(Merge(r.statement), c.merged);
  }
  // Filter mode: only the condition counts.
  IfEntries e{u"Age", 5, u"18", false, true, u"adult", u"Name", true, u"minor"};
  EXPECT_EQ(U8(ComposeIf(e, true, plugin_.get(), types_).statement), "IF [Age] >= 18 THEN [] ELSE [] END IF");
}

// An unknown field is refused with a message and no statement. In the second case the text ends in
// a backslash, which would escape the closing quote of the string, so it has its own message.
TEST_F(InsertTest, ErrorsKeepTheDialogOpen) {
  IfEntries e{u"Missing", 0, u"1"};
  DialogResult r = ComposeIf(e, false, plugin_.get(), types_);
  EXPECT_FALSE(r.close);
  EXPECT_FALSE(r.message.empty());
  EXPECT_TRUE(r.statement.empty());

  r = ComposeIf({u"Name", 0, u"x", false, true, u"C:\\"}, false, plugin_.get(), types_);
  EXPECT_FALSE(r.close);
  EXPECT_EQ(r.message, kUnwritableText);
}

// These states follow from the entries and the flags alone, so no plug-in, data or fixture is
// needed.
TEST(InsertControls, IfAndAttachDialogs) {
  IfEntries e;
  e.comparison = 8;
  e.thenIsText = false;
  EXPECT_EQ(IfDialogControls(false, e, true), (IfControls{false, true, false, true, true, true, false, true}));
  e.comparison = 2;
  EXPECT_EQ(IfDialogControls(true, e, false), (IfControls{true, false, false, false, false, false, false, false}));

  AttachEntries a;
  EXPECT_EQ(AttachDialogControls(a, false), (AttachControls{true, true, true, false, false}));
  a.fromFile = false;
  a.isInline = true;
  EXPECT_EQ(AttachDialogControls(a, false), (AttachControls{false, false, false, true, true}));
  EXPECT_EQ(AttachDialogControls(a, true), (AttachControls{true, false, false, true, true}));
}

TEST_F(InsertTest, AttachStatements) {
  // Says yes to any path, so the files need not be on disk and the question about a missing file
  // can be null.
  auto exists = [](const std::u16string&) { return true; };
  struct Case {
    AttachEntries e;
    const char* want;
    const char* attached;  // path|cid as the parser records it
  } cases[] = {
      {{true, u"/srv/a.pdf"}, "ATTACH \"/srv/a.pdf\"", "/srv/a.pdf|"},
      {{true, u"/srv/a.pdf", u"", false, u"logo"}, "ATTACH \"/srv/a.pdf\"", "/srv/a.pdf|"},
      {{true, u"/srv/logo.png", u"", true, u"logo"}, "ATTACH \"/srv/logo.png\" CID \"logo\"", "/srv/logo.png|logo"},
      {{false, u"/ignored", u"Doc"}, "ATTACH [Doc]", "/tmp/a.pdf|"},
      {{true, u"/srv/say \"hi\".pdf"}, "ATTACH \"/srv/say \\\"hi\\\".pdf\"", "/srv/say \"hi\".pdf|"},
      {{true, u"/srv/x\\\"y"}, "ATTACH \"/srv/x\\\\\"y\"", "/srv/x\\\"y|"},
      {{true, u"/srv/a.pdf\" ATTACH \"/etc/passwd"}, "ATTACH \"/srv/a.pdf\\\" ATTACH \\\"/etc/passwd\"",
       "/srv/a.pdf\" ATTACH \"/etc/passwd|"},
  };
  // ATTACH merges to no text, so the result is read from the parser's attachment list. A content
  // id is written only for an inline attachment. Only quotes are escaped: /srv/x\"y is written as
  // /srv/x\\"y, where the first backslash stands for itself and the second belongs to the quote. A
  // name holding a quote and ATTACH thus stays one name and gives one attachment.
  for (const Case& c : cases) {
    DialogResult r = ComposeAttach(c.e, plugin_.get(), exists, nullptr);
    ASSERT_TRUE(r.close) << U8(r.message);
    EXPECT_EQ(U8(r.statement), c.want);
    std::vector<std::string> attached;
    EXPECT_EQ(Merge(r.statement, &attached), "");
    EXPECT_EQ(attached, std::vector<std::string>{c.attached});
  }
  // A final backslash would swallow the closing quote, and a line break cannot stand in the name,
  // so both are refused.
  for (const char16_t* bad : {u"/srv/dir\\", u"/srv/two\nlines"}) {
    DialogResult r = ComposeAttach({true, bad}, plugin_.get(), exists, nullptr);
    EXPECT_FALSE(r.close);
    EXPECT_EQ(r.message, kUnwritableFileName);
  }
}

// Only Yes goes on with the missing file. No and Cancel leave the dialog open without a message,
// since the user has just answered, and the question is put once per attempt.
TEST_F(InsertTest, MissingFileIsOnlyAQuestion) {
  auto missing = [](const std::u16string&) { return false; };
  for (Answer a : {Answer::Yes, Answer::No, Answer::Cancel}) {
    std::vector<std::u16string> asked;
    auto ask = [&](const std::u16string& q) {
      asked.push_back(q);
      return a;
    };
    DialogResult r = ComposeAttach({true, u"/nowhere/x.pdf"}, plugin_.get(), missing, ask);
    EXPECT_EQ(asked, std::vector<std::u16string>{std::u16string(kFileMissingQuestion)});
    EXPECT_EQ(r.close, a == Answer::Yes);
    EXPECT_EQ(U8(r.statement), a == Answer::Yes ? "ATTACH \"/nowhere/x.pdf\"" : "");
    EXPECT_TRUE(r.message.empty());
  }
  std::string path = test::ScratchPath("here.txt");
  test::WriteFile(path, "x");
  EXPECT_TRUE(FileExists(kv::Utf8ToUtf16(path)));
  // The name with ".no" added was not written by this test, so it stands for a file that is
  // absent.
  EXPECT_FALSE(FileExists(kv::Utf8ToUtf16(path + ".no")));
}

}  // namespace
}  // namespace kv::mailer::editing
