/*
 * Runs real servers as test peers by calling functions of a shell library, and keeps hold of them
 * by PID and start time. Peer::Start picks a port, has RunPeersFunction hand the call to bash
 * through RunProgram, reads the PID from the output and enters it in a process-wide table, from
 * which a fatal signal or a normal exit ends whatever is still running. Stop takes down the
 * process with its descendants and clears the entry. The ODBC classes use the same shell path to
 * write data sources and redirect the process environment to them while they live.
 */
#include "tests/peers/peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KV_SOURCE_DIR
#error "KV_SOURCE_DIR must name the repository root"
#endif

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string& LibraryPath() {
  static const std::string path = std::string(KV_SOURCE_DIR) + "/tests/peers/peers.sh";
  return path;
}

// Peer kinds the helper knows; the start function is start_<kind>.
const std::set<std::string>& Kinds() {
  // Checked before "start_" and the kind are joined, so a mistyped kind fails with its own message
  // and no shell is started.
  static const std::set<std::string> kinds = {"smtp_sink",  "postfix_sink", "pop3",
                                              "dnsmasq",    "microsocks",   "dante",
                                              "socks4a",    "tinyproxy",    "postgres"};
  return kinds;
}

// The name becomes the command word bash runs, so it must be 1 to 64 lower-case letters, digits or
// underscores and begin with a known prefix: "start_pop3" passes, "rm" and "start_pop3;ls" do not.
bool IsLibraryFunction(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  static const std::array<const char*, 7> prefixes = {"start_",     "stop_",     "odbc_",  "pop3_",
                                                      "smtp_sink_", "postfix_", "peers_"};
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const char* p) { return name.rfind(p, 0) == 0; });
}

std::string ReadFd(int fd) {
  std::string out;
  // The child wrote through a duplicate of this descriptor and the two share one offset, which now
  // stands at the end of the output; without the rewind nothing would be read.
  if (lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads in chunks up to the end instead of asking for the size first, since files under /proc
// report a size of 0. A file that cannot be opened gives the same empty string as an empty one.
std::string ReadFile(const std::string& path, size_t limit = 64u << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  char buf[8192];
  // The last, short read puts the stream in a failed state but still delivers bytes, so the loop
  // goes by gcount; the read after it yields 0 and ends the loop.
  while (data.size() < limit && in.read(buf, sizeof buf).gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  // Whole 8192-byte chunks can pass the limit: with a limit of 4096 the first read may already
  // bring 8192 bytes.
  if (data.size() > limit) data.resize(limit);
  return data;
}

// Keeps the end of the text, where a log tells why a program stopped: Tail("abcdef", 2) gives
// "...ef", so the result may be three characters longer than max.
std::string Tail(const std::string& text, size_t max) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// Fields of /proc/PID/stat after the command name: state, ppid and start time.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
  // Counted from boot by the kernel; together with the PID it identifies one process even after
  // the number is used again.
  std::uint64_t start_time = 0;
};

std::optional<ProcStat> ReadStat(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  // The command name stands in parentheses and may hold spaces and parentheses itself, so only the
  // last ')' ends it: in "12 (a) b) S 1" the rest starts at S.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The split starts at field 3 of the line, so field n lands at index n - 3: the state at 0, the
  // parent PID (field 4) at 1.
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;  // starttime is field 22 (index 19 here)
  ProcStat st;
  st.state = fields[0].empty() ? 0 : fields[0][0];
  st.ppid = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
  st.start_time = std::strtoull(fields[19].c_str(), nullptr, 10);
  return st;
}

// Alive, and still the same process that was recorded (not a reused PID).
bool SameProcessAlive(pid_t pid, std::uint64_t start_time) {
  auto st = ReadStat(pid);
  // A zombie keeps its /proc entry until its parent reaps it, so the state is checked too;
  // otherwise a finished process would look alive.
  return st && st->state != 'Z' && st->state != 'X' && st->start_time == start_time;
}

// Polls /proc because a peer is started by the helper shell and is no direct child that waitpid
// could take. A process already gone gives true even with a limit of zero.
bool WaitGone(pid_t pid, std::uint64_t start_time, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (SameProcessAlive(pid, start_time)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- last-resort clean-up: peers still registered when the process dies ----
// A fixed table of PIDs that the signal handler can read without locking.
constexpr size_t kMaxLive = 128;
// A slot holding 0 is free. Atomics let Register and Unregister change the table while a signal
// handler reads it.
std::array<std::atomic<pid_t>, kMaxLive> g_live{};
std::once_flag g_handlers_once;
constexpr std::array<int, 8> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                              SIGABRT, SIGINT, SIGTERM, SIGHUP};
// Entry i belongs to kFatalSignals[i]; both loops over the signals rely on that pairing.
struct sigaction g_old_actions[kFatalSignals.size()];

void TerminateLive() {
  for (auto& slot : g_live) {
    // Taking the PID out while reading it means that the handler and the exit hook, should both
    // run, signal it once.
    pid_t pid = slot.exchange(0);
    if (pid > 0) kill(pid, SIGTERM);
  }
}

void OnFatalSignal(int sig) {
  TerminateLive();
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] != sig) continue;
    // The earlier action goes back first, so the next delivery meets it and not this handler
    // again. The signal is blocked while its handler runs, so a raised one arrives on return.
    sigaction(sig, &g_old_actions[i], nullptr);
    // Faults and abort() come back through the previous handler when this one
    // returns; signals sent from outside are raised again.
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) raise(sig);
    return;
  }
}

// Must run once only: a second pass would save OnFatalSignal as the earlier action, and restoring
// it would lead back here. Register calls it, so a test that starts no peer keeps its signal
// handling.
void InstallHandlers() {
  std::call_once(g_handlers_once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kFatalSignals.size(); ++i) {
      sigaction(kFatalSignals[i], &sa, &g_old_actions[i]);
    }
    // Covers a normal exit with peers still registered, where no signal arrives.
    std::atexit(TerminateLive);
  });
}

// Claims the first free slot by compare-and-exchange, so two threads cannot take the same one.
// When all 128 are in use the PID is not recorded, and ending that peer is left to Stop.
void Register(pid_t pid) {
  InstallHandlers();
  for (auto& slot : g_live) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
}

// Clears a slot only if it still holds this PID, so a slot that TerminateLive has emptied, or
// another thread has reused, stays as it is.
void Unregister(pid_t pid) {
  for (auto& slot : g_live) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// ---------------------------------------------------------------- PeerDir ----
PeerDir::PeerDir() {
  char tmpl[] = "/tmp/kvp.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = tmpl;
  // mkdtemp creates the directory for its owner alone (0700); this lets processes of other users
  // enter and list it.
  chmod(path_.c_str(), 0755);
}

PeerDir::~PeerDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {
// A TCP socket bound to a port of the kernel's choice on 127.0.0.1; its
// port in `port` (0 on failure, the socket then closed and -1 returned).
int BindLoopbackAnyPort(int* port) {
  *port = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // After bind the structure still holds port 0; getsockname fills in the number the kernel chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Whether a peer's start failed because its port was taken.
bool PortTaken(const std::string& err) {
  // Compared in lower case, since programs word the error differently: "Address already in use"
  // matches the first pattern.
  std::string lower = err;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("already in use") != std::string::npos || lower.find("address in use") != std::string::npos;
}
}  // namespace

// The port is released before the caller gets it, so another process can take it in between;
// Peer::Start therefore tries again. Gives 0 on failure.
int FreePort() {
  int port = 0;
  const int fd = BindLoopbackAnyPort(&port);
  if (fd >= 0) close(fd);
  return port;
}

// The socket is bound but never listens: connections to the port are refused, and while it is held
// no other program is given the port.
ClosedPort::ClosedPort() { fd_ = BindLoopbackAnyPort(&port_); }

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

// Knows no start time, so unlike SameProcessAlive it cannot tell a reused PID from the process the
// caller meant.
bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  auto st = ReadStat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

bool InCi() {
  std::string ci = EnvOr("CI");
  std::transform(ci.begin(), ci.end(), ci.begin(), [](unsigned char c) { return std::tolower(c); });
  return ci == "true" || ci == "1" || ci == "yes";
}

// ------------------------------------------------------------- RunProgram ----
ShellResult RunProgram(const std::vector<std::string>& argv_in, const std::string& input,
                       std::chrono::seconds timeout) {
  ShellResult result;
  // execv does not search PATH, so a bare program name is turned down here with a clear message.
  if (argv_in.empty() || argv_in[0].empty() || argv_in[0][0] != '/') {
    result.err = "RunProgram needs an absolute program path";
    return result;
  }
  // Input and output go through anonymous files, not pipes: a daemon that kept
  // a pipe open would otherwise make the reader wait for ever.
  int in_fd = memfd_create("peers-in", MFD_CLOEXEC);
  int out_fd = memfd_create("peers-out", MFD_CLOEXEC);
  int err_fd = memfd_create("peers-err", MFD_CLOEXEC);
  auto close_all = [&] {
    for (int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) close(fd);
    }
  };
  // Writing left the offset at the end of the input, and the child shares that offset; without the
  // seek back to 0 it would read nothing.
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 ||
      write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      lseek(in_fd, 0, SEEK_SET) != 0) {
    result.err = std::string("cannot prepare the child's input/output: ") + std::strerror(errno);
    close_all();
    return result;
  }
  // Everything the child needs is built before fork.
  std::vector<std::string> argv_s = argv_in;
  // These pointers lead into the strings of argv_s, which must stay unchanged until execv.
  // Building them after fork would allocate memory, which can hang if another thread held the
  // allocator's lock.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = fork();
  if (child < 0) {
    result.err = std::string("fork: ") + std::strerror(errno);
    close_all();
    return result;
  }
  if (child == 0) {
    setpgid(0, 0);  // own group: a time-out kills the helper and what it started
    // The copies made by dup2 lack the close-on-exec flag of the originals, so they alone survive
    // execv. Failure leaves by _exit, because exit would run TerminateLive in the child and end
    // the peers of the test.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
    // The peers must not inherit the test's sockets and files.
    close_range(3, ~0U, 0);
    // Default signal handling for the helper and the daemons it starts.
    for (int sig : kFatalSignals) signal(sig, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The signal mask passes through execv as well; a SIGTERM blocked in the calling thread would
    // stay blocked in the daemon and Stop could not end it gently.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; 127 is what a shell returns for a command it cannot find.
    _exit(127);
  }
  // Done in parent and child alike, so the group exists whichever of the two runs first.
  setpgid(child, child);
  const auto end = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Does not block, so that the time limit is checked every 10 ms.
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (Clock::now() >= end) {
      // A negative PID addresses the whole process group; the waitpid after it reaps the child so
      // that no zombie remains.
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      result.err = argv_in[0] + " timed out after " + std::to_string(timeout.count()) + " s\n";
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only a normal exit sets the status; after a time-out, a failed wait or death by signal the
  // result keeps its initial one.
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = ReadFd(out_fd);
  // Appended, so a time-out message stays in front of what the child wrote.
  result.err += ReadFd(err_fd);
  close_all();
  return result;
}

// Bash gets the library path as $0 and the function with its arguments as "$@": "start_pop3" with
// {"8025", "/tmp/d"} sources the library and then runs start_pop3 8025 /tmp/d. A library that
// fails to load ends with status 1.
ShellResult RunPeersFunction(const std::string& function, const std::vector<std::string>& args,
                             std::chrono::seconds timeout) {
  if (!IsLibraryFunction(function)) {
    ShellResult result;
    result.err = "not a peers.sh function: '" + function + "'";
    return result;
  }
  // The arguments are positional parameters: bash never parses them as code.
  std::vector<std::string> argv = {"/bin/bash", "-c", "source \"$0\" || exit 1; \"$@\"",
                                   LibraryPath(), function};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "", timeout);
}

Availability PeersAvailable(const std::string& kind) {
  Availability a;
  if (!fs::exists(LibraryPath())) {
    a.missing = LibraryPath() + " not found";
    return a;
  }
  ShellResult r = RunPeersFunction("peers_check", {kind}, std::chrono::seconds(30));
  a.ok = r.ok();
  if (!a.ok) {
    a.missing = r.out + r.err;
    while (!a.missing.empty() && (a.missing.back() == '\n' || a.missing.back() == ' ')) a.missing.pop_back();
    // A failed check always carries a reason, even if the helper printed nothing.
    if (a.missing.empty()) a.missing = "peers_check failed";
  }
  return a;
}

// ------------------------------------------------------------------ Peer ----
Peer::Peer(std::string kind) : kind_(std::move(kind)) {}

Peer::~Peer() { Stop(); }

::testing::AssertionResult Peer::Start(const std::vector<std::string>& args) {
  if (running()) return ::testing::AssertionFailure() << kind_ << " is already running";
  if (!Kinds().count(kind_)) return ::testing::AssertionFailure() << "unknown peer kind '" << kind_ << "'";
  ShellResult r;
  // Each attempt takes a new port; success or an error other than a taken port ends the loop at
  // once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (port_ <= 0) return ::testing::AssertionFailure() << "no free port on 127.0.0.1";
    // The start functions take the port and the directory first; the caller's arguments follow.
    std::vector<std::string> full = {std::to_string(port_), dir()};
    full.insert(full.end(), args.begin(), args.end());
    r = RunPeersFunction("start_" + kind_, full);
    // Another process may have taken the port between FreePort and the
    // peer's bind: the helper found it taken, or the peer's own bind failed
    // ("Address already in use" in the log tail the helper prints).
    if (r.ok() || !PortTaken(r.err)) break;
  }
  pid_t pid = 0;
  if (r.ok()) {
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Each non-empty line overwrites the one before, so the last decides: "ready" followed by
      // "4711" gives 4711. A last line that is no number gives 0 and counts as a failed start.
      if (!line.empty()) pid = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
    }
  }
  // The process must still exist, since its start time is needed to recognise it later; a helper
  // that reports success for a process already gone is a failure.
  auto st = pid > 0 ? ReadStat(pid) : std::nullopt;
  if (!r.ok() || !st) {
    port_ = 0;
    return ::testing::AssertionFailure()
           << "start_" << kind_ << " failed (status " << r.status << ")\n"
           << Tail(r.err, 4000) << "\nlogs in " << dir() << ":\n"
           << Tail(Logs(), 4000);
  }
  pid_ = pid;
  start_time_ = st->start_time;
  // From here on the process is also ended if the test program dies before Stop.
  Register(pid_);
  return ::testing::AssertionSuccess();
}

// Takes one snapshot of /proc as a parent-to-child map and walks it breadth first: if 10 has
// children 11 and 12, and 12 has 13, the result is 10, 11, 12, 13. Empty when the recorded process
// has gone.
std::vector<pid_t> Peer::ProcessTree() const {
  std::vector<pid_t> tree;
  if (pid_ <= 0 || !SameProcessAlive(pid_, start_time_)) return tree;
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long p = std::strtol(e->d_name, &end, 10);
      // Skips entries that are not processes, such as "self" or "meminfo".
      if (p <= 0 || *end != '\0') continue;
      if (auto st = ReadStat(static_cast<pid_t>(p)); st && st->state != 'Z') {
        children.emplace(st->ppid, static_cast<pid_t>(p));
      }
    }
    closedir(d);
  }
  tree.push_back(pid_);
  // The vector grows while it is walked, so it is read by index; iterators could become invalid.
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [lo, hi] = children.equal_range(tree[i]);
    for (auto it = lo; it != hi; ++it) tree.push_back(it->second);
  }
  return tree;
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  // Remember the whole tree first: once the main process is gone its children
  // are re-parented and could no longer be found.
  std::vector<std::pair<pid_t, std::uint64_t>> tree;
  for (pid_t p : ProcessTree()) {
    // The start time is kept with the PID, so the SIGKILL below cannot hit an unrelated process
    // that got the number meanwhile.
    if (auto st = ReadStat(p)) tree.emplace_back(p, st->start_time);
  }
  if (SameProcessAlive(pid_, start_time_)) {
    // SIGINT is the postmaster's fast shutdown; SIGTERM would wait for clients.
    kill(pid_, kind_ == "postgres" ? SIGINT : SIGTERM);
    if (!WaitGone(pid_, start_time_, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      WaitGone(pid_, start_time_, std::chrono::seconds(2));
    }
  }
  // Descendants get three seconds to follow the main process before they are killed. The main
  // process is in the list too and passes at once when it has ended.
  for (auto [p, t] : tree) {
    if (!WaitGone(p, t, std::chrono::seconds(3))) {
      kill(p, SIGKILL);
      WaitGone(p, t, std::chrono::seconds(2));
    }
  }
  // Done last, so the table still covers the peer if the test dies during the waits. A pid_ of 0
  // then makes a second Stop, such as the destructor's, do nothing.
  Unregister(pid_);
  pid_ = 0;
  start_time_ = 0;
}

std::vector<StoredMessage> Peer::Messages() const {
  std::vector<StoredMessage> messages;
  std::error_code ec;
  // With the error code a missing directory gives no messages instead of an exception.
  for (const auto& e : fs::directory_iterator(dir() + "/maildir/new", ec)) {
    if (!e.is_regular_file()) continue;
    messages.push_back({e.path().filename().string(), ReadFile(e.path().string())});
  }
  // The sink names files "<secs>.M<usec>P<pid>Q<seq>.sink": order by the sequence number.
  auto seq = [](const std::string& name) {
    // In "17.M5P77Q12.sink" the number after the last Q is read as 12 and stops at the dot.
    // Comparing numbers puts 9 before 10, which text order would reverse; a name without Q counts
    // as 0.
    size_t q = name.rfind('Q');
    return q == std::string::npos ? 0ull : std::strtoull(name.c_str() + q + 1, nullptr, 10);
  };
  std::sort(messages.begin(), messages.end(), [&](const StoredMessage& a, const StoredMessage& b) {
    auto sa = seq(a.name), sb = seq(b.name);
    return sa != sb ? sa < sb : a.name < b.name;
  });
  return messages;
}

std::vector<std::string> Peer::Events() const {
  std::vector<std::string> events;
  std::istringstream in(ReadFile(dir() + "/maildir/events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) events.push_back(line);
  }
  return events;
}

::testing::AssertionResult Peer::Pop3AddMessage(const std::string& user, const std::string& text, int copies) {
  // The counter gives each added message its own file: add1.eml, add2.eml and so on.
  const std::string file = File("add" + std::to_string(++pop3_seq_) + ".eml");
  {
    // The inner block closes the file before the helper reads it; the flush brings a write error
    // to light while it can still be reported.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return ::testing::AssertionFailure() << "cannot write " << file;
  }
  ShellResult r = RunPeersFunction("pop3_add_message", {dir(), user, file, std::to_string(copies)});
  if (!r.ok()) return ::testing::AssertionFailure() << "pop3_add_message failed: " << r.err;
  return ::testing::AssertionSuccess();
}

std::string Peer::Logs() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir(), ec)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".log" || ext == ".out")) files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting makes the output the same from run to run.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += "== " + f + "\n" + Tail(ReadFile(f, 1u << 20), 2000) + "\n";
  return all;
}

// ------------------------------------------------------------ OdbcConfig ----
namespace {
// A line break in a value would start a new key or section in odbc.ini.
::testing::AssertionResult SingleLine(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (v.find_first_of("\r\n") != std::string::npos) {
      // The value is not shown, as it may be a password.
      return ::testing::AssertionFailure() << "ODBC setting contains a line break";
    }
  }
  return ::testing::AssertionSuccess();
}
}  // namespace

// Points the ODBC variables of the whole process at this object's directory until it is destroyed.
// When two objects overlap, the later one must go first, or the variables are restored in the
// wrong order. A failed setup is kept for ready() to report.
OdbcConfig::OdbcConfig() {
  // An unset variable leaves the saved value empty, distinct from one set to "", so the destructor
  // knows whether to restore or to unset it.
  if (const char* v = std::getenv("ODBCSYSINI")) old_sysini_ = v;
  if (const char* v = std::getenv("ODBCINI")) old_ini_ = v;
  setup_ = RunPeersFunction("odbc_setup", {dir()});
  setenv("ODBCSYSINI", dir().c_str(), 1);
  setenv("ODBCINI", (dir() + "/odbc.ini").c_str(), 1);
}

OdbcConfig::~OdbcConfig() {
  if (old_sysini_) setenv("ODBCSYSINI", old_sysini_->c_str(), 1); else unsetenv("ODBCSYSINI");
  if (old_ini_) setenv("ODBCINI", old_ini_->c_str(), 1); else unsetenv("ODBCINI");
}

::testing::AssertionResult OdbcConfig::ready() const {
  if (setup_.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "odbc_setup failed: " << setup_.err;
}

::testing::AssertionResult OdbcConfig::AddSqliteDsn(const std::string& dsn, const std::string& db_file,
                                                    const std::string& sql) {
  if (auto ok = SingleLine({dsn, db_file}); !ok) return ok;
  std::vector<std::string> args = {dir(), dsn, db_file};
  // Without SQL the argument is left out altogether, not passed as an empty string.
  if (!sql.empty()) args.push_back(sql);
  ShellResult r = RunPeersFunction("odbc_sqlite_dsn", args);
  if (!r.ok()) return ::testing::AssertionFailure() << "odbc_sqlite_dsn failed: " << r.err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult OdbcConfig::AddPostgresDsn(const std::string& dsn, int port,
                                                      const std::string& db, const std::string& user,
                                                      const std::string& password) {
  if (auto ok = SingleLine({dsn, db, user, password}); !ok) return ok;
  ShellResult r =
      RunPeersFunction("odbc_pg_dsn", {dir(), dsn, std::to_string(port), db, user, password});
  if (!r.ok()) return ::testing::AssertionFailure() << "odbc_pg_dsn failed: " << r.err;
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------- PostgresOdbc ----
PostgresOdbc::PostgresOdbc(const std::string& password, const Dsns& withPassword, const Dsns& withoutPassword) {
  // With the server or the driver unavailable nothing is started; server_ stays empty and ready()
  // fails.
  if (!PeersAvailable("postgres").ok || !PeersAvailable("odbc_postgres").ok) return;
  server_.emplace("postgres");
  if (auto started = server_->Start({"peers", "peers", password}); !started) {
    error_ = started.message();
    return;
  }
  odbc_.emplace();
  if (auto ok = odbc_->ready(); !ok) {
    error_ = ok.message();
    return;
  }
  for (const std::string& dsn : withPassword) {
    if (auto ok = odbc_->AddPostgresDsn(dsn, server_->port(), "peers", "peers", password); !ok) {
      error_ = ok.message();
      return;
    }
  }
  for (const std::string& dsn : withoutPassword) {
    // These sources carry neither user nor password, so whoever connects has to supply them.
    if (auto ok = odbc_->AddPostgresDsn(dsn, server_->port(), "peers", "", ""); !ok) {
      error_ = ok.message();
      return;
    }
  }
  // Reached only after every step has succeeded.
  error_.clear();
}

::testing::AssertionResult PostgresOdbc::ready() const {
  if (!error_.empty()) return ::testing::AssertionFailure() << error_;
  // Asked anew on each call, so a server that died after the setup is noticed.
  if (!server_ || !server_->running()) return ::testing::AssertionFailure() << "the PostgreSQL server has stopped";
  return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------ SqliteOdbc ----
SqliteOdbc::SqliteOdbc(const std::vector<Dsn>& dsns) {
  if (!PeersAvailable("odbc_sqlite").ok) return;
  KeepSqliteOdbcDriverLoaded();
  odbc_.emplace();
  if (auto ok = odbc_->ready(); !ok) {
    error_ = ok.message();
    return;
  }
  for (const Dsn& d : dsns) {
    // The file name is taken relative to the configuration's directory, whereas the AddSqliteDsn
    // method passes its path on as given.
    if (auto ok = odbc_->AddSqliteDsn(d.name, odbc_->dir() + "/" + d.file, d.sql); !ok) {
      error_ = ok.message();
      return;
    }
  }
  error_.clear();
}

::testing::AssertionResult SqliteOdbc::ready() const {
  if (!error_.empty()) return ::testing::AssertionFailure() << error_;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SqliteOdbc::AddSqliteDsn(const std::string& dsn, const std::string& db_file,
                                                    const std::string& sql) {
  if (!odbc_) return ::testing::AssertionFailure() << error_;
  return odbc_->AddSqliteDsn(dsn, db_file, sql);
}

// Loads the driver and the ODBC installer library with RTLD_NODELETE and keeps the handles open,
// so a later dlclose by the driver manager does not unmap them. The directory between /usr/lib and
// odbc depends on the architecture, hence the pattern; without a match that step is skipped.
void KeepSqliteOdbcDriverLoaded() {
  glob_t g{};
  if (glob("/usr/lib/*/odbc/libsqlite3odbc.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    dlopen(g.gl_pathv[0], RTLD_NOW | RTLD_NODELETE);
  globfree(&g);
  dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
}

// Counts new and cur, where a maildir keeps delivered mail, but not tmp, where a delivery may be
// half written. A folder that does not exist counts as 0.
int MaildirFiles(const std::string& peerDir, const std::string& user) {
  int n = 0;
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(peerDir + "/home/" + user + "/Maildir" + sub, ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++n;
  }
  return n;
}

std::string Crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    // Looks at the last character written, so an existing CR LF is not doubled: "a\nb\r\n" becomes
    // "a\r\nb\r\n", and a second pass changes nothing.
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out;
}

}  // namespace kv::test
