// The message views, the properties bar, the output bar and the send
// progress window of the real KvMailer under Xvfb, driven with real X input
// against the recording SMTP sink: typing into the Plain page marks the
// project modified and File/Save stores the text; typing into Subject
// changes the project; Send Mail shows the progress window with one bar per
// configured thread, the Send Log shows coloured lines that kvmailer.log
// holds as well; Stop in the progress window ends the run.
#include <gtest/gtest.h>

#include <filesystem>

#include "mailer/tests/gui_support.h"
#include "mailer/tests/support.h"
#include "shared/sending_settings.h"
#include "tests/peers/peer.h"

namespace kv::mailer {
namespace {

namespace fs = std::filesystem;
using namespace gui;

// The Send Log's text as the user copies it: a click into the log at the
// bottom of the maximised window, Select All and Copy, read back from the
// clipboard.
std::string CopySendLog(const std::string& main) {
  Click(main, 400, 660);
  Xdo({"key", "--clearmodifiers", "ctrl+a"});
  Xdo({"key", "--clearmodifiers", "ctrl+c"});
  std::this_thread::sleep_for(500ms);
  return RunProgram({"xclip", "-o", "-selection", "clipboard"}, 10s).output;
}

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

class MailerViewsGui : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::ScratchDir("views");
    for (const char* sub : {"settings", "run", "data", "config", "work", "logs"})
      fs::create_directories(dir_ + "/" + sub);
    fs::permissions(dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("KORVO_SETTINGS_DIR", (dir_ + "/settings").c_str(), 1);
    ::setenv("KORVO_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::setenv("ODBCSYSINI", dir_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    std::ofstream(dir_ + "/odbcinst.ini") << "[MDBTools]\nDriver=libmdbodbc.so\n";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(MailerViewsGui, TypeSaveEditSubjectSendAndStop) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));

  kv::shared::SharedSettings s;
  ASSERT_TRUE(s.WriteText(kv::shared::setting::HostName, "127.0.0.1"));
  ASSERT_TRUE(s.WriteNumber(kv::shared::setting::SmtpPort, static_cast<DWORD>(sink.port())));
  ASSERT_TRUE(s.WriteText(kv::shared::setting::LogDir, dir_ + "/logs"));
  ASSERT_TRUE(s.WriteNumber(kv::shared::setting::SkipWizard, 1));
  ASSERT_TRUE(s.WriteNumber(kv::shared::setting::ThreadCount, 4));

  // Enough records that the run is still going when Stop is pressed.
  constexpr int kRecords = 20000;
  const std::string work = dir_ + "/work";
  {
    std::ofstream csv(work + "/r.csv");
    csv << "Email,Name\r\n";
    for (int i = 0; i < kRecords; ++i) csv << "r" << i << "@example.test,R" << i << "\r\n";
  }
  const std::string project = work + "/Spring.kvq";
  std::ofstream(project)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvproject version=\"2\">\n"
         "<project_id>4d2c0b1e-e2e0-4c52-9a55-0123456789ab</project_id>\n"
         "<database type=\"4\" first_row_header=\"1\" csv_delimiter=\",\"><connection_string>"
      << work << "/r.csv"
      << "</connection_string><source_string></source_string></database>\n"
         "<header request_return_receipt=\"0\"><sender_name>Shop</sender_name>"
         "<sender_email>shop@example.test</sender_email><receipt_name>&lt;%[Name]%&gt;</receipt_name>"
         "<receipt_db_field>Email</receipt_db_field><reply_to_name></reply_to_name><reply_to_email></reply_to_email>"
         "<subject>Spring news</subject><filter></filter><charset encode_headers=\"1\">utf-8</charset>"
         "<script name=\"KvMailer\"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script>"
         "</header>\n<plain_text>Hello &lt;%[Name]%&gt;,</plain_text><html_text></html_text>\n"
         "</kvproject>\n";

  const std::string log = dir_ + "/mailer.log";
  pid_ = Start(KV_BIN_DIR "/KvMailer", {project}, work, log);
  const std::string main = WaitWindow("^Spring.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << ReadFile(log);

  // Typing at the end of the Plain page, then File/Save: the save writes
  // only a modified document, so the text in the file shows both.
  Click(main, 500, 400);
  Keys(main, {"ctrl+End"});
  Type(main, " spring is here.");
  Keys(main, {"ctrl+s"});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(project).find("Hello &lt;%[Name]%&gt;, spring is here.") != std::string::npos;
  })) << ReadFile(project);

  // The Subject edit of the properties bar writes the project at once.
  Click(main, 225, 130);
  Keys(main, {"ctrl+a"});
  Type(main, "Summer news");
  Keys(main, {"ctrl+s"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(project).find("<subject>Summer news</subject>") != std::string::npos; }))
      << ReadFile(project);

  // Send Mail: the confirmation, OK; the progress window with four bars.
  Keys(main, {"alt+m", "s"});
  const std::string confirm = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(confirm.empty()) << "no send confirmation";
  Keys(confirm, {"Return"});
  const std::string progress = WaitWindow("^Sending mail\\.\\.\\.$");
  ASSERT_FALSE(progress.empty()) << "no progress window";
  ASSERT_TRUE(WaitFor([&] { return !sink.Messages().empty(); })) << sink.Logs();
  const auto shot = Screenshot(progress, dir_ + "/progress.ppm");
  ASSERT_TRUE(shot);
  EXPECT_EQ(CountVerticalBars(*shot), 4) << dir_ + "/progress.ppm";

  // Stop: the caption says so until the run has ended, then the window goes.
  Keys(progress, {"alt+s"});
  ASSERT_TRUE(WaitGone("^Sending mail\\.\\.\\.$", 20s));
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
  Click(main, 400, 660);
  const auto mainShot = Screenshot(main, dir_ + "/main.ppm");
  ASSERT_TRUE(mainShot);
  EXPECT_TRUE(HasColour(*mainShot, {0, 128, 0}, mainShot->height / 2)) << dir_ + "/main.ppm";
  EXPECT_TRUE(HasColour(*mainShot, {0, 0, 128}, mainShot->height / 2)) << dir_ + "/main.ppm";

  // kvmailer.log holds every line of the window (the window may have let
  // its oldest lines go), CR LF ended.
  const std::string file = ReadFile(dir_ + "/logs/kvmailer.log");
  const auto fileLines = Lines(file);
  const auto windowLines = Lines(sendLog);
  ASSERT_FALSE(windowLines.empty());
  ASSERT_GE(fileLines.size(), windowLines.size());
  EXPECT_TRUE(std::equal(windowLines.begin(), windowLines.end(), fileLines.end() - windowLines.size()))
      << "window:\n" << sendLog.substr(0, 2000) << "\nfile tail:\n" << file.substr(file.size() - 2000);
  EXPECT_EQ(file.find("\r\n\r\n"), std::string::npos);  // one start of the program: no separator
  EXPECT_EQ(file.substr(file.size() - 2), "\r\n");

  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(WaitExit(pid_), std::optional<int>(0)) << ReadFile(log);
  pid_ = -1;
}

}  // namespace
}  // namespace kv::mailer
