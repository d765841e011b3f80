// Process list from /proc, detached program start, documents through
// xdg-open, and the executable's own folder.
#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/sys/followed_start.h"
#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"

extern char** environ;

namespace kv::sys {
namespace {

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsAllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// RAII owners of the spawn attribute objects.
struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ok = posix_spawnattr_init(&attr) == 0;
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  bool ok = posix_spawn_file_actions_init(&fa) == 0;
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&fa);
  }
};

bool ReadFull(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return out;
  while (const dirent* e = readdir(dir.get())) {
    if (!IsAllDigits(e->d_name)) continue;
    ProcessInfo info;
    info.pid = std::atoi(e->d_name);
    const std::string base = std::string("/proc/") + e->d_name;
    if (auto exe = ReadLink(base + "/exe")) {
      // The kernel marks a replaced or removed executable this way.
      static const std::string kDeleted = " (deleted)";
      if (exe->size() > kDeleted.size() && exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
      info.exe = *exe;
      info.name = BaseName(*exe);
    } else {
      std::ifstream comm(base + "/comm");
      if (!comm || !std::getline(comm, info.name)) continue;  // gone meanwhile
    }
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

// The write ends a followed start hands to the program: its standard error
// and descriptor 3. Both lie above 3, so that placing one cannot overwrite
// the other.
struct ChildPipes {
  int errors = -1;
  int report = -1;
};

std::optional<int> SpawnWith(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir, const ChildPipes* pipes, std::string* error) {
  if (program.empty()) {
    SetError(error, "no program given");
    return std::nullopt;
  }
  if (!workDir.empty()) {
    struct stat st {};
    if (stat(workDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetError(error, "cannot start " + program + ": no such folder " + workDir);
      return std::nullopt;
    }
  }
  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A followed start names its report descriptor in the environment (any
  // value inherited from our own starter is replaced).
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** env = environ;
  if (pipes) {
    const std::string prefix = std::string(kStartReportFdEnv) + "=";
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envStore.emplace_back(*e);
    envStore.push_back(prefix + "3");
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  // Everything that allocates is prepared here, before the fork below.
  SpawnAttr attr;
  SpawnActions actions;
  if (!attr.ok || !actions.ok) {
    SetError(error, "cannot start " + program + ": out of memory");
    return std::nullopt;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions.fa, pipes->errors, 2);
    posix_spawn_file_actions_adddup2(&actions.fa, pipes->report, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 4);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  }
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, workDir.c_str());
  const bool searchPath = program.find('/') == std::string::npos;

  // The program is started by a short-lived intermediate child, which we reap
  // at once; the program itself then belongs to init, which reaps it, so no
  // zombie is left whatever it does and however long it runs.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    SetError(error, "cannot start " + program + ": " + std::strerror(errno));
    return std::nullopt;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    const int err = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    SetError(error, "cannot start " + program + ": " + std::strerror(err));
    return std::nullopt;
  }
  if (middle == 0) {
    // Only async-signal-safe work and posix_spawn (clone + exec) from here.
    pid_t pid = -1;
    const int rc = searchPath ? posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), env)
                              : posix_spawn(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), env);
    int msg[2] = {rc, static_cast<int>(pid)};
    ssize_t ignored = write(pipeFds[1], msg, sizeof msg);
    (void)ignored;
    _exit(0);
  }
  close(pipeFds[1]);
  int msg[2] = {0, -1};
  const bool got = ReadFull(pipeFds[0], msg, sizeof msg);
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got) {
    SetError(error, "cannot start " + program + ": the starter process failed");
    return std::nullopt;
  }
  if (msg[0] != 0) {
    SetError(error, "cannot start " + program + ": " + std::strerror(msg[0]));
    return std::nullopt;
  }
  return msg[1];
}

// A pipe whose write end lies above 3 (see ChildPipes); both ends close on
// exec.
bool MakeChildPipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  if (writeEnd->get() <= 3) {
    const int high = fcntl(writeEnd->get(), F_DUPFD_CLOEXEC, 4);
    if (high < 0) return false;
    writeEnd->reset(high);
  }
  return true;
}

}  // namespace

std::optional<int> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workDir, std::string* error) {
  return SpawnWith(program, args, workDir, nullptr, error);
}

// ---- FollowedStart ---------------------------------------------------------

FollowedStart::FollowedStart(int pid, UniqueFd errors, UniqueFd report)
    : pid_(pid), errFd_(std::move(errors)), reportFd_(std::move(report)) {
  for (const UniqueFd* fd : {&errFd_, &reportFd_}) {
    if (!fd->ok()) continue;
    const int flags = fcntl(fd->get(), F_GETFL);
    if (flags >= 0) fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK);
  }
}

std::optional<FollowedStart> FollowedStart::Spawn(const std::string& program, const std::vector<std::string>& args,
                                                  const std::string& workDir, std::string* error) {
  UniqueFd errRead, errWrite, reportRead, reportWrite;
  if (!MakeChildPipe(&errRead, &errWrite) || !MakeChildPipe(&reportRead, &reportWrite)) {
    SetError(error, "cannot start " + program + ": " + std::strerror(errno));
    return std::nullopt;
  }
  const ChildPipes pipes{errWrite.get(), reportWrite.get()};
  const auto pid = SpawnWith(program, args, workDir, &pipes, error);
  if (!pid) return std::nullopt;
  // Only the program holds the write ends now: its end closes them.
  errWrite.reset();
  reportWrite.reset();
  return FollowedStart(*pid, std::move(errRead), std::move(reportRead));
}

void FollowedStart::Drain(UniqueFd& fd, std::string& into, size_t limit, bool* lineComplete) {
  char buf[1024];
  while (fd.ok()) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) fd.reset();
      return;
    }
    if (n == 0) {
      fd.reset();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (lineComplete) {
        if (*lineComplete) break;
        if (buf[i] == '\n') {
          *lineComplete = true;
          break;
        }
      }
      if (into.size() < limit) into.push_back(buf[i]);
    }
  }
}

FollowedStart::State FollowedStart::Poll(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (state_ != State::Pending) return state_;
    Drain(reportFd_, report_, kMaxReport, &reportDone_);
    Drain(errFd_, errors_, kMaxErrorOutput, nullptr);
    if (reportDone_ || (!reportFd_.ok() && !report_.empty())) {
      // The line came (a line cut by the program's end counts as well): what
      // it wrote on its standard error before is in the pipe already.
      state_ = State::Reported;
      errFd_.reset();
      reportFd_.reset();
      return state_;
    }
    if (!reportFd_.ok() && !errFd_.ok()) {
      state_ = State::Ended;
      return state_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return state_;
    pollfd fds[2];
    nfds_t n = 0;
    for (const UniqueFd* fd : {&reportFd_, &errFd_})
      if (fd->ok()) fds[n++] = pollfd{fd->get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return state_;
  }
}

// ---- StartReport -------------------------------------------------------------

StartReport StartReport::Take() {
  StartReport r;
  const char* value = std::getenv(kStartReportFdEnv);
  if (value == nullptr) return r;
  const std::string text = value;
  unsetenv(kStartReportFdEnv);
  if (text.empty() || text.size() > 4 || !IsAllDigits(text.c_str())) return r;
  const int fd = std::atoi(text.c_str());
  // Only a pipe above the standard descriptors: a variable that leaked into
  // the environment of a program started by hand must not make it write
  // into whatever file it has open there.
  struct stat st {};
  if (fd < 3 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return r;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  r.fd_.reset(fd);
  return r;
}

void StartReport::Send(const std::string& line) {
  if (!fd_.ok()) return;
  WriteAll(fd_.get(), line + "\n");
  fd_.reset();
  // The starter stops reading standard error once it has the line.
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, 2);
    close(devnull);
  }
}

bool OpenDocument(const std::string& pathOrUrl, std::string* error) {
  if (pathOrUrl.empty()) {
    SetError(error, "nothing to open");
    return false;
  }
  // A leading '-' would be read as an option by xdg-open.
  std::string target = pathOrUrl;
  if (target[0] == '-') target = "./" + target;
  return SpawnDetached("xdg-open", {target}, "", error).has_value();
}

std::string UserDataDir() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::string dir = env("KORVO_DATA_DIR");
  if (!dir.empty()) return dir;
  // A relative XDG folder is to be ignored (XDG Base Directory).
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/korvo-mailer";
  std::string home = env("HOME");
  if (home.empty()) {
    struct passwd pw = {};
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) home = res->pw_dir;
  }
  return home + "/.local/share/korvo-mailer";
}

std::string ExecutableDir() {
  const auto exe = ReadLink("/proc/self/exe");
  if (!exe) return {};
  const size_t slash = exe->rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : exe->substr(0, slash);
}

}  // namespace kv::sys
