/*
 * Runs the kv::sys calls against the real operating system: named locks and events, starting and
 * listing processes, opening documents, and sealing data with a key per scope. The SysTest fixture
 * points the library at a new temporary folder through environment variables, so a test and the
 * processes it forks share state on disk that other tests do not see. Where two processes must
 * take turns, a forked Child is stepped with single bytes over pipes, so a check runs after a
 * known point in the other process. Checks for leftover children ask about the whole test process,
 * so earlier tests must have reaped theirs.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sys/followed_start.h"
#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::sys::NamedEventOwner;
using kv::sys::NamedMutex;
using kv::sys::ProtectScope;
using kv::sys::WaitNamedEvent;
using kv::sys::WaitResult;

namespace {

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to 10 s for `p` to exist with content ending in a newline.
bool WaitForFile(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) {
      const std::string s = ReadFile(p);
      // The newline is the writer's end mark. Another process writes the file, so it can exist
      // while still empty or half written: "ok" keeps the loop going, "ok\n" ends it.
      if (!s.empty() && s.back() == '\n') return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A child process driven over two pipes: the parent sends one command byte,
// the child acts and answers one byte.
class Child {
 public:
  // The body runs in the forked process, with this object as its end of the pipes. When it
  // returns, its locals have been destroyed, and _exit then skips the exit handlers and stream
  // buffers copied from the parent, which must not run twice.
  template <class F>
  explicit Child(F body) {
    // `down` carries bytes from parent to child and `up` carries them back; index 0 is the read
    // end, 1 the write end.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Each side closes the two ends it does not use. If a reader kept a copy of its own pipe's
      // write end, it would block for good after the other side died instead of seeing end of
      // file.
      close(down[1]);
      close(up[0]);
      in_ = down[0];
      out_ = up[1];
      body(*this);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    in_ = up[0];
    out_ = down[1];
  }
  ~Child() {
    // The test on pid_ matters: after Kill it is -1, and kill(-1, SIGKILL) would signal every
    // process this user may signal.
    if (pid_ > 0) Kill();
    close(in_);
    close(out_);
  }
  void Send(char c) { ASSERT_EQ(write(out_, &c, 1), 1); }
  // Blocks until a byte comes. '\0' stands for end of file or a read error, so it cannot serve as
  // a command or an answer.
  char Receive() {
    char c = 0;
    return read(in_, &c, 1) == 1 ? c : '\0';
  }
  // SIGKILL gives the child no chance to run destructors, so what it held is let go by the kernel
  // alone. waitpid returns once the process has ended, so a caller can check for the release
  // straight away, and no zombie stays behind.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

class SysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // KV_TEST_TMP, when set, chooses the parent folder, which is made if missing; otherwise the
    // system's temporary folder is used.
    const char* base = std::getenv("KV_TEST_TMP");
    fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmp_ can be
    // assigned only after the call.
    std::string tmpl = (root / "sys-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // These two are only named here, not created: tests rely on the library making them on first
    // use. Forked children inherit the variables and so reach the same folders.
    runtime_ = tmp_ / "run";
    settings_ = tmp_ / "settings";
    setenv("KORVO_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("KORVO_SETTINGS_DIR", settings_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KORVO_RUNTIME_DIR");
    unsetenv("KORVO_SETTINGS_DIR");
    std::error_code ec;
    // Gives the owner full rights again in case a test changed them, so that the folder can be
    // emptied. Errors go to `ec` because the folder need not exist.
    fs::permissions(runtime_, fs::perms::owner_all, ec);
    fs::remove_all(tmp_, ec);
  }
  fs::path tmp_, runtime_, settings_;
};

// ---- runtime folder and names ---------------------------------------------

TEST_F(SysTest, RuntimeDirIsCreatedPrivateAndRefusedWhenOthersCanWrite) {
  // This call is what creates the folder, so it must come before the stat below.
  EXPECT_EQ(kv::sys::RuntimeDir(), runtime_.string());
  struct stat st {};
  ASSERT_EQ(stat(runtime_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Each mode lets someone besides the owner write: 0770 the group, 0702 all others, 0777 both.
  // The refusal shows as an empty path here and as an error text from a lock that needs the
  // folder.
  for (mode_t bad : {0770, 0702, 0777}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(chmod(runtime_.c_str(), bad), 0);
    EXPECT_EQ(kv::sys::RuntimeDir(), "");
    NamedMutex m;
    std::string error;
    EXPECT_FALSE(m.TryLock("x", &error));
    EXPECT_NE(error.find("writable"), std::string::npos) << error;
  }
  ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);

  // A symbolic link in place of the folder is refused as well.
  fs::create_directory(tmp_ / "elsewhere");
  const fs::path link = tmp_ / "link";
  fs::create_directory_symlink(tmp_ / "elsewhere", link);
  setenv("KORVO_RUNTIME_DIR", link.c_str(), 1);
  EXPECT_EQ(kv::sys::RuntimeDir(), "");
}

TEST_F(SysTest, NamesNeverLeaveTheRuntimeFolder) {
  const std::vector<std::string> names = {"../escape", "..", ".", "a/b", "/abs/path", "Global\\Korvo Mailer",
                                          "ünïcode", "dot.name", ".hidden"};
  // The locks stay held until the end of the test. If two names were mapped to the same file, the
  // second TryLock would find it busy and fail.
  std::vector<std::unique_ptr<NamedMutex>> held;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto m = std::make_unique<NamedMutex>();
    std::string error;
    ASSERT_TRUE(m->TryLock(name, &error)) << error;
    EXPECT_TRUE(NamedMutex::IsHeld(name));
    held.push_back(std::move(m));
  }
  // Each name got its own plain file directly inside the folder, and nothing
  // was created next to it.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(runtime_)) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    ++files;
  }
  EXPECT_EQ(files, names.size());
  // The runtime folder must be the sole entry in tmp_; a file made for "../escape" would show up
  // here.
  for (const auto& e : fs::directory_iterator(tmp_)) EXPECT_EQ(e.path(), runtime_);
  EXPECT_FALSE(fs::exists("/abs"));

  NamedMutex m;
  std::string error;
  EXPECT_FALSE(m.TryLock("", &error));
  EXPECT_FALSE(error.empty());
  // 300 characters exceed the 255 bytes that Linux file systems commonly allow for one file name.
  EXPECT_FALSE(m.TryLock(std::string(300, 'a'), &error));
}

// ---- named mutex -----------------------------------------------------------

TEST_F(SysTest, MutexIsExclusiveWithinTheProcess) {
  // A lock belongs to one object, not to the process: `b` is kept out although the same process
  // holds the lock through `a`. Different names do not affect each other.
  NamedMutex a, b;
  EXPECT_FALSE(NamedMutex::IsHeld("m"));
  ASSERT_TRUE(a.TryLock("m"));
  EXPECT_TRUE(a.Held());
  EXPECT_TRUE(NamedMutex::IsHeld("m"));
  // The preset text shows that a busy lock leaves `error` alone. A caller can thus tell "held
  // elsewhere" (false, text unchanged) from a real failure (false, text set).
  std::string error = "untouched";
  EXPECT_FALSE(b.TryLock("m", &error));
  EXPECT_EQ(error, "untouched");  // busy is not an error
  EXPECT_FALSE(b.Held());
  EXPECT_TRUE(b.TryLock("other"));

  a.Unlock();
  EXPECT_FALSE(a.Held());
  EXPECT_FALSE(NamedMutex::IsHeld("m"));
  {
    NamedMutex c;
    EXPECT_TRUE(c.TryLock("m"));
  }  // released by the destructor
  EXPECT_FALSE(NamedMutex::IsHeld("m"));
}

// A lock file named by path holds across runtime folders: two holders
// whose sessions have different runtime folders still exclude each other.
TEST_F(SysTest, FileLockIsExclusiveWhateverTheRuntimeFolderAndDiesWithItsHolder) {
  // The path lies outside both runtime folders, so the two holders have nothing but this file in
  // common. The setenv in the child changes the child's environment alone.
  const std::string path = (tmp_ / "home.lock").string();
  Child child([&](Child& self) {
    setenv("KORVO_RUNTIME_DIR", (tmp_ / "other-runtime").c_str(), 1);
    NamedMutex m;
    self.Send(m.TryLockFile(path) ? 'y' : 'n');
    self.Receive();  // hold until killed
  });
  ASSERT_EQ(child.Receive(), 'y');
  NamedMutex m;
  std::string error = "untouched";
  EXPECT_FALSE(m.TryLockFile(path, &error));
  EXPECT_EQ(error, "untouched");  // busy is not an error
  child.Kill();
  EXPECT_TRUE(m.TryLockFile(path, &error)) << error;

  // A symbolic link in place of the lock file is not followed.
  const fs::path link = tmp_ / "link.lock";
  // The link points to a file that does not exist. An open that followed it and created what was
  // missing would make "target", which is checked for below.
  fs::create_symlink(tmp_ / "target", link);
  NamedMutex n;
  EXPECT_FALSE(n.TryLockFile(link.string(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(tmp_ / "target"));
  EXPECT_FALSE(n.TryLockFile("", &error));
}

TEST_F(SysTest, MutexIsExclusiveAcrossProcessesAndDiesWithItsHolder) {
  Child child([](Child& self) {
    NamedMutex m;
    self.Send(m.TryLock("single") ? 'y' : 'n');
    self.Receive();  // hold until killed
  });
  // Waiting for the answer makes sure the child has the lock before the parent looks. The child
  // then blocks in Receive, which keeps its mutex alive.
  ASSERT_EQ(child.Receive(), 'y');
  EXPECT_TRUE(NamedMutex::IsHeld("single"));
  NamedMutex m;
  EXPECT_FALSE(m.TryLock("single"));

  child.Kill();
  // IsHeld must not keep the lock it asks about, or the TryLock after it would fail.
  EXPECT_FALSE(NamedMutex::IsHeld("single"));
  EXPECT_TRUE(m.TryLock("single"));
}

TEST_F(SysTest, MutexNamesItsHolderProcess) {
  EXPECT_EQ(NamedMutex::HolderPid("held"), std::nullopt);
  {
    NamedMutex m;
    ASSERT_TRUE(m.TryLock("held"));
    EXPECT_EQ(NamedMutex::HolderPid("held"), getpid());
  }
  // Released: the number left in the file names nobody.
  EXPECT_EQ(NamedMutex::HolderPid("held"), std::nullopt);

  Child child([](Child& self) {
    NamedMutex m;
    self.Send(m.TryLock("held") ? 'y' : 'n');
    self.Receive();
  });
  ASSERT_EQ(child.Receive(), 'y');
  const auto holder = NamedMutex::HolderPid("held");
  ASSERT_TRUE(holder.has_value());
  EXPECT_NE(*holder, getpid());
  // Signal 0 delivers nothing; it only checks that the process exists and may be signalled.
  EXPECT_EQ(kill(*holder, 0), 0);

  // A number written by someone else into the file of a held lock is not
  // believed unless that process has the lock file open.
  {
    // The child still holds the lock while its file is overwritten. Process 1 does exist, so a
    // check that the number names a living process would not be enough; it fails because process 1
    // does not have this file open.
    std::ofstream forged(runtime_ / "held.lock", std::ios::binary | std::ios::trunc);
    forged << "1\n";
  }
  EXPECT_EQ(NamedMutex::HolderPid("held"), std::nullopt);
  {
    std::ofstream junk(runtime_ / "held.lock", std::ios::binary | std::ios::trunc);
    junk << "not a number";
  }
  EXPECT_EQ(NamedMutex::HolderPid("held"), std::nullopt);
  child.Kill();
  EXPECT_EQ(NamedMutex::HolderPid("held"), std::nullopt);
}

// ---- named event -----------------------------------------------------------

TEST_F(SysTest, EventWaitFollowsTheOwnerInAnotherProcess) {
  EXPECT_EQ(WaitNamedEvent("ev", 0ms), WaitResult::NoSuchEvent);
  const auto before = std::chrono::steady_clock::now();
  // The long timeout proves that a missing event is not waited for. The 10 s bound below leaves
  // room for a slow machine yet stays far from 60 s.
  EXPECT_EQ(WaitNamedEvent("ev", 60s), WaitResult::NoSuchEvent);  // at once
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);

  Child child([](Child& self) {
    NamedEventOwner ev;
    if (!ev.Create("ev")) self.Send('n');
    self.Send('c');
    for (;;) {
      // The 'k' is sent after the action is done, so the parent's next wait meets the new state.
      // An unknown byte, or '\0' from a closed pipe, ends the child.
      switch (self.Receive()) {
        case 'r': ev.Reset(); break;
        case 's': ev.Set(); break;
        case 'x': ev.Close(); break;
        default: return;
      }
      self.Send('k');
    }
  });
  ASSERT_EQ(child.Receive(), 'c');
  EXPECT_EQ(WaitNamedEvent("ev", 0ms), WaitResult::Signalled);  // created signalled

  child.Send('r');
  ASSERT_EQ(child.Receive(), 'k');
  EXPECT_EQ(WaitNamedEvent("ev", 0ms), WaitResult::TimedOut);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitNamedEvent("ev", 120ms), WaitResult::TimedOut);
  // Only the lower bound is checked: a wait may run long on a loaded machine but must not end
  // early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);

  // A waiter already waiting sees the Set.
  auto waiter = std::async(std::launch::async, [] { return WaitNamedEvent("ev", 10s); });
  // Gives the other thread time to enter its wait. If Set came first, the result would be the same
  // but the wake-up would go untested.
  std::this_thread::sleep_for(50ms);
  child.Send('s');
  ASSERT_EQ(child.Receive(), 'k');
  EXPECT_EQ(waiter.get(), WaitResult::Signalled);

  // Closing removes the event: a waiter goes on at once.
  child.Send('r');
  ASSERT_EQ(child.Receive(), 'k');
  // The event was reset just before, so this waiter really blocks. On a signalled event it would
  // return at once and miss the Close.
  auto closing = std::async(std::launch::async, [] { return WaitNamedEvent("ev", 10s); });
  std::this_thread::sleep_for(50ms);
  child.Send('x');
  ASSERT_EQ(child.Receive(), 'k');
  // NoSuchEvent rather than TimedOut shows that the Close ended the wait, not the 10 s limit.
  EXPECT_EQ(closing.get(), WaitResult::NoSuchEvent);
  EXPECT_EQ(WaitNamedEvent("ev", 0ms), WaitResult::NoSuchEvent);
}

TEST_F(SysTest, EventResetDiesWithItsOwner) {
  Child child([](Child& self) {
    NamedEventOwner ev;
    ev.Create("gone");
    ev.Reset();
    self.Send('r');
    self.Receive();
  });
  ASSERT_EQ(child.Receive(), 'r');
  EXPECT_EQ(WaitNamedEvent("gone", 0ms), WaitResult::TimedOut);
  child.Kill();
  // A killed owner differs from one that called Close: the name is still known, but nobody holds
  // it reset, so waiters go on with Signalled instead of NoSuchEvent.
  EXPECT_EQ(WaitNamedEvent("gone", 0ms), WaitResult::Signalled);
}

TEST_F(SysTest, EventOwnerInTheSameProcess) {
  NamedEventOwner ev;
  ASSERT_TRUE(ev.Create("local"));
  ev.Reset();
  ev.Reset();  // twice is harmless
  EXPECT_EQ(WaitNamedEvent("local", 30ms), WaitResult::TimedOut);
  // One Set undoes both Resets: the state is a flag, not a count.
  ev.Set();
  EXPECT_EQ(WaitNamedEvent("local", 0ms), WaitResult::Signalled);
  ev.Close();
  EXPECT_EQ(WaitNamedEvent("local", 0ms), WaitResult::NoSuchEvent);
  EXPECT_FALSE(fs::exists(runtime_ / "local.event"));
}

// ---- processes -------------------------------------------------------------

TEST(Process, ListContainsThisProcess) {
  const auto list = kv::sys::ListProcesses();
  const auto self = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.pid == getpid(); });
  ASSERT_NE(self, list.end());
  // Ties the test to the program's file name. Renaming the test binary breaks this check and the
  // one in ExecutableDirHoldsThisProgram.
  EXPECT_EQ(self->name, "sys_test");
  EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe").string());
  EXPECT_GT(list.size(), 1u);
  // Process 1 usually belongs to another user, whose exe link an ordinary user may not read, so
  // only its name is required.
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const auto& p) { return p.pid == 1 && !p.name.empty(); }));
}

TEST(Process, ExecutableDirHoldsThisProgram) {
  const std::string dir = kv::sys::ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::exists(fs::path(dir) / "sys_test"));
}

// The user's data folder never falls back to the program's folder.
TEST(Process, UserDataDirFollowsTheEnvironment) {
  const char* names[] = {"KORVO_DATA_DIR", "XDG_DATA_HOME", "HOME"};
  // The optional keeps "not set" apart from "set but empty", so the last line can put the
  // environment back exactly as it was.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) saved[n] = getenv(n) ? std::optional<std::string>(getenv(n)) : std::nullopt;
  // nullptr means unset, "" means set but empty. KORVO_DATA_DIR is used as it stands, while
  // XDG_DATA_HOME gets the program's folder appended. A relative or empty value is passed over:
  // "relative/xdg" with HOME "/home/ann" gives "/home/ann/.local/share/korvo-mailer".
  struct {
    const char* korvo;
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/data/kv", "/xdg", "/home/ann", "/data/kv"},
      {nullptr, "/xdg", "/home/ann", "/xdg/korvo-mailer"},
      {nullptr, "relative/xdg", "/home/ann", "/home/ann/.local/share/korvo-mailer"},
      {nullptr, nullptr, "/home/ann", "/home/ann/.local/share/korvo-mailer"},
      {"", "", "/home/bob", "/home/bob/.local/share/korvo-mailer"},
  };
  auto set = [](const char* n, const char* v) {
    if (v)
      setenv(n, v, 1);
    else
      unsetenv(n);
  };
  for (const auto& c : cases) {
    set("KORVO_DATA_DIR", c.korvo);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(kv::sys::UserDataDir(), c.want);
  }
  for (const auto& [n, v] : saved) set(n.c_str(), v ? v->c_str() : nullptr);
}

TEST_F(SysTest, SpawnDetachedRunsInTheFolderAndLeavesNoZombie) {
  std::string error;
  const auto pid = kv::sys::SpawnDetached("/bin/sh", {"-c", "echo ok > file"}, tmp_.string(), &error);
  ASSERT_TRUE(pid.has_value()) << error;
  EXPECT_GT(*pid, 0);
  ASSERT_TRUE(WaitForFile(tmp_ / "file"));
  EXPECT_EQ(ReadFile(tmp_ / "file"), "ok\n");
  // The only child we ever had was the starter, reaped already.
  errno = 0;
  // With WNOHANG, 0 would mean a child still running and a positive number a zombie just reaped.
  // -1 with ECHILD means this process has no children, so the started program is not one of them.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SysTest, SpawnDetachedPassesArgumentsVerbatim) {
  // Holds a space, a semicolon, a command substitution and both kinds of quote. If the arguments
  // were joined into one shell line, `touch` would run and leave "pwned" behind.
  const std::string tricky = "a b; touch pwned $(id) 'q\"";
  std::string error;
  // After -c and the script, the shell takes the next argument as $0, so the second "sh" fills
  // that place and `tricky` becomes $1.
  const auto pid =
      kv::sys::SpawnDetached("sh", {"-c", "printf '%s\\n' \"$1\" > args", "sh", tricky}, tmp_.string(), &error);
  ASSERT_TRUE(pid.has_value()) << error;
  ASSERT_TRUE(WaitForFile(tmp_ / "args"));
  EXPECT_EQ(ReadFile(tmp_ / "args"), tricky + "\n");
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
}

TEST_F(SysTest, SpawnDetachedStartsAClearSession) {
  // Descriptors other than 0-2 must not reach the program even when they lack
  // close-on-exec (a lock file among them would keep a mutex held).
  const int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  std::string error;
  const auto pid = kv::sys::SpawnDetached("/bin/sleep", {"30"}, tmp_.string(), &error);
  // Closed only after the start, because the descriptor has to be open at that moment to be able
  // to leak.
  close(leak);
  ASSERT_TRUE(pid.has_value()) << error;
  // posix_spawn returns once the program runs, so /proc shows the program.
  const fs::path proc = "/proc/" + std::to_string(*pid);
  // The program may open and close files of its own while starting up: look
  // again until it settles (a loaded machine may take seconds), and skip a
  // descriptor that closes while read.
  const std::map<std::string, std::string> want{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  std::map<std::string, std::string> fds;
  // 750 rounds of 20 ms give about 15 s. The map is rebuilt each round and compared whole, so one
  // extra descriptor is enough to keep the loop going and, in the end, to fail the test.
  for (int attempt = 0; attempt < 750; ++attempt) {
    fds.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
      std::error_code lec;
      auto target = fs::read_symlink(e.path(), lec);
      if (!lec) fds[e.path().filename().string()] = target.string();
    }
    if (fds == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(fds, want);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), tmp_);
  EXPECT_EQ(getsid(*pid), *pid);  // leads its own session
  // The program is not our child and cannot be waited for. The kill spares the machine the rest of
  // its 30 s and also confirms that it was still running.
  EXPECT_EQ(kill(*pid, SIGKILL), 0);
}

TEST_F(SysTest, SpawnDetachedReportsWhatCannotStart) {
  struct Case {
    std::string program, workDir, want;
  };
  // The third case names a program that exists, so its error can come only from the folder. In the
  // others the folder is empty, which is not an error in itself.
  const std::vector<Case> cases = {
      {"/nonexistent/program", "", "No such file"},
      {"no-such-program-anywhere", "", "No such file"},
      {"/bin/sh", "/nonexistent/folder", "no such folder"},
      {"", "", "no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.workDir);
    std::string error;
    EXPECT_FALSE(kv::sys::SpawnDetached(c.program, {"-c", "true"}, c.workDir, &error).has_value());
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
  // A failed start must not leave a child behind either.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A followed start keeps what the program writes on its standard error
// until the program writes its line on the descriptor it was named, or
// ends; a program that does neither stays pending. Nothing else reaches the
// program, and no zombie is left.
TEST_F(SysTest, FollowedStartKeepsTheErrorsUntilTheLineOrTheEnd) {
  using State = kv::sys::FollowedStart::State;
  struct Case {
    const char* name;
    std::string script;
    State state;
    std::string report, errors;
  };
  // In "reports" the shell expands the variable to 3, so descriptor 3 receives "running 3". The
  // report comes back without its newline, while the error output keeps its own. `exec` puts sleep
  // in the shell's place, so the kill below reaches sleep itself and not just a shell around it.
  const Case cases[] = {
      {"reports", "echo warming up >&2; echo \"running $KORVO_START_REPORT_FD\" >&3; exec sleep 30",
       State::Reported, "running 3", "warming up\n"},
      {"ends", "echo cannot open the lock >&2; exit 1", State::Ended, "", "cannot open the lock\n"},
      {"silent", "exec sleep 30", State::Pending, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto start = kv::sys::FollowedStart::Spawn("/bin/sh", {"-c", c.script}, tmp_.string(), &error);
    ASSERT_TRUE(start) << error;
    // Pending can be seen only by letting the wait run out, so it is kept short. The other states
    // get a minute, as a limit for slow machines.
    const auto wait = c.state == State::Pending ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
    EXPECT_EQ(start->Poll(wait), c.state);
    EXPECT_EQ(start->report(), c.report);
    EXPECT_EQ(start->errorOutput(), c.errors);
    if (c.state == State::Pending) {
      // Its descriptors: nothing but /dev/null and the two pipes.
      std::map<std::string, std::string> fds;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(start->pid()) + "/fd", ec)) {
        std::error_code lec;
        const std::string target = fs::read_symlink(e.path(), lec).string();
        // The link text of a pipe carries a number that differs from run to run, as in
        // "pipe:[4711]", so it is cut down to "pipe" for the comparison.
        fds[e.path().filename().string()] = target.rfind("pipe:", 0) == 0 ? "pipe" : target;
      }
      EXPECT_EQ(fds, (std::map<std::string, std::string>{
                         {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "pipe"}, {"3", "pipe"}}));
    }
    ::kill(start->pid(), SIGKILL);
  }
  // A program that cannot be started is told at once.
  std::string error;
  EXPECT_FALSE(kv::sys::FollowedStart::Spawn("/nonexistent/program", {}, "", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SysTest, OpenDocumentPassesTheTargetAsOneArgument) {
  // A stand-in xdg-open that records its arguments.
  const fs::path bin = tmp_ / "bin";
  fs::create_directory(bin);
  const fs::path out = tmp_ / "opened";
  {
    // The inner block closes the script before it is used: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream s(bin / "xdg-open");
    // Each argument is followed by "|", so splitting would show: "/tmp/a file" in two pieces would
    // give "/tmp/a|file|". The script writes to a ".part" file and renames it at the end, so the
    // awaited name appears with its content complete. The echo adds the newline that WaitForFile
    // looks for.
    s << "#!/bin/sh\nprintf '%s|' \"$@\" > " << out.string() << ".part\necho >> " << out.string()
      << ".part\nmv " << out.string() << ".part " << out.string() << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  struct Case {
    std::string target, want;
  };
  // A target that starts with a dash gets "./" in front, so xdg-open takes it for a file name and
  // not an option.
  const std::vector<Case> cases = {
      {"https://example.org/a?b=1&c=2", "https://example.org/a?b=1&c=2|\n"},
      {"/tmp/a file; rm -rf x", "/tmp/a file; rm -rf x|\n"},
      {"--help", "./--help|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Without this, WaitForFile would accept the previous case's result.
    fs::remove(out);
    std::string error;
    EXPECT_TRUE(kv::sys::OpenDocument(c.target, &error)) << error;
    ASSERT_TRUE(WaitForFile(out));
    EXPECT_EQ(ReadFile(out), c.want);
  }
  std::string error;
  EXPECT_FALSE(kv::sys::OpenDocument("", &error));
  setenv("PATH", oldPath.c_str(), 1);
}

// ---- data protection -------------------------------------------------------

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(SysTest, ProtectRoundTripsInEachScope) {
  const std::vector<std::vector<uint8_t>> plains = {{}, Bytes("p"), Bytes("smtp password ü"),
                                                    std::vector<uint8_t>(5000, 0xAB)};
  for (auto scope : {ProtectScope::User, ProtectScope::Machine}) {
    for (const auto& plain : plains) {
      SCOPED_TRACE(plain.size());
      std::vector<uint8_t> sealed, again, back;
      std::string error;
      ASSERT_TRUE(kv::sys::Protect(plain, scope, &sealed, &error)) << error;
      EXPECT_TRUE(kv::sys::LooksProtected(sealed));
      // Sealing adds 41 bytes whatever the input: an empty plain text gives 41 bytes, 5000 bytes
      // give 5041. Code that sizes buffers or stores sealed data depends on this.
      EXPECT_EQ(sealed.size(), 1 + 24 + 16 + plain.size());
      ASSERT_TRUE(kv::sys::Protect(plain, scope, &again, &error));
      EXPECT_NE(sealed, again);  // a fresh nonce each time
      // Very short inputs are left out: a single byte such as "p" can turn up in the sealed data
      // by chance, and an empty one is found in anything.
      if (plain.size() > 4) {
        EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.end()), sealed.end());
      }
      ASSERT_TRUE(kv::sys::Unprotect(sealed, scope, &back, &error)) << error;
      EXPECT_EQ(back, plain);
    }
  }
  for (const char* file : {"user.key", "machine.key"}) {
    SCOPED_TRACE(file);
    struct stat st {};
    ASSERT_EQ(stat((settings_ / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
  }
  EXPECT_NE(ReadFile(settings_ / "user.key"), ReadFile(settings_ / "machine.key"));
  // No temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_), fs::directory_iterator()), 2);
}

TEST_F(SysTest, UnprotectRefusesTamperedTruncatedAndForeignData) {
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(kv::sys::Protect(Bytes("secret"), ProtectScope::User, &sealed));
  std::vector<uint8_t> out = Bytes("unchanged");
  std::string error;

  // "secret" seals to 47 bytes, and each is changed in turn by one bit, so no position may go
  // unchecked, the version byte included. The next loop tries each shorter length from 0 to 46.
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(kv::sys::Unprotect(bad, ProtectScope::User, &out, &error));
  }
  for (size_t n = 0; n < sealed.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> cut(sealed.begin(), sealed.begin() + static_cast<long>(n));
    EXPECT_FALSE(kv::sys::Unprotect(cut, ProtectScope::User, &out, &error));
  }
  // A refused call leaves the output as it was, after all these attempts.
  EXPECT_EQ(out, Bytes("unchanged"));

  // The other scope has its own key.
  ASSERT_TRUE(kv::sys::Protect(Bytes("x"), ProtectScope::Machine, &out));  // makes the machine key
  // `out` has just served to hold sealed data, so it needs its known content again.
  out = Bytes("unchanged");
  // Both keys exist by now, so the refusal comes from the wrong key and not from a missing one,
  // which is a separate case with its own error text.
  EXPECT_FALSE(kv::sys::Unprotect(sealed, ProtectScope::Machine, &out, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(out, Bytes("unchanged"));
}

TEST_F(SysTest, UnprotectWithoutKeyOrWithDamagedKeyFails) {
  std::vector<uint8_t> sealed, out;
  ASSERT_TRUE(kv::sys::Protect(Bytes("secret"), ProtectScope::User, &sealed));
  std::string error;
  EXPECT_FALSE(kv::sys::Unprotect(sealed, ProtectScope::Machine, &out, &error));
  EXPECT_NE(error.find("no protection key"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(settings_ / "machine.key"));  // unprotecting never makes a key

  // Cuts the key file from 32 bytes to 10.
  fs::resize_file(settings_ / "user.key", 10);
  EXPECT_FALSE(kv::sys::Unprotect(sealed, ProtectScope::User, &out, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
  // Protect does not replace a damaged key with a new one: it fails as well. A new key could not
  // open anything sealed before.
  EXPECT_FALSE(kv::sys::Protect(Bytes("x"), ProtectScope::User, &out, &error));
}

TEST(Protect, LooksProtectedChecksVersionAndLength) {
  struct Case {
    std::vector<uint8_t> data;
    bool want;
  };
  // 41 bytes with version 1 in front is the smallest input accepted. Only the shape is judged, so
  // a body of zeros passes although Unprotect could not open it. The text case has 54 bytes and
  // fails on its first byte, 'p', which is not 1.
  std::vector<uint8_t> minimal(41, 0);
  minimal[0] = 1;
  auto wrongVersion = minimal;
  wrongVersion[0] = 2;
  const std::vector<Case> cases = {
      {{}, false},
      {std::vector<uint8_t>(minimal.begin(), minimal.end() - 1), false},
      {minimal, true},
      {wrongVersion, false},
      {Bytes("plain text password that is long enough to pass length"), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kv::sys::LooksProtected(cases[i].data), cases[i].want);
  }
}

TEST_F(SysTest, ProcessesRacingToMakeTheKeyAgreeOnOne) {
  constexpr int kProcs = 8;
  std::vector<pid_t> pids;
  // No key exists yet, so the eight processes may all try to make it at the same time.
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<uint8_t> sealed;
      // A child reports through its exit code, since a failed gtest check in a forked copy would
      // not reach the parent's results.
      if (!kv::sys::Protect(Bytes(std::string("n").append(std::to_string(i))), ProtectScope::User, &sealed)) _exit(1);
      // The stream is a temporary that is closed at the end of this statement. That writes the
      // data out before _exit, which would not flush it.
      std::ofstream(tmp_ / ("sealed" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent opens all eight with the key now on disk. A process that had sealed with a key of
  // its own, later replaced by another's, would fail here. Process 3, for example, must give back
  // "n3".
  for (int i = 0; i < kProcs; ++i) {
    SCOPED_TRACE(i);
    const std::string s = ReadFile(tmp_ / ("sealed" + std::to_string(i)));
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(kv::sys::Unprotect(Bytes(s), ProtectScope::User, &out, &error)) << error;
    EXPECT_EQ(out, Bytes(std::string("n").append(std::to_string(i))));
  }
}

}  // namespace
