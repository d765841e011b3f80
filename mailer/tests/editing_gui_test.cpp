// The CSV editor, the filter dialog and the Insert IF dialog in the real
// KvMailer under Xvfb, driven with real X input (xdotool).
#include <gtest/gtest.h>

#include "mailer/tests/x_session.h"

namespace kv::mailer {
namespace {

using namespace test;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Shot(const std::string& name) {
  if (const char* dir = std::getenv("KV_GUI_SHOTS"))
    RunProgram({"import", "-window", "root", std::string(dir) + "/" + name + ".png"}, 20s);
}

void Type(const std::string& window, const std::string& text) {
  Xdo({"windowfocus", "--sync", window});
  Xdo({"type", "--delay", "60", text});
  std::this_thread::sleep_for(300ms);
}

// Edit a cell, delete a record and add a field in "Edit data", save: the
// CSV file holds exactly those changes.
TEST_F(MailerGui, EditDataChangesReachTheCsvFileOnSave) {
  const std::string program = KV_BIN_DIR "/KvMailer";
  const std::string project =
      MakeProject("Data.kvq", "Email,Name\nann@example.test,Ann\nbob@example.test,Bob\ncy@example.test,Cy\n");
  first_ = Start(program, {project}, dir_ + "/work");
  const std::string main = WaitWindow("^Data.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project did not open";
  // The fourth tab; the grid takes the focus on cell (1, 1).
  Keys(main, {"ctrl+Next", "ctrl+Next", "ctrl+Next"});
  Shot("edit_1_tab");
  // Bob's name becomes Robert; Return ends the edit and moves to Cy.
  Keys(main, {"Down", "Right"});
  Type(main, "Robert");
  Keys(main, {"Return"});
  Shot("edit_2_cell");
  // Delete row, confirmed.
  Keys(main, {"alt+w"});
  const std::string question = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(question.empty()) << "no delete question";
  Shot("edit_3_question");
  Keys(question, {"Return"});
  EXPECT_TRUE(WaitGone("^Korvo Mailer$"));
  // Add column "City".
  Keys(main, {"alt+a"});
  const std::string name = WaitWindow("^Add column$");
  ASSERT_FALSE(name.empty()) << "no column name prompt";
  Type(name, "City");
  Keys(name, {"Return"});
  EXPECT_TRUE(WaitGone("^Add column$"));
  Shot("edit_4_column");
  // Save: the title loses nothing, the file holds the changes.
  Keys(main, {"ctrl+s"});
  const std::string csv = dir_ + "/work/recipients.csv";
  const auto end = std::chrono::steady_clock::now() + kWindowTimeout;
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    text = ReadAll(csv);
    if (text.find("City") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  Shot("edit_5_saved");
  // The engine writes CSV lines ended by CR LF.
  EXPECT_EQ(text, "Email,Name,City\r\nann@example.test,Ann,\r\nbob@example.test,Robert,\r\n");
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(WaitExit(first_), std::optional<int>(0));
  first_ = -1;
}

}  // namespace
}  // namespace kv::mailer
