// Driving the real KvMailer under Xvfb with real X input (xdotool): window
// waits by title with generous time-outs, keys, the program started in a
// folder and ended, and a fixture with private settings, runtime, XDG and
// ODBC folders and a project over a small CSV file.
#pragma once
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
#include <string>
#include <thread>
#include <vector>

#include "mailer/core/run_program.h"
#include "mailer/tests/support.h"
#include "shared/sending_settings.h"

namespace kv::mailer::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine is shared and may be loaded.
constexpr auto kWindowTimeout = 40s;

inline std::string Xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 20s).output;
}

inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Polls for a visible window whose title matches `pattern`.
inline std::string WaitWindow(const std::string& pattern, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const auto ids = Lines(Xdo({"search", "--onlyvisible", "--name", pattern}));
    if (!ids.empty()) return ids.front();
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

inline bool WaitGone(const std::string& pattern, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Lines(Xdo({"search", "--onlyvisible", "--name", pattern})).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

inline std::pair<int, int> Geometry(const std::string& window) {
  const std::string g = Xdo({"getwindowgeometry", window});
  std::smatch m;
  if (std::regex_search(g, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) return {std::stoi(m[1]), std::stoi(m[2])};
  return {0, 0};
}

inline void Keys(const std::string& window, const std::vector<std::string>& keys) {
  Xdo({"windowfocus", "--sync", window});
  for (const std::string& k : keys) {
    Xdo({"key", "--clearmodifiers", k});
    std::this_thread::sleep_for(300ms);
  }
}

inline pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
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

inline std::optional<int> WaitExit(pid_t pid, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

inline void Kill(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Private settings, runtime, XDG and ODBC folders for the program's run.
class MailerGui : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir("gui");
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
  std::string MakeProject(const std::string& name, const std::string& csvText = "Email,Name\nann@example.test,Ann\n") {
    const std::string csv = dir_ + "/work/recipients.csv";
    std::ofstream(csv) << csvText;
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

}  // namespace kv::mailer::test
