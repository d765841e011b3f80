// The main frame's rules: pane sets, clock and position texts, the command
// table, Edit routing, and the Server Log reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <set>
#include <thread>

#include "mailer/core/commands.h"
#include "mailer/core/server_log.h"
#include "mailer/core/status_panes.h"
#include "mailer/tests/support.h"

namespace kv::mailer {
namespace {

// Checks the frame's rules as plain functions and tables, with no window: status panes, command
// table, Edit commands and the Server Log page. Edit commands are decided from the state of a fake
// target, which also records the calls that get through to it. The Server Log goes from a project
// id to a file path, from the file to lines, and from the lines to a coloured page, and the tests
// follow those steps. Tests that need a file create it in a scratch folder and remove that folder
// at the end. The tests share no state, so their order does not matter.
std::vector<int> Ids(bool sending) {
  std::vector<int> ids;
  for (const PaneSpec& p : PaneSet(sending)) ids.push_back(p.id);
  return ids;
}

TEST(StatusPanes, IdleAndSendingSetsInOrderWithTheirTips) {
  using namespace pane;
  EXPECT_EQ(Ids(false), (std::vector<int>{kMessage, kPosition, kInsert, kCapsLock, kClock}));
  // The progress pane is inserted second, which moves the position pane from index 1 to 2 and all
  // later ones likewise. An index is therefore valid for one mode only and has to be looked up
  // again when sending starts or ends.
  EXPECT_EQ(Ids(true), (std::vector<int>{kMessage, kProgress, kPosition, kInsert, kCapsLock, kClock}));
  struct Tip {
    int id;
    const char* tip;
  } tips[] = {{kMessage, "Status Bar"},        {kPosition, "Current position"}, {kInsert, "Insert Status"},
              {kCapsLock, "CapsLock Status"}, {kClock, "Current time"},        {kProgress, "Overall progress"}};
  for (const Tip& t : tips) {
    for (bool sending : {false, true}) {
      const int i = PaneIndex(sending, t.id);
      // A pane missing from a mode has index -1, which must not be used to index the set. Here
      // that is the progress pane while idle.
      if (i < 0) continue;
      EXPECT_EQ(PaneSet(sending)[i].tip, t.tip);
    }
  }
  EXPECT_EQ(PaneIndex(false, kProgress), -1);
  EXPECT_EQ(PaneSet(true)[PaneIndex(true, kProgress)].fixedWidth, 200);
  // The clock is the last pane in both modes.
  EXPECT_EQ(PaneSet(false)[ClockPaneIndex(false)].id, kClock);
  EXPECT_EQ(PaneSet(true)[ClockPaneIndex(true)].id, kClock);
  // The reserving texts: runs of 11 and 38 spaces.
  EXPECT_EQ(PaneSet(false)[PaneIndex(false, kClock)].text, std::string(11, ' '));
  EXPECT_EQ(PaneSet(false)[PaneIndex(false, kPosition)].text, std::string(38, ' '));
}

TEST(StatusPanes, ClockAndPositionTexts) {
  EXPECT_EQ(ClockText(0, 0), "00:00");
  EXPECT_EQ(ClockText(9, 5), "09:05");
  EXPECT_EQ(ClockText(23, 59), "23:59");
  EXPECT_EQ(PositionText(0, 0), "Ln 1, Col 1");
  EXPECT_EQ(PositionText(41, 9), "Ln 42, Col 10");
}

TEST(Commands, TableHasUniqueIdsInTheToolkitsRangeAndKnownMenus) {
  std::set<int> seen;
  for (const CommandSpec& c : CommandTable()) {
    // Separators all share id 0, so they are left out of the uniqueness check, and looking up 0
    // further down must find nothing rather than the first separator.
    if (c.kind == ItemKind::Separator) {
      EXPECT_EQ(c.id, 0);
      continue;
    }
    EXPECT_TRUE(seen.insert(c.id).second) << c.text;
    EXPECT_GT(c.id, cmd::kFirst);
    EXPECT_LT(c.id, 0x7fff) << c.text;
    EXPECT_NE(c.text.find('&'), std::string::npos) << "no mnemonic: " << c.text;
    // Compares addresses, not contents: the lookup has to return the table's own entry, so the
    // table must live in lasting storage and not be rebuilt on each call.
    EXPECT_EQ(FindCommand(c.id), &c);
  }
  EXPECT_EQ(MenuTitles(),
            (std::vector<std::string>{"&File", "&Edit", "&View", "&Mail", "&Database", "&Tools", "&Help"}));
  EXPECT_EQ(FindCommand(0), nullptr);
  ASSERT_NE(FindCommand(cmd::kAppAbout), nullptr);
  EXPECT_EQ(FindCommand(cmd::kAppAbout)->menu, "&Help");
}

// Each mnemonic of the mailing menus reaches one entry, so a user's keys
// (and the Xvfb tests) never land on the wrong command.
TEST(Commands, MailingMenusHaveDistinctMnemonics) {
  for (const std::string menu : {"&File", "&Mail", "&Database", "&Tools", "&Help"}) {
    // A fresh set for each menu, because the same letter may serve in two different menus. Edit
    // and View are not in the list, so a clash there would not show up here.
    std::set<char> keys;
    for (const CommandSpec& c : CommandTable()) {
      if (c.menu != menu || c.kind == ItemKind::Separator) continue;
      const auto amp = c.text.find('&');
      ASSERT_NE(amp, std::string::npos) << c.text;
      // The mnemonic is the character after the ampersand, compared without case: "&Send Mail"
      // gives s and "&Test Run" gives t. The cast to unsigned char is needed because tolower is
      // undefined for negative values.
      EXPECT_TRUE(keys.insert(static_cast<char>(std::tolower(static_cast<unsigned char>(c.text[amp + 1])))).second)
          << menu << ": " << c.text;
    }
  }
  ASSERT_NE(FindCommand(cmd::kMailSend), nullptr);
  EXPECT_EQ(FindCommand(cmd::kMailSend)->text, "&Send Mail\tCtrl+M");
  EXPECT_EQ(FindCommand(cmd::kMailTestRun)->text, "&Test Run");
  EXPECT_EQ(FindCommand(cmd::kDbRefresh)->text, "&Refresh Database\tCtrl+R");
}

// By default nothing can be undone, cut or pasted, the text is empty and the editor is disabled,
// so a test switches on just the state it is about. Execute records the number of the editor
// command, which ties the expected strings to the order of that enumeration.
class FakeTarget final : public IEditTarget {
 public:
  Kind k = Kind::Editor;
  bool undo = false, redo = false, cut = false, copy = false, paste = false, empty = true, enabled = false;
  std::vector<std::string> calls;
  Kind kind() const override { return k; }
  bool CanUndo() override { return undo; }
  bool CanRedo() override { return redo; }
  bool CanCut() override { return cut; }
  bool CanCopy() override { return copy; }
  bool CanPaste() override { return paste; }
  bool TextEmpty() override { return empty; }
  bool Enabled() override { return enabled; }
  void Undo() override { calls.push_back("Undo"); }
  void Redo() override { calls.push_back("Redo"); }
  void Cut() override { calls.push_back("Cut"); }
  void Copy() override { calls.push_back("Copy"); }
  void Paste() override { calls.push_back("Paste"); }
  void Clear() override { calls.push_back("Clear"); }
  void SelectAll() override { calls.push_back("SelectAll"); }
  void Execute(EditorCommand c) override { calls.push_back("Execute" + std::to_string(static_cast<int>(c))); }
};

TEST(EditCommands, EnableRulesForEditorAndCsvEditor) {
  using K = IEditTarget::Kind;
  struct Case {
    int id;
    K kind;
    std::function<void(FakeTarget&)> state;
    bool enabled;
  };
  auto none = [](FakeTarget&) {};
  // The two editors follow different rules. The text editor is asked for its state, except for
  // Clear and Goto, which are on regardless. The CSV editor has Cut, Copy, Paste and Clear on
  // without being asked, and Undo, Select All, Replace and Goto off even where the state would
  // allow them.
  const Case cases[] = {
      {cmd::kEditUndo, K::Editor, none, false},
      {cmd::kEditUndo, K::Editor, [](FakeTarget& t) { t.undo = true; }, true},
      {cmd::kEditUndo, K::CsvEditor, [](FakeTarget& t) { t.undo = true; }, false},
      {cmd::kEditRedo, K::Editor, [](FakeTarget& t) { t.redo = true; }, true},
      {cmd::kEditCut, K::Editor, none, false},
      {cmd::kEditCut, K::Editor, [](FakeTarget& t) { t.cut = true; }, true},
      {cmd::kEditCut, K::CsvEditor, none, true},
      {cmd::kEditCopy, K::CsvEditor, none, true},
      {cmd::kEditPaste, K::Editor, [](FakeTarget& t) { t.paste = true; }, true},
      {cmd::kEditPaste, K::CsvEditor, none, true},
      {cmd::kEditClear, K::Editor, none, true},
      {cmd::kEditClear, K::CsvEditor, none, true},
      {cmd::kEditSelectAll, K::Editor, none, false},
      {cmd::kEditSelectAll, K::Editor, [](FakeTarget& t) { t.empty = false; }, true},
      {cmd::kEditSelectAll, K::CsvEditor, [](FakeTarget& t) { t.empty = false; }, false},
      {cmd::kEditFind, K::Editor, none, false},
      {cmd::kEditFind, K::Editor, [](FakeTarget& t) { t.enabled = true; }, true},
      {cmd::kEditFindNext, K::Editor, [](FakeTarget& t) { t.enabled = true; }, true},
      {cmd::kEditReplace, K::CsvEditor, [](FakeTarget& t) { t.enabled = true; }, false},
      {cmd::kEditGoto, K::Editor, none, true},
      {cmd::kEditGoto, K::CsvEditor, none, false},
  };
  for (const Case& c : cases) {
    FakeTarget t;
    t.k = c.kind;
    c.state(t);
    EXPECT_EQ(EditCommandEnabled(c.id, true, &t), c.enabled) << FindCommand(c.id)->text;
    // No project open, or no editor: everything off.
    EXPECT_FALSE(EditCommandEnabled(c.id, false, &t));
    EXPECT_FALSE(EditCommandEnabled(c.id, true, nullptr));
  }
  FakeTarget t;
  // An id outside the Edit menu is refused even with a project open and a target present, so this
  // function cannot serve as a general test for other commands.
  EXPECT_FALSE(EditCommandEnabled(cmd::kAppAbout, true, &t));
}

TEST(EditCommands, RoutingReachesTheActiveEditorOnlyWhenEnabled) {
  FakeTarget editor;
  editor.undo = editor.cut = true;
  editor.empty = false;
  editor.enabled = true;
  for (int id : {cmd::kEditUndo, cmd::kEditCut, cmd::kEditClear, cmd::kEditSelectAll, cmd::kEditFind,
                 cmd::kEditFindNext, cmd::kEditReplace, cmd::kEditGoto})
    EXPECT_TRUE(RouteEditCommand(id, true, &editor));
  // Redo is the one command here whose state was left off. It returns false and leaves no entry in
  // the call list, so routing repeats the enable check itself and does not rely on the menu being
  // greyed.
  EXPECT_FALSE(RouteEditCommand(cmd::kEditRedo, true, &editor));
  EXPECT_EQ(editor.calls, (std::vector<std::string>{"Undo", "Cut", "Clear", "SelectAll", "Execute0", "Execute1",
                                                    "Execute2", "Execute3"}));
  FakeTarget csv;
  csv.k = IEditTarget::Kind::CsvEditor;
  // Undo comes last and is missing from the expected calls, as it is off for this kind of editor.
  for (int id : {cmd::kEditCut, cmd::kEditCopy, cmd::kEditPaste, cmd::kEditClear, cmd::kEditUndo})
    RouteEditCommand(id, true, &csv);
  EXPECT_EQ(csv.calls, (std::vector<std::string>{"Cut", "Copy", "Paste", "Clear"}));
  // Cut worked a moment ago on the same target; the false argument, meaning no open project, is
  // what blocks it now.
  EXPECT_FALSE(RouteEditCommand(cmd::kEditCut, false, &csv));
}

// ---- Server Log ---------------------------------------------------------

TEST(ServerLog, ProjectIdMustBeAGuidBeforeItNamesAFile) {
  // The accepted form is 36 characters, hex digits in either case with hyphens after the 8th,
  // 12th, 16th and 20th digit, and no braces. The refused rows break one rule or another: a length
  // of 35 or 37, a letter in place of a hyphen, a slash or a g among the digits. This matters
  // because the id becomes part of a path, and a slash or dots could lead out of the LOGS folder.
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"../../../etc/passwd", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bxd9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-7086772895/e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProjectGuid(c.id), c.ok) << c.id;
    EXPECT_EQ(FailureFilePath("/srv/relay", c.id).has_value(), c.ok) << c.id;
  }
  EXPECT_EQ(FailureFilePath("/srv/relay", "0f8fad5b-d9cb-469f-a165-70867728950e"),
            "/srv/relay/LOGS/0f8fad5b-d9cb-469f-a165-70867728950e.csv");
  EXPECT_EQ(FailureFilePath("/srv/relay/", "0f8fad5b-d9cb-469f-a165-70867728950e"),
            "/srv/relay/LOGS/0f8fad5b-d9cb-469f-a165-70867728950e.csv");
  // An empty root yields no path even for a valid id; joined as it stands, it would point to a
  // LOGS folder at the top of the file system.
  EXPECT_FALSE(FailureFilePath("", "0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST(ServerLog, MissingFileShowsHeadingAndZeroCount) {
  const auto page = ServerLogPage(ReadFailureFile("/nonexistent/LOGS/x.csv"));
  // A page has four fixed lines around the entries: heading, blank, then the entries, blank, and
  // the count. No entries give 4 lines, and the four entries of the next test give 8.
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0].text, "List of messages local SMTP server failed to deliver (all attempts failed)");
  EXPECT_EQ(page[0].colour, kDarkRed);
  EXPECT_EQ(page[1].text, "");
  EXPECT_EQ(page[2].text, "");
  EXPECT_EQ(page[3].text, "Number of failed messages: 0");
  EXPECT_EQ(page[3].colour, kDarkGreen);
}

TEST(ServerLog, ReadsLinesAsTheyAreWithBounds) {
  const std::string dir = test::ScratchDir("serverlog");
  const std::string path = dir + "/f.csv";
  {
    std::ofstream f(path, std::ios::binary);
    // Covers both line endings, a line far over the limit and a last line without an ending. The
    // long line is cut to 100 bytes and its remainder dropped; were it carried over, the 10000
    // bytes would turn into 100 entries and spoil the count.
    f << "a@x.test,550 no such user\r\nb@x.test,timeout\n" << std::string(10000, 'z') << "\nlast-without-newline";
  }
  FailureFileLimits limits;
  limits.maxLineBytes = 100;
  const auto lines = ReadFailureFile(path, limits);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a@x.test,550 no such user");
  EXPECT_EQ(lines[1], "b@x.test,timeout");
  EXPECT_EQ(lines[2], std::string(100, 'z'));
  EXPECT_EQ(lines[3], "last-without-newline");
  const auto page = ServerLogPage(lines);
  EXPECT_EQ(page.size(), 8u);
  EXPECT_EQ(page[2].text, "a@x.test,550 no such user");
  EXPECT_EQ(page[2].colour, kBlack);
  EXPECT_EQ(page.back().text, "Number of failed messages: 4");

  // The line length limit from above still applies. The count now stops at two although the file
  // holds four lines.
  limits.maxLines = 2;
  EXPECT_EQ(ReadFailureFile(path, limits).size(), 2u);
  std::filesystem::remove_all(dir);
}

// The relay appends while the page refreshes: the reader takes no lock, so
// a writer holding the file's lock is never kept waiting and nothing it
// writes is lost.
TEST(ServerLog, ReadingNeverLocksOutTheRelaysAppends) {
  const std::string dir = test::ScratchDir("serverlog-lock");
  const std::string path = dir + "/f.csv";
  const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(w, 0);
  // The lock is held until the descriptor is closed after the join. A reader that tried to take it
  // through its own descriptor would wait for a close that comes later on the same thread, so the
  // test would hang rather than pass.
  ASSERT_EQ(::flock(w, LOCK_EX), 0);  // a writer holding an exclusive lock
  constexpr int kLines = 2000;
  std::thread writer([w] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = std::string("r").append(std::to_string(i)).append("@x.test,failed\n");
      // Each line goes out in one write on a descriptor opened for appending. A failed assertion
      // here leaves only the lambda, so the thread ends early and the final count exposes the
      // shortfall.
      ASSERT_EQ(::write(w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  });
  size_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    const size_t n = ReadFailureFile(path).size();
    // Equal counts are allowed, since the writer may not have run between two reads.
    EXPECT_GE(n, seen);  // never fewer than before: nothing was cut away
    seen = n;
  }
  writer.join();
  ::close(w);
  const auto lines = ReadFailureFile(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  // Numbering starts at 0, so the last of the 2000 lines is 1999.
  EXPECT_EQ(lines.back(), "r1999@x.test,failed");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::mailer
