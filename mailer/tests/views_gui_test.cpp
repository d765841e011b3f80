// The message views, the properties bar, the output bar and the send
// progress window of the real KvMailer under Xvfb, driven with real X input
// against the recording SMTP sink: typing into the Plain page and a field
// from the field list mark the project modified and File/Save stores the
// text; typing into Subject
// changes the project; Send Mail shows the progress window with one bar per
// configured thread, the Send Log shows coloured lines that kvmailer.log
// holds as well; Stop in the progress window ends the run.
#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <optional>
#include <regex>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mailer/tests/gui_fixture.h"
#include "shared/relay_starter.h"
#include "tests/peers/peer.h"

namespace kv::mailer {
namespace {

using namespace test;
using namespace kv::xtest;

// The Send Log's text as the user copies it: at the bottom of the maximised
// window.
std::string CopySendLog(const std::string& main) { return CopyTextAt(main, 400, 660); }

// The Server Log tab, the third of the output bar's tabs.
constexpr int kServerLogTabX = 224;
constexpr int kServerLogTabY = 583;
// The middle of the first row of the output bar's log windows.
constexpr int kLogFirstRowY = 612;

// The per-thread bars of the progress window: vertical runs of one colour,
// at least two pixels wide and much taller than wide, side by side. Counted
// along every row of the lower half; the most runs of equal width found on
// one row.
int CountVerticalBars(const Image& img) {
  const Image::Pixel bg = img.At(2, img.height / 2);
  int best = 0;
  for (int y = img.height / 2; y < img.height; ++y) {
    std::vector<std::pair<int, int>> runs;  // start, width
    int x = 0;
    while (x < img.width) {
      const Image::Pixel p = img.At(x, y);
      if (p == bg) {
        ++x;
        continue;
      }
      int end = x;
      while (end < img.width && img.At(end, y) == p) ++end;
      // A bar's inside, not a frame's one-pixel line, and tall: the same
      // colour for at least 20 pixels below.
      if (end - x >= 2) {
        int h = 0;
        while (y + h < img.height && img.At(x + (end - x) / 2, y + h) == p) ++h;
        if (h >= 20 && h >= 2 * (end - x)) runs.push_back({x, end - x});
      }
      x = end;
    }
    for (const auto& r : runs) {
      const int same = static_cast<int>(std::count_if(runs.begin(), runs.end(), [&](const auto& o) {
        return std::abs(o.second - r.second) <= 1;
      }));
      best = std::max(best, same);
    }
  }
  return best;
}

bool HasColour(const Image& img, Image::Pixel want, int fromY) {
  for (int y = std::max(0, fromY); y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.At(x, y) == want) return true;
  return false;
}

using MailerViewsGui = MailerGui;

// View/Output, and the output bar waited for until it shows where the tests
// click: its tab strip takes the place of what was drawn there before.
void ShowOutputBar(const std::string& main, const std::string& shot) {
  auto strip = [&] {
    std::vector<uint8_t> row;
    if (const auto img = Screenshot(main, shot); img && img->height > kServerLogTabY)
      for (int x = 0; x < std::min(img->width, 300); ++x) {
        const Image::Pixel p = img->At(x, kServerLogTabY);
        row.insert(row.end(), {p.r, p.g, p.b});
      }
    return row;
  };
  const std::vector<uint8_t> before = strip();
  Keys(main, {"alt+v", "o"});
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<uint8_t> now = strip();
    return !now.empty() && now != before;
  })) << ScreenForFailure("output_bar");
}

TEST_F(MailerViewsGui, TypeSaveEditSubjectSendAndStop) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));

  ASSERT_NO_FATAL_FAILURE(SendTo(sink.port()));
  kv::shared::SharedSettings s;
  ASSERT_TRUE(s.WriteNumber(kv::shared::setting::ThreadCount, 4));

  // Enough records that the run is still going when Stop is pressed.
  constexpr int kRecords = 20000;
  std::ostringstream csv;
  csv << "Email,Name\r\n";
  for (int i = 0; i < kRecords; ++i) csv << "r" << i << "@example.test,R" << i << "\r\n";
  const std::string project = MakeProject("Spring.kvq", csv.str(), ShopMailing("Spring news", "Hello &lt;%[Name]%&gt;,"));
  StartMailer({project});
  const std::string main = WaitMain("^Spring.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();

  // Typing at the end of the Plain page, then File/Save: the save writes
  // only a modified document, so the text in the file shows both.
  Click(main, 500, 400);
  Press(main, {"ctrl+End"});
  Type(main, " spring is here.");
  // Insert Field (Ctrl+D from the editor): the floating list; a field
  // chosen with the keys goes in at the caret, wrapped in the delimiters
  // (the caret is outside a script block).
  Press(main, {"ctrl+d"});
  const std::string fields = WaitWindow("^Fields$");
  ASSERT_FALSE(fields.empty()) << "no field list";
  Press(fields, {"Down", "Return"});
  ASSERT_TRUE(WaitGone("^Fields$"));
  Press(main, {"ctrl+s"});
  const std::regex saved(R"(Hello &lt;%\[Name\]%&gt;, spring is here\.&lt;%\[(Email|Name)\]%&gt;)");
  ASSERT_TRUE(WaitFor([&] { return std::regex_search(ReadFile(project), saved); })) << ReadFile(project);

  // The Subject edit of the properties bar writes the project at once.
  Click(main, 225, 130);
  Press(main, {"ctrl+a"});
  Type(main, "Summer news");
  Press(main, {"ctrl+s"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(project).find("<subject>Summer news</subject>") != std::string::npos; }))
      << ReadFile(project);

  // Send Mail: the confirmation, OK; the progress window with four bars.
  Press(main, {"alt+m", "s"});
  const std::string confirm = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(confirm.empty()) << "no send confirmation";
  Press(confirm, {"Return"});
  const std::string progress = WaitWindow("^Sending mail\\.\\.\\.$");
  ASSERT_FALSE(progress.empty()) << "no progress window";
  ASSERT_TRUE(WaitFor([&] { return !sink.Messages().empty(); })) << sink.Logs();
  // Shot again until the window has drawn them, however late.
  std::optional<Image> shot;
  WaitFor([&] {
    shot = Screenshot(progress, dir_ + "/progress.ppm");
    return shot && CountVerticalBars(*shot) == 4;
  });
  ASSERT_TRUE(shot);
  EXPECT_EQ(CountVerticalBars(*shot), 4) << dir_ + "/progress.ppm";

  // Stop: the caption says so until the run has ended, then the window goes.
  Press(progress, {"alt+s"});
  ASSERT_TRUE(WaitGone("^Sending mail\\.\\.\\.$"));
  ASSERT_TRUE(WaitGone("^Terminating, please wait\\.\\.\\.$", 60s));
  std::string sendLog;
  ASSERT_TRUE(WaitFor([&] {
    sendLog = CopySendLog(main);
    return sendLog.find("Log finished") != std::string::npos;
  })) << sendLog;
  const size_t sent = sink.Messages().size();
  EXPECT_LT(sent, static_cast<size_t>(kRecords));
  EXPECT_NE(sendLog.find("Start sending..."), std::string::npos);
  for (const auto& m : sink.Messages()) {
    EXPECT_NE(m.bytes.find("Subject: Summer news"), std::string::npos) << m.bytes;
    EXPECT_NE(m.bytes.find(", spring is here."), std::string::npos) << m.bytes;
    break;
  }

  // The lines are coloured: the start and completion dark green, the
  // statistics navy (the output bar is the lower part of the window; a
  // click there first lets the copy's selection go).
  // Shot again until the window has let the selection go, however late.
  Click(main, 400, 660);
  std::optional<Image> mainShot;
  WaitFor([&] {
    mainShot = Screenshot(main, dir_ + "/main.ppm");
    return mainShot && HasColour(*mainShot, {0, 128, 0}, mainShot->height / 2) &&
           HasColour(*mainShot, {0, 0, 128}, mainShot->height / 2);
  });
  ASSERT_TRUE(mainShot);
  EXPECT_TRUE(HasColour(*mainShot, {0, 128, 0}, mainShot->height / 2)) << dir_ + "/main.ppm";
  EXPECT_TRUE(HasColour(*mainShot, {0, 0, 128}, mainShot->height / 2)) << dir_ + "/main.ppm";

  // kvmailer.log holds every line of the window (the window may have let
  // its oldest lines go), CR LF ended.
  const std::string file = ReadFile(dir_ + "/logs/kvmailer.log");
  // Every line ends with CR LF; the window's copy ends its lines with LF.
  std::vector<std::string> fileLines;
  for (size_t at = 0, end; (end = file.find("\r\n", at)) != std::string::npos; at = end + 2)
    if (end > at) fileLines.push_back(file.substr(at, end - at));
  const auto windowLines = Lines(sendLog);
  ASSERT_FALSE(windowLines.empty());
  ASSERT_GE(fileLines.size(), windowLines.size());
  const size_t offset = fileLines.size() - windowLines.size();
  for (size_t i = 0; i < windowLines.size(); ++i) {
    ASSERT_EQ(windowLines[i], fileLines[offset + i]) << "line " << i << " of " << windowLines.size();
  }
  EXPECT_EQ(file.find("\r\n\r\n"), std::string::npos);  // one start of the program: no separator
  EXPECT_EQ(file.substr(file.size() - 2), "\r\n");

  Press(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// The Send Log's pop-up menu: Clear Log, its question answered Yes,
// deletes the log file's old lines.
TEST_F(MailerViewsGui, SendLogMenuClearLogDeletesTheFile) {
  kv::shared::SharedSettings s;
  ASSERT_TRUE(s.WriteText(kv::shared::setting::LogDir, dir_ + "/logs"));
  const std::string file = dir_ + "/logs/kvmailer.log";
  std::ofstream(file, std::ios::binary) << "an old line\r\n";
  const std::string project = MakeProject("Log.kvq");
  StartMailer({project});
  const std::string main = WaitMain("^Log.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  // A right click in the Plain page offers the editor's own menu (Escape
  // closes it); View/Output shows the output bar below the pages.
  Click(main, 500, 400);
  EXPECT_FALSE(ContextMenu(main, 500, 400).empty()) << ScreenForFailure("no_menu");
  StepShot("log_0_editor_menu");
  SendKeys({"Escape"});
  EXPECT_FALSE(Visible("^An assertion failed")) << ScreenForFailure("editor_menu");
  ShowOutputBar(main, dir_ + "/bar.ppm");
  StepShot("log_1_bar");
  // The menu's last entry is Clear Log (Up from none); its question: Yes.
  Click(main, 400, 660);
  EXPECT_FALSE(ContextMenu(main, 400, 660).empty()) << ScreenForFailure("no_menu");
  StepShot("log_2_menu");
  SendKeys({"Up", "Return"});
  const std::string question = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(question.empty()) << "no question before the log file is deleted" << ScreenForFailure("log_menu");
  Press(question, {"alt+y"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(file).find("an old line") == std::string::npos; })) << ReadFile(file);
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// The Send Log's pop-up menu: Write to File switched off keeps a run's
// lines out of kvmailer.log, switched on again the next run's lines reach
// it; Save Log As copies the file to the path chosen.
TEST_F(MailerViewsGui, SendLogMenuWriteToFileAndSaveLogAs) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  ASSERT_NO_FATAL_FAILURE(SendTo(sink.port()));
  const std::string file = dir_ + "/logs/kvmailer.log";
  const std::string project =
      MakeProject("Switch.kvq", "Email,Name\r\nann@example.test,Ann\r\n", ShopMailing("Switch", "Hello"));
  StartMailer({project});
  const std::string main = WaitMain("^Switch.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  auto send = [&](size_t messages) {
    Keys(main, {"alt+m", "s"});
    const std::string confirm = WaitWindow("^Korvo Mailer$");
    ASSERT_FALSE(confirm.empty()) << "no send confirmation";
    Press(confirm, {"Return"});
    ASSERT_TRUE(WaitFor([&] { return sink.Messages().size() == messages; }, 30s)) << sink.Logs();
    ASSERT_TRUE(WaitFor([&] { return CopySendLog(main).find("Log finished") != std::string::npos; }, 30s))
        << ScreenForFailure("switch_run");
  };
  ShowOutputBar(main, dir_ + "/bar.ppm");
  // Write to File off (its mnemonic F), then a run: the file stays as it was.
  Click(main, 400, 660);
  EXPECT_FALSE(ContextMenu(main, 400, 660).empty()) << ScreenForFailure("no_menu");
  StepShot("switch_1_menu");
  SendKeys({"f"});
  std::this_thread::sleep_for(300ms);
  const std::string before = ReadFile(file);
  ASSERT_NO_FATAL_FAILURE(send(1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(file), before);
  // On again: the next run's lines follow in the file.
  Click(main, 400, 660);
  EXPECT_FALSE(ContextMenu(main, 400, 660).empty()) << ScreenForFailure("no_menu");
  SendKeys({"f"});
  std::this_thread::sleep_for(300ms);
  ASSERT_NO_FATAL_FAILURE(send(2));
  std::string after;
  EXPECT_TRUE(WaitFor([&] {
    after = ReadFile(file);
    return after.size() > before.size() && after.find("Log finished", before.size()) != std::string::npos;
  })) << after;
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  // Save Log As (mnemonic S): the file as it stands at the path typed.
  Click(main, 400, 660);
  EXPECT_FALSE(ContextMenu(main, 400, 660).empty()) << ScreenForFailure("no_menu");
  SendKeys({"s"});
  const std::string saveAs = WaitWindow("^Save As$");
  ASSERT_FALSE(saveAs.empty()) << "no Save As dialog" << ScreenForFailure("switch_save");
  Keys(saveAs, {"ctrl+a"});
  Type(saveAs, dir_ + "/copy.log");
  Keys(saveAs, {"Return"});
  ASSERT_TRUE(WaitGone("^Save As$"));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/copy.log") == ReadFile(file); })) << ReadFile(dir_ + "/copy.log");
  EXPECT_FALSE(ReadFile(dir_ + "/copy.log").empty());
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// The Server Log page shows the relay's failure file for the open project
// (LOGS/<project id>.csv in the relay's home). Its pop-up menu: Refresh
// reads the file again at once; Set Refresh Time makes the page follow the
// file at the interval chosen; Save Log As copies the file to the path typed.
TEST_F(MailerViewsGui, ServerLogMenuRefreshRefreshTimeAndSaveLogAs) {
  const auto tags = ShopMailing("Failures", "Hello");
  const std::string id = tags.at("project_id");
  const std::string logs = kv::shared::RelayHome(std::string()) + "LOGS";
  std::filesystem::create_directories(logs);
  const std::string failures = logs + "/" + id + ".csv";
  std::ofstream(failures, std::ios::binary) << "first@example.test,550 no such user\r\n";
  auto append = [&](const std::string& line) { std::ofstream(failures, std::ios::binary | std::ios::app) << line; };
  const std::string project = MakeProject("Failures.kvq", "Email,Name\r\nann@example.test,Ann\r\n", tags);
  StartMailer({project});
  const std::string main = WaitMain("^Failures.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  ShowOutputBar(main, dir_ + "/bar.ppm");
  auto copy = [&] { return CopySendLog(main); };
  auto menu = [&](const std::string& key) {
    Click(main, 400, 660);
    EXPECT_FALSE(ContextMenu(main, 400, 660).empty()) << ScreenForFailure("no_menu");
    SendKeys({key});
  };
  // The Server Log is the bar's third tab (clicked again until its page
  // shows: the bar may still be laying out); the page reads the file on its
  // own at the default interval.
  std::string text;
  ASSERT_TRUE(ClickUntil(main, kServerLogTabX, kServerLogTabY, [&] {
    text = copy();
    return text.find("first@example.test,550 no such user") != std::string::npos;
  })) << text << ScreenForFailure("server_first");
  StepShot("server_1_page");
  EXPECT_NE(text.find("Number of failed messages: 1"), std::string::npos) << text;

  // Set Refresh Time (T) shows its dialog; the interval typed there is the
  // page's from then on.
  auto setInterval = [&](const std::string& seconds) {
    menu("t");
    const std::string interval = WaitWindow("^Set Refresh Time$");
    ASSERT_FALSE(interval.empty()) << "no Set Refresh Time dialog" << ScreenForFailure("server_interval");
    Keys(interval, {"ctrl+a"});
    Type(interval, seconds);
    Keys(interval, {"Return"});
    ASSERT_TRUE(WaitGone("^Set Refresh Time$"));
  };
  // An hour first: from then on nothing but the commands below can show a
  // new line within the minute each check waits, however slow the machine.
  setInterval("3600");
  if (HasFatalFailure()) return;

  // Refresh (R): a line appended since shows without the timer.
  append("second@example.test,550 mailbox full\r\n");
  menu("r");
  ASSERT_TRUE(WaitFor([&] {
    text = copy();
    return text.find("second@example.test,550 mailbox full") != std::string::npos;
  }, 60s)) << text << ScreenForFailure("server_refresh");
  EXPECT_NE(text.find("Number of failed messages: 2"), std::string::npos) << text;

  // Set Refresh Time to one second: a line appended next shows with no
  // further command (the hour set before would not have shown it).
  setInterval("1");
  if (HasFatalFailure()) return;
  append("third@example.test,554 refused\r\n");
  ASSERT_TRUE(WaitFor([&] {
    text = copy();
    return text.find("third@example.test,554 refused") != std::string::npos;
  }, 60s)) << text << ScreenForFailure("server_timer");
  EXPECT_NE(text.find("Number of failed messages: 3"), std::string::npos) << text;

  // Save Log As (S): the failure file as it stands at the path typed.
  menu("s");
  const std::string saveAs = WaitWindow("^Save As$");
  ASSERT_FALSE(saveAs.empty()) << "no Save As dialog" << ScreenForFailure("server_save");
  Keys(saveAs, {"ctrl+a"});
  Type(saveAs, dir_ + "/failures-copy.csv");
  Keys(saveAs, {"Return"});
  ASSERT_TRUE(WaitGone("^Save As$"));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/failures-copy.csv") == ReadFile(failures); }))
      << ReadFile(dir_ + "/failures-copy.csv");
  const std::string copied = ReadFile(dir_ + "/failures-copy.csv");
  for (const char* line : {"first@example.test", "second@example.test", "third@example.test"})
    EXPECT_NE(copied.find(line), std::string::npos) << line << " in " << copied;

  // With no failure file there is nothing to save: said at once, no Save As.
  std::filesystem::remove(failures);
  menu("s");
  const std::string none = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(none.empty()) << "no message for a missing failure file" << ScreenForFailure("server_none");
  EXPECT_TRUE(WaitWindow("^Save As$", 1s).empty());
  Press(none, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// The log windows draw only their visible lines; what the user does with
// them works as in a text window: Home and End scroll to the log's start
// and end, a click and a Shift+click select the text between, a drag
// selects, Ctrl+C and the pop-up menu's Copy put the selection on the
// clipboard, Escape closes nothing. Shown on the Server Log page, whose
// lines come from a file written here.
TEST_F(MailerViewsGui, LogWindowSelectionScrollingAndCopy) {
  const auto tags = ShopMailing("Selecting", "Hello");
  const std::string id = tags.at("project_id");
  const std::string logs = kv::shared::RelayHome(std::string()) + "LOGS";
  std::filesystem::create_directories(logs);
  {
    std::ofstream f(logs + "/" + id + ".csv", std::ios::binary);
    for (int i = 0; i < 40; ++i) f << "user" << i << "@example.test,550 no such user " << i << "\r\n";
  }
  const std::string project = MakeProject("Selecting.kvq", "Email,Name\r\nann@example.test,Ann\r\n", tags);
  StartMailer({project});
  const std::string main = WaitMain("^Selecting.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  ShowOutputBar(main, dir_ + "/bar.ppm");
  // The Server Log tab; everything (Ctrl+A, Ctrl+C) once its page has read
  // the file.
  std::string all;
  ASSERT_TRUE(ClickUntil(main, kServerLogTabX, kServerLogTabY, [&] {
    all = CopySendLog(main);
    return all.find("Number of failed messages: 40") != std::string::npos;
  })) << all << ScreenForFailure("select_all");
  // The page reads the file again every ten seconds, which would start the
  // view over: once an hour from now on (Set Refresh Time, T).
  Click(main, 400, 660);
  EXPECT_FALSE(ContextMenu(main, 400, 660).empty()) << ScreenForFailure("no_menu");
  SendKeys({"t"});
  const std::string interval = WaitWindow("^Set Refresh Time$");
  ASSERT_FALSE(interval.empty()) << "no Set Refresh Time dialog" << ScreenForFailure("select_interval");
  Keys(interval, {"ctrl+a"});
  Type(interval, "3600");
  Keys(interval, {"Return"});
  ASSERT_TRUE(WaitGone("^Set Refresh Time$"));
  const std::string first = all.substr(0, all.find('\n'));
  ASSERT_EQ(first, "List of messages local SMTP server failed to deliver (all attempts failed)");
  auto copyFirstRow = [&] {
    // A click at the first row's start, Shift+click past its end, Ctrl+C.
    return CopiedText([&] {
      Click(main, 3, kLogFirstRowY);
      Xdo({"keydown", "shift"});
      Click(main, 900, kLogFirstRowY);
      Xdo({"keyup", "shift"});
      SendKeys({"ctrl+c"});
    });
  };
  // The view followed the end: its first row is not the log's first line.
  const std::string atEnd = copyFirstRow();
  EXPECT_NE(atEnd, first);
  EXPECT_NE(all.find("\n" + atEnd + "\n"), std::string::npos) << atEnd;
  // Home: the first row shows the log's first line; End goes back.
  SendKeys({"Home"});
  EXPECT_EQ(copyFirstRow(), first) << ScreenForFailure("select_home");
  SendKeys({"End"});
  EXPECT_EQ(copyFirstRow(), atEnd) << ScreenForFailure("select_end");
  // Page Up shows earlier lines.
  SendKeys({"Prior"});
  const std::string pageUp = copyFirstRow();
  EXPECT_LT(all.find("\n" + pageUp + "\n"), all.find("\n" + atEnd + "\n")) << pageUp;
  // A drag over two rows, copied from the pop-up menu: the text from the
  // press to the release, the rows joined with a line break.
  SendKeys({"Home"});
  Xdo({"mousemove", "--window", main, "3", std::to_string(kLogFirstRowY)});
  Xdo({"mousedown", "1"});
  Xdo({"mousemove", "--window", main, "200", std::to_string(kLogFirstRowY + 20)});
  Xdo({"mousemove", "--window", main, "200", std::to_string(kLogFirstRowY + 40)});
  Xdo({"mouseup", "1"});
  std::this_thread::sleep_for(300ms);
  const std::string dragged = CopiedText([&] {
    Xdo({"click", "3"});
    EXPECT_FALSE(WaitMenu().empty()) << ScreenForFailure("no_menu");
    StepShot("select_1_menu");
    SendKeys({"Down", "Return"});  // Copy, the menu's first entry
  });
  EXPECT_EQ(dragged.compare(0, first.size() + 1, first + "\n"), 0) << dragged;
  EXPECT_GT(dragged.size(), first.size() + 1) << dragged;
  EXPECT_EQ(all.compare(0, dragged.size(), dragged), 0) << dragged;
  // Escape in the log closes nothing.
  SendKeys({"Escape"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Visible("^Selecting.kvq - Korvo Mailer$"));
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

}  // namespace
}  // namespace kv::mailer
