/*
 * Runs a real dovecot as a child process with everything it needs in one temporary folder. Start
 * builds the folder, the user file and the configuration, forks, and returns once the POP3 port
 * accepts a connection. AddMessage and MessageFiles then work directly on the Maildir, so they
 * need a successful Start but no POP3 session. Stop ends the process and removes the folder; pid_
 * and dir_ record what is left for it to do.
 */
#include "checker/tests/support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kv::checker::test {
namespace {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel choose a free port, and getsockname reads which one it was.
// The socket is closed again so that dovecot can bind the number. The result is 0 if either call
// fails.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A completed connect is enough, since it shows that something listens on the port; nothing is
// sent or read.
bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

std::string ReadFixture(const std::string& relative) {
  std::ifstream f(std::string(KV_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Dovecot::Start(const std::string& user, const std::string& password, std::string* error) {
  // Tested before anything is created, so this failure leaves nothing to tidy up.
  if (access("/usr/sbin/dovecot", X_OK) != 0) {
    *error = "/usr/sbin/dovecot is not installed (packages dovecot-core dovecot-pop3d)";
    return false;
  }
  // A short path: dovecot's unix sockets live under it.
  char tmpl[] = "/tmp/kvpop3.XXXXXX";
  // mkdtemp writes the chosen name into its argument, so tmpl must be a writable array. dir_ is
  // set only after success, and Stop removes only what dir_ names.
  if (mkdtemp(tmpl) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  // mkdtemp creates the folder for its owner alone (0700).
  chmod(dir_.c_str(), 0755);  // the mail user must reach the Maildir
  // dovecot refuses mail uid 0: as root the mailbox belongs to nobody.
  uid_ = getuid();
  gid_ = getgid();
  if (uid_ == 0) {
    if (passwd* pw = getpwnam("nobody")) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  std::string home = dir_ + "/home/" + user;
  maildir_ = home + "/Maildir";
  for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(maildir_ + "/" + sub);
  fs::create_directories(dir_ + "/run");
  fs::create_directories(dir_ + "/state");
  // The folders were created by the calling user and have to be handed to the mail user one by
  // one, parents included. Without root a failed chown is ignored, because uid_ is then the
  // caller, who owns them already.
  for (const auto& p : {dir_ + "/home", home, maildir_, maildir_ + "/new", maildir_ + "/cur", maildir_ + "/tmp"})
    if (chown(p.c_str(), uid_, gid_) != 0 && getuid() == 0) {
      *error = "chown " + p + " failed";
      return false;
    }
  port_ = FreePort();
  // One line serves both as password and as user entry, for example
  // "bob:{PLAIN}pw:1000:1000::/tmp/kvpop3.XXXXXX/home/bob::". The home field is what "~" in
  // mail_location stands for.
  WriteFile(dir_ + "/passwd", user + ":{PLAIN}" + password + ":" + std::to_string(uid_) + ":" +
                                  std::to_string(gid_) + "::" + home + "::\n");
  chmod((dir_ + "/passwd").c_str(), 0644);
  std::ostringstream conf;
  // Run, state and log paths all point into dir_, which keeps this server apart from an installed
  // one. Port 0 for pop3s switches that listener off.
  conf << "protocols = pop3\nlisten = 127.0.0.1\n"
       << "base_dir = " << dir_ << "/run\nstate_dir = " << dir_ << "/state\n"
       << "log_path = " << dir_ << "/dovecot.log\n"
       << "ssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = plain login\n"
       << "auth_failure_delay = 0\nmail_location = maildir:~/Maildir\n"
       << "pop3_uidl_format = %08Xu%08Xv\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << dir_ << "/passwd\n}\n"
       << "userdb {\n  driver = passwd-file\n  args = username_format=%u " << dir_ << "/passwd\n}\n"
       << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << port_
       << "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n";
  WriteFile(dir_ + "/dovecot.conf", conf.str());

  // Everything the child needs is prepared before fork: only exec follows.
  const std::string out_path = dir_ + "/dovecot.out";
  const std::string conf_path = dir_ + "/dovecot.conf";
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    // With -F dovecot stays in the foreground, so pid_ is the server itself and can be signalled
    // and waited for.
    execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", conf_path.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  for (int i = 0; i < 200; ++i) {
    if (Accepts(port_)) return true;
    int status = 0;
    // A child that has already ended is noticed at once instead of after the full 200 times 50 ms.
    // It is reaped here, so pid_ is reset to keep Stop from signalling a number that may belong to
    // another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream f(dir_ + "/dovecot.out");
      std::stringstream ss;
      ss << f.rdbuf();
      *error = "dovecot ended at start: " + ss.str();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "dovecot did not accept connections within 10 s";
  Stop();
  return false;
}

// Asks with SIGTERM, waits up to 100 times 50 ms = 5 s, then kills. A second call finds pid_ at -1
// and dir_ empty and does nothing, which the destructor relies on after an explicit Stop.
void Dovecot::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Setting the variable to whatever value keeps the folder for a look at its logs; dir_ is
  // cleared all the same.
  if (!dir_.empty() && std::getenv("KV_KEEP_PEER_DIR") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  dir_.clear();
}

bool Dovecot::AddMessage(const std::string& text) {
  // Message numbers follow the time in the Maildir file name.
  ++added_;
  // The first message is 1000000001.M1P1.kvtest, the next 1000000002.M2P1.kvtest.
  std::string name = std::to_string(1000000000 + added_) + ".M" + std::to_string(added_) + "P1.kvtest";
  std::string tmp = maildir_ + "/tmp/" + name;
  if (!WriteFile(tmp, text)) return false;
  if (chown(tmp.c_str(), uid_, gid_) != 0 && getuid() == 0) return false;
  // The file is written and given its owner in tmp and then renamed, so the server never finds a
  // half-written message in new.
  return rename(tmp.c_str(), (maildir_ + "/new/" + name).c_str()) == 0;
}

int Dovecot::MessageFiles() const {
  int n = 0;
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(maildir_ + sub, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  }
  return n;
}

std::string Dovecot::Log() const {
  std::ifstream f(dir_ + "/dovecot.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kv::checker::test
