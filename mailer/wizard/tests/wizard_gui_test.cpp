// The new-project wizard in the real KvMailer under Xvfb, driven with real X
// input (xdotool): File/New from a CSV file to a finished project (a type
// change refused for a text, another accepted), saved and opened again; the
// Field Types sheet writing into the project's source; and the same road
// from a SQLite data source to a table whose name needs quoting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "mailer/tests/gui_fixture.h"
#include "tests/peers/peer.h"

namespace kv::mailer {
namespace {

namespace fs = std::filesystem;
using namespace kv::xtest;

class WizardGui : public test::MailerGui {
 protected:
  // The driver manager's files; the Access driver is registered so that no
  // warning stops the start.
  void Odbc(kv::test::OdbcConfig& odbc) {
    ASSERT_TRUE(odbc.ready());
    std::ofstream(odbc.dir() + "/odbcinst.ini", std::ios::app) << "\n[MDBTools]\nDriver=libmdbodbc.so\n";
  }
  std::string StartAndWait(const std::vector<std::string>& args = {}) {
    StartMailer(args);
    return WaitWindow(args.empty() ? "^Untitled - Korvo Mailer$" : " - Korvo Mailer$");
  }
  // File/New up to the wizard's first page.
  std::string OpenWizard(const std::string& main) {
    Keys(main, {"alt+f", "n"});
    return WaitWindow("^Korvo Mailer - Data Source$");
  }
  // The CSV file choice, the file `csv` named, on to the field list.
  void CsvFileToFieldList(const std::string& wizard, const std::string& csv) {
    Keys(wizard, {"alt+c", "alt+n"});
    ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - CSV Source File"));
    Type(wizard, csv);  // the file name has the focus
    Keys(wizard, {"alt+n"});
    ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - Field list"));
  }
  // Message Information and General Information, then Finish.
  void FinishFromMessagePage(const std::string& wizard) {
    ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - Message Information"));
    Type(wizard, "Ann Sender");
    Keys(wizard, {"Tab"});
    Type(wizard, "ann@example.test");
    // receipt name, recipient field (its first entry stays), reply-to name and
    // address, then the subject; Return there is Next.
    Keys(wizard, {"Tab", "Tab", "Tab", "Tab", "Tab"});
    Type(wizard, "Spring news");
    Keys(wizard, {"Return"});
    ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - General Information"));
    Keys(wizard, {"alt+f"});
    ASSERT_TRUE(WaitGone("^Korvo Mailer - General Information$"));
  }
  // File/Save of the new project under `path`.
  void SaveAs(const std::string& main, const std::string& path) {
    Keys(main, {"ctrl+s"});
    const std::string dlg = WaitWindow("^Save As$");
    ASSERT_FALSE(dlg.empty()) << "no save dialog";
    Keys(dlg, {"ctrl+a"});
    Type(dlg, path);
    Keys(dlg, {"Return"});
    ASSERT_FALSE(
        WaitWindow(std::string("^").append(fs::path(path).filename().string()).append(" - Korvo Mailer$")).empty())
        << "the project was not saved";
  }
  void Exit(const std::string& main) {
    Keys(main, {"alt+f", "x"});
    EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
  }
};

TEST_F(WizardGui, FileNewFromACsvFileToASavedProject) {
  KV_REQUIRE_PEER("odbc_sqlite");
  kv::test::OdbcConfig odbc;
  Odbc(odbc);
  const std::string csv = work_ + "/people.csv";
  std::ofstream(csv) << "Email,Name,Code\nann@example.test,Ann,12\nbob@example.test,Bob,n/a\n";
  const std::string main = StartAndWait();
  ASSERT_FALSE(main.empty()) << "main window did not appear";
  const std::string wizard = OpenWizard(main);
  ASSERT_FALSE(wizard.empty()) << "the wizard did not open";

  // CSV file, an existing one.
  ASSERT_NO_FATAL_FAILURE(CsvFileToFieldList(wizard, csv));

  // Name as Numeric, chosen in the type's own cell (Return opens its
  // drop-down on the current type, Down picks the next, Return takes it):
  // "Ann" is no number, the page says so and stays.
  Keys(wizard, {"Down", "Return", "Down", "Return", "alt+n"});
  const std::string refused = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(refused.empty()) << "no conversion error shown";
  Keys(refused, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_EQ(Title(wizard), "Korvo Mailer - Field list");
  // Back to the CSV page and on again: the list is read anew (Name kept its
  // type); Code (read as text for its "n/a") becomes Numeric.
  // "< Back" (no mnemonic), left of "Next >" at the bottom right.
  const auto [wizardWidth, wizardHeight] = Geometry(wizard);
  Click(wizard, wizardWidth - 228, wizardHeight - 26);
  ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - CSV Source File")) << ScreenForFailure("wizard_back");
  Keys(wizard, {"alt+n"});
  ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - Field list"));
  // Code is the last row (End); the list is filled after the title changed.
  std::this_thread::sleep_for(1s);
  Keys(wizard, {"End", "Return", "Down", "Return", "alt+n"});
  FinishFromMessagePage(wizard);

  const std::string saved = work_ + "/spring.kvq";
  SaveAs(main, saved);
  const std::string xml = ReadFile(saved);
  EXPECT_NE(xml.find("<database type=\"4\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<sender_name>Ann Sender</sender_name>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<sender_email>ann@example.test</sender_email>"), std::string::npos);
  EXPECT_NE(xml.find("<subject>Spring news</subject>"), std::string::npos);
  EXPECT_NE(xml.find("<receipt_db_field>Email</receipt_db_field>"), std::string::npos);

  // The Field Types sheet works on the project's source: Name as Numeric
  // fails there too, and the sheet closes.
  const std::string now = WaitWindow("^spring.kvq - Korvo Mailer$");
  Keys(now, {"ctrl+t"});
  const std::string sheet = WaitWindow("^Field types$");
  ASSERT_FALSE(sheet.empty()) << "the Field Types sheet did not open";
  Keys(sheet, {"Down", "Return", "Down", "Return", "alt+o"});
  const std::string failed = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(failed.empty()) << "the sheet wrote nothing";
  Keys(failed, {"Return"});
  EXPECT_TRUE(WaitGone("^Field types$"));
  Exit(now);

  // Opened again, the saved project has its source and its header.
  const std::string again = StartAndWait({saved});
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(Title(again), "spring.kvq - Korvo Mailer");
  Exit(again);
}

TEST_F(WizardGui, FileNewFromASqliteDataSourceOpensItsTable) {
  KV_REQUIRE_PEER("odbc_sqlite");
  kv::test::OdbcConfig odbc;
  Odbc(odbc);
  ASSERT_TRUE(odbc.AddSqliteDsn("Korvo Mailer demo", odbc.dir() + "/demo.sqlite",
                                "CREATE TABLE \"Order Details\" (email TEXT, item TEXT);"
                                "INSERT INTO \"Order Details\" VALUES ('od@example.test', 'x');"
                                "CREATE TABLE recipients (email TEXT);"));
  const std::string main = StartAndWait();
  ASSERT_FALSE(main.empty());
  const std::string wizard = OpenWizard(main);
  ASSERT_FALSE(wizard.empty());
  // The ODBC choice and the mailer's data source are preselected.
  Keys(wizard, {"alt+n"});
  ASSERT_TRUE(WaitTitle(wizard, "Korvo Mailer - Select Data Table"));
  // The list, sorted: "Order Details" first.
  Keys(wizard, {"Down", "Home", "alt+n"});
  FinishFromMessagePage(wizard);
  const std::string saved = work_ + "/orders.kvq";
  SaveAs(main, saved);
  const std::string xml = ReadFile(saved);
  EXPECT_NE(xml.find("<database type=\"1\""), std::string::npos) << xml;
  const bool quoted = xml.find("SELECT * FROM &quot;Order Details&quot;") != std::string::npos ||
                      xml.find("SELECT * FROM \"Order Details\"") != std::string::npos;
  EXPECT_TRUE(quoted) << xml;
  EXPECT_NE(xml.find("<receipt_db_field>email</receipt_db_field>"), std::string::npos) << xml;

  // Database/Change: the wizard in change mode ends on the field list of a
  // CSV file with Finish; the project keeps its header and takes the file.
  const std::string csv = work_ + "/more.csv";
  std::ofstream(csv) << "email,name\nmore@example.test,More\n";
  const std::string now = WaitWindow("^orders.kvq - Korvo Mailer$");
  Keys(now, {"alt+d", "c"});
  const std::string sure = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(sure.empty()) << "Change asked nothing";
  Keys(sure, {"Return"});
  const std::string change = WaitWindow("^Korvo Mailer - Data Source$");
  ASSERT_FALSE(change.empty()) << "the wizard did not open for Change";
  ASSERT_NO_FATAL_FAILURE(CsvFileToFieldList(change, csv));
  Keys(change, {"alt+f"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer - Field list$"));
  Keys(now, {"ctrl+s"});
  WaitFor([&] { return ReadFile(saved).find("<database type=\"4\"") != std::string::npos; });
  const std::string changed = ReadFile(saved);
  EXPECT_NE(changed.find("<database type=\"4\""), std::string::npos) << changed;
  EXPECT_NE(changed.find("<sender_name>Ann Sender</sender_name>"), std::string::npos);
  EXPECT_NE(changed.find("<receipt_db_field>email</receipt_db_field>"), std::string::npos) << changed;
  Exit(now);
}

TEST_F(WizardGui, MailMergeInformationChangesTheOpenProjectOnOkOnly) {
  KV_REQUIRE_PEER("odbc_sqlite");
  kv::test::OdbcConfig odbc;
  Odbc(odbc);
  const std::string csv = work_ + "/people.csv";
  std::ofstream(csv) << "Name,Email\nAnn,ann@example.test\n";
  const std::string main = StartAndWait();
  ASSERT_FALSE(main.empty()) << "main window did not appear";
  const std::string wizard = OpenWizard(main);
  ASSERT_FALSE(wizard.empty()) << "the wizard did not open";
  ASSERT_NO_FATAL_FAILURE(CsvFileToFieldList(wizard, csv));
  Keys(wizard, {"alt+n"});
  FinishFromMessagePage(wizard);
  const std::string saved = work_ + "/info.kvq";
  SaveAs(main, saved);
  // The wizard preselected the first field; the sheet keeps what the project holds.
  ASSERT_NE(ReadFile(saved).find("<receipt_db_field>Name</receipt_db_field>"), std::string::npos);
  const std::string now = WaitWindow("^info.kvq - Korvo Mailer$");
  ASSERT_FALSE(now.empty());

  // A new sender name and subject, the recipient field moved to Email; OK.
  Keys(now, {"alt+m", "m"});
  std::string sheet = WaitWindow("^Mail Merge Information$");
  ASSERT_FALSE(sheet.empty()) << "the sheet did not open";
  Keys(sheet, {"alt+n", "ctrl+a"});
  Type(sheet, "Bea Sender");
  Keys(sheet, {"alt+s", "ctrl+a"});
  Type(sheet, "Autumn news");
  // From the receipt name, Tab reaches the recipient field list.
  Keys(sheet, {"alt+t", "Tab", "Down", "alt+o"});
  ASSERT_TRUE(WaitGone("^Mail Merge Information$"));
  Keys(now, {"ctrl+s"});
  std::string xml;
  WaitFor([&] { return (xml = ReadFile(saved)).find("<sender_name>Bea Sender</sender_name>") != std::string::npos; });
  ASSERT_NE(xml.find("<sender_name>Bea Sender</sender_name>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<subject>Autumn news</subject>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<sender_email>ann@example.test</sender_email>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<receipt_db_field>Email</receipt_db_field>"), std::string::npos) << xml;

  // An empty sender name is refused and the sheet stays; Cancel then
  // leaves the project as it was: File/Exit asks nothing.
  Keys(now, {"alt+m", "m"});
  sheet = WaitWindow("^Mail Merge Information$");
  ASSERT_FALSE(sheet.empty()) << "the sheet did not open again";
  Keys(sheet, {"alt+n", "ctrl+a", "BackSpace", "alt+o"});
  const std::string refused = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(refused.empty()) << "an empty sender name was accepted";
  Keys(refused, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  ASSERT_FALSE(WaitWindow("^Mail Merge Information$").empty()) << "the sheet closed on a refused OK";
  Type(sheet, "Cy Sender");
  Keys(sheet, {"Escape"});
  ASSERT_TRUE(WaitGone("^Mail Merge Information$"));
  Exit(now);
  EXPECT_NE(ReadFile(saved).find("<sender_name>Bea Sender</sender_name>"), std::string::npos);
}

}  // namespace
}  // namespace kv::mailer
