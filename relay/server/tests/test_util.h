// Helpers shared by the relay's tests: scratch folders and small file access.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kv::relay::test {

// A new scratch folder below KV_TEST_TMP, or below /tmp when the tests run
// as root: some of them hand their folder to an ordinary user (below), who
// must pass every folder above it, and a build folder may lie below one that
// only root may enter (a checkout in /root, or a test scratch folder that
// another test made private).
inline std::string MakeTempDir(const std::string& tag) {
  const char* base = std::getenv("KV_TEST_TMP");
  std::string root = base && *base && ::geteuid() != 0 ? base : "/tmp";
  std::filesystem::create_directories(root);
  std::string tmpl = root + "/relay-" + tag + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Lowers this process's descriptor limit to its lowest free descriptor, so
// that no further descriptor can be opened (EMFILE); *saved gets the old
// limit. For a child process of a test: the limit is process-wide.
inline bool LimitDescriptorsToThoseOpen(rlimit* saved) {
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0 || ::close(lowest) != 0 || ::getrlimit(RLIMIT_NOFILE, saved) != 0) return false;
  rlimit low = *saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  return ::setrlimit(RLIMIT_NOFILE, &low) == 0;
}

}  // namespace kv::relay::test

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace kv::relay::test {

// Root ignores the modes of files and folders. A test of what the relay does
// with a folder or file it cannot write runs the relay (or the code under
// test, in a child process) as this ordinary user when the tests run as
// root, and as the test's own user otherwise.
inline constexpr uid_t kOrdinaryUser = 65534;

inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Gives `path` and everything below it to kOrdinaryUser when the tests run
// as root (nothing otherwise); false when that fails.
inline bool GiveToOrdinaryUser(const std::string& path) {
  if (!RunningAsRoot()) return true;
  if (::lchown(path.c_str(), kOrdinaryUser, kOrdinaryUser) != 0) return false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (::lchown(it->path().c_str(), kOrdinaryUser, kOrdinaryUser) != 0) return false;
  return !ec;
}

// Makes the calling process, a child of the test, kOrdinaryUser when it runs
// as root; false when that fails.
inline bool BecomeOrdinaryUser() {
  if (!RunningAsRoot()) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOrdinaryUser) == 0 && ::setuid(kOrdinaryUser) == 0;
}

// Runs `body` in a child process that is an ordinary user (see above) and
// returns what it returned: empty when all went as it should, else what did
// not. Only the child is changed by what body does to the process.
inline std::string AsOrdinaryUser(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string said = BecomeOrdinaryUser() ? body() : std::string("cannot become an ordinary user");
    for (size_t off = 0; off < said.size();) {
      const ssize_t n = ::write(fds[1], said.data() + off, said.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    said += "\nthe child ended abnormally (status " + std::to_string(status) + ")";
  return said;
}

// Starts `argv` with `env` added to ours (later entries win); stdout and
// stderr go to `outPath`. A `maxOpenFiles` above 0 becomes the program's
// descriptor limit; with `asOrdinaryUser` the program runs as an ordinary
// user (see BecomeOrdinaryUser).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outPath, rlim_t maxOpenFiles = 0, bool asOrdinaryUser = false) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (asOrdinaryUser && !BecomeOrdinaryUser()) ::_exit(125);
  if (maxOpenFiles > 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = maxOpenFiles;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  }
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// The exit code, or -1 when it has not ended within `timeout`, -2 when it
// ended by a signal.
inline int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    if (r < 0) return -3;
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Writes the relay's settings section into machine.reg of `settingsDir`.
// `values` are ready-made .reg value lines ("\"Name\"=dword:00000001").
inline void WriteRelaySettings(const std::string& settingsDir, const std::vector<std::string>& values) {
  std::filesystem::create_directories(settingsDir);
  std::string s = "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Korvo Software\\Korvo Mailer\\SMTPServer]\r\n";
  for (const auto& v : values) s += v + "\r\n";
  WriteFile(settingsDir + "/machine.reg", s);
  ::chmod((settingsDir + "/machine.reg").c_str(), 0600);
}

inline std::string RegString(const std::string& name, const std::string& value) {
  std::string esc;
  for (char c : value) {
    if (c == '\\' || c == '"') esc += '\\';
    esc += c;
  }
  return "\"" + name + "\"=\"" + esc + "\"";
}

inline std::string RegDword(const std::string& name, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return "\"" + name + "\"=dword:" + buf;
}

}  // namespace kv::relay::test
