// The filter dialog's stored form, read back whole, and the check with the
// engine's parser on accepting.
#include "mailer/editing/filter_logic.h"

#include <gtest/gtest.h>

#include "mailer/editing/insert_logic.h"
#include "mailer/editing/tests/engine_support.h"
#include "platform/variant/oleaut.h"

namespace kv::mailer::editing {
namespace {

// UTF-8 on both sides lets a failed comparison print readable text.
std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

// The conditions hold THEN, ELSE and quoted digits inside their own strings, with quotes escaped
// by a backslash or by doubling. A reader that stopped at the first THEN would cut [Note] = "THEN"
// short. The exclude flag swaps just the two digits: "1" ELSE "0" becomes "0" ELSE "1".
TEST(StoredFilter, RoundTrip) {
  struct Case {
    std::u16string condition;
    bool exclude;
    const char* stored;
  } cases[] = {
      {u"[Age] >= 18", false, "<%IF [Age] >= 18 THEN \"1\" ELSE \"0\" END IF%>"},
      {u"[Age] >= 18", true, "<%IF [Age] >= 18 THEN \"0\" ELSE \"1\" END IF%>"},
      {u"[Note] = \"THEN\"", false, "<%IF [Note] = \"THEN\" THEN \"1\" ELSE \"0\" END IF%>"},
      {u"[Note] CONTAINS \"IF x THEN \\\"1\\\"\"", true,
       "<%IF [Note] CONTAINS \"IF x THEN \\\"1\\\"\" THEN \"0\" ELSE \"1\" END IF%>"},
      {u"[A] = 1\r\n AND [B] = \"THEN \"\"1\"\" ELSE\"", false,
       "<%IF [A] = 1\r\n AND [B] = \"THEN \"\"1\"\" ELSE\" THEN \"1\" ELSE \"0\" END IF%>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.condition));
    const std::u16string stored = ComposeFilter(c.condition, c.exclude);
    EXPECT_EQ(U8(stored), c.stored);
    EXPECT_EQ(ReadStoredFilter(stored), (StoredFilter{c.condition, c.exclude}));
  }
  // Blanks around the condition are not stored; a blank condition stores no filter.
  EXPECT_EQ(U8(ComposeFilter(u"  [A] = 1 \r\n", false)), "<%IF [A] = 1 THEN \"1\" ELSE \"0\" END IF%>");
  EXPECT_EQ(ComposeFilter(u" \r\n ", true), u"");
}

// A text without IF or without THEN gives no condition and exclude false. With both, the branch
// after THEN decides: "1" includes, while "0" or a field such as [B] excludes. Neither the
// delimiters nor an ELSE part need to be the ones ComposeFilter writes.
TEST(StoredFilter, ReadingOtherTexts) {
  struct Case {
    const char* name;
    std::u16string stored;
    StoredFilter want;
  } cases[] = {
      {"empty", u"", {u"", false}},
      {"neither IF nor THEN", u"<% [A] %>", {u"", false}},
      {"IF without THEN", u"<%IF [A] = 1%>", {u"", false}},
      {"other delimiters", u"{{IF [A] = 1 THEN \"0\" ELSE \"1\" END IF}}", {u"[A] = 1", true}},
      {"hand-written, no digit after THEN", u"<%IF [A] = 1 THEN [B] END IF%>", {u"[A] = 1", true}},
      {"hand-written include", u"<%IF [A] THEN \"1\" END IF%>", {u"[A]", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadStoredFilter(c.stored), c.want) << c.name;
}

// Blanks and line breaks alone count as no condition. The first condition goes in as it stands,
// while And and Or open a new line with their keyword; trailing blanks are dropped, so "[A] = 1  "
// becomes "\r\n AND [A] = 1".
TEST(FilterBuilding, MenuAndInsertions) {
  EXPECT_EQ(BuildMenu(u""), (BuildMenuState{true, false, false}));
  EXPECT_EQ(BuildMenu(u" \r\n"), (BuildMenuState{true, false, false}));
  EXPECT_EQ(BuildMenu(u"[A] = 1"), (BuildMenuState{false, true, true}));
  EXPECT_EQ(U8(ConditionInsertion(Joiner::First, u"[A] = 1")), "[A] = 1");
  EXPECT_EQ(U8(ConditionInsertion(Joiner::And, u"[A] = 1  ")), "\r\n AND [A] = 1");
  EXPECT_EQ(U8(ConditionInsertion(Joiner::Or, u"[A] = 1")), "\r\n OR [A] = 1");
}

// The insert-condition dialog in filter mode over the built-in plug-in: the
// dialog keeps only the condition, also when its text holds THEN.
TEST(FilterBuilding, ConditionFromTheIfDialog) {
  kv::variant::ScopedUserLocale locale("en_US");
  auto plugin = test::BuiltInPlugin();
  // Reports text for whatever field is asked, so the case flag of the Note entry is honoured and
  // CASEYES appears.
  auto types = [](const std::u16string&, VARTYPE* t) {
    *t = VT_BSTR;
    return Status::Ok();
  };
  struct Case {
    IfEntries e;
    const char* want;
  } cases[] = {
      {{u"Age", 5, u"18"}, "[Age] >= 18"},
      {{u"Note", 6, u"THEN", true}, "CASEYES [Note] CONTAINS \"THEN\""},
      {{u"Mail", 9}, "NOT ISEMPTY [Mail]"},
  };
  for (const Case& c : cases) {
    // True asks for filter mode, where the statement is IF, the condition, then THEN [] ELSE []
    // END IF. The condition alone must come out of it.
    DialogResult r = ComposeIf(c.e, true, plugin.get(), types);
    ASSERT_TRUE(r.close) << U8(r.message);
    EXPECT_EQ(U8(ConditionOfIfStatement(r.statement)), c.want) << U8(r.statement);
  }
}

class AcceptTest : public ::testing::Test {
 protected:
  // Declared before the provider, so the locale is set when the data is opened and outlasts it.
  kv::variant::ScopedUserLocale locale_{"en_US"};
  ComPtr<IKvDataProvider> provider_ = test::OpenCsv("Name,Age\r\nAnn,31\r\nBob,12\r\n");
};

TEST_F(AcceptTest, StoredFilterSelectsTheMatchingRecords) {
  for (bool exclude : {false, true}) {
    auto parser = test::NewParser();
    FilterCheck c = AcceptFilter(u" [Age] >= 18 ", exclude, parser.get(), provider_.get());
    ASSERT_TRUE(c.ok) << U8(c.message);
    EXPECT_EQ(ReadStoredFilter(c.filter), (StoredFilter{u"[Age] >= 18", exclude}));
    // What the sending engine makes of it: "1" sends the record.
    std::string got;
    provider_->MoveFirst();
    // Ann is 31 and Bob 12, so the including filter gives "1" then "0" and the excluding one the
    // reverse. A new parser is used per record, while the provider is standing on it.
    for (int i = 0; i < 2; ++i, provider_->MoveNext()) {
      auto p = test::NewParser();
      p->putref_DataProvider(provider_.get());
      ASSERT_EQ(p->Parse(Bstr(c.filter)), S_OK);
      Bstr text;
      p->get_ParsedText(&text);
      got += U8(text.str());
    }
    EXPECT_EQ(got, exclude ? "01" : "10");
  }
}

// A blank condition is accepted and means no filter. The attachment case closes the IF itself and
// opens a second one, so the composed text is still well formed and the refusal comes from the
// attachment, not from the syntax.
TEST_F(AcceptTest, RefusalsKeepTheDialogOpen) {
  struct Case {
    const char* name;
    std::u16string condition;
    bool ok;
    std::string message;  // empty: any non-empty text
  } cases[] = {
      {"empty", u"  ", true, ""},
      {"unknown field", u"[Nope] = 1", false, ""},
      {"syntax", u"[Age] >= (18", false, ""},
      {"attachment", u"[Age] > 1 THEN \"1\" END IF ATTACH \"/tmp/x.pdf\" IF 1 = 1", false,
       "Error in expression:\nAttachments not allowed here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = test::NewParser();
    FilterCheck r = AcceptFilter(c.condition, false, parser.get(), provider_.get());
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_TRUE(r.filter.empty());
    } else {
      EXPECT_TRUE(r.filter.empty());
      if (c.message.empty()) EXPECT_FALSE(r.message.empty());
      else EXPECT_EQ(U8(r.message), c.message);
    }
  }
}

}  // namespace
}  // namespace kv::mailer::editing
