// The real KvMailer under Xvfb, driven with real X input (xdotool): it
// starts maximised, Help/About opens and closes from the keyboard, a second
// start hands its project over (the first opens it, the second ends with
// 0), a second start without a path only raises the first, File/Exit ends
// it and stores the last folder; and the installed program starts from its
// install folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "mailer/core/run_program.h"
#include "mailer/tests/support.h"
#include "shared/sending_settings.h"

namespace kv::mailer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine is shared and may be loaded.
constexpr auto kWindowTimeout = 40s;

std::string Xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 20s).output;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Polls for a visible window whose title matches `pattern`.
std::string WaitWindow(const std::string& pattern, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const auto ids = Lines(Xdo({"search", "--onlyvisible", "--name", pattern}));
    if (!ids.empty()) return ids.front();
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

bool WaitGone(const std::string& pattern, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Lines(Xdo({"search", "--onlyvisible", "--name", pattern})).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::pair<int, int> Geometry(const std::string& window) {
  const std::string g = Xdo({"getwindowgeometry", window});
  std::smatch m;
  if (std::regex_search(g, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) return {std::stoi(m[1]), std::stoi(m[2])};
  return {0, 0};
}

void Keys(const std::string& window, const std::vector<std::string>& keys) {
  Xdo({"windowfocus", "--sync", window});
  for (const std::string& k : keys) {
    Xdo({"key", "--clearmodifiers", k});
    std::this_thread::sleep_for(300ms);
  }
}

pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void Kill(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Private settings, runtime, XDG and ODBC folders for the program's run.
class MailerGui : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::ScratchDir("gui");
    for (const char* sub : {"settings", "run", "data", "config", "work"}) fs::create_directories(dir_ + "/" + sub);
    fs::permissions(dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("KORVO_SETTINGS_DIR", (dir_ + "/settings").c_str(), 1);
    ::setenv("KORVO_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::setenv("ODBCSYSINI", dir_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // The Access driver is registered here, so no warning stops the start.
    std::ofstream(dir_ + "/odbcinst.ini") << "[MDBTools]\nDriver=libmdbodbc.so\n";
    kv::shared::SharedSettings s;
    ASSERT_TRUE(s.WriteText(kv::shared::setting::HostName, "localhost"));  // no first-run notice
    ASSERT_TRUE(s.WriteNumber(kv::shared::setting::SkipWizard, 1));         // no start-up choice
  }
  void TearDown() override {
    Kill(first_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Setting(const kv::shared::SharedSetting& which) {
    kv::shared::SharedSettings s;
    return s.Text(which, "<absent>");
  }
  // A project over a small CSV file, from the engine's own template.
  std::string MakeProject(const std::string& name) {
    const std::string csv = dir_ + "/work/recipients.csv";
    std::ofstream(csv) << "Email,Name\nann@example.test,Ann\n";
    std::ifstream in(KV_BIN_DIR "/kv_new.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    const std::string empty = "<connection_string></connection_string>";
    const auto at = xml.find(empty);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) xml.replace(at, empty.size(), "<connection_string>" + csv + "</connection_string>");
    const std::string path = dir_ + "/work/" + name;
    std::ofstream(path) << xml;
    return path;
  }

  std::string dir_;
  pid_t first_ = -1;
};

TEST_F(MailerGui, StartsMaximisedShowsAboutTakesAHandOffAndExits) {
  const std::string program = KV_BIN_DIR "/KvMailer";
  const std::string project = MakeProject("Spring mailing.kvq");
  const std::string cwd = dir_ + "/work";

  first_ = Start(program, {}, cwd);
  const std::string main = WaitWindow("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "main window did not appear";
  // Maximised: the whole 1024x768 screen of the test display.
  const auto [w, h] = Geometry(main);
  EXPECT_EQ(w, 1024);
  EXPECT_GE(h, 700);
  EXPECT_EQ(Setting(kv::shared::setting::ExePath), fs::canonical(program).string());

  // Help/About with the menu's mnemonics, closed with Return (OK).
  Keys(main, {"alt+h", "a"});
  const std::string about = WaitWindow("^About Korvo Mailer$");
  ASSERT_FALSE(about.empty()) << "About box did not open";
  Keys(about, {"Return"});
  EXPECT_TRUE(WaitGone("^About Korvo Mailer$"));

  // A second start with a path hands it over and ends with 0; the first
  // opens the project and stores its folder as the last one.
  const pid_t second = Start(program, {project}, dir_);
  EXPECT_EQ(WaitExit(second), std::optional<int>(0));
  EXPECT_FALSE(WaitWindow("^Spring mailing.kvq - Korvo Mailer$").empty()) << "the project was not opened";
  EXPECT_EQ(Setting(kv::shared::setting::LastDir), fs::canonical(cwd).string());

  // Without a path: only raises the first.
  const pid_t third = Start(program, {}, dir_);
  EXPECT_EQ(WaitExit(third), std::optional<int>(0));
  EXPECT_FALSE(WaitWindow("^Spring mailing.kvq - Korvo Mailer$").empty());

  // A path that does not exist: the running instance reports the open
  // error and keeps its project.
  const pid_t fourth = Start(program, {dir_ + "/work/missing.kvq"}, dir_);
  EXPECT_EQ(WaitExit(fourth), std::optional<int>(0));
  const std::string error = WaitWindow("^Korvo Mailer$", 20s);
  EXPECT_FALSE(error.empty()) << "no open error shown";
  if (!error.empty()) Keys(error, {"Return"});
  EXPECT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_FALSE(WaitWindow("^Spring mailing.kvq - Korvo Mailer$").empty());

  // File/Exit from the keyboard ends the program normally.
  const std::string now = WaitWindow("^Spring mailing.kvq - Korvo Mailer$");
  Keys(now, {"alt+f", "x"});
  EXPECT_EQ(WaitExit(first_), std::optional<int>(0));
  first_ = -1;
}

// cmake --install into a temporary prefix; the installed program starts
// from there, with its libraries and data files beside it.
TEST_F(MailerGui, InstalledProgramStartsFromItsPrefix) {
  const std::string prefix = dir_ + "/prefix";
  const ProgramResult install =
      RunProgram({"cmake", "--install", KV_BUILD_DIR, "--prefix", prefix}, std::chrono::seconds(120));
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const std::string dir = prefix + "/lib/korvo-mailer";
  for (const char* f : {"KvMailer", "libkvengine.so", "libkvedit.so", "libkvplatform.so", "kv_new.xml",
                        "kv_doc.xsd", "kv_doc.xslt"})
    EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
  EXPECT_TRUE(fs::exists(prefix + "/share/mime/packages/korvo-mailer.xml"));
  std::ifstream entry(prefix + "/share/applications/korvo-mailer.desktop");
  std::stringstream text;
  text << entry.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"" + dir + "/KvMailer\" %f"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("MimeType=application/x-kvmailer-project;"), std::string::npos);

  first_ = Start(prefix + "/bin/KvMailer", {}, dir_);
  const std::string main = WaitWindow("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the installed program showed no window";
  // It registered its own engine from its own folder.
  EXPECT_EQ(Setting(kv::shared::setting::ExePath), fs::canonical(dir + "/KvMailer").string());
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(WaitExit(first_), std::optional<int>(0));
  first_ = -1;
}

}  // namespace
}  // namespace kv::mailer
