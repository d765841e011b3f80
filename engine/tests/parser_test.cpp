// The merge language: scanning, literals, field references, conditions,
// statements, output shaping, errors, and the plug-in's statement builders.
#include <gtest/gtest.h>

#include "engine/KvEngineLib.h"
#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "engine/tests/support/memory_provider.h"
#include "platform/variant/oleaut.h"

using namespace kv::engine;
using kv::test::MakeMemoryProvider;
using kv::test::MemoryCell;
using kv::variant::ScopedUserLocale;

namespace {

// The tables hold UTF-8 and the parser takes UTF-16, so the \x escapes in the rows below are UTF-8
// bytes.
std::u16string W(const char* s) { return kv::Utf8ToUtf16(s); }
std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

// What one parse leaves behind. The text is filled for a failed parse too, because the parser
// keeps the output made before the error.
struct Result {
  HRESULT hr;
  std::string text;
  std::string error;   // error description, "" when none
  std::string source;  // error source
};

// Each test gets a new parser and a new one-record provider. Both are shared with the helpers, so
// a moved cursor or a changed field value shows in the next parse of the same test.
class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works with a null parser.
    ASSERT_EQ(CreateEngineObject(CLSID_KvParser, &parser_), S_OK);
    // One record with a field of each kind the conditions meet.
    provider_ = MakeMemoryProvider(
        {{u"Name", VT_BSTR},
         {u"Age", VT_R8},
         {u"City", VT_BSTR},
         {u"Capital", VT_BSTR},
         {u"A", VT_BOOL},
         {u"B", VT_BOOL},
         {u"C", VT_BOOL},
         {u"Vip", VT_BOOL},
         {u"N", VT_I4},
         {u"Cy", VT_CY},
         {u"D", VT_DATE},
         {u"Empty", VT_BSTR},
         {u"Zero", VT_R8},
         {u"Path", VT_BSTR}},
        {{u"Ann", u"42", u"Paris", u"paris", u"True", u"False", u"False", u"True", u"5", u"5", u"1/2/2003", u"",
          u"0", u"c:\\x.txt"}});
    // The values are chosen for the conditions: City and Capital differ in case alone, Cy and N
    // are both 5 but of different types, and Empty and Zero are the false cases of text and
    // number.
    parser_->putref_DataProvider(provider_.get());
  }

  // Parses and collects the outcome without judging it, for tests that expect a failure. Use Ok
  // where success is expected.
  Result Run(std::u16string_view text) {
    Result r;
    r.hr = parser_->Parse(Bstr(text));
    Bstr out;
    parser_->get_ParsedText(&out);
    r.text = out.ToUtf8();
    ComPtr<IErrorInfo> info;
    // By the COM contract GetErrorInfo hands over the current error object and clears it, so the
    // description and source must be taken from this one call.
    if (GetErrorInfo(0, info.ReleaseAndGetAddressOf()) == S_OK && info) {
      Bstr d, s;
      info->GetDescription(&d);
      info->GetSource(&s);
      r.error = d.ToUtf8();
      r.source = s.ToUtf8();
    }
    return r;
  }
  // Reports a failed parse but still returns the text, so a table loop goes on to its next row.
  std::string Ok(const char* text) {
    Result r = Run(W(text));
    EXPECT_EQ(r.hr, S_OK) << text << " -> " << r.error;
    return r.text;
  }
  // Wraps the condition in an IF with both branches: [B] becomes <%IF [B] THEN%>T<%ELSE%>F<%END
  // IF%>. A parse error gives neither T nor F and is reported, so it cannot pass for an expected
  // false.
  bool Cond(const char* cond) {
    std::string t = Ok((std::string("<%IF ") + cond + " THEN%>T<%ELSE%>F<%END IF%>").c_str());
    EXPECT_TRUE(t == "T" || t == "F") << cond << " -> " << t;
    return t == "T";
  }
  // Gives the live field of the provider. A put_Value on it changes what the next parse reads.
  ComPtr<IKvField> Field(const char16_t* name) {
    ComPtr<IKvFields> fields;
    provider_->get_Fields(fields.ReleaseAndGetAddressOf());
    ComPtr<IKvField> f;
    fields->get_Item(Variant::Str(std::u16string(name)), f.ReleaseAndGetAddressOf());
    return f;
  }
  // Returns pairs of path and content id in the order of the parser's list, which lets tests
  // compare the whole list at once.
  std::vector<std::pair<std::string, std::string>> Attachments() {
    ComPtr<IKvAttachments> list;
    parser_->get_Attachments(list.ReleaseAndGetAddressOf());
    LONG n = 0;
    list->get_Count(&n);
    std::vector<std::pair<std::string, std::string>> r;
    // The collection counts from 1, so the last valid index is n itself.
    for (LONG i = 1; i <= n; ++i) {
      ComPtr<IKvAttachment> a;
      list->get_Item(i, a.ReleaseAndGetAddressOf());
      Bstr p, c;
      a->get_Path(&p);
      a->get_ContentId(&c);
      r.emplace_back(p.ToUtf8(), c.ToUtf8());
    }
    return r;
  }
  bool Skipped() {
    VARIANT_BOOL b;
    parser_->get_IsSkipped(&b);
    return b == VARIANT_TRUE;
  }

  // Member initialisers run before SetUp, so en_US is in force when the record is built. Tests
  // that need another locale nest a second ScopedUserLocale.
  ScopedUserLocale locale_{"en_US"};
  ComPtr<IKvParser> parser_;
  ComPtr<IKvDataProvider> provider_;
};

TEST_F(Merge, TextFieldsAndLiterals) {
  // An unknown word takes the next character with it. In <% if %> that is a blank, so the block
  // still closes and "after" is plain text. In <%Hello%>rest it is the percent sign, so the block
  // stays open, rest is read as code and only Ann comes out. =7B and =7D turn into braces, while
  // =7 without the letter is left alone.
  struct Case {
    const char* locale;
    const char* text;
    const char* want;
  } cases[] = {
      {"en_US", "Hello <%[Name]%>!", "Hello Ann!"},
      {"en_US", "No code at all.", "No code at all."},
      {"en_US", "", ""},
      {"en_US", "<%5%>", "5"},
      {"en_US", "<%1.5%>", "1.5"},
      {"de_DE", "<%1.5%>", "15"},  // the point groups digits in German
      {"en_US", "<%\"a\\\"b\"%>", "a\"b"},
      {"en_US", "<%\"a\\b\"%>", "a\\b"},
      {"en_US", "<%#01/02/2003#%>", "1/2/2003"},
      {"de_DE", "<%#02.01.2003#%>", "02.01.2003"},
      {"en_US", "<%[Age]%> <%[Cy]%> <%[D]%>", "42 $5.00 1/2/2003"},
      {"de_DE", "<%[Age]%> <%[Cy]%>", "42 5,00 \xE2\x82\xAC"},
      {"en_US", "a<%  [Name]  \"-\"  [City]  %>b", "aAnn-Parisb"},
      // Unknown words (lower-case keywords included) go with the next character.
      {"en_US", "<% if %>after", "after"},
      {"en_US", "<%Hello%>rest<%[Name]%>", "Ann"},
      // A code block left open ends with the text.
      {"en_US", "x<%[Name]", "xAnn"},
      // Escaped braces.
      {"en_US", "=7Bx=7D =7", "{x} =7"},
      {"en_US", "\xF0\x9F\x98\x80<%[Name]%>\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" "Ann\xF0\x9F\x98\x80"},
      {"en_US", "<%SKIP%>text", "text"},
  };
  for (const auto& c : cases) {
    // The locale must be set before the parse, since literals are read and values printed by its
    // rules: 1.5 prints as 1.5 in en_US and as 15 in de_DE.
    ScopedUserLocale loc(c.locale);
    EXPECT_EQ(Ok(c.text), c.want) << c.locale << ": " << c.text;
  }
}

TEST_F(Merge, ConditionsCompareWithTheirCaseRule) {
  // Text is compared without regard to case unless CASEYES is given, and a rule written after the
  // operator overrides the one in front. In the quirk row A is true, B and C are false: the
  // closing parenthesis also applies the waiting OR, so it reads ([A] OR [B]) AND [C], which is
  // false. Ordinary precedence would give true.
  struct Case {
    const char* cond;
    bool want;
  } cases[] = {
      {"[Age] > 17 AND [City] = [Capital]", true},
      {"[City] = CASEYES [Capital]", false},
      {"CASEYES [City] = [Capital]", false},
      {"CASEYES [City] = CASENO [Capital]", true},
      {"CASENO [City] = [Capital]", true},
      {"[Age] >= 42 AND [Age] <= 42 AND [Age] != 41 AND [Age] < 43", true},
      {"[Age] > = 42", true},  // blanks between < > and =
      {"[Name] CONTAINS \"nn\"", true},
      {"[Name] CONTAINS \"NN\"", true},
      {"[Name] CONTAINS CASEYES \"NN\"", false},
      {"[Name] CONTAINS \"\"", true},
      // Precedence quirk: ")" goes on removing operators below its "(".
      {"[A] OR ([B]) AND [C]", false},
      {"[A] AND ([B] OR [C])", false},
      {"[A] AND ([B] OR [Vip])", true},
      {"NOT [B]", true},
      {"ISEMPTY [Empty]", true},
      {"ISEMPTY [Name]", false},
      {"[Age] + 1 = 43", true},
      {"[Age] * 2 - 4 = 80", true},
      {"-[Age] < 0", true},
      {"\"ab\" + \"c\" = \"abc\"", true},
      {"[Cy] = [N]", true},
      {"[D] = #01/02/2003#", true},
      // A lone operand: non-empty text and non-zero numbers are true.
      {"[Name]", true},
      {"[Empty]", false},
      {"[Zero]", false},
      {"[Age]", true},
      {"[B]", false},
      {"\"x\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Cond(c.cond), c.want) << c.cond;
}

TEST_F(Merge, NoCurrentRecordGivesEmptyTextAndEmptyOperands) {
  // The provider still has its fields here but no current record, so [Name] is found and has no
  // value. That differs from an unknown field, which is an error.
  provider_->MoveNext();  // past the only record
  EXPECT_EQ(Ok("[<%[Name]%>]"), "[]");
  // An empty operand alone is true; compared or combined it is false.
  EXPECT_TRUE(Cond("[Name]"));
  // The next rows show that an empty operand decides the result by itself: OR gives false although
  // A is true, and NOT does not turn the false into true. ISEMPTY is the way to ask for it.
  EXPECT_FALSE(Cond("[Name] = \"Ann\""));
  EXPECT_FALSE(Cond("[Name] OR [A]"));
  EXPECT_FALSE(Cond("NOT [Name]"));
  EXPECT_TRUE(Cond("ISEMPTY [Name]"));
  // The cursor must be back on the record before its Name can be set to null.
  provider_->MoveFirst();
  // A null value has no text.
  ASSERT_EQ(Field(u"Name")->put_Value(Variant::Null()), S_OK);
  // The square brackets are literal text around the block. They make an empty result visible.
  EXPECT_EQ(Ok("[<%[Name]%>]"), "[]");
}

TEST_F(Merge, ErrorsCarryTheirTextAndSource) {
  // The code is the message number within the parser's range. A line break inside a field name,
  // string or date counts as a missing closing mark, so those rows share a code with the unclosed
  // ones.
  struct Case {
    const char* text;
    uint32_t code;
  } cases[] = {
      {"<%[Name%>", 0x01},
      {"<%[Na\nme]%>", 0x01},
      {"<%\"abc%>", 0x02},
      {"<%\"a\r\nb\"%>", 0x02},
      {"<%[]%>", 0x03},
      {"<%IF [A] THEN", 0x04},
      {"<%IF [A]%>x", 0x06},
      {"<%IF    THEN%>x<%END IF%>", 0x07},
      {"<%IF ([A] THEN%>x<%END IF%>", 0x08},
      {"<%IF ([A]))(([B]) THEN%>x<%END IF%>", 0x08},
      {"<%IF [A] )( THEN%>x<%END IF%>", 0x09},
      {"<%IF )(([A]) THEN%>x<%END IF%>", 0x0A},
      {"<%IF [A] THEN%>text", 0x0B},
      {"<%IF [A] THEN <% END IF%>", 0x0C},
      {"<%IF <%[A] THEN%>", 0x0C},
      {"<%IF [A] ! [B] THEN%>x<%END IF%>", 0x0D},
      {"<%1.2.3%>", 0x0E},
      {"<%#01/02/2003%>", 0x0F},
      {"<%#01/02\r\n03#%>", 0x0F},
      {"<%#1/2/2003#%>", 0x10},
      {"<%#99/99/9999#%>", 0x10},
      {"<%IF [A] FOO [B] THEN%>x<%END IF%>", 0x12},
      {"<%IF [A] = BAR [B] THEN%>x<%END IF%>", 0x12},
      {"<%IF [A] , [B] THEN%>x<%END IF%>", 0x12},
      {"<%IF [D] THEN%>x<%END IF%>", 0x13},
      {"<%IF [A] [B] THEN%>x<%END IF%>", 0x14},
      {"<%IF ([A]) - 1 THEN%>x<%END IF%>", 0x14},
      {"<%IF CASEYES THEN%>x<%END IF%>", 0x15},
      {"<%IF [A] THEN END FOO%>", 0x16},
      {"<%IF [A] THEN FOO%>", 0x17},
      {"<%ATTACH FOO%>", 0x18},
      {"<%ATTACH BEGIN 5 END ATTACH%>", 0x18},
      {"<%ATTACH BEGIN \"x\" END FOO%>", 0x19},
      {"<%IF [A] AND THEN%>x<%END IF%>", 0x1A},
      {"<%IF NOT THEN%>x<%END IF%>", 0x1B},
      {"<%IF [Name] = 5 THEN%>x<%END IF%>", 0x1D},
      {"<%IF [N] = [Cy] THEN%>x<%END IF%>", 0x1D},
      {"<%IF [A] = 1 THEN%>x<%END IF%>", 0x1D},
      {"<%IF \"a\" + 5 = \"a5\" THEN%>x<%END IF%>", 0x1E},
      {"<%IF \"a\" - \"b\" = 1 THEN%>x<%END IF%>", 0x1F},
      {"<%IF [D] * 2 = 1 THEN%>x<%END IF%>", 0x20},
      {"<%IF 1 / 0 = 1 THEN%>x<%END IF%>", 0x21},
      {"<%IF [Name] CONTAINS 5 THEN%>x<%END IF%>", 0x22},
      {"<%IF -\"a\" = 1 THEN%>x<%END IF%>", 0x24},
      {"<%IF -[A] THEN%>x<%END IF%>", 0x24},
  };
  // Some rows differ from accepted input by little. #1/2/2003# is refused while #01/02/2003# is
  // read, so day and month need two digits. [N] = [Cy] fails with 0x1D although [Cy] = [N] is
  // accepted above, so the order of operand types matters. ([A]))(([B]) has three parentheses of
  // each kind and still fails, so equal counts are not enough.
  for (const auto& c : cases) {
    Result r = Run(W(c.text));
    // Turns the short number into the full code that keys both the message table and the source
    // name.
    HRESULT code = msg::Parser(c.code);
    // The caller sees the same E_FAIL for every row; just the error object tells the cases apart.
    EXPECT_EQ(r.hr, E_FAIL) << c.text;
    // The expected text comes from the message table, so rewording a message does not break this
    // test, but giving a row the wrong code does.
    EXPECT_EQ(r.error, U8(MessageTableText(code))) << c.text << " want code " << std::hex << c.code;
    EXPECT_EQ(r.source, U8(SourceForCode(code))) << c.text;
    // rfind with position 0 tests for a prefix: the source may go on after these words.
    EXPECT_EQ(r.source.rfind("Korvo Mailer Parser", 0), 0u) << c.text;
  }
}

TEST_F(Merge, FieldsThatCannotBeFound) {
  Result r = Run(u"<%[Street]%>");
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.error, "Field cannot be found in the collection corresponding to the requested name or ordinal");
  // In a condition and in an inactive branch alike.
  EXPECT_EQ(Run(u"<%IF [Street] THEN%>x<%END IF%>").hr, E_FAIL);
  // B is false, yet the unknown field still fails. Field names are looked up in inactive branches
  // as well, so a misspelt name shows up whatever the record holds.
  r = Run(u"<%IF [B] THEN%><%[Street]%><%END IF%>");
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.error, "Field cannot be found in the collection corresponding to the requested name or ordinal");
  // Without a provider.
  parser_->putref_DataProvider(nullptr);
  // The error comes when the field is reached, not at the start, so the literal ab is already in
  // the output.
  r = Run(u"ab<%[Name]%>");
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.text, "ab");
  EXPECT_EQ(r.error, "No data provider is set for the merge");
  // Text without field references needs no provider.
  EXPECT_EQ(Ok("plain"), "plain");
}

TEST_F(Merge, FailedParseKeepsTheTextSoFarAndNoAttachments) {
  // Leaves one attachment in the parser, so the later check for an empty list also proves that the
  // old entry is gone.
  ASSERT_EQ(Ok("<%ATTACH \"a.pdf\"%>"), "");
  EXPECT_EQ(Attachments().size(), 1u);
  // The first block attaches a file, sets the skip flag and prints Ann; the empty field name in
  // the second block then fails the parse.
  Result r = Run(u"=7Bbefore <%ATTACH \"b.pdf\" SKIP [Name]%> <%[]%> after");
  EXPECT_EQ(r.hr, E_FAIL);
  // =7B is still escaped here, while a successful parse turns it into a brace. The unescaping
  // therefore belongs to the end of a successful parse and is not done on a failed one.
  EXPECT_EQ(r.text, "=7Bbefore Ann ");
  EXPECT_TRUE(Attachments().empty());
  // The skip flag set before the error survives, unlike the attachments.
  EXPECT_TRUE(Skipped());
  // A stale error object from elsewhere does not describe a later failure.
  kv::SetError(Bstr(u"stale"), Bstr(u"elsewhere"));
  // Run reads whatever error object is current after Parse, so the parser has to put its own in
  // place of the stale one.
  r = Run(u"<%[]%>");
  EXPECT_EQ(r.error, "Field name is empty");
}

TEST_F(Merge, IfBodiesSpanLiteralText) {
  // The branch state has to outlive the code block that set it, because the texts between the
  // blocks depend on it.
  const char* tmpl = "<% IF [Vip] THEN %>Dear friend<% ELSE %>Dear customer<% END IF %>,";
  EXPECT_EQ(Ok(tmpl), "Dear friend,");
  // Changes the record and not the template, so the same text must now take the other branch.
  Field(u"Vip")->put_Value(Variant::Bool(false));
  EXPECT_EQ(Ok(tmpl), "Dear customer,");
  // A number printed from an IF body has six decimals, 5.000000, while <%5%> on its own gives 5.
  // Each ELSE flips the branch: in the row with two of them "1" is printed, "2" is not and "3" is
  // again, which gives 13. [D] alone as a condition is an error, so the row that ends in ok proves
  // that the inner condition was not evaluated.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"<%IF [A] THEN 5 END IF%>", "5.000000"},
      {"<%IF [A] THEN \"x\" [Name] #01/02/2003# END IF%>", "xAnn1/2/2003"},
      {"<%IF [A] THEN \"1\" ELSE \"2\" ELSE \"3\" END IF%>", "13"},
      {"<%IF [A] THEN IF [B] THEN \"b\" ELSE \"nb\" END IF END IF%>", "nb"},
      {"<%IF [B] THEN IF [A] THEN \"a\" ELSE \"na\" END IF ELSE \"outer\" END IF%>", "outer"},
      // An inactive IF does not evaluate its condition.
      {"<%IF [B] THEN IF [D] THEN \"d\" END IF END IF%>ok", "ok"},
      // THEN inside a string literal ends the condition.
      {"<%IF [Name] = \"THEN\" = \"x\" END IF%>", ""},
  };
  for (const auto& c : cases) {
    // Run and not Ok, because this table checks the text and leaves the result code open. The last
    // row cuts a string literal apart at THEN.
    Result r = Run(W(c.text));
    EXPECT_EQ(r.text, c.want) << c.text << " -> " << r.error;
  }
}

TEST_F(Merge, AttachStatementsAndBlocks) {
  // ATTACH adds to the attachment list and prints nothing. The doubled backslash is C++ escaping;
  // the template holds c:\a.pdf, and backslashes in it are kept.
  EXPECT_EQ(Ok("<%ATTACH \"c:\\a.pdf\" CID \"logo\"%>"), "");
  EXPECT_EQ(Attachments(), (std::vector<std::pair<std::string, std::string>>{{"c:\\a.pdf", "logo"}}));
  Ok("<%ATTACH \"c:\\a.pdf\"%>");
  // One entry, not two: each parse starts with an empty list. Without CID the content id is empty.
  EXPECT_EQ(Attachments(), (std::vector<std::pair<std::string, std::string>>{{"c:\\a.pdf", ""}}));
  // Commas separate the entries of a block, and an entry may be a field or a literal, each with
  // its own CID.
  EXPECT_EQ(Ok("a<%ATTACH BEGIN [Path], \"b.txt\" CID \"cid1\" END ATTACH%>b"), "ab");
  EXPECT_EQ(Attachments(),
            (std::vector<std::pair<std::string, std::string>>{{"c:\\x.txt", ""}, {"b.txt", "cid1"}}));
  // Literal text between code blocks of a block becomes part of an entry.
  EXPECT_EQ(Ok("<%ATTACH BEGIN%>dir/\r\n<%[Name] \".pdf\" END ATTACH%>"), "");
  // The entry is put together from the literal dir/, the field value Ann and the literal .pdf. The
  // line break after dir/ is not part of the path.
  EXPECT_EQ(Attachments(), (std::vector<std::pair<std::string, std::string>>{{"dir/Ann.pdf", ""}}));
  // Inactive: nothing recorded, nothing left in the text.
  EXPECT_EQ(Ok("<%IF [B] THEN ATTACH \"x\" ATTACH BEGIN \"y\" END ATTACH END IF%>"), "");
  EXPECT_TRUE(Attachments().empty());
  // A is true, but the whole block lies in the inactive branch of B. An inner true condition must
  // not switch the output back on.
  EXPECT_EQ(Ok("<%IF [B] THEN ATTACH BEGIN IF [A] THEN ATTACH \"z\" END IF END ATTACH END IF%>"), "");
  EXPECT_TRUE(Attachments().empty());
  EXPECT_EQ(Run(u"<%ATTACH \"x\"").hr, E_FAIL);  // the text ends where a word must follow
}

TEST_F(Merge, SkipOnlyInActiveBranches) {
  // B is false, so the statement is read but has no effect.
  Ok("<%IF [B] THEN SKIP END IF%>rest");
  EXPECT_FALSE(Skipped());
  // SKIP sets a flag for the caller and does not stop the parse: the text after it is still
  // produced.
  EXPECT_EQ(Ok("<%IF [A] THEN SKIP END IF%>rest"), "rest");
  EXPECT_TRUE(Skipped());
  // A parse without SKIP must clear the flag left by the one before, or every later record would
  // count as skipped.
  Ok("plain");
  EXPECT_FALSE(Skipped());
}

TEST_F(Merge, JoinLinesAndWrap) {
  parser_->put_ConcatLines(VARIANT_TRUE);
  // A single line break becomes a blank, and an empty line keeps its breaks. A line that starts
  // with a blank, as in the next check, keeps its break and loses the blank. A break at the very
  // end stays.
  EXPECT_EQ(Ok("one\r\ntwo\r\n\r\nthree"), "one two\r\n\r\nthree");
  EXPECT_EQ(Ok("one\r\n two"), "one\r\ntwo");
  EXPECT_EQ(Ok("end\r\n"), "end\r\n");
  // Joining is switched off again so that the wrapping checks below see wrapping alone.
  parser_->put_ConcatLines(VARIANT_FALSE);
  // Of the tried widths 0, 30 and 130 are stored as given. 10, 131 and -5 are replaced by 70
  // without an error, so a caller has to read the property back to learn the width in use.
  struct Put {
    int16_t in, want;
  } puts[] = {{10, 70}, {0, 0}, {130, 130}, {30, 30}, {131, 70}, {-5, 70}};
  for (auto p : puts) {
    parser_->put_WrapText(p.in);
    int16_t got;
    parser_->get_WrapText(&got);
    EXPECT_EQ(got, p.want) << p.in;
  }
  parser_->put_WrapText(30);
  // 31 characters without a blank: the line is cut hard after 30, which leaves the 4.
  EXPECT_EQ(Ok("abcdefghijklmnopqrstuvwxyz01234"), "abcdefghijklmnopqrstuvwxyz0123\r\n4");
  // The first 30 characters end with "over", and the last blank among them is the one after
  // "jumps". The break goes behind that blank, so it stays at the end of the first line.
  EXPECT_EQ(Ok("the quick brown fox jumps over the lazy dog"), "the quick brown fox jumps \r\nover the lazy dog");
  EXPECT_EQ(Ok("short"), "short");
  // A break-before character moves to the next line with the one before it.
  EXPECT_EQ(Ok("aaaaaaaaaaaaaaaaaaaaaaaaa x(yyyyyyy)"), "aaaaaaaaaaaaaaaaaaaaaaaaa \r\nx(yyyyyyy)");
  // The line would hold a and 29 parentheses. The 30th character moves down together with the one
  // before it, so 28 characters stay and 13 of the 40 parentheses follow on the next line.
  EXPECT_EQ(Ok(std::string("a").append(40, '(').c_str()), std::string("a").append(27, '(').append("\r\n").append(13, '('));
  // A break-before candidate right after the line's start cannot move the
  // line down again: the line is cut instead, so wrapping always advances.
  EXPECT_EQ(Ok(("x(" + std::string(40, 'y')).c_str()), "x(" + std::string(28, 'y') + "\r\n" + std::string(12, 'y'));
}

TEST_F(Merge, MembersAndStatementBuilders) {
  Bstr s;
  parser_->get_Name(&s);
  EXPECT_EQ(s.str(), u"KvMailer");
  ComPtr<IStrColl> kw;
  parser_->get_Keywords(kw.ReleaseAndGetAddressOf());
  LONG n;
  kw->get_Count(&n);
  EXPECT_EQ(n, 15);
  // These collections count from 1, so item 15 is the last of 15 keywords.
  kw->get_Item(15, &s);
  EXPECT_EQ(s.str(), u"SKIP");
  ComPtr<IStrColl> ops;
  parser_->get_Operations(ops.ReleaseAndGetAddressOf());
  ops->get_Count(&n);
  EXPECT_EQ(n, 6);
  ops->get_Item(6, &s);
  EXPECT_EQ(s.str(), u">=");
  Ok("Hi <%[Name]%>");
  parser_->get_Source(&s);
  // Source returns the template as it was passed in, not the merged text.
  EXPECT_EQ(s.str(), u"Hi <%[Name]%>");

  // The statement builders sit behind a second interface of the same parser object.
  auto plugin = parser_.As<IKvScriptPlugin>();
  ASSERT_TRUE(plugin);
  ComPtr<IStrColl> kw2;
  plugin->get_Keywords(kw2.ReleaseAndGetAddressOf());
  // Compares pointers: both interfaces must hand out the same collection object, not two equal
  // ones.
  EXPECT_EQ(kw2.get(), kw.get());
  // The builder picks the quoting from the value: 18 is left bare, Paris gets double quotes and
  // 01/02/2003 gets # marks. An empty or missing else text leaves out the ELSE part.
  EXPECT_EQ(plugin->InsertIf(Bstr(u"Age"), otGE, Bstr(u"18"), Variant(), Variant::Str(std::u16string(u"[Title]")),
                             Variant::Str(std::u16string(u"")), &s),
            S_OK);
  EXPECT_EQ(s.str(), u"IF [Age] >= 18 THEN [Title] END IF");
  // A case flag of 1 puts CASEYES in front. The test for a non-empty field takes no value, so the
  // value argument does not appear in the statement.
  EXPECT_EQ(plugin->InsertIf(Bstr(u"Age"), otNNull, Bstr(u""), Variant::I2(1),
                             Variant::Str(std::u16string(u"[Title]")), Variant(), &s),
            S_OK);
  EXPECT_EQ(s.str(), u"IF CASEYES NOT ISEMPTY [Age] THEN [Title] END IF");
  plugin->InsertIf(Bstr(u"City"), otNC, Bstr(u"ar"), Variant(), Variant::Str(std::u16string(u"x")),
                   Variant::Str(std::u16string(u"y")), &s);
  EXPECT_EQ(s.str(), u"IF NOT [City] CONTAINS \"ar\" THEN x ELSE y END IF");
  // Without a then text the statement is still complete, with two blanks between THEN and END IF.
  plugin->InsertIf(Bstr(u"D"), otE, Bstr(u"01/02/2003"), Variant(), Variant(), Variant(), &s);
  EXPECT_EQ(s.str(), u"IF [D] = #01/02/2003# THEN  END IF");
  plugin->InsertIf(Bstr(u"City"), otNE, Bstr(u"Paris"), Variant(), Variant(), Variant(), &s);
  EXPECT_EQ(s.str(), u"IF [City] != \"Paris\" THEN  END IF");
  // Both an operator number outside the known ones and a null result pointer are refused with
  // E_INVALIDARG.
  EXPECT_EQ(plugin->InsertIf(Bstr(u"A"), 11, Bstr(u""), Variant(), Variant(), Variant(), &s), E_INVALIDARG);
  EXPECT_EQ(plugin->InsertIf(Bstr(u"A"), otE, Bstr(u""), Variant(), Variant(), Variant(), nullptr), E_INVALIDARG);
  plugin->InsertField(Bstr(u"Name"), &s);
  EXPECT_EQ(s.str(), u"[Name]");
  // A bare name is taken as a field and put in square brackets. In the next call the path comes
  // with its own quotes and is kept as a literal.
  plugin->InsertAttach(Bstr(u"Path"), Variant::Str(std::u16string(u"logo")), &s);
  EXPECT_EQ(s.str(), u"ATTACH [Path] CID \"logo\"");
  plugin->InsertAttach(Bstr(u"\"c:\\a.pdf\""), Variant(), &s);
  EXPECT_EQ(s.str(), u"ATTACH \"c:\\a.pdf\"");
  EXPECT_EQ(plugin->InsertAttach(Bstr(u"x"), Variant(), nullptr), E_INVALIDARG);

  // Other delimiters; an empty one is refused.
  EXPECT_EQ(plugin->put_ScopeKeyword1(Bstr(u"")), E_INVALIDARG);
  // From here on the parser uses braces as its delimiters, so <%x%> is ordinary text.
  plugin->put_ScopeKeyword1(Bstr(u"{"));
  plugin->put_ScopeKeyword2(Bstr(u"}"));
  // With braces as delimiters, =7B and =7D are the way to print a brace. {c} comes out as text, so
  // the escapes are not undone before the scan for code blocks.
  EXPECT_EQ(Ok("a{[Name]}b=7Bc=7D <%x%>"), "aAnnb{c} <%x%>");
}

// Statements composed by the plug-in parse back to their meaning.
TEST_F(Merge, InsertIfRoundTrips) {
  auto plugin = parser_.As<IKvScriptPlugin>();
  // want is the truth of the composed condition for the fixture's record. A caseFlag of 0 is
  // passed as an empty Variant, which stands for the argument being left out.
  struct Case {
    const char16_t* field;
    int32_t op;
    const char16_t* value;
    int16_t caseFlag;
    bool want;
  } cases[] = {
      {u"Age", otE, u"42", 0, true},          {u"Age", otNE, u"42", 0, false},
      {u"Age", otL, u"50", 0, true},          {u"Age", otG, u"50", 0, false},
      {u"Age", otLE, u"42", 0, true},         {u"Age", otGE, u"43", 0, false},
      {u"City", otE, u"paris", 0, true},      {u"City", otE, u"paris", 1, false},
      {u"City", otNE, u"Lyon", 0, true},      {u"D", otE, u"01/02/2003", 0, true},
      {u"D", otG, u"01/01/2003", 0, true},    {u"City", otC, u"AR", 0, true},
      {u"City", otC, u"AR", 1, false},        {u"City", otNC, u"ar", 0, false},
      {u"Empty", otNull, u"", 0, true},       {u"City", otNull, u"", 0, false},
      {u"Empty", otNNull, u"", 1, false},     {u"Name", otNNull, u"", 0, true},
  };
  for (const auto& c : cases) {
    Bstr stmt;
    // The branch texts carry their own quotes because the builder inserts them as code: "T"
    // becomes a string literal in the statement.
    ASSERT_EQ(plugin->InsertIf(Bstr(c.field), c.op, Bstr(c.value), c.caseFlag ? Variant::I2(c.caseFlag) : Variant(),
                               Variant::Str(std::u16string(u"\"T\"")), Variant::Str(std::u16string(u"\"F\"")),
                               &stmt),
              S_OK);
    // The builders return the bare statement, so the delimiters have to be added before it can be
    // parsed.
    Result r = Run(u"<%" + stmt.str() + u"%>");
    EXPECT_EQ(r.hr, S_OK) << stmt.ToUtf8() << ": " << r.error;
    EXPECT_EQ(r.text, c.want ? "T" : "F") << stmt.ToUtf8();
  }
  Bstr stmt;
  plugin->InsertAttach(Bstr(u"Path"), Variant::Str(std::u16string(u"cid7")), &stmt);
  EXPECT_EQ(Ok(kv::Utf16ToUtf8(u"<%" + stmt.str() + u"%>").c_str()), "");
  // The builder wrote a field reference, so the attachment path is the record's value of Path and
  // not the word Path.
  EXPECT_EQ(Attachments(), (std::vector<std::pair<std::string, std::string>>{{"c:\\x.txt", "cid7"}}));
}

// A template with fields, literals and conditions over three records.
TEST(MergeRecords, ThreeRecordsInTwoLocales) {
  // Covers literal text, a branch that spans blocks, and conditions that combine text and dates
  // with AND. It is written once for both locales, so the date literals are chosen to be valid
  // month first and day first.
  const char16_t* tmpl =
      u"Dear <%[Name]%>,\r\n"
      u"<%IF [Balance] > 1000 THEN%>your balance of <%[Balance]%> earns a bonus<%ELSE%>your balance is "
      u"<%[Balance]%><%END IF%>.\r\n"
      u"Due: <%[Due]%> (<%#01/02/2003#%>, <%2.5%>)<%IF ISEMPTY [City] THEN \" - no city\" END IF%>\r\n"
      u"<%IF [City] CONTAINS \"par\" AND [Due] > #01/01/2003# THEN%>Paris office<%END IF%>";
  // want holds one text for each entry of rows, in the same order. The cells are written in the
  // style of their locale: 1234.5 in en_US, 1234,5 in de_DE.
  struct Case {
    const char* locale;
    std::vector<std::vector<MemoryCell>> rows;
    std::vector<std::string> want;
  } cases[] = {
      {"en_US",
       {{u"Ann", u"1234.5", u"2/3/2003", u"Paris"},
        {u"Bob", u"99", u"12/31/2002", u"Lyon"},
        {u"Cid", u"0", u"1/15/2004", MemoryCell::Missing()}},
       {"Dear Ann,\r\nyour balance of $1,234.50 earns a bonus.\r\nDue: 2/3/2003 (1/2/2003, 2.5)\r\nParis office",
        "Dear Bob,\r\nyour balance is $99.00.\r\nDue: 12/31/2002 (1/2/2003, 2.5)\r\n",
        "Dear Cid,\r\nyour balance is $0.00.\r\nDue: 1/15/2004 (1/2/2003, 2.5) - no city\r\n"}},
      {"de_DE",
       {{u"Ann", u"1234,5", u"03.02.2003", u"Paris"},
        {u"Bob", u"99", u"31.12.2002", u"Lyon"},
        {u"Cid", u"0", u"15.01.2004", MemoryCell::Missing()}},
       // "2.5" is 25 in German (the point groups digits); the date literal is day first.
       {"Dear Ann,\r\nyour balance of 1.234,50 \xE2\x82\xAC earns a bonus.\r\nDue: 03.02.2003 (01.02.2003, 25)\r\nParis office",
        "Dear Bob,\r\nyour balance is 99,00 \xE2\x82\xAC.\r\nDue: 31.12.2002 (01.02.2003, 25)\r\n",
        "Dear Cid,\r\nyour balance is 0,00 \xE2\x82\xAC.\r\nDue: 15.01.2004 (01.02.2003, 25) - no city\r\n"}},
  };
  for (auto& c : cases) {
    // Set before the provider is built, so that cells, literals and output all follow the same
    // locale.
    ScopedUserLocale loc(c.locale);
    // Column types are given as VT_ constants or as ADO type numbers such as 202; the provider has
    // to take both in one list.
    auto provider = MakeMemoryProvider({{u"Name", 202}, {u"Balance", VT_CY}, {u"Due", 135}, {u"City", 200}}, c.rows);
    ComPtr<IKvParser> parser;
    ASSERT_EQ(CreateEngineObject(CLSID_KvParser, &parser), S_OK);
    parser->putref_DataProvider(provider.get());
    // The template stays the same and just the cursor moves, so this also shows that nothing
    // carries over between records. Cid has no City: ISEMPTY adds the remark and CONTAINS gives
    // false without an error.
    for (size_t i = 0; i < c.want.size(); ++i) {
      ASSERT_EQ(parser->Parse(Bstr(tmpl)), S_OK) << c.locale << " record " << i << ": "
                                                 << kv::Utf16ToUtf8(kv::TakeErrorDescription());
      Bstr out;
      parser->get_ParsedText(&out);
      EXPECT_EQ(out.ToUtf8(), c.want[i]) << c.locale << " record " << i;
      provider->MoveNext();
    }
  }
}

}  // namespace
