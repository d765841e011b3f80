// Test helper: driving the programs' real windows on the test's X display
// (Xvfb, started by xvfb-run through kv_add_gui_test) with real X input from
// xdotool, the way a user would: waiting for a window by its title with
// polling and generous time-outs, keys, typing, clicks, the clipboard,
// screenshots; the program under test started and always ended; a private
// home for it (settings store, runtime and XDG folders) whose files the test
// reads back.
//
//   TEST(Window, SavesTheName) {
//     kv::xtest::Sandbox home("mywin");
//     kv::xtest::Program app(KV_BIN_DIR "/Prog", {}, home.workDir(), home.Path("prog.log"));
//     const std::string w = kv::xtest::WaitWindow("^Prog$");
//     ASSERT_FALSE(w.empty()) << kv::xtest::ReadFile(home.Path("prog.log"));
//     kv::xtest::Keys(w, {"alt+n"});
//     kv::xtest::Type(w, "Ann");
//     kv::xtest::Keys(w, {"Return"});
//     EXPECT_TRUE(kv::xtest::WaitFor([&] { return home.SettingsText("user.reg").find("Ann") != npos; }));
//   }                                   // the program is killed if still running
//
// Every call is bounded: xdotool and xclip are killed after a time-out, the
// waits give up after theirs and say so by their result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::xtest {

using namespace std::chrono_literals;

// Generous: the machine is shared with other builds and may be loaded.
inline constexpr std::chrono::seconds kWindowTimeout{40};
// What a key waits after it is sent, before the next: GTK shows a button
// activated from the keyboard pressed for a quarter of a second, and keys
// sent before it is up again are lost.
inline constexpr std::chrono::milliseconds kKeyPause{300};
// Between two typed characters.
inline constexpr std::chrono::milliseconds kTypeDelay{30};

// ------------------------------------------------------------- display ----
// The display the test drives: true when DISPLAY names one that answers.
bool HaveDisplay();

// ------------------------------------------------------------- waiting ----
// Polls `done` every 100 ms until it holds or `timeout` passes; its last
// answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWindowTimeout);

// ------------------------------------------------------------- windows ----
// xdotool with ARGS (bounded); its standard output.
std::string Xdo(const std::vector<std::string>& args);
// The same, true when xdotool succeeded.
bool XdoOk(const std::vector<std::string>& args);

// The non-empty lines of `text`.
std::vector<std::string> Lines(const std::string& text);

// The first visible window whose title matches the regular expression
// `pattern` now; "" when there is none.
std::string FindWindow(const std::string& pattern);
// The same, waited for; "" after `timeout`.
std::string WaitWindow(const std::string& pattern, std::chrono::milliseconds timeout = kWindowTimeout);
// True once no visible window matches `pattern`.
bool WaitGone(const std::string& pattern, std::chrono::milliseconds timeout = kWindowTimeout);
// True once no window at all matches `pattern`, shown or not (a dialog's
// window goes only once its modal loop has ended).
bool WaitDestroyed(const std::string& pattern, std::chrono::milliseconds timeout = kWindowTimeout);
// Whether a visible window matches `pattern` now.
bool Visible(const std::string& pattern);

// The program's pop-up menu (a context menu, a menu of the menu bar) once
// one is shown: its window; "" after `timeout`. Keys sent before it shows
// would reach the window under it.
std::string WaitMenu(std::chrono::milliseconds timeout = kWindowTimeout);
// A right click at (x, y) inside `window` (raised first), then its pop-up
// menu waited for as WaitMenu does.
std::string ContextMenu(const std::string& window, int x, int y);

// A window's title now; polled until it is `title`.
std::string Title(const std::string& window);
bool WaitTitle(const std::string& window, const std::string& title,
               std::chrono::milliseconds timeout = kWindowTimeout);
// A window's width and height; {0, 0} when it cannot be read.
std::pair<int, int> Geometry(const std::string& window);
// The display's width and height; {0, 0} when they cannot be read.
std::pair<int, int> DisplaySize();

// ----------------------------------------------------------------- input ----
// The keyboard focus to `window` (there is no window manager to give it).
bool Focus(const std::string& window);
// Raised and focused: a program's dialogs come to the front.
bool Activate(const std::string& window);

// Keys in xdotool's names ("alt+f", "Return", "ctrl+Next"), one after the
// other, to whatever has the focus (an open menu, a popup), `pause` after
// each.
bool SendKeys(const std::vector<std::string>& keys, std::chrono::milliseconds pause = kKeyPause);
// The same to `window`, focused first.
bool Keys(const std::string& window, const std::vector<std::string>& keys,
          std::chrono::milliseconds pause = kKeyPause);
// The same to `window`, raised and focused first.
bool Press(const std::string& window, const std::vector<std::string>& keys,
           std::chrono::milliseconds pause = kKeyPause);

// Text typed to whatever has the focus, `delay` between characters.
bool TypeText(const std::string& text, std::chrono::milliseconds delay = kTypeDelay);
// The same to `window`, focused first.
bool Type(const std::string& window, const std::string& text, std::chrono::milliseconds delay = kTypeDelay);

// A left click at (x, y) inside `window`, raised first.
void Click(const std::string& window, int x, int y);
// The same click, made again every `every` until `done` holds; false after
// `timeout`. For a click that does no harm when repeated (a tab, a page)
// and that a loaded program may lose while it still lays the window out (a
// tab just added is not yet where it will be).
bool ClickUntil(const std::string& window, int x, int y, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = kWindowTimeout, std::chrono::milliseconds every = 5s);

// The clipboard's text ("" when it holds none).
std::string Clipboard();
// What `copy` (the keys or clicks of a copy) puts on the clipboard: a
// placeholder of the test's takes the clipboard first, and the text is read
// once the program has taken it over, however long a loaded program takes
// to answer. "" when nothing was copied within `timeout` (a copy of nothing
// leaves the clipboard to the placeholder).
std::string CopiedText(const std::function<void()>& copy, std::chrono::milliseconds timeout = 10s);
// A control's text as the user copies it: a click into it at (x, y), Select
// All and Copy, read back from the clipboard as CopiedText does.
std::string CopyTextAt(const std::string& window, int x, int y);

// ----------------------------------------------------------- screenshots ----
// A window's pixels, read with ImageMagick's import as a binary PPM.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  struct Pixel {
    uint8_t r, g, b;
    bool operator==(const Pixel&) const = default;
  };
  Pixel At(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};
// `window`'s pixels, also kept in `path`; nothing when they cannot be read.
std::optional<Image> Screenshot(const std::string& window, const std::string& path);
// The whole screen into $KV_TEST_TMP/NAME.png, for a failure message:
// "\nscreenshot: PATH".
std::string ScreenForFailure(const std::string& name);
// The whole screen into $KV_GUI_SHOTS/NAME.png when that is set, to follow a
// test's steps afterwards; nothing otherwise.
void StepShot(const std::string& name);

// ----------------------------------------------------------------- files ----
// A file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// A fresh folder $KV_TEST_TMP/NAME.XXXXXX (/tmp without KV_TEST_TMP).
std::string ScratchDir(const std::string& name);

// A private home for the programs a test starts: a fresh scratch folder with
// settings/, run/ (mode 0700), data/, config/ and work/, and this process's
// environment (which the programs inherit) pointing there:
// KORVO_SETTINGS_DIR, KORVO_RUNTIME_DIR, XDG_DATA_HOME (KORVO_DATA_DIR
// unset, so the user's data folder is data/korvo-mailer), XDG_CONFIG_HOME;
// GTK on X11 without the accessibility bus. The environment is restored at
// destruction; the folder is removed unless the test failed (then it is
// kept for a look, and named in the output).
class Sandbox {
 public:
  explicit Sandbox(const std::string& name);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }
  std::string settingsDir() const { return Path("settings"); }
  std::string runtimeDir() const { return Path("run"); }
  std::string workDir() const { return Path("work"); }
  // A file of the settings store ("user.reg", "machine.reg") as it is on
  // disk now.
  std::string SettingsText(const std::string& file) const { return ReadFile(settingsDir() + "/" + file); }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// --------------------------------------------------------------- programs ----
// A program under test, started as a child of the test (so that its exit
// status can be waited for) in the folder `cwd` ("" keeps the test's), its
// standard input /dev/null, its standard output and error into the file
// `log` ("" keeps the test's). Killed and reaped at destruction if it still
// runs, however the test ends.
class Program {
 public:
  Program() = default;
  explicit Program(const std::string& path, const std::vector<std::string>& args = {}, const std::string& cwd = "",
                   const std::string& log = "");
  ~Program();
  Program(Program&& other) noexcept;
  Program& operator=(Program&& other) noexcept;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Whether the start succeeded (the program may have ended since).
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Started, and not ended yet.
  bool Alive();
  // Its exit status once it ends within `timeout` (128 + the signal when a
  // signal ended it); nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kWindowTimeout);
  // SIGTERM, then SIGKILL when it has not ended after `grace`.
  void Stop(std::chrono::milliseconds grace = 5s);
  // SIGKILL, and reaped.
  void Kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kv::xtest
