// The configuration file: exact layout, round trips, the protected password,
// the loader's tolerance, the XML reader's errors, and a failed save.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "checker/core/config_file.h"
#include "checker/core/simple_xml.h"

namespace kv::checker {
namespace {

// Gives each test an empty folder of its own making and a settings folder inside it. The path is
// the same for all tests, so two processes running them at once need different values of
// KV_TEST_TMP, or each would delete the other's files.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("KV_TEST_TMP");
    dir_ = std::string(base ? base : "/tmp") + "/checker_config";
    // Clears at the start and not at the end, so the files of the last test stay for inspection.
    // The failed-save test counts the files in this folder and needs it empty.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/settings");
    setenv("KORVO_SETTINGS_DIR", (dir_ + "/settings").c_str(), 1);  // the protection key lives here
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary and is closed at the end of this statement, so the text is on disk
    // before the path is returned and loaded. Binary mode keeps the CRLF of the multi-line case.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

// Compares the whole file as one string, so the order of the elements, the CRLF ends and the short
// form for an empty value are all fixed. The bounced words are not set here and must appear with
// their default.
TEST_F(Config, SavedFileHasTheThirteenLinesAndLoadsBack) {
  CheckerSettings s;
  s.interval = 12;
  s.removeAllMessages = true;
  s.exclusionListFile = "/data/ex&list.csv";
  s.logFile = "";
  s.server = "pop.example.org";
  s.login = "bob";
  // Holds the five characters that have a named escape in XML, so the round trip below shows that
  // protecting and escaping do not disturb each other.
  s.password = "p<a&s>s\"'";
  s.unsubscribeWords = "remove;<stop>;a&b";
  std::string path = dir_ + "/bounce.cfg";
  std::string error;
  ASSERT_TRUE(SaveConfigFile(path, s, &error)) << error;
  std::string text = Slurp(path);
  size_t a = text.find("<pwd>") + 5, b = text.find("</pwd>");
  ASSERT_LT(a, b);
  // The protected form is not known in advance. It is cut out of the file and put into the
  // expected text, so the rest can still be compared exactly; its meaning is checked by loading it
  // back.
  std::string pwd = text.substr(a, b - a);
  EXPECT_EQ(pwd.find("p<a"), std::string::npos);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<config>\r\n"
            "<general interval=\"12\" remove_all_messages=\"1\"/>\r\n"
            "<exclusion_list_file>/data/ex&amp;list.csv</exclusion_list_file>\r\n<log_file/>\r\n<pop3>\r\n"
            "<server>pop.example.org</server>\r\n<login>bob</login>\r\n<pwd>" + pwd + "</pwd>\r\n</pop3>\r\n"
            "<unsubscribe_words>remove;&lt;stop&gt;;a&amp;b</unsubscribe_words>\r\n"
            "<bounced_words>" + std::string(kDefaultBouncedWords) + "</bounced_words>\r\n</config>\r\n");
  CheckerSettings back;
  // An empty element in the file is a value: it must overwrite this text with "". A missing
  // element, by contrast, leaves the setting as it was, as the tolerance table shows.
  back.logFile = "changed";
  ASSERT_TRUE(LoadConfigFile(path, &back, &error)) << error;
  EXPECT_EQ(back.interval, 12);
  EXPECT_TRUE(back.removeAllMessages);
  EXPECT_EQ(back.exclusionListFile, s.exclusionListFile);
  EXPECT_EQ(back.logFile, "");
  EXPECT_EQ(back.server, s.server);
  EXPECT_EQ(back.password, s.password);
  EXPECT_EQ(back.unsubscribeWords, s.unsubscribeWords);
}

// The loader takes a password in either form. Load and save use the same path, so the clear text
// is replaced in place, and the last load shows that the protected form gives back the same word.
TEST_F(Config, ClearTextPasswordLoadsAndTheNextSaveProtectsIt) {
  std::string path = Write("old.cfg", "<config><pop3><server>s</server><login>l</login><pwd>secret</pwd></pop3></config>");
  CheckerSettings s;
  std::string error;
  ASSERT_TRUE(LoadConfigFile(path, &s, &error)) << error;
  EXPECT_EQ(s.password, "secret");
  ASSERT_TRUE(SaveConfigFile(path, s, &error)) << error;
  EXPECT_EQ(Slurp(path).find("secret"), std::string::npos);
  CheckerSettings again;
  ASSERT_TRUE(LoadConfigFile(path, &again, &error));
  EXPECT_EQ(again.password, "secret");
}

// Settings that the file does not mention keep their value. If general is present without
// remove_all_messages, the flag becomes false, but without general it stays true. An interval of
// 40000 is beyond the signed 16-bit limit of 32767 and is ignored, while -3 is accepted. In "order
// matters" the search for exclusion_list_file moves past log_file, which is then no longer found.
TEST_F(Config, LoaderToleranceTable) {
  struct Case {
    const char* name;
    std::string xml;
    int32_t interval;
    bool removeAll;
    std::string exclusion, log, words;
  } cases[] = {
      {"other root name", "<settings><general interval=\"5\" remove_all_messages=\"YES\"/></settings>", 5, true,
       "keep", "keep", "keep"},
      {"no remove attribute, interval kept", "<config><general/></config>", 7, false, "keep", "keep", "keep"},
      {"interval beyond 16 bits", "<config><general interval=\"40000\" remove_all_messages=\"true\"/></config>", 7,
       true, "keep", "keep", "keep"},
      {"interval not a number", "<config><general interval=\"ten\"/></config>", 7, false, "keep", "keep", "keep"},
      {"negative interval", "<config><general interval=\"-3\"/></config>", -3, false, "keep", "keep", "keep"},
      {"order matters", "<config><log_file>L</log_file><exclusion_list_file>E</exclusion_list_file></config>", 7,
       true, "E", "keep", "keep"},
      {"multi-line value with tab and comment",
       "<config><exclusion_list_file>\r\n\t/a/<!-- note -->b\r\n</exclusion_list_file></config>", 7, true, "/a/b",
       "keep", "keep"},
      {"unclosed comment is dropped", "<config><log_file><![CDATA[x<!-- y]]></log_file></config>", 7, true, "keep", "x",
       "keep"},
      {"words trimmed, CDATA", "<config><unsubscribe_words> <![CDATA[a<b]]> </unsubscribe_words></config>", 7,
       true, "keep", "keep", "a<b"},
      {"declaration and comments skipped",
       "<?xml version=\"1.0\"?><!-- c --><config><!-- d --><log_file>L</log_file></config>", 7, true, "keep", "L",
       "keep"},
  };
  for (const Case& tc : cases) {
    CheckerSettings s;
    // These start values are what a row expects where the file must change nothing: 7, true and
    // "keep".
    s.interval = 7;
    s.removeAllMessages = true;
    s.exclusionListFile = s.logFile = s.unsubscribeWords = "keep";
    std::string error;
    ASSERT_TRUE(LoadConfigFile(Write("t.cfg", tc.xml), &s, &error)) << tc.name << ": " << error;
    EXPECT_EQ(s.interval, tc.interval) << tc.name;
    EXPECT_EQ(s.removeAllMessages, tc.removeAll) << tc.name;
    EXPECT_EQ(s.exclusionListFile, tc.exclusion) << tc.name;
    EXPECT_EQ(s.logFile, tc.log) << tc.name;
    EXPECT_EQ(s.unsubscribeWords, tc.words) << tc.name;
  }
}

TEST_F(Config, ParseErrorsAreReported) {
  struct Case {
    std::string xml, error;
  } cases[] = {
      {"", "Empty document"},
      {"no tags", "Element tag not found"},
      {"<", "Abrupt end within tag"},
      {"<\"q\">", "Tag starts with quote"},
      {"<a", "End of tag not found"},
      {"<a>text", "Element tag not found"},
      {"<a><b/>x<c>", "Element tag not found"},
      {"<a></b>", "End tag does not correspond to a"},
      {"<a></a", "End tag not completed for element a"},
      {"<a><!-- open", "End of tag not found"},
      {std::string(100, '<') + "x", "Tag starts with quote"},
  };
  // The last row gets its final content here, since it is built by a loop: 200 blanks and then 100
  // opened elements that are never closed. The depth must be reported before the parser reaches
  // the missing end tags.
  cases[std::size(cases) - 1] = {std::string(200, ' ') + [] {
                                   std::string s;
                                   for (int i = 0; i < 100; ++i) s += "<a>";
                                   return s;
                                 }(),
                                 "Elements nested too deeply"};
  for (const Case& tc : cases) {
    CSimpleXml xml;
    EXPECT_FALSE(xml.ParseText(tc.xml)) << tc.xml;
    EXPECT_EQ(xml.LastError(), tc.error) << tc.xml;
  }
  CheckerSettings s;
  std::string error;
  // The loader does not pass on the parser's own message: a syntax error gives a general text with
  // the path on a second line, while a file that cannot be opened gives another text.
  EXPECT_FALSE(LoadConfigFile(Write("bad.cfg", "<config>"), &s, &error));
  EXPECT_EQ(error, "Error parsing configuration file, check syntax and try again.\r\nFile: " + dir_ + "/bad.cfg");
  EXPECT_FALSE(LoadConfigFile(dir_ + "/none.cfg", &s, &error));
  EXPECT_EQ(error, "Unable to open file " + dir_ + "/none.cfg");
}

// FindChild makes the found element the current one, and ChildAttribute and ChildText read from
// that. An attribute without a value and one that is absent both give "". An unknown escape stays
// as written, and escapes are resolved once: "&amp;amp;" becomes "&amp;" and not "&".
TEST_F(Config, AttributesAndEscapes) {
  CSimpleXml xml;
  ASSERT_TRUE(xml.ParseText("<r><g a=\"1\" b = \"x&quot;y&apos;&amp;&unknown;\" c/><t>&lt;&gt;&amp;amp;</t></r>"));
  ASSERT_TRUE(xml.FindChild("g"));
  EXPECT_EQ(xml.ChildAttribute("a"), "1");
  EXPECT_EQ(xml.ChildAttribute("b"), "x\"y'&&unknown;");
  EXPECT_EQ(xml.ChildAttribute("c"), "");
  EXPECT_EQ(xml.ChildAttribute("z"), "");
  ASSERT_TRUE(xml.FindChild("t"));
  EXPECT_EQ(xml.ChildText(), "<>&amp;");
  EXPECT_FALSE(xml.FindChild("g"));  // searches after the current child only
  // Line breaks and tabs are removed along with the comments, and a comment that is never closed
  // takes the rest of the text with it.
  EXPECT_EQ(StripComments("a\r\n<!--x-->b<!--y-->\tc<!--"), "abc");
}

TEST_F(Config, FailedSaveIsReportedAndLeavesTheOldFileWhole) {
  CheckerSettings s;
  std::string error;
  EXPECT_FALSE(SaveConfigFile(dir_ + "/missing/x.cfg", s, &error));
  // A result of 0 means that the message begins with this text; what follows it is left open and
  // only printed on failure.
  EXPECT_EQ(error.rfind("Unable to save file " + dir_ + "/missing/x.cfg", 0), 0u) << error;
  std::string path = Write("keep.cfg", "old");
  std::filesystem::create_directories(path + ".dir");
  // A target that is a folder cannot be replaced: the save fails, no temp file stays.
  EXPECT_FALSE(SaveConfigFile(path + ".dir", s, &error));
  size_t files = 0;
  // Adds 1 for each regular file directly in the folder. The settings folder and the target folder
  // do not count, nor does anything inside them, so just keep.cfg remains; a temporary file left
  // here would make it 2.
  for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(Slurp(path), "old");
}

}  // namespace
}  // namespace kv::checker
