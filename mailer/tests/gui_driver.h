// Driving the real KvMailer under Xvfb with real X input (xdotool): find
// windows by title with polling and generous time-outs, press keys, type
// text, start and end the program.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailer/core/run_program.h"

namespace kv::mailer::gui {

using namespace std::chrono_literals;

// Generous: the machine is shared and may be loaded.
inline constexpr auto kWindowTimeout = std::chrono::seconds(40);

// Waits at most 20 seconds for xdotool and returns just its output. The exit status is dropped, so
// callers judge a search by the lines it printed.
inline std::string Xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, std::chrono::seconds(20)).output;
}

// Drops empty lines, so a search that printed nothing gives an empty vector, which WaitWindow and
// WaitGone read as "no such window".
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
  // The steady clock keeps the deadline right even when the system time is changed during the
  // wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const auto ids = Lines(Xdo({"search", "--onlyvisible", "--name", pattern}));
    if (!ids.empty()) return ids.front();
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// A window that has never appeared counts as gone at the first poll, so wait for it to open before
// waiting for it to close.
inline bool WaitGone(const std::string& pattern, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Lines(Xdo({"search", "--onlyvisible", "--name", pattern})).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Polls `done` until it holds or the time is up.
template <class Pred>
bool WaitFor(Pred done, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // A last check after the deadline catches a condition that came true during the final sleep, and
  // gives a zero time-out one try.
  return done();
}

// The keys go to whatever holds the focus, so the focus is moved and awaited (--sync) first. The
// pause after each key lets a menu or dialog open before the next key needs it.
inline void Keys(const std::string& window, const std::vector<std::string>& keys) {
  Xdo({"windowfocus", "--sync", window});
  for (const std::string& k : keys) {
    Xdo({"key", "--clearmodifiers", k});
    std::this_thread::sleep_for(300ms);
  }
}

// Types `text` into the focused control of `window`.
inline void Type(const std::string& window, const std::string& text) {
  Xdo({"windowfocus", "--sync", window});
  Xdo({"type", "--clearmodifiers", "--delay", "20", text});
  std::this_thread::sleep_for(200ms);
}

// Returns the child's pid, or -1 when fork fails. A child that can't enter `cwd` ends with 126 and
// one that can't run the program with 127, which WaitExit then reports.
inline pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // The pointers borrow from `program` and `args`, which stay alive in the child until execv
    // replaces it.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Gives the exit status, or 128 plus the signal number: a program ended by SIGKILL (9) gives 137.
// A status means the child is reaped and its pid must not be used again; nullopt means no end was
// seen in time, and nothing is killed.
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

// For a pid of 0 or less, kill would address whole groups of processes, so a failed Start (-1) is
// ignored here.
inline void Kill(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // Collects the killed child, which would otherwise stay behind as a zombie.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace kv::mailer::gui
