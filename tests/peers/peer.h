// Test helper: real protocol peers (SMTP sink, POP3, DNS, proxies, PostgreSQL)
// started on 127.0.0.1 from tests/peers/peers.sh, each in its own temporary
// folder, and stopped by PID however the test ends.
//
//   TEST(Sending, ReachesSink) {
//     KV_REQUIRE_PEER("smtp_sink");
//     kv::test::Peer sink("smtp_sink");
//     ASSERT_TRUE(sink.Start({"--user", "bob", "--password", "s3cret"}));
//     ... talk to 127.0.0.1:sink.port() ...
//     EXPECT_EQ(sink.Messages().size(), 1u);
//   }                                   // the sink stops and its folder goes here
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

// A fresh folder /tmp/kvp.XXXXXX (mode 0755, so the unprivileged users of
// dovecot and postgres can enter it), removed with everything in it at
// destruction. The path stays short because unix sockets live inside it.
class PeerDir {
 public:
  PeerDir();
  ~PeerDir();
  PeerDir(const PeerDir&) = delete;
  PeerDir& operator=(const PeerDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that is free right now (the kernel's choice), for
// a peer program that cannot be told to bind port 0 itself. Another process
// may take it before the peer binds it: start the peer again on a new port
// when its bind fails (Peer::Start does).
int FreePort();

// A TCP port on 127.0.0.1 where nothing listens, for as long as the object
// lives: it is bound (the kernel's choice) but not listening, so that a
// connection to it is refused and no other process can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // 0 when no port could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Result of one peers.sh function run in a child bash.
struct ShellResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;  // stdout
  std::string err;  // stderr
  bool ok() const { return status == 0; }
};

// Runs `source peers.sh; FUNCTION ARGS...` with fork/exec: the arguments travel
// as positional parameters and are never parsed by the shell. FUNCTION must be
// one of the library's public names (start_*, stop_*, odbc_*, pop3_*, smtp_sink_*,
// postfix_*, peers_*). Kills the child when it runs longer than `timeout`.
ShellResult RunPeersFunction(const std::string& function, const std::vector<std::string>& args,
                             std::chrono::seconds timeout = std::chrono::seconds(90));

// Runs a program (absolute path, no shell) with INPUT on stdin and collects
// its output; kills it (and its process group) after `timeout`.
ShellResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                       std::chrono::seconds timeout = std::chrono::seconds(60));

// Whether everything the peer kind needs is installed here.
struct Availability {
  bool ok = false;
  std::string missing;  // what is missing, for the skip/failure message
};
Availability PeersAvailable(const std::string& kind);

// True when the environment says this is a CI run (CI=true/1/yes), where a
// missing peer is a failure instead of a skip.
bool InCi();

// One file of the SMTP sink's Maildir (DIR/maildir/new), byte for byte.
struct StoredMessage {
  std::string name;
  std::string bytes;
};

// True if PID runs (a zombie counts as stopped).
bool ProcessAlive(pid_t pid);

// A running peer of one kind: smtp_sink, postfix_sink, pop3, dnsmasq,
// microsocks, dante, socks4a, tinyproxy or postgres. Its folder exists from
// construction on (so files can be prepared before Start) and is removed at
// destruction, after the peer has been stopped.
class Peer {
 public:
  explicit Peer(std::string kind);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs start_<kind> PORT DIR ARGS... on a free port and waits until the peer
  // answers. On failure nothing is left running and the message carries the
  // helper's error output and the log tail.
  ::testing::AssertionResult Start(const std::vector<std::string>& args = {});

  // TERM (fast shutdown for postgres), up to 10 s, then KILL; then every
  // process that belonged to the peer's process tree at that moment is gone.
  // Safe to call twice.
  void Stop();

  bool running() const { return pid_ > 0; }
  const std::string& kind() const { return kind_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // The peer's process and all its descendants, as of now.
  std::vector<pid_t> ProcessTree() const;

  // SMTP sink: the stored messages, sorted by name (= arrival order), and the
  // lines of DIR/maildir/events.jsonl as raw JSON strings.
  std::vector<StoredMessage> Messages() const;
  std::vector<std::string> Events() const;

  // POP3: deliver a message (RFC 5322 text) to USER's Maildir, `copies` times
  // in one go; before or after Start.
  ::testing::AssertionResult Pop3AddMessage(const std::string& user, const std::string& text, int copies = 1);

  // The peer's log files in its folder, concatenated (for failure messages).
  std::string Logs() const;

 private:
  std::string kind_;
  PeerDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::uint64_t start_time_ = 0;  // /proc start time: guards against PID reuse
  int pop3_seq_ = 0;
};

// A private unixODBC configuration in its own folder: ODBCSYSINI and ODBCINI
// point there in this process (and in its children) for the object's
// lifetime, then get their previous values back. Drivers: "SQLite3",
// "PostgreSQL Unicode", "PostgreSQL ANSI".
class OdbcConfig {
 public:
  OdbcConfig();
  ~OdbcConfig();
  OdbcConfig(const OdbcConfig&) = delete;
  OdbcConfig& operator=(const OdbcConfig&) = delete;

  // Whether odbcinst.ini could be written (drivers found).
  ::testing::AssertionResult ready() const;
  const std::string& dir() const { return dir_.path(); }

  // Creates the SQLite file DB_FILE (default SQL: a "recipients" table with
  // three rows) and adds DSN for it.
  ::testing::AssertionResult AddSqliteDsn(const std::string& dsn, const std::string& db_file,
                                          const std::string& sql = "");
  ::testing::AssertionResult AddPostgresDsn(const std::string& dsn, int port, const std::string& db,
                                            const std::string& user, const std::string& password);

 private:
  PeerDir dir_;
  ShellResult setup_;
  std::optional<std::string> old_sysini_;
  std::optional<std::string> old_ini_;
};

// A PostgreSQL server (database and user "peers", a "recipients" table) and
// a private ODBC configuration with data sources for it, shared by the tests
// of one suite: unixODBC caches what it reads from its ini files for a
// while, so a suite keeps one configuration.
//
//   class PgTest : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() { pg_.reset(new PostgresOdbc("s3cret", {"pg"}, {"pgnopw"})); }
//     static void TearDownTestSuite() { pg_.reset(); }
//     void SetUp() override {
//       KV_REQUIRE_PEER("postgres");
//       KV_REQUIRE_PEER("odbc_postgres");
//       ASSERT_TRUE(pg_->ready());
//     }
//     static inline std::unique_ptr<PostgresOdbc> pg_;
//   };
class PostgresOdbc {
 public:
  using Dsns = std::vector<std::string>;
  // The server's user "peers" gets `password`; each data source of
  // `withPassword` logs in with it, each of `withoutPassword` names no user
  // (a login must be given when it opens). Starts nothing where the
  // postgres or odbc_postgres peers are not installed.
  PostgresOdbc(const std::string& password, const Dsns& withPassword, const Dsns& withoutPassword);
  PostgresOdbc(const PostgresOdbc&) = delete;
  PostgresOdbc& operator=(const PostgresOdbc&) = delete;

  // The server runs and every data source is written; otherwise why not.
  ::testing::AssertionResult ready() const;
  int port() const { return server_ ? server_->port() : 0; }
  // The ODBC configuration's folder (odbc.ini, odbcinst.ini).
  std::string odbcDir() const { return odbc_ ? odbc_->dir() : std::string(); }

 private:
  std::optional<Peer> server_;
  std::optional<OdbcConfig> odbc_;
  std::string error_ = "not started: the postgres or odbc_postgres peers are not installed";
};

// A private ODBC configuration with SQLite data sources, shared by the
// tests of one suite as PostgresOdbc is, with the driver kept loaded
// (KeepSqliteOdbcDriverLoaded). Made in SetUpTestSuite, checked with ready()
// in SetUp after KV_REQUIRE_PEER("odbc_sqlite").
class SqliteOdbc {
 public:
  struct Dsn {
    std::string name;
    std::string file;  // the database file, in the configuration's folder
    std::string sql;   // what makes it; "" for a "recipients" table with three rows
  };
  // Makes nothing where the odbc_sqlite peer is not installed.
  explicit SqliteOdbc(const std::vector<Dsn>& dsns);
  SqliteOdbc(const SqliteOdbc&) = delete;
  SqliteOdbc& operator=(const SqliteOdbc&) = delete;

  ::testing::AssertionResult ready() const;
  std::string dir() const { return odbc_ ? odbc_->dir() : std::string(); }
  // One more data source, as OdbcConfig::AddSqliteDsn.
  ::testing::AssertionResult AddSqliteDsn(const std::string& dsn, const std::string& db_file,
                                          const std::string& sql = "");

 private:
  std::optional<OdbcConfig> odbc_;
  std::string error_ = "not made: the odbc_sqlite peer is not installed";
};

// Keeps the SQLite ODBC driver and unixODBC's installer library (which the
// driver loads) loaded until the process ends. They keep caches that are
// never freed; the leak checker reports them once the libraries are
// unloaded, and only while they stay loaded can its report name them (for
// the suppressions "leak:libsqlite3odbc" and "leak:libodbcinst").
void KeepSqliteOdbcDriverLoaded();

// Files in USER's Maildir (new and cur) under a pop3 peer's folder: the
// messages still on the server.
int MaildirFiles(const std::string& peerDir, const std::string& user);
// LF line ends to CRLF.
std::string Crlf(const std::string& lf);

}  // namespace kv::test

// Skips the test when the peer kind is not installed here; fails instead
// when running in CI, where every peer must be present.
#define KV_REQUIRE_PEER(kind)                                                    \
  do {                                                                           \
    const ::kv::test::Availability kv_peer_avail_ = ::kv::test::PeersAvailable(kind); \
    if (!kv_peer_avail_.ok) {                                                    \
      if (::kv::test::InCi()) {                                                  \
        FAIL() << "peer '" << (kind) << "' is not installed (CI): " << kv_peer_avail_.missing; \
      } else {                                                                   \
        GTEST_SKIP() << "peer '" << (kind) << "' is not installed here: " << kv_peer_avail_.missing \
                     << " (see tools/packages.txt)";                             \
      }                                                                          \
    }                                                                            \
  } while (0)
