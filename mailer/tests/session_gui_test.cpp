// The open project as the real KvMailer keeps it under Xvfb, driven with
// real X input: what is typed survives Database/Change, Refresh Database
// after the CSV file changed shows the new fields and the new record, the
// "To (email)" list follows the columns of Edit data, a failed refresh
// keeps the list, and the File menu's recent files come back after a
// restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mailer/tests/gui_fixture.h"

namespace kv::mailer {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace kv::xtest;

// Typed slower than elsewhere: the grid opens a cell's editor on the first
// key, and the others must reach the editor, not the grid.
constexpr auto kSlowTyping = 60ms;

// Places in the maximised main window: the tabs, the Plain editor, the
// Subject edit of the properties bar ("To (email)" is the next control).
constexpr int kTabsY = 176;
constexpr int kPlainTabX = 40;
constexpr int kPreviewTabX = 225;
constexpr int kEditDataTabX = 330;
constexpr int kSubjectX = 225, kSubjectY = 130;

class MailerSessionGui : public MailerGui {
 protected:
  void SetUp() override {
    MailerGui::SetUp();
    fs::create_directories(dir_ + "/tmp");
    // The program's private preview folder is made under here.
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    MailerGui::TearDown();
  }
  // The preview's HTML file (in its private folder).
  std::string PreviewFile() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/tmp", ec))
      if (e.path().filename() == "kvqurl.htm") return e.path().string();
    return "";
  }
  // From the Plain page: "To (email)" focused, `key` (Home, End) chosen,
  // then File/Save. True once the project file names `field`.
  bool ChooseRecipientAndSave(const std::string& main, const std::string& project, const std::string& key,
                              const std::string& field) {
    Click(main, kPlainTabX, kTabsY);
    Click(main, kSubjectX, kSubjectY);
    Keys(main, {"Tab", key});
    Keys(main, {"ctrl+s"});
    const std::string want = "<receipt_db_field>" + field + "</receipt_db_field>";
    return WaitFor([&] { return ReadFile(project).find(want) != std::string::npos; });
  }
  static std::string Stored(const std::string& project) {
    const std::string xml = ReadFile(project);
    const auto b = xml.find("<receipt_db_field>"), e = xml.find("</receipt_db_field>");
    return b == std::string::npos || e == std::string::npos ? "<none>" : xml.substr(b + 18, e - b - 18);
  }
};

// Typed into Plain, then Database/Change to another CSV file: the text is
// still there and File/Save writes it with the new source; the typing can
// still be undone.
TEST_F(MailerSessionGui, ChangeDataSourceKeepsTheTypedText) {
  const std::string project = MakeProject("Change.kvq", "Email,Name\nann@example.test,Ann\n",
                                          ShopMailing("News", "Hello"));
  const std::string other = work_ + "/other.csv";
  std::ofstream(other) << "Email,Name\nbob@example.test,Bob\n";
  StartMailer({project});
  const std::string main = WaitMain("^Change.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();

  Click(main, 500, 400);
  Press(main, {"ctrl+End"});
  Type(main, " typed");
  Keys(main, {"alt+d", "c"});
  const std::string sure = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(sure.empty()) << "Change asked nothing";
  Keys(sure, {"Return"});
  const std::string wizard = WaitWindow("^Korvo Mailer - Data Source$");
  ASSERT_FALSE(wizard.empty()) << "the wizard did not open for Change";
  Keys(wizard, {"alt+c", "alt+n"});
  ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - CSV Source File"));
  Type(wizard, other);
  Keys(wizard, {"alt+n"});
  ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - Field list"));
  Keys(wizard, {"alt+f"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer - Field list$"));
  StepShot("change_1_done");

  Keys(main, {"ctrl+s"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(project).find("<source_string>other</source_string>") != std::string::npos; }))
      << ReadFile(project);
  EXPECT_NE(ReadFile(project).find("<plain_text>Hello typed</plain_text>"), std::string::npos) << ReadFile(project);

  // The editor kept its undo history: Undo takes typing back.
  Click(main, 500, 400);
  Press(main, {"ctrl+z"});
  Keys(main, {"ctrl+s"});
  EXPECT_TRUE(WaitFor([&] { return ReadFile(project).find("Hello typed") == std::string::npos; }))
      << ReadFile(project);
  EXPECT_NE(ReadFile(project).find("<plain_text>Hello"), std::string::npos) << ReadFile(project);
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// The CSV file changed on disk, Refresh Database with the Preview page
// open: the preview shows the new record, and "To (email)" lists the new
// fields.
TEST_F(MailerSessionGui, RefreshShowsTheChangedFileInPreviewAndRecipientList) {
  auto tags = ShopMailing("News", "Hello");
  tags["html_text"] = "&lt;p&gt;Dear &lt;%[Name]%&gt;&lt;/p&gt;";
  const std::string project = MakeProject("Refresh.kvq", "Email,Name\nann@example.test,Ann\n", tags);
  StartMailer({project});
  const std::string main = WaitMain("^Refresh.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();

  Click(main, kPreviewTabX, kTabsY);
  std::string file;
  ASSERT_TRUE(WaitFor([&] {
    file = PreviewFile();
    return !file.empty() && ReadFile(file).find("Dear Ann") != std::string::npos;
  })) << Log();

  std::ofstream(work_ + "/recipients.csv") << "Email,Name,City\nann@example.test,Annabel,Rome\n";
  Keys(main, {"alt+d", "r"});
  EXPECT_TRUE(WaitFor([&] { return ReadFile(PreviewFile()).find("Dear Annabel") != std::string::npos; }))
      << ReadFile(PreviewFile());
  StepShot("refresh_1_preview");

  EXPECT_TRUE(ChooseRecipientAndSave(main, project, "End", "City")) << Stored(project);
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// Edit data: a column added, renamed and deleted; after each, "To (email)"
// ends with the columns as they are now.
TEST_F(MailerSessionGui, RecipientListFollowsTheColumnsOfEditData) {
  const std::string project = MakeProject("Columns.kvq", "Email,Name\nann@example.test,Ann\n",
                                          ShopMailing("News", "Hello"));
  StartMailer({project});
  const std::string main = WaitMain("^Columns.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();

  // The third column, by the keys from the first cell.
  auto toThirdColumn = [&] {
    Click(main, kEditDataTabX, kTabsY);
    std::this_thread::sleep_for(200ms);
    Keys(main, {"ctrl+Home", "Right", "Right"});
  };
  Click(main, kEditDataTabX, kTabsY);
  std::this_thread::sleep_for(200ms);
  Keys(main, {"alt+a"});
  const std::string add = WaitWindow("^Add column$");
  ASSERT_FALSE(add.empty()) << "no column name prompt";
  Type(add, "City", kSlowTyping);
  Keys(add, {"Return"});
  ASSERT_TRUE(WaitGone("^Add column$"));
  EXPECT_TRUE(ChooseRecipientAndSave(main, project, "End", "City")) << Stored(project);

  toThirdColumn();
  Keys(main, {"alt+r"});
  const std::string rename = WaitWindow("^Rename column$");
  ASSERT_FALSE(rename.empty()) << "no rename prompt";
  Keys(rename, {"ctrl+a"});
  Type(rename, "Town", kSlowTyping);
  Keys(rename, {"Return"});
  ASSERT_TRUE(WaitGone("^Rename column$"));
  EXPECT_TRUE(ChooseRecipientAndSave(main, project, "Home", "Email")) << Stored(project);
  EXPECT_TRUE(ChooseRecipientAndSave(main, project, "End", "Town")) << Stored(project);

  toThirdColumn();
  Keys(main, {"alt+c"});
  const std::string question = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(question.empty()) << "no delete question";
  Keys(question, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_TRUE(ChooseRecipientAndSave(main, project, "End", "Name")) << Stored(project);
  EXPECT_EQ(ReadFile(work_ + "/recipients.csv"), "Email,Name\r\nann@example.test,Ann\r\n");
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// The CSV file gone, Refresh Database fails and the record set is closed;
// the views reloaded (Program options, OK): "To (email)" still offers the
// fields it had.
TEST_F(MailerSessionGui, ClosedRecordSetKeepsTheRecipientList) {
  auto tags = ShopMailing("News", "Hello");
  tags["receipt_db_field"] = "Name";
  const std::string project = MakeProject("Closed.kvq", "Email,Name\nann@example.test,Ann\n", tags);
  StartMailer({project});
  const std::string main = WaitMain("^Closed.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();

  fs::rename(work_ + "/recipients.csv", work_ + "/away.csv");
  Keys(main, {"alt+d", "r"});
  const std::string error = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(error.empty()) << "the failed refresh said nothing";
  Keys(error, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  Keys(main, {"alt+m", "o"});
  const std::string options = WaitWindow("^Korvo Mailer Options$");
  ASSERT_FALSE(options.empty()) << "no options sheet";
  Keys(options, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer Options$"));
  StepShot("closed_1_options");

  EXPECT_TRUE(ChooseRecipientAndSave(main, project, "Home", "Email")) << Stored(project);
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// Five projects opened: the File menu lists the last four, the latest
// first, also after a restart; an entry whose file is gone is reported
// and leaves the list when picked.
TEST_F(MailerSessionGui, RecentFilesListTheLastFourAcrossRestarts) {
  const std::string program = KV_BIN_DIR "/KvMailer";
  std::vector<std::string> projects;
  for (const char* name : {"P1.kvq", "P2.kvq", "P3.kvq", "P4.kvq", "P5.kvq"})
    projects.push_back(fs::weakly_canonical(MakeProject(name)).string());
  auto recent = [] {
    std::vector<std::string> list;
    kv::shared::SharedSettings s;
    for (const char* n : {"File1", "File2", "File3", "File4"}) {
      const std::string p = s.Text({kv::shared::SettingRoot::User, "Recent File List", n,
                                    kv::shared::SettingType::Text, 0, ""});
      if (!p.empty()) list.push_back(fs::path(p).filename().string());
    }
    return list;
  };
  using Names = std::vector<std::string>;

  StartMailer({projects[0]});
  ASSERT_FALSE(WaitWindow("^P1.kvq - Korvo Mailer$").empty()) << Log();
  for (size_t i = 1; i < projects.size(); ++i) {
    Program next(program, {projects[i]}, dir_);
    EXPECT_EQ(next.Wait(), std::optional<int>(0));
    ASSERT_FALSE(WaitWindow("^P" + std::to_string(i + 1) + "\\.kvq - Korvo Mailer$").empty());
  }
  EXPECT_EQ(recent(), (Names{"P5.kvq", "P4.kvq", "P3.kvq", "P2.kvq"}));
  // The fourth entry from the menu.
  std::string main = WaitMain("^P5.kvq - Korvo Mailer$");
  Keys(main, {"alt+f", "4"});
  main = WaitMain("^P2.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the fourth entry did not open P2";
  EXPECT_EQ(recent(), (Names{"P2.kvq", "P5.kvq", "P4.kvq", "P3.kvq"}));
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();

  // After a restart (an empty project), the list is there.
  StartMailer();
  main = WaitMain("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  Keys(main, {"alt+f", "3"});
  main = WaitMain("^P4.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the third entry did not open P4 after the restart";
  EXPECT_EQ(recent(), (Names{"P4.kvq", "P2.kvq", "P5.kvq", "P3.kvq"}));

  // P3's file is gone: picked, it is reported and leaves the list.
  fs::remove(projects[2]);
  Keys(main, {"alt+f", "4"});
  const std::string error = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(error.empty()) << "the missing file was not reported";
  Keys(error, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_TRUE(WaitFor([&] { return recent() == Names{"P4.kvq", "P2.kvq", "P5.kvq"}; })) << recent().size();
  EXPECT_FALSE(WaitWindow("^P4.kvq - Korvo Mailer$").empty()) << "the open project was replaced";
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

}  // namespace
}  // namespace kv::mailer
