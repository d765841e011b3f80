// Driving the real KvMailer under Xvfb with real X input: xdotool, polling
// for windows with generous time-outs (the machine is shared and may be
// loaded), the program started in its own process with its output in a
// file, and screenshots read back as pixels.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailer/core/run_program.h"

namespace kv::mailer::gui {

using namespace std::chrono_literals;

// An upper limit, not a delay: the polls return as soon as their condition holds.
inline constexpr auto kWindowTimeout = std::chrono::seconds(40);

// The exit status is not passed on; a caller sees only what xdotool printed within 20 seconds.
inline std::string Xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 20s).output;
}

// Splits at line feeds and leaves out empty lines, so an empty result means there was no text at
// all.
inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) {
    // The carriage return goes before the empty test, so a line holding nothing else is dropped as
    // well.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Checks once more after the deadline, so a slow last round or a zero time-out still gets an
// answer. `done` may run many times and must bear repeating.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A visible window whose title matches `pattern`, polled for; "" when none
// came.
inline std::string WaitWindow(const std::string& pattern, std::chrono::seconds timeout = kWindowTimeout) {
  // Stays empty unless a poll finds a window, so the result of WaitFor need not be looked at.
  std::string id;
  WaitFor([&] {
    const auto ids = Lines(Xdo({"search", "--onlyvisible", "--name", pattern}));
    // When several windows match, the last one xdotool lists is taken.
    if (!ids.empty()) id = ids.back();
    return !ids.empty();
  }, timeout);
  return id;
}

// True at once when no visible window matches, even if none was ever shown.
inline bool WaitGone(const std::string& pattern, std::chrono::seconds timeout = kWindowTimeout) {
  return WaitFor([&] { return Lines(Xdo({"search", "--onlyvisible", "--name", pattern})).empty(); }, timeout);
}

// Activation asks the window manager to bring the window forward, while the focus call sets the X
// input focus directly. Both are awaited, because the keys that follow name no window and go to
// the focused one.
inline void Keys(const std::string& window, const std::vector<std::string>& keys) {
  Xdo({"windowactivate", "--sync", window});
  Xdo({"windowfocus", "--sync", window});
  for (const std::string& k : keys) {
    Xdo({"key", "--clearmodifiers", k});
    std::this_thread::sleep_for(300ms);
  }
}

// Chooses the window but not the control in it: move to the right field with Keys or Click first.
// The text is sent with 30 ms between characters.
inline void Type(const std::string& window, const std::string& text) {
  Xdo({"windowfocus", "--sync", window});
  Xdo({"type", "--delay", "30", text});
}

// A left click at (x, y) inside `window`.
inline void Click(const std::string& window, int x, int y) {
  Xdo({"windowactivate", "--sync", window});
  // With --window the coordinates count from the window's top left corner. The pointer has to be
  // in place first, as the click happens wherever it stands.
  Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  Xdo({"click", "1"});
  std::this_thread::sleep_for(300ms);
}

// A file that can't be opened reads as "", the same as an empty one.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child does its own set-up between fork and execv, so the test's directory and streams stay
// untouched. Its pid goes to WaitExit, which also reports the codes 126 (no such folder to enter)
// and 127 (program not run).
inline pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Each start empties the log. A relative path lies under `cwd`, since the folder has already
    // been changed.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // If the log can't be opened, the program still runs and writes to the test's own output.
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Signals map to 128 plus their number, so SIGSEGV (11) gives 139. WNOHANG keeps each look from
// blocking, which lets the time-out work; on nullopt the child is left alone.
inline std::optional<int> WaitExit(pid_t pid, std::chrono::seconds timeout = kWindowTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// A window's pixels, read with ImageMagick's import as a binary PPM.
struct Image {
  int width = 0, height = 0;
  // Rows from top to bottom, three bytes a pixel, so width * height * 3 bytes.
  std::vector<uint8_t> rgb;
  struct Pixel {
    uint8_t r, g, b;
    bool operator==(const Pixel&) const = default;
  };
  // Needs 0 <= x < width and 0 <= y < height. In an image 100 wide, (2, 1) starts at byte (1 * 100
  // + 2) * 3 = 306.
  Pixel At(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

inline std::optional<Image> Screenshot(const std::string& window, const std::string& path) {
  RunProgram({"import", "-window", window, "-depth", "8", "ppm:" + path}, 20s);
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Image img;
  in >> magic >> img.width >> img.height >> maxval;
  // Skips exactly the one whitespace byte that ends the header. Skipping more could swallow pixel
  // bytes that happen to look like blanks.
  in.get();
  // Only a maximum of 255 with one byte per channel fits the layout that At expects.
  if (magic != "P6" || img.width <= 0 || img.height <= 0 || maxval != 255) return std::nullopt;
  // Widened before multiplying, so a large image doesn't overflow int.
  img.rgb.resize(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  // A file shorter than its header promises sets the stream's fail state, so a partial image is
  // never returned.
  if (!in) return std::nullopt;
  return img;
}

}  // namespace kv::mailer::gui
