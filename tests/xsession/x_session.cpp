/*
 * Drives X windows by running one short command-line tool per action and reading its printed text;
 * a window is handled throughout as the id string xdotool prints. Waiting is built on WaitFor,
 * which polls a fresh lookup each time, so no window state is kept between calls. Input helpers
 * raise or focus a window before sending to it. Sandbox changes this process's environment and
 * Program hands that environment to its child, so the Sandbox has to exist before the Program
 * starts. Declared in that order, the program is also ended before its folder is removed.
 */
#include "tests/xsession/x_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/peers/peer.h"

// Handed to posix_spawn as it stands at that moment; later changes to the environment do not reach
// a program already running.
extern char** environ;

namespace kv::xtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kXdotool = "/usr/bin/xdotool";
// One xdotool or xclip call; a hung one is killed.
constexpr std::chrono::seconds kToolTimeout{30};

kv::test::ShellResult RunXdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  return kv::test::RunProgram(argv, "", kToolTimeout);
}

// xdotool search prints one window id per line, so with several matches this picks the one printed
// first.
std::string FirstLine(const std::string& text) {
  const auto lines = Lines(text);
  return lines.empty() ? std::string() : lines.front();
}

std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

}  // namespace

bool HaveDisplay() {
  const char* display = std::getenv("DISPLAY");
  // The checks stop at the first that fails, so xdotool is not run when DISPLAY is unset or empty.
  return display && *display && XdoOk({"getdisplaygeometry"});
}

// `done` is asked at least once, even with a zero timeout, and once more after the deadline to
// catch a change during the last sleep. With 250 ms it is asked at about 0, 100, 200 and 300 ms. A
// slow `done` is not interrupted, so the wait can overrun by its length.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The output is returned whether or not xdotool succeeded; callers that must tell a failure from
// an empty answer use XdoOk.
std::string Xdo(const std::vector<std::string>& args) { return RunXdo(args).out; }

bool XdoOk(const std::vector<std::string>& args) { return RunXdo(args).ok(); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string FindWindow(const std::string& pattern) {
  return FirstLine(Xdo({"search", "--onlyvisible", "--name", pattern}));
}

std::string WaitWindow(const std::string& pattern, std::chrono::milliseconds timeout) {
  std::string id;
  // Each poll overwrites `id`, so after a timeout it holds the last, empty answer and the result
  // of WaitFor need not be looked at.
  WaitFor([&] { return !(id = FindWindow(pattern)).empty(); }, timeout);
  return id;
}

bool WaitGone(const std::string& pattern, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return !Visible(pattern); }, timeout);
}

bool WaitDestroyed(const std::string& pattern, std::chrono::milliseconds timeout) {
  // Without --onlyvisible the search also counts hidden windows, which is the difference from
  // WaitGone.
  return WaitFor([&] { return Lines(Xdo({"search", "--name", pattern})).empty(); }, timeout);
}

bool Visible(const std::string& pattern) { return !FindWindow(pattern).empty(); }

namespace {
// A shown pop-up menu now: a top-level window the toolkit marks as one.
std::string ShownMenu() {
  // Depth 1 keeps the search to the root window's direct children, which spares an xprop run for
  // each widget window inside a program.
  for (const std::string& w : Lines(Xdo({"search", "--onlyvisible", "--maxdepth", "1", "--name", ""}))) {
    const auto type = kv::test::RunProgram({"/usr/bin/xprop", "-id", w, "_NET_WM_WINDOW_TYPE"}, "", kToolTimeout);
    if (type.out.find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos ||
        type.out.find("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") != std::string::npos)
      return w;
  }
  return "";
}
}  // namespace

std::string WaitMenu(std::chrono::milliseconds timeout) {
  std::string menu;
  if (!WaitFor([&] { return !(menu = ShownMenu()).empty(); }, timeout)) return "";
  // Mapped; the keyboard is taken right after.
  std::this_thread::sleep_for(kKeyPause);
  return menu;
}

std::string ContextMenu(const std::string& window, int x, int y) {
  Activate(window);
  // The click goes wherever the pointer is, so the pointer has to be moved first; the coordinates
  // count from the window's top left corner.
  Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  Xdo({"click", "3"});
  return WaitMenu();
}

std::string Title(const std::string& window) { return FirstLine(Xdo({"getwindowname", window})); }

bool WaitTitle(const std::string& window, const std::string& title, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Title(window) == title; }, timeout);
}

std::pair<int, int> Geometry(const std::string& window) {
  // The match results point into this string, so it must be a named variable that outlives `m`.
  // "Geometry: 800x600" gives {800, 600}.
  const std::string g = Xdo({"getwindowgeometry", window});
  std::smatch m;
  if (std::regex_search(g, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) return {std::stoi(m[1]), std::stoi(m[2])};
  return {0, 0};
}

std::pair<int, int> DisplaySize() {
  std::istringstream in(Xdo({"getdisplaygeometry"}));
  int w = 0, h = 0;
  if (in >> w >> h) return {w, h};
  return {0, 0};
}

// --sync makes xdotool wait until the focus has really changed, so keys sent next do not go to the
// previous window.
bool Focus(const std::string& window) { return XdoOk({"windowfocus", "--sync", window}); }

bool Activate(const std::string& window) { return XdoOk({"windowactivate", "--sync", window}); }

bool SendKeys(const std::vector<std::string>& keys, std::chrono::milliseconds pause) {
  bool ok = true;
  for (const std::string& k : keys) {
    // The call stands left of `&& ok` so that each key is still sent after an earlier one failed;
    // the other way round, the first failure would skip the rest.
    ok = XdoOk({"key", "--clearmodifiers", k}) && ok;
    std::this_thread::sleep_for(pause);
  }
  return ok;
}

bool Keys(const std::string& window, const std::vector<std::string>& keys, std::chrono::milliseconds pause) {
  // The outcome is kept rather than acted on: the keys are sent even if focusing failed, and the
  // result is true only if both worked.
  const bool focused = Focus(window);
  return SendKeys(keys, pause) && focused;
}

bool Press(const std::string& window, const std::vector<std::string>& keys, std::chrono::milliseconds pause) {
  const bool raised = Activate(window);
  return Keys(window, keys, pause) && raised;
}

// The whole text is one xdotool call under kToolTimeout. At 30 ms a character, about 1000
// characters use up the 30 s, so longer text needs a shorter delay or several calls.
bool TypeText(const std::string& text, std::chrono::milliseconds delay) {
  const bool ok = XdoOk({"type", "--clearmodifiers", "--delay", Ms(delay), text});
  // The last characters reach the control before the next step.
  std::this_thread::sleep_for(kKeyPause);
  return ok;
}

bool Type(const std::string& window, const std::string& text, std::chrono::milliseconds delay) {
  const bool focused = Focus(window);
  return TypeText(text, delay) && focused;
}

void Click(const std::string& window, int x, int y) {
  Activate(window);
  Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  Xdo({"click", "1"});
  std::this_thread::sleep_for(kKeyPause);
}

// Clicks before it first asks `done`, so a condition that already holds still costs one click.
// With a timeout of 12 s and `every` at 5 s, the clicks come at about 0, 5.3 and 10.6 s, since
// each includes the 300 ms pause, and the last wait is cut to the 1.1 s left.
bool ClickUntil(const std::string& window, int x, int y, const std::function<bool()>& done,
                std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    Click(window, x, y);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // A click may outlast the deadline and make `left` negative; the wait is then zero, which
    // still asks `done` once.
    if (WaitFor(done, std::max(std::chrono::milliseconds(0), std::min(every, left)))) return true;
  }
  return done();
}

std::string Clipboard() {
  const auto r = kv::test::RunProgram({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", kToolTimeout);
  return r.ok() ? r.out : std::string();
}

std::string CopiedText(const std::function<void()>& copy, std::chrono::milliseconds timeout) {
  const std::string dir = ScratchDir("clipboard");
  const std::string file = dir + "/placeholder";
  // A text of the test's own makes a copy noticeable even when the program copies exactly what the
  // clipboard held before.
  const std::string placeholder = "placeholder of test " + std::to_string(::getpid());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // xclip opens it.
  std::ofstream(file) << placeholder;
  // xclip serves the placeholder until another client takes the clipboard,
  // then ends (or is ended below).
  Program owner("/usr/bin/xclip", {"-quiet", "-selection", "clipboard", "-i", file}, "", "/dev/null");
  // Once the placeholder can be read back, xclip has loaded the file, and the folder can go. It
  // also has to be in place before copy() runs, or it could replace the copied text.
  const bool placed = WaitFor([&] { return Clipboard() == placeholder; });
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!placed) ADD_FAILURE() << "the test's placeholder did not take the clipboard";
  copy();
  std::string text;
  return WaitFor([&] { return (text = Clipboard()) != placeholder; }, timeout) ? text : std::string();
}

std::string CopyTextAt(const std::string& window, int x, int y) {
  // The click gives the control the focus, which the two key calls rely on, as they name no
  // window.
  return CopiedText([&] {
    Click(window, x, y);
    Xdo({"key", "--clearmodifiers", "ctrl+a"});
    Xdo({"key", "--clearmodifiers", "ctrl+c"});
  });
}

std::optional<Image> Screenshot(const std::string& window, const std::string& path) {
  kv::test::RunProgram({"/usr/bin/import", "-window", window, "-depth", "8", "ppm:" + path}, "", kToolTimeout);
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Image img;
  in >> magic >> img.width >> img.height >> maxval;
  // Exactly one whitespace byte separates the header from the pixels. Skipping more would swallow
  // pixel bytes that happen to equal a blank or a newline.
  in.get();
  // A missing or broken file leaves the fields at their empty or zero values and is rejected here.
  // A maximum of 255 means one byte per channel, which the size below relies on.
  if (magic != "P6" || img.width <= 0 || img.height <= 0 || maxval != 255) return std::nullopt;
  // Three bytes per pixel: 800 by 600 needs 1,440,000. The casts come before the multiplication so
  // that it is not done in int.
  img.rgb.resize(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  if (!in) return std::nullopt;
  return img;
}

std::string ScreenForFailure(const std::string& name) {
  const char* dir = std::getenv("KV_TEST_TMP");
  const std::string path = std::string(dir ? dir : "/tmp") + "/" + name + ".png";
  kv::test::RunProgram({"/usr/bin/import", "-window", "root", path}, "", kToolTimeout);
  return "\nscreenshot: " + path;
}

void StepShot(const std::string& name) {
  if (const char* dir = std::getenv("KV_GUI_SHOTS"))
    kv::test::RunProgram({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"}, "",
                         kToolTimeout);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ScratchDir(const std::string& name) {
  const char* base = std::getenv("KV_TEST_TMP");
  const std::string root = base ? base : "/tmp";
  std::error_code ec;
  fs::create_directories(root, ec);
  // mkdtemp needs the name to end in six X and overwrites them in place, so afterwards `templ` is
  // the real folder name.
  std::string templ = root + "/" + name + ".XXXXXX";
  if (!::mkdtemp(templ.data())) {
    ADD_FAILURE() << "cannot make a scratch folder under " << root;
    return root;
  }
  return templ;
}

// ---------------------------------------------------------------- Sandbox ----
Sandbox::Sandbox(const std::string& name) : dir_(ScratchDir(name)) {
  // This overload throws on an error, so a test does not go on with an incomplete home.
  for (const char* sub : {"settings", "run", "data", "config", "work"}) fs::create_directories(Path(sub));
  // The runtime folder holds the named locks: only its owner may enter it.
  fs::permissions(runtimeDir(), fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::pair<std::string, std::string>> env{
      {"KORVO_SETTINGS_DIR", settingsDir()},
      {"KORVO_RUNTIME_DIR", runtimeDir()},
      {"XDG_DATA_HOME", Path("data")},
      {"XDG_CONFIG_HOME", Path("config")},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
  };
  for (const auto& [key, value] : env) {
    const char* old = std::getenv(key.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // empty optional means the variable was unset, as distinct from set but empty.
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  // The user's data folder follows XDG_DATA_HOME, as for a real user.
  if (const char* old = std::getenv("KORVO_DATA_DIR")) {
    saved_.emplace_back("KORVO_DATA_DIR", std::string(old));
    ::unsetenv("KORVO_DATA_DIR");
  }
}

// The environment is put back before the failure check, so a kept folder does not leave later
// tests pointing into it.
Sandbox::~Sandbox() {
  for (const auto& [key, old] : saved_) {
    if (old)
      ::setenv(key.c_str(), old->c_str(), 1);
    else
      ::unsetenv(key.c_str());
  }
  if (::testing::Test::HasFailure()) {
    std::printf("kept for a look: %s\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// ---------------------------------------------------------------- Program ----
Program::Program(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& log) {
  // Owns the argument characters that `argv` points to, so it must stay unchanged until
  // posix_spawn returns. The path doubles as the program's own first argument.
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child carries these out in the order they are added. Standard error is duplicated after
  // the log is opened, so both streams share one file position and do not overwrite each other.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Coming after the log is opened, this leaves a relative `log` based on the test's folder, while
  // a relative `path` is looked up from `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // The error is the return value, not errno. PATH is not searched.
  const int err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(err);
    return;
  }
  pid_ = pid;
}

Program::~Program() { Kill(); }

// The source is left without a pid, so its destructor does not kill the process that has moved
// here.
Program::Program(Program&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Program& Program::operator=(Program&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first; once its pid is overwritten, nothing could reap it.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Seeing the end also reaps the process, which can happen only once, so the status is stored and
// later calls do not touch the pid, which the system may reuse. Exit code 3 is stored as 3, an end
// by SIGTERM (15) as 143.
bool Program::Alive() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

// The stored status is returned again by later calls. Nothing is also the answer for a program
// that never started.
std::optional<int> Program::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  WaitFor([&] { return !Alive(); }, timeout);
  return status_;
}

void Program::Stop(std::chrono::milliseconds grace) {
  if (!Alive()) return;
  ::kill(pid_, SIGTERM);
  // The status tells how it ended: 143 from an unhandled SIGTERM, the program's own code if it
  // handled the signal and exited, 137 after Kill.
  if (!Wait(grace)) Kill();
}

void Program::Kill() {
  if (!Alive()) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Blocks until the process is gone, which SIGKILL brings about because it cannot be caught or
  // ignored. Until this call reaps it the pid stays reserved, so the signal above cannot reach
  // another process.
  if (::waitpid(pid_, &st, 0) == pid_) status_ = 128 + SIGKILL;
}

}  // namespace kv::xtest
