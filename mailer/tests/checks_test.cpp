// The application's checks: addresses, the message charset, the workbook
// range, the About text, column names, Save Old Log and the code-page table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sys/user_data.h"
#include "mailer/core/checks.h"
#include "mailer/core/codepage_table.h"
#include "mailer/core/texts.h"
#include "mailer/tests/support.h"
#include "platform/text/text.h"
#include "shared/help_launcher.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::mailer {
namespace {

// Blanks around an address are trimmed before the match, but a blank inside it, a plus sign, a
// second @ or an empty domain label makes it invalid. A domain without a dot passes.
TEST(Email, PatternWithTrimming) {
  struct Case {
    const char* address;
    bool valid;
  } cases[] = {
      {"ann@example.com", true},
      {"  ann@example.com\t", true},
      {"Ann.Lee@Mail.Example.COM", true},
      {"a,b@example.com", true},      // the pattern allows a comma before the @
      {"ann@exa,mple.com", false},    // not in the domain
      {"first_last-1@ex-ample.co.uk", true},
      {"ann@localhost", true},
      {"ann", false},
      {"@example.com", false},
      {"ann@", false},
      {"ann@@example.com", false},
      {"ann@example..com", false},
      {"ann smith@example.com", false},
      {"ann@example.com.", false},
      {"", false},
      {"   ", false},
      {"ann+tag@example.com", false},
  };
  // The quotes in the failure text make leading and trailing blanks visible, so similar cases can
  // be told apart.
  for (const Case& c : cases) EXPECT_EQ(IsValidEmail(c.address), c.valid) << "'" << c.address << "'";
}

// Being listed is not enough: each charset found in the table must also be one the text library
// can convert.
TEST(CodePages, TableHoldsTheMailCharsetsIconvConverts) {
  const CodePageTable table = BuildCodePageTable();
  for (const char* cs : {"utf-8", "iso-8859-1", "windows-1252", "iso-2022-jp", "euc-jp", "euc-kr", "shift_jis",
                         "koi8-r", "big5", "gb2312", "us-ascii", "iso-8859-15"}) {
    const CodePageEntry* e = FindByCharset(table, cs);
    // This has to be an ASSERT, since the next line reads through the pointer.
    ASSERT_NE(e, nullptr) << cs;
    EXPECT_TRUE(kv::text::IsCharsetSupported(e->charset)) << cs;
  }
  // The upper-case name must find the same entry as the lower-case one looked up in the loop, so
  // the lookup may not depend on case.
  EXPECT_EQ(FindByCharset(table, "UTF-8")->codePage, 65001);
  EXPECT_EQ(FindByCharset(table, "iso-2022-jp")->codePage, 50220);
  EXPECT_EQ(DescriptionOf(table, 65001), "Unicode (UTF-8)");
  // An unknown code page gives an empty description, while an unknown charset gives a null pointer
  // that callers have to test.
  EXPECT_EQ(DescriptionOf(table, 4), "");
  EXPECT_EQ(FindByCharset(table, "x-no-such"), nullptr);
}

// When open is false the text passes untouched, even a euro sign under iso-8859-1. Otherwise each
// character the charset lacks turns into a question mark, so two Greek letters under KOI8-R give
// two of them. A charset missing from the table does not fit either, but there the text stays
// whole and nothing is detected.
TEST(Charset, CheckTable) {
  // Set before the first check, so that every case runs under the same ANSI charset.
  kv::text::SetAnsiCharsetForTesting("UTF-8");
  const CodePageTable table = BuildCodePageTable();
  struct Case {
    const char* name;
    bool open;
    std::string charset, text;
    bool fits;
    std::string result;
    bool detectedEmpty;
  } cases[] = {
      {"not open", false, "iso-8859-1", "\u20ac", true, "\u20ac", true},
      {"empty text", true, "iso-8859-1", "", true, "", true},
      {"utf-8 holds all", true, "utf-8", "\u20ac \u65e5\u672c", true, "\u20ac \u65e5\u672c", true},
      {"latin-1 fits", true, "iso-8859-1", "caf\u00e9", true, "caf\u00e9", true},
      {"latin-1 lacks euro", true, "iso-8859-1", "5 \u20ac", false, "5 ?", false},
      {"charset not in table", true, "x-unknown", "abc", false, "abc", true},
      {"iso-2022-jp holds japanese", true, "iso-2022-jp", "\u65e5\u672c\u8a9e", true, "\u65e5\u672c\u8a9e", true},
      {"koi8-r lacks greek", true, "KOI8-R", "\u03b1\u03b2", false, "??", false},
  };
  for (const Case& c : cases) {
    const CharsetCheck r = CheckMessageCharset(table, c.open, c.charset, c.text);
    EXPECT_EQ(r.fits, c.fits) << c.name;
    EXPECT_EQ(r.text, c.result) << c.name;
    // Only whether a charset was detected is checked, not which one; the guess is printed to help
    // when a case fails.
    EXPECT_EQ(r.detected.empty(), c.detectedEmpty) << c.name << ": " << r.detected;
  }
  // A conflict always names something: a table entry or "Not detected".
  const CharsetCheck r = CheckMessageCharset(table, true, "us-ascii", "gr\u00fc\u00dfe aus K\u00f6ln");
  EXPECT_FALSE(r.fits);
  EXPECT_FALSE(r.detected.empty());
  kv::text::SetAnsiCharsetForTesting("");
}

TEST(Charset, DetectionNamesATableEntry) {
  const CodePageTable table = BuildCodePageTable();
  std::string sjis;
  // Encoding known text here gives detection real Shift-JIS bytes with no charset name attached.
  // The result must be the description as the table spells it.
  ASSERT_TRUE(kv::text::FromUtf16(u"\u3053\u3093\u306b\u3061\u306f\u3001\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3067"
                                  u"\u3059\u3002\u3053\u3093\u306b\u3061\u306f\u3001\u65e5\u672c\u8a9e\u3002",
                                  "shift_jis", &sjis));
  EXPECT_EQ(DetectCodePageDescription(table, sjis), "Japanese (Shift-JIS)");
}

// An in-memory workbook: a test sets the source and tables it reports, then reads back how often
// it was refreshed and which ranges it was told to open.
class FakeRange final : public IWorkbookRange {
 public:
  std::string source;
  std::vector<Table> tables;
  int refreshed = 0;
  std::vector<std::string> opened;
  const char16_t* refusal = nullptr;  // OpenRst fails with this text
  std::string Source() override { return source; }
  HRESULT Refresh() override {
    ++refreshed;
    return S_OK;
  }
  std::vector<Table> Tables() override { return tables; }
  HRESULT OpenRst(const std::string& r) override {
    // Recorded before the refusal is decided, so a test also sees a range that was tried and
    // failed.
    opened.push_back(r);
    if (!refusal) return S_OK;
    // The reason goes out through SetError beside the HRESULT, and the range test expects this
    // same text in the message shown to the user.
    kv::SetError(Bstr(refusal), Bstr(u"Korvo Mailer Engine"));
    return E_FAIL;
  }
};

// The new range is the first entry flagged true whose sheet, the part before the exclamation mark,
// equals the old one exactly. Sheet1!A1:D20 becomes Sheet1!A1:D25 because the Names entry before
// it is flagged false. Without a match the old range comes back, so callers can compare the two to
// see a change.
TEST(ExcelRange, NewRangeTable) {
  using T = IWorkbookRange::Table;
  struct Case {
    const char* name;
    std::string old;
    std::vector<T> tables;
    std::string want;
  } cases[] = {
      {"same sheet moved", "Sheet1!A1:D20", {{false, "Names"}, {true, "Sheet1!A1:D25"}}, "Sheet1!A1:D25"},
      {"first matching range wins", "Data!A1:B2", {{true, "Data!A1:B9"}, {true, "Data!C1:D9"}}, "Data!A1:B9"},
      {"other sheet only", "Data!A1:B2", {{true, "Other!A1:B9"}}, "Data!A1:B2"},
      {"no exclamation mark: first range", "A1:B2", {{false, "Named"}, {true, "Other!A1:B9"}}, "Other!A1:B9"},
      {"exact comparison", "data!A1:B2", {{true, "Data!A1:B9"}}, "data!A1:B2"},
      {"no tables", "Data!A1:B2", {}, "Data!A1:B2"},
  };
  for (const Case& c : cases) EXPECT_EQ(FindNewRange(c.old, c.tables), c.want) << c.name;
}

// Four checks run against one source and one prompter. Their records add up, so each size checked
// below counts from the start of the test.
TEST(ExcelRange, AskedOnlyWhenChangedAndAppliedOnApply) {
  FakeRange src;
  src.source = "Sheet1!A1:D20";
  src.tables = {{true, "Sheet1!A1:D20"}};
  test::ScriptedPrompter p;
  // Passing true refreshes the source first. The table still matches the source, so the user is
  // not asked.
  RangeCheck r = CheckExcelRange(src, true, p);
  EXPECT_EQ(src.refreshed, 1);
  EXPECT_FALSE(r.asked);
  EXPECT_TRUE(p.rangeCalls.empty());

  src.tables = {{true, "Sheet1!A1:D30"}};
  // Passing false leaves the refresh count at 1. The range has grown from D20 to D30, so the
  // question comes, but nothing is opened without the user's consent.
  r = CheckExcelRange(src, false, p);  // Ignore
  EXPECT_EQ(src.refreshed, 1);
  EXPECT_TRUE(r.asked);
  EXPECT_FALSE(r.applied);
  ASSERT_EQ(p.rangeCalls.size(), 1u);
  EXPECT_EQ(p.rangeCalls[0].oldRange, "Sheet1!A1:D20");
  EXPECT_EQ(p.rangeCalls[0].offered, "Sheet1!A1:D30");
  EXPECT_TRUE(src.opened.empty());

  p.rangeApply = true;
  p.rangeEdit = "Sheet1!A1:D28";  // the user corrects the offer
  r = CheckExcelRange(src, false, p);
  EXPECT_TRUE(r.applied);
  // The range opened is the one the user typed, ending in D28, not the D30 that was offered.
  EXPECT_EQ(src.opened, std::vector<std::string>{"Sheet1!A1:D28"});
  EXPECT_TRUE(p.messages.empty());

  // A range the workbook refuses: the user reads the engine's reason and
  // the document is not marked modified.
  src.refusal = u"Unable to get selected range of cells";
  p.rangeEdit = "Sheet1!$A$1:$XFD$1048576";
  r = CheckExcelRange(src, false, p);
  // A failed open counts as not applied: the caller gets the HRESULT and the user one error
  // message.
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(src.opened.back(), "Sheet1!$A$1:$XFD$1048576");
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].text, "Unable to get selected range of cells");
  EXPECT_EQ(p.messages[0].icon, MsgIcon::Error);
}

TEST(About, VersionAndDateText) {
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0, so month 11 is the 12 in the
  // expected date.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 7;
  EXPECT_EQ(AboutText(1, 0, 0, 0, tm), "Version: 1.0.0.0\n\nDate: 12/07/2026");
  // Without a date the layout stays and the numbers become zero. The year is padded with blanks to
  // four places, hence the three blanks before its 0.
  EXPECT_EQ(AboutText(2, 3, 4, 5, std::nullopt), "Version: 2.3.4.5\n\nDate: 00/00/   0");
  EXPECT_TRUE(FileDate(KV_BIN_DIR "/libkvplatform.so").has_value());
  // A missing file gives no value, the same input that AboutText turns into the zero date above.
  EXPECT_FALSE(FileDate("/no/such/file").has_value());
}

TEST(ColumnName, AtMost64Characters) {
  EXPECT_TRUE(ColumnNameFits(""));
  EXPECT_TRUE(ColumnNameFits(std::string(64, 'a')));
  EXPECT_FALSE(ColumnNameFits(std::string(65, 'a')));
  // Separates a count of characters from one of bytes: a limit on the string's size would refuse
  // this name, though it is exactly as long as allowed.
  std::string accented;
  for (int i = 0; i < 64; ++i) accented += "\u00e9";  // 128 bytes, 64 characters
  EXPECT_TRUE(ColumnNameFits(accented));
}

TEST(SaveOldLogTest, CopiesThePreviousResultsFileWhereTheUserSays) {
  // Declared before the settings object, so it is in place when that is built and is destroyed
  // after it.
  kv::shared::test::SettingsSandbox sandbox;
  kv::shared::SharedSettings s;
  const std::string dir = test::ScratchDir("oldlog");
  // Until LogDir is written the results file is looked for under the user's data directory,
  // afterwards in LogDir itself. In both cases _results.csv takes the place of the project's
  // extension.
  EXPECT_EQ(LastResultsFile(s, "/opt/kv", "Mailing 1.kvq"), kv::sys::UserDataDir() + "/logs/Mailing 1_results.csv");
  ASSERT_TRUE(s.WriteText(kv::shared::setting::LogDir, dir));
  EXPECT_EQ(LastResultsFile(s, "/opt/kv", "Mailing 1.kvq"), dir + "/Mailing 1_results.csv");
  std::ofstream(dir + "/Mailing 1_results.csv") << "ann@example.test,0\n";

  test::ScriptedPrompter p;
  // No file answer is queued yet, which the prompter treats as Cancel. The question is still
  // recorded, so its details can be checked below.
  EXPECT_FALSE(SaveOldLog(s, "/opt/kv", "Mailing 1.kvq", p));  // Cancel
  ASSERT_EQ(p.fileQuestions.size(), 1u);
  const FileQuestion& q = p.fileQuestions[0];
  EXPECT_FALSE(q.open);
  EXPECT_EQ(q.defaultExt, "log");
  EXPECT_EQ(q.fileName, "Mailing 1_results.csv");
  EXPECT_EQ(q.filter, "Log files (*.log)|*.log|All files (*.*)|*.*||");
  EXPECT_TRUE(q.overwritePrompt);

  // The target already holds other text, so the copy has to replace it; appending or keeping the
  // old file would fail the comparison.
  std::ofstream(dir + "/copy.log") << "older";
  p.fileAnswers.push_back(dir + "/copy.log");
  EXPECT_EQ(SaveOldLog(s, "/opt/kv", "Mailing 1.kvq", p), dir + "/copy.log");
  std::ifstream copy(dir + "/copy.log");
  std::stringstream text;
  text << copy.rdbuf();
  EXPECT_EQ(text.str(), "ann@example.test,0\n");
  // No previous results: nothing copied, nothing said.
  p.fileAnswers.push_back(dir + "/other.log");
  // The result holds a value here, unlike after Cancel: having no previous results is not a
  // failure.
  EXPECT_TRUE(SaveOldLog(s, "/opt/kv", "Other.kvq", p));
  EXPECT_FALSE(std::filesystem::exists(dir + "/other.log"));
  EXPECT_TRUE(p.messages.empty());
  std::filesystem::remove_all(dir);
}

TEST(WebPages, UnderTheHelpBaseAddress) {
  kv::shared::test::SettingsSandbox sandbox;
  kv::shared::CMachineSettings m;
  // Expected from BuiltInHelpBase rather than spelled out, so the test holds if the built-in
  // address changes.
  EXPECT_EQ(WebPageUrl(texts::kGettingStartedPage, m), kv::shared::BuiltInHelpBase() + "getting_started.html");
  ASSERT_TRUE(m.WriteString("General", "HelpURL", "https://help.example.test/kv/"));
  // The page name is appended straight to the base, which brings its own closing slash.
  EXPECT_EQ(WebPageUrl(texts::kGettingStartedPage, m), "https://help.example.test/kv/getting_started.html");
  EXPECT_EQ(WebPageUrl(texts::kSupportPage, m), "https://help.example.test/kv/support.html");
}

// Only the closing pair of bars is removed; the single bars between descriptions and patterns
// stay. A filter without that pair, or an empty one, comes back unchanged.
TEST(FileDialog, FilterWithoutTheTrailingBars) {
  EXPECT_EQ(DialogFilter("Korvo Mailer Files (*.kvq)|*.kvq|All files (*.*)|*.*||"),
            "Korvo Mailer Files (*.kvq)|*.kvq|All files (*.*)|*.*");
  EXPECT_EQ(DialogFilter("A|*.a"), "A|*.a");
  EXPECT_EQ(DialogFilter(""), "");
}

}  // namespace
}  // namespace kv::mailer
