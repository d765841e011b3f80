// The CSV editor, the filter dialog and the Insert IF dialog in the real
// KvMailer under Xvfb, driven with real X input (xdotool).
#include <gtest/gtest.h>

#include <fstream>

#include "mailer/tests/gui_fixture.h"

namespace kv::mailer {
namespace {

using namespace test;
using namespace kv::xtest;

// Typed slower than elsewhere: the grid opens a cell's editor on the first
// key, and the others must reach the editor, not the grid.
constexpr auto kSlowTyping = 60ms;

// Edit a cell, delete a record and add a field in "Edit data", save: the
// CSV file holds exactly those changes.
TEST_F(MailerGui, EditDataChangesReachTheCsvFileOnSave) {
  const std::string project =
      MakeProject("Data.kvq", "Email,Name\nann@example.test,Ann\nbob@example.test,Bob\ncy@example.test,Cy\n");
  StartMailer({project});
  const std::string main = WaitMain("^Data.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project did not open";
  // The "Edit data" tab, clicked (the message editor keeps Ctrl+PageDown,
  // and the Preview page on the way keeps it for its own bodies); the grid
  // takes the focus on cell (1, 1).
  Click(main, 330, 176);
  std::this_thread::sleep_for(200ms);
  StepShot("edit_1_tab");
  // Bob's name becomes Robert; Return ends the edit and moves to Cy.
  Keys(main, {"Down", "Right"});
  Type(main, "Robert", kSlowTyping);
  Keys(main, {"Return"});
  StepShot("edit_2_cell");
  // Delete row, confirmed.
  Keys(main, {"alt+w"});
  const std::string question = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(question.empty()) << "no delete question";
  StepShot("edit_3_question");
  Keys(question, {"Return"});
  EXPECT_TRUE(WaitGone("^Korvo Mailer$"));
  // Add column "City".
  Keys(main, {"alt+a"});
  const std::string name = WaitWindow("^Add column$");
  ASSERT_FALSE(name.empty()) << "no column name prompt";
  Type(name, "City", kSlowTyping);
  Keys(name, {"Return"});
  EXPECT_TRUE(WaitGone("^Add column$"));
  StepShot("edit_4_column");
  // Save: the title loses nothing, the file holds the changes.
  Keys(main, {"ctrl+s"});
  const std::string csv = work_ + "/recipients.csv";
  std::string text;
  WaitFor([&] { return (text = ReadFile(csv)).find("City") != std::string::npos; });
  StepShot("edit_5_saved");
  // The engine writes CSV lines ended by CR LF.
  EXPECT_EQ(text, "Email,Name,City\r\nann@example.test,Ann,\r\nbob@example.test,Robert,\r\n");
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// Edit data's "Field types..." opens the sheet under the editor's caption;
// a field's type is chosen in its own cell of the list: "007", read as a
// number (shown as 7), merges as the text it is once the field is a string.
TEST_F(MailerGui, EditDataFieldTypesAreChosenInTheListsCell) {
  const std::string project = MakeProject("Types.kvq", "Email,Name,Code\nann@example.test,Ann,007\n",
                                          ShopMailing("Hi", "Code &lt;%[Code]%&gt;."));
  StartMailer({project});
  const std::string main = WaitMain("^Types.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project did not open";
  const auto [width, height] = Geometry(main);
  Click(main, 330, 176);
  std::this_thread::sleep_for(200ms);
  // With the page in front, Alt+T presses "Field &types..." (not the Tools
  // menu); Escape closes the sheet unchanged.
  Keys(main, {"alt+t"});
  const std::string byKey = WaitWindow("^Korvo Mailer - Field types$");
  ASSERT_FALSE(byKey.empty()) << "Alt+T did not press Field types" << ScreenForFailure("types_alt_t");
  Keys(byKey, {"Escape"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer - Field types$"));
  // The button itself.
  Click(main, width - 90, 559);
  const std::string sheet = WaitWindow("^Korvo Mailer - Field types$");
  ASSERT_FALSE(sheet.empty()) << "no field types sheet under the editor's caption" << ScreenForFailure("types_sheet");
  StepShot("types_1_sheet");
  // The list has the focus: Code is its last row (End); Return opens its
  // type's drop-down, Up picks "String" and Return takes it.
  Keys(sheet, {"End", "Return"});
  StepShot("types_2_editing");
  Keys(sheet, {"Up", "Return"});
  StepShot("types_3_chosen");
  Keys(sheet, {"alt+o"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer - Field types$"));
  // The Preview's plain page: the code as its text.
  Click(main, 225, 176);
  std::string plain;
  EXPECT_TRUE(WaitFor([&] {
    plain = CopyTextAt(main, width / 3, height / 3);
    return plain.find("Code 007.") != std::string::npos;
  })) << plain << ScreenForFailure("types_preview");
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// One cell edited and saved: every other cell keeps the text the file
// held (formatted numbers, dates, quoted and empty cells); only the edited
// one changes.
TEST_F(MailerGui, EditDataSaveChangesOnlyTheEditedCell) {
  const std::string before =
      "Email,City,Amount,Joined,Note,Spare\r\n"
      "ann@example.test,London,300.00,2024-01-05,\"Hello, world\",\r\n"
      "bob@example.test,Paris,1250.50,05/01/2024,\"12, rue de la Paix\",\r\n";
  const std::string project = MakeProject("Cells.kvq", before);
  StartMailer({project});
  const std::string main = WaitMain("^Cells.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project did not open";
  Click(main, 330, 176);
  std::this_thread::sleep_for(200ms);
  // Ann's City (the focus starts on her Email).
  Keys(main, {"Right"});
  Type(main, "Londres", kSlowTyping);
  Keys(main, {"Return"});
  StepShot("edit_cell_1_typed");
  Keys(main, {"ctrl+s"});
  std::string want = before;
  want.replace(want.find("London"), 6, "Londres");
  const std::string csv = work_ + "/recipients.csv";
  std::string text;
  EXPECT_TRUE(WaitFor([&] { return (text = ReadFile(csv)).find("Londres") != std::string::npos; })) << text;
  EXPECT_EQ(text, want);
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// Edit data's Rename column, Duplicate row, Insert row and a copied cell
// pasted into the new row, saved: the CSV file holds exactly that.
TEST_F(MailerGui, EditDataRenameDuplicateInsertAndPasteReachTheFile) {
  const std::string project = MakeProject("Rows.kvq", "Email,Name\nann@example.test,Ann\nbob@example.test,Bob\n");
  StartMailer({project});
  const std::string main = WaitMain("^Rows.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project did not open";
  Click(main, 330, 176);
  std::this_thread::sleep_for(200ms);
  // The focus is on Ann's Email: its column becomes "Mail".
  Keys(main, {"alt+r"});
  const std::string rename = WaitWindow("^Rename column$");
  ASSERT_FALSE(rename.empty()) << "no rename prompt";
  Keys(rename, {"ctrl+a"});
  Type(rename, "Mail", kSlowTyping);
  Keys(rename, {"Return"});
  ASSERT_TRUE(WaitGone("^Rename column$"));
  // The renamed column stays selected: moving the focus away and back
  // leaves one cell. Ann's row duplicated (the copy above it), then an
  // empty row inserted above that.
  Keys(main, {"Down", "Up", "alt+u"});
  StepShot("rows_1_duplicated");
  Keys(main, {"alt+i"});
  StepShot("rows_2_inserted");
  // Ann's name (a row down, a column right) copied into the empty row.
  Keys(main, {"Down", "Right", "ctrl+c", "Up", "ctrl+v"});
  StepShot("rows_3_pasted");
  Keys(main, {"ctrl+s"});
  const std::string csv = work_ + "/recipients.csv";
  std::string text;
  EXPECT_TRUE(WaitFor([&] { return (text = ReadFile(csv)).find("Mail,") != std::string::npos; })) << text;
  EXPECT_EQ(text, "Mail,Name\r\n,Ann\r\nann@example.test,Ann\r\nann@example.test,Ann\r\nbob@example.test,Bob\r\n");
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// From the Plain page: Attach File (Ctrl+E) with a file chosen through
// Browse, and Insert IF (Ctrl+I) on a field; both statements land in the
// message, saved with the project.
TEST_F(MailerGui, AttachFileAndInsertIfFromAMessagePage) {
  const std::string project = MakeProject("Statements.kvq");
  const std::string attachment = work_ + "/terms.pdf";
  std::ofstream(attachment) << "terms";
  StartMailer({project});
  const std::string main = WaitMain("^Statements.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project did not open";
  Click(main, 500, 400);
  Keys(main, {"ctrl+e"});
  const std::string attach = WaitWindow("^Attach the file\\.\\.\\.$");
  ASSERT_FALSE(attach.empty()) << "no Attach File dialog";
  Keys(attach, {"alt+b"});
  const std::string chooser = WaitWindow("^Select a file$");
  ASSERT_FALSE(chooser.empty()) << "no file chooser";
  Type(chooser, attachment, kSlowTyping);
  Keys(chooser, {"Return"});
  ASSERT_TRUE(WaitGone("^Select a file$"));
  Keys(attach, {"alt+o"});
  ASSERT_TRUE(WaitGone("^Attach the file\\.\\.\\.$")) << ScreenForFailure("attach");
  Keys(main, {"ctrl+i"});
  const std::string insertIf = WaitWindow("^Insert IF$");
  ASSERT_FALSE(insertIf.empty()) << "no Insert IF dialog";
  // The field list has the focus: Email, then Name.
  Keys(insertIf, {"Down", "alt+o"});
  Type(insertIf, "Ann", kSlowTyping);
  Keys(insertIf, {"alt+i"});
  ASSERT_TRUE(WaitGone("^Insert IF$")) << ScreenForFailure("insert_if");
  Keys(main, {"ctrl+s"});
  std::string xml;
  EXPECT_TRUE(WaitFor([&] {
    xml = ReadFile(project);
    return xml.find("ATTACH") != std::string::npos && xml.find("IF") != std::string::npos;
  })) << xml;
  const auto b = xml.find("<plain_text>"), e = xml.find("</plain_text>");
  ASSERT_TRUE(b != std::string::npos && e != std::string::npos) << xml;
  const std::string plain = xml.substr(b, e - b);
  EXPECT_NE(plain.find(attachment), std::string::npos) << plain;
  EXPECT_NE(plain.find("[Name]"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Ann"), std::string::npos) << plain;
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// The project file's filter, with the XML entities read back.
std::string StoredFilter(const std::string& projectPath) {
  const std::string xml = ReadFile(projectPath);
  const auto b = xml.find("<filter>"), e = xml.find("</filter>");
  if (b == std::string::npos || e == std::string::npos) return "<none>";
  std::string f = xml.substr(b + 8, e - b - 8);
  for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    for (size_t at = f.find(entity); at != std::string::npos; at = f.find(entity, at + c.size()))
      f.replace(at, entity.size(), c);
  }
  return f;
}

// Saves with Ctrl+S and ends with File/Exit: no question comes, so the
// document was saved.
void SaveAndExit(const std::string& main, Program& app) {
  Keys(main, {"ctrl+s"});
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app.Wait(), std::optional<int>(0)) << "the program did not end after saving";
}

// A filter built through Set Filter / Build Filter / First Filter (the
// Insert IF dialog in filter mode) with a compare text that XML must escape,
// excluding the matches; saved, reopened and set again: it comes back whole.
TEST_F(MailerGui, FilterBuiltThroughTheDialogsIsStoredAndReopensWhole) {
  const std::string project =
      MakeProject("Filter.kvq", "Email,Name\nann@example.test,Ann\nbob@example.test,Bob\n");
  StartMailer({project});
  std::string main = WaitMain("^Filter.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project did not open";

  Keys(main, {"alt+d", "f"});
  std::string dialog = WaitWindow("^Set filter...$");
  ASSERT_FALSE(dialog.empty()) << "no filter dialog";
  Keys(dialog, {"alt+b"});
  StepShot("filter_1_menu");
  Keys(dialog, {"f"});
  const std::string insertIf = WaitWindow("^Insert IF$");
  ASSERT_FALSE(insertIf.empty()) << "no Insert IF dialog";
  // The field list has the focus: Email, then Name. Insert without a
  // compare text is refused and the dialog keeps the entries.
  Keys(insertIf, {"Down", "alt+i"});
  const std::string refusal = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(refusal.empty()) << "an empty compare text was not refused";
  Keys(refusal, {"Return"});
  EXPECT_TRUE(WaitGone("^Korvo Mailer$"));
  ASSERT_FALSE(WaitWindow("^Insert IF$").empty()) << "the Insert IF dialog closed after the refusal";
  Keys(insertIf, {"alt+o"});
  Type(insertIf, "Ann O'Neil & Co", kSlowTyping);
  StepShot("filter_2_if");
  Keys(insertIf, {"Return"});
  EXPECT_TRUE(WaitGone("^Insert IF$"));
  StepShot("filter_3_condition");
  Keys(dialog, {"alt+e", "alt+s"});
  EXPECT_TRUE(WaitGone("^Set filter...$")) << "the filter was refused";
  SaveAndExit(main, app_);

  const std::string stored = StoredFilter(project);
  EXPECT_EQ(stored.rfind("<%IF ", 0), 0u) << stored;
  EXPECT_NE(stored.find("Name"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"Ann O'Neil & Co\""), std::string::npos) << stored;
  const std::string tail = " THEN \"0\" ELSE \"1\" END IF%>";
  EXPECT_TRUE(stored.size() > tail.size() && stored.substr(stored.size() - tail.size()) == tail) << stored;

  // Reopened: the dialog shows the whole condition with Exclude, and
  // setting it again stores the same filter.
  StartMailer({project});
  main = WaitMain("^Filter.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project did not open again";
  Keys(main, {"alt+d", "f"});
  dialog = WaitWindow("^Set filter...$");
  ASSERT_FALSE(dialog.empty()) << "no filter dialog";
  StepShot("filter_4_reopened");
  Keys(dialog, {"alt+s"});
  EXPECT_TRUE(WaitGone("^Set filter...$")) << "the reopened filter was refused";
  SaveAndExit(main, app_);
  EXPECT_EQ(StoredFilter(project), stored);
}

}  // namespace
}  // namespace kv::mailer
