// The wizard pages' checks and texts, over the real engine where they touch
// a provider or a project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/KvEngineInProcess.h"
#include "mailer/tests/support.h"
#include "mailer/wizard/page_checks.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"

namespace fs = std::filesystem;

namespace kv::mailer::wizard {
namespace {

using test::ScriptedPrompter;

TEST(RecordSource, BareBracketedAndQuotedNames) {
  struct Case {
    std::u16string name, quote, want;
  };
  // A name stays bare when it consists of ASCII letters, digits and underscores, as in cust_2. A
  // space, hyphen, dot or non-ASCII letter brings in the driver's own quote character. A quote
  // inside the name is doubled, so we"ird becomes "we""ird". The bracket form does the same with
  // "]", which keeps the whole DROP TABLE text inside one identifier instead of ending it early.
  const Case cases[] = {
      {u"Customers", u"\"", u"SELECT * FROM Customers"},
      {u"cust_2", u"\"", u"SELECT * FROM cust_2"},
      {u"Order Details", u"\"", u"SELECT * FROM \"Order Details\""},
      {u"a-b", u"`", u"SELECT * FROM `a-b`"},
      {u"a.b", u"\"", u"SELECT * FROM \"a.b\""},
      {u"we\"ird", u"\"", u"SELECT * FROM \"we\"\"ird\""},
      {u"K\u00f6ln", u"\"", u"SELECT * FROM \"K\u00f6ln\""},
      // A driver without an identifier quote: brackets, "]" doubled.
      {u"Order Details", u"", u"SELECT * FROM [Order Details]"},
      {u"x]; DROP TABLE t; --", u"", u"SELECT * FROM [x]]; DROP TABLE t; --]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordSourceFor(c.name, c.quote), c.want) << kv::Utf16ToUtf8(c.name);
}

TEST(RecordSource, LikePatternRewrite) {
  struct Case {
    std::u16string in, want;
  };
  // A star becomes "%" only inside a double-quoted text that follows LIKE. The keyword matches in
  // either case and needs no space after it, and several patterns in one statement are all
  // rewritten. Single-quoted patterns, a "?" and a quoted star outside LIKE stay as they are.
  const Case cases[] = {
      {u"SELECT * FROM t WHERE n LIKE \"A*\"", u"SELECT * FROM t WHERE n LIKE \"A%\""},
      {u"SELECT * FROM t WHERE n like\"*a*\" AND m LIKE \"b*\"", u"SELECT * FROM t WHERE n like\"%a%\" AND m LIKE \"b%\""},
      {u"SELECT * FROM t WHERE n LIKE 'A*'", u"SELECT * FROM t WHERE n LIKE 'A*'"},
      {u"SELECT * FROM t WHERE n LIKE \"A?*\"", u"SELECT * FROM t WHERE n LIKE \"A?%\""},
      {u"SELECT \"*\" FROM t", u"SELECT \"*\" FROM t"},
      {u"SELECT * FROM t WHERE n LIKE \"K\u00f6*\"", u"SELECT * FROM t WHERE n LIKE \"K\u00f6%\""},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteLikePatterns(c.in), c.want) << kv::Utf16ToUtf8(c.in);
}

TEST(CsvPage, DelimiterText) {
  struct Case {
    std::u16string text;
    std::optional<char16_t> want;
  };
  // The text is trimmed and compared with "tab" without regard to case; otherwise its first
  // character counts. So "tabs" gives 't' and not a tab, ";xyz" gives ';', and blanks alone give
  // no delimiter at all.
  const Case cases[] = {
      {u",", u','}, {u"  tAb ", u'\t'}, {u"Tab", u'\t'}, {u";xyz", u';'}, {u"|", u'|'},
      {u"tabs", u't'}, {u"", std::nullopt}, {u"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDelimiter(c.text), c.want) << kv::Utf16ToUtf8(c.text);
}

TEST(CsvPage, NewFileNameCompletion) {
  struct Case {
    std::string name, want;
  };
  // A bare name is placed in the working folder, while a name with a slash keeps its path, even a
  // relative one such as sub/x.csv. ".csv" is added when the last part has no extension: the dot
  // in /tmp/a.b/x belongs to a folder and does not count.
  const Case cases[] = {
      {"new.csv", "/work/dir/new.csv"},
      {"new", "/work/dir/new.csv"},
      {"new.txt", "/work/dir/new.txt"},
      {"/tmp/x", "/tmp/x.csv"},
      {"/tmp/a.b/x", "/tmp/a.b/x.csv"},
      {"sub/x.csv", "sub/x.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompleteNewCsvPath(c.name, "/work/dir"), c.want) << c.name;
  // A folder that already ends in a slash must not give a double one.
  EXPECT_EQ(CompleteNewCsvPath("n", "/work/dir/"), "/work/dir/n.csv");
}

class CsvCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvwizXXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &provider_), S_OK);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads the delimiter back from the engine, so the tests see what CheckCsvFile really stored and
  // not what the page values say.
  int16_t Delimiter() {
    int16_t d = 0;
    provider_->get_CsvDelimiter(&d);
    return d;
  }
  fs::path dir_;
  ComPtr<IKvDataProvider> provider_;
  ScriptedPrompter prompter_;
};

// Both refusals leave next empty, which keeps the wizard on the page. The checks have an order:
// the file name first, then the delimiter, and the file is touched only after both have passed.
TEST_F(CsvCheckTest, EmptyNameAndEmptyDelimiterAreRefused) {
  CsvPageValues v;
  EXPECT_FALSE(CheckCsvFile(v, dir_, provider_.get(), prompter_).next);
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].text, "Please, specify .csv filename.");

  // The name is usable now, so the blank delimiter is the one reason left to refuse. Creating the
  // file before that check would leave x.csv behind.
  v.fileName = "x";
  v.createNew = true;
  v.delimiterText = u"  ";
  CsvCheck r = CheckCsvFile(v, dir_, provider_.get(), prompter_);
  EXPECT_FALSE(r.next);
  EXPECT_EQ(r.focus, CsvFocus::Delimiter);
  EXPECT_EQ(prompter_.messages.back().text, kv::Utf16ToUtf8(kDelimiterMissingText));
  EXPECT_FALSE(fs::exists(dir_ / "x.csv"));  // nothing created
  // 44 is the code of a comma: the refused text has not replaced the provider's delimiter.
  EXPECT_EQ(Delimiter(), 44);
}

TEST_F(CsvCheckTest, NewFileIsCreatedEmptyAndOpens) {
  CsvPageValues v;
  v.createNew = true;
  v.fileName = "people";
  v.delimiterText = u" tab ";
  v.firstRowHeader = false;
  CsvCheck r = CheckCsvFile(v, dir_, provider_.get(), prompter_);
  ASSERT_EQ(r.next, PageId::Message);
  // CheckCsvFile writes the completed path back into the page values, "people" becoming people.csv
  // in the working folder. The later OpenDb depends on that full path.
  EXPECT_EQ(v.fileName, (dir_ / "people.csv").string());
  EXPECT_EQ(fs::file_size(v.fileName), 0u);
  // 9 is the code of a tab; the text " tab " was trimmed before it was compared.
  EXPECT_EQ(Delimiter(), 9);
  // Starts at the opposite of the expected value, so a getter that writes nothing cannot pass.
  VARIANT_BOOL header = VARIANT_TRUE;
  provider_->get_FirstRowHeader(&header);
  EXPECT_EQ(header, VARIANT_FALSE);
  // The wizard's next step: the empty file opens.
  EXPECT_EQ(provider_->OpenDb(Bstr::FromUtf8(v.fileName), dtCsv), S_OK);
  EXPECT_TRUE(prompter_.messages.empty());
}

TEST_F(CsvCheckTest, ExistingFileAsksBeforeItIsEmptied) {
  const std::string path = (dir_ / "old.csv").string();
  for (Answer a : {Answer::No, Answer::Cancel, Answer::Yes}) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the check runs. Each pass writes the file anew, because the Yes pass empties it.
    std::ofstream(path) << "a,b\n1,2\n";
    // The answers are replaced on each pass while the recorded messages pile up, which is why the
    // checks look at the last one.
    prompter_.messageAnswers = {a};
    CsvPageValues v;
    v.createNew = true;
    v.fileName = path;
    CsvCheck r = CheckCsvFile(v, dir_, provider_.get(), prompter_);
    ASSERT_FALSE(prompter_.messages.empty());
    EXPECT_EQ(prompter_.messages.back().text, path + " already exists.\nDo you want to replace it ?");
    EXPECT_EQ(prompter_.messages.back().buttons, MsgButtons::YesNoCancel);
    EXPECT_EQ(r.next.has_value(), a == Answer::Yes);
    // The old content is two lines of four bytes, so 8 means untouched and 0 means emptied. No and
    // Cancel both keep the file and the page.
    EXPECT_EQ(fs::file_size(path), a == Answer::Yes ? 0u : 8u);
  }
}

// One set of page values goes through three outcomes, and the growing message count shows which of
// them spoke. An existing file leads to FieldTypes, since its columns are already there, while a
// new one leads to Message.
TEST_F(CsvCheckTest, OpenExistingAndMissingAndUncreatableFiles) {
  const std::string path = (dir_ / "old.csv").string();
  std::ofstream(path) << "a;b\n1;2\n";
  CsvPageValues v;
  v.fileName = path;
  v.delimiterText = u";";
  EXPECT_EQ(CheckCsvFile(v, dir_, provider_.get(), prompter_).next, PageId::FieldTypes);
  EXPECT_EQ(Delimiter(), ';');

  v.fileName = (dir_ / "missing.csv").string();
  EXPECT_FALSE(CheckCsvFile(v, dir_, provider_.get(), prompter_).next);
  // A count of 1 also proves that the successful check before it showed nothing.
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_NE(prompter_.messages[0].text.find("cannot find the file"), std::string::npos) << prompter_.messages[0].text;

  v.createNew = true;
  // The parent folder does not exist, so creating the file fails and the system's own error text
  // is shown. No question about replacing comes first, as there is no file to replace.
  v.fileName = (dir_ / "no-such-folder" / "x.csv").string();
  EXPECT_FALSE(CheckCsvFile(v, dir_, provider_.get(), prompter_).next);
  ASSERT_EQ(prompter_.messages.size(), 2u);
  EXPECT_EQ(prompter_.messages[1].text, "No such file or directory");
}

TEST(MessagePage, ValidateSender) {
  struct Case {
    std::u16string name, email;
    bool ok;
    std::u16string message;
    SenderFocus focus;
  };
  // The name is checked before the e-mail, and the first problem decides both the message and the
  // field that gets the focus. "ann@" shows that an at sign alone is not enough: something has to
  // follow it.
  const Case cases[] = {
      {u"", u"a@b.example", false, u"Please, enter your name", SenderFocus::Name},
      {u"Ann", u"", false, u"Please, enter your e-mail", SenderFocus::Email},
      {u"Ann", u"ann", false, u"Your e-mail is invalid, please enter correct e-mail address", SenderFocus::Email},
      {u"Ann", u"ann@", false, u"Your e-mail is invalid, please enter correct e-mail address", SenderFocus::Email},
      {u"Ann", u"ann@example.com", true, u"", SenderFocus::None},
  };
  for (const auto& c : cases) {
    MessageValues v;
    v.senderName = c.name;
    v.senderEmail = c.email;  // reply-to stays empty: it is not checked
    const SenderCheck r = ValidateSender(v);
    EXPECT_EQ(r.ok, c.ok) << kv::Utf16ToUtf8(c.email);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.focus, c.focus);
  }
}

// Ties the hint shown to the user to the engine's real behaviour. The hint must contain the
// example word for word, and the parser must replace that example with the Name value of the
// current record. A change to either constant, or to the field syntax, breaks one of the two
// checks.
TEST(MessagePage, FieldHintsExampleMergesTheFieldsValue) {
  const std::string hint(kFieldHintText);
  const std::string example(kFieldHintExample);
  ASSERT_NE(hint.find("for example " + example + "."), std::string::npos) << hint;
  char tmpl[] = "/tmp/kvwizhXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // The bytes C3 AB are the UTF-8 form of one accented letter, so the merge is also tested beyond
  // ASCII.
  std::ofstream(dir / "r.csv", std::ios::binary) << "Email,Name\r\nzoe@example.test,Zo\xC3\xAB\r\n";
  ComPtr<IKvDataProvider> provider;
  ComPtr<IKvParser> parser;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &provider), S_OK);
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvParser, &parser), S_OK);
  // The first line has to be taken as field names, or there would be no field called Name to
  // merge.
  provider->put_FirstRowHeader(VARIANT_TRUE);
  ASSERT_EQ(provider->OpenDb(Bstr::FromUtf8((dir / "r.csv").string()), dtCsv), S_OK);
  // The parser takes its field values from this provider, so it is attached, with its source
  // already open, before Parse runs.
  ASSERT_EQ(parser->putref_DataProvider(provider.get()), S_OK);
  ASSERT_EQ(parser->Parse(Bstr::FromUtf8("To " + example)), S_OK);
  Bstr merged;
  ASSERT_EQ(parser->get_ParsedText(&merged), S_OK);
  EXPECT_EQ(merged.ToUtf8(), "To Zo\xC3\xAB");
  provider->CloseDb();
  fs::remove_all(dir);
}

// The prefix is compared without regard to case and the first match wins: entry 1, in lower case,
// comes before entry 2. Without a match the first entry is taken, unless the last argument is
// false. An empty list has nothing to select and gives nullopt.
TEST(Lists, DataSourcePreselection) {
  using V = std::vector<std::u16string>;
  EXPECT_EQ(PreselectByPrefix(V{u"alpha", u"korvo mailer demo", u"Korvo Mailer x"}, kPreferredDsnPrefix), 1u);
  EXPECT_EQ(PreselectByPrefix(V{u"alpha", u"beta"}, kPreferredDsnPrefix), 0u);
  EXPECT_EQ(PreselectByPrefix(V{}, kPreferredDsnPrefix), std::nullopt);
  EXPECT_EQ(PreselectByPrefix(V{u"alpha"}, u"x", false), std::nullopt);
}

// The flag says what to look for: false searches by code page number, true by charset name without
// regard to case. The other argument is then ignored, so "koi8-r" finds nothing although 1252 is
// in the table. The result is the entry's position, which is what a list control selects by.
TEST(Lists, CharsetPreselection) {
  const CodePageTable table = {
      {"Central European (ISO)", {"iso-8859-2", 28592}},
      {"Unicode (UTF-8)", {"utf-8", 65001}},
      {"Western European (ISO)", {"iso-8859-1", 28591}},
      {"Western European (Windows)", {"Windows-1252", 1252}},
      {"Western European (Windows, again)", {"windows-1252", 1252}},
  };
  EXPECT_EQ(PreselectCharset(table, false, "", 1252), 4u);  // the last match wins
  EXPECT_EQ(PreselectCharset(table, false, "", 65001), 1u);
  EXPECT_EQ(PreselectCharset(table, false, "", 437), std::nullopt);
  EXPECT_EQ(PreselectCharset(table, true, "ISO-8859-2", 1252), 0u);
  EXPECT_EQ(PreselectCharset(table, true, "WINDOWS-1252", 0), 4u);
  EXPECT_EQ(PreselectCharset(table, true, "koi8-r", 1252), std::nullopt);
}

class ProjectMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvwizpXXXXXX";
    dir_ = mkdtemp(tmpl);
    // Points the engine's settings into the temporary folder before any engine object exists, so
    // the test does not depend on settings already on the machine.
    setenv("KORVO_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
    kv::variant::SetUserLocale("en_US");
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &provider_), S_OK);
  }
  void TearDown() override {
    project_->Close();
    fs::remove_all(dir_);
  }
  // Takes the getter as a member pointer, so one helper covers all the string properties and
  // checks the HRESULT of each read.
  std::u16string Get(HRESULT (IKvProject::*getter)(Bstr*)) {
    Bstr v;
    EXPECT_EQ((project_.get()->*getter)(&v), S_OK);
    return v.str();
  }
  fs::path dir_;
  ComPtr<IKvProject> project_;
  ComPtr<IKvDataProvider> provider_;
};

TEST_F(ProjectMapping, FileNewWritesEveryValueAndTheProvider) {
  const CodePageTable table = {{"Central European (ISO)", {"iso-8859-2", 28592}}};
  // The values are positional: sender name and e-mail, receipt name, recipient field, reply-to
  // name and e-mail, subject, return receipt. Two texts swapped here would show up in the checks
  // below, since they all differ.
  MessageValues m{u"Ann", u"ann@example.com", u"Dear", u"email", u"Desk", u"desk@example.com", u"Hello", true};
  GeneralValues g{"Central European (ISO)", true, u"KvMailer"};
  ASSERT_EQ(CreateProjectFromWizard(project_.get(), provider_.get(), m, g, table), S_OK);
  EXPECT_EQ(Get(&IKvProject::get_SenderName), u"Ann");
  EXPECT_EQ(Get(&IKvProject::get_SenderEmail), u"ann@example.com");
  EXPECT_EQ(Get(&IKvProject::get_ReceiptName), u"Dear");
  EXPECT_EQ(Get(&IKvProject::get_ReceiptDbField), u"email");
  EXPECT_EQ(Get(&IKvProject::get_ReplyToName), u"Desk");
  EXPECT_EQ(Get(&IKvProject::get_ReplyToEmail), u"desk@example.com");
  EXPECT_EQ(Get(&IKvProject::get_Subject), u"Hello");
  // The page holds the label the user sees; the project gets the charset name that the table gives
  // for it.
  EXPECT_EQ(Get(&IKvProject::get_Charset), u"iso-8859-2");
  EXPECT_EQ(Get(&IKvProject::get_ScriptLanguage), u"KvMailer");
  VARIANT_BOOL b = VARIANT_FALSE;
  project_->get_RequestReturnReceipt(&b);
  EXPECT_EQ(b, VARIANT_TRUE);
  // The page's flag has the opposite sense of the property: true in GeneralValues is stored as
  // EncodeHeaders false. As b is still VARIANT_TRUE from the check before, a getter that writes
  // nothing would be noticed.
  project_->get_EncodeHeaders(&b);
  EXPECT_EQ(b, VARIANT_FALSE);
  ComPtr<IKvDataProvider> held;
  ASSERT_EQ(project_->get_DataProvider(held.ReleaseAndGetAddressOf()), S_OK);
  // The pointers are compared, so the project has to hold this very provider and not another one
  // with the same source.
  EXPECT_EQ(held.get(), provider_.get());
  // The built-in language keeps the new project's delimiters.
  EXPECT_EQ(Get(&IKvProject::get_ScriptOpenDelim), u"<%");
}

TEST_F(ProjectMapping, OtherLanguageGetsItsDelimitersAndUnknownCharsetKeepsTheProjects) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"x")), S_OK);
  // Read after CreateNew, so it holds the charset of a new project. The empty table below cannot
  // translate any label, and that value has to survive.
  const std::u16string before = Get(&IKvProject::get_Charset);
  MessageValues m;
  m.senderName = u"Ann";
  m.senderEmail = u"ann@example.com";
  GeneralValues g{"", false, u"JScript"};
  ASSERT_EQ(CreateProjectFromWizard(project_.get(), provider_.get(), m, g, CodePageTable{}), S_OK);
  EXPECT_EQ(Get(&IKvProject::get_Charset), before);
  // A language other than the built-in one replaces both delimiters, here "<%" by "<?", in the
  // same call that stores the language.
  EXPECT_EQ(Get(&IKvProject::get_ScriptOpenDelim), u"<?");
  EXPECT_EQ(Get(&IKvProject::get_ScriptCloseDelim), u"?>");
  VARIANT_BOOL b = VARIANT_FALSE;
  project_->get_EncodeHeaders(&b);
  EXPECT_EQ(b, VARIANT_TRUE);
}

TEST_F(ProjectMapping, MergeInformationReadsBackWhatItStoresAndKeepsTheDelimiters) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"x")), S_OK);
  const CodePageTable table = {{"Central European (ISO)", {"iso-8859-2", 28592}}};
  const MessageValues m{u"Ann", u"ann@example.com", u"Dear", u"email", u"Desk", u"desk@example.com", u"Hello", true};
  // StoreWizardValues takes the same three groups of values as CreateProjectFromWizard but no
  // provider, and it works on a project that already exists. With JScript the other function would
  // have changed the delimiters, so the check at the end tells the two apart.
  ASSERT_EQ(StoreWizardValues(project_.get(), m, GeneralValues{"Central European (ISO)", false, u"JScript"}, table),
            S_OK);
  // Starts from default values, so each field that matches m below must have come from the
  // project.
  MessageValues back;
  ASSERT_EQ(ReadMessageValues(project_.get(), &back), S_OK);
  EXPECT_EQ(back.senderName, m.senderName);
  EXPECT_EQ(back.senderEmail, m.senderEmail);
  EXPECT_EQ(back.receiptName, m.receiptName);
  EXPECT_EQ(back.recipientField, m.recipientField);
  EXPECT_EQ(back.replyToName, m.replyToName);
  EXPECT_EQ(back.replyToEmail, m.replyToEmail);
  EXPECT_EQ(back.subject, m.subject);
  EXPECT_TRUE(back.returnReceipt);
  // Unlike File New, the properties sheet leaves the delimiters alone.
  EXPECT_EQ(Get(&IKvProject::get_ScriptOpenDelim), u"<%");
  EXPECT_EQ(Get(&IKvProject::get_ScriptLanguage), u"JScript");
}

}  // namespace
}  // namespace kv::mailer::wizard
