// Real SMTP clients against the relay program: swaks for single sessions,
// postfix's smtp-source for load.
#include <dirent.h>

#include "relay/server/queue_store.h"
#include "relay/server/relay_process.h"
#include "relay/server/tests/relay_fixture.h"
#include "tests/peers/peer.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;
using test::Exists;
using test::ReadFile;

// A well-formed project identifier. The relay accepts it and uses it as the stem of its queue file
// names, so the first entry is this text followed by ".1".
const std::string kPid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs the relay with delivery held back, so that a test can send mail with a real client and then
// read the files in Que directly. Each test has its own root folder, which is why entry numbers
// can be expected to begin at 1.
class RelayPeers : public test::RelayProgram {
 protected:
  void StartRelay() {
    // These tests look at the queue as the sessions left it: MaxOut 0 keeps
    // the dispatcher, which picks new entries at once, from trying them.
    auto settings = CompleteSettings();
    settings.push_back(test::RegDword("MaxOut", 0));
    // Written before the start because the port the relay has to listen on is among these
    // settings.
    test::WriteRelaySettings(settingsDir, settings);
    // Start also records the process in the fixture's list, and TearDown kills it from there, so
    // no test here has to stop it.
    pid_t p = Start();
    ASSERT_TRUE(test::WaitFor(
        [&] {
          // The probe leaves right after the connection, before any MAIL command, so it adds no
          // queue entry and the first real message still gets number 1.
          kv::test::ShellResult r = kv::test::RunProgram({"/usr/bin/swaks", "--server", "127.0.0.1", "--port",
                                                          std::to_string(port), "--quit-after", "CONNECT"},
                                                         "", 10s);
          return r.ok();
        },
        10s))
        << Output();
    (void)p;
  }
  kv::test::ShellResult Swaks(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(port),
                                     "--from", "sender@a.test", "--helo", "client.test"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return kv::test::RunProgram(argv, "", 60s);
  }
  // Only regular files count, which leaves out the folder Que/tmp. A queue folder that cannot be
  // opened gives an empty list.
  std::vector<std::string> QueueFiles() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir((root + "Que").c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_type == DT_REG) out.push_back(e->d_name);
      ::closedir(d);
    }
    // readdir promises no order. The sort is by text, so ".10" would come before ".2"; comparing
    // whole lists works here with fewer than ten entries.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A queue file is an encoded header followed directly by the message. The decoder reports in
  // `used` how many bytes the header took, and the rest is handed out through `message` when the
  // caller wants it.
  QueueHeader Header(const std::string& name, std::string* message = nullptr) {
    std::string bytes = ReadFile(root + "Que/" + name);
    QueueHeader h;
    size_t used = 0;
    EXPECT_EQ(DecodeQueueHeader(bytes, &h, &used), HeaderError::None) << name;
    if (message) *message = bytes.substr(used);
    return h;
  }
};

TEST_F(RelayPeers, SwaksMessageWithThreeRecipientsGivesThreeQueueFiles) {
  KV_REQUIRE_PEER("smtp_sink");
  StartRelay();
  const std::string results = resultsDir + "/News_results.csv";
  auto r = Swaks({"--to", "r1@b.test,r2@b.test,r3@b.test", "--header", "X-Mailer: Korvo Mailer-3.00 PID{" + kPid + "}",
                  "--add-header", "X-Log: " + results, "--add-header", "X-RecNum: 12", "--body",
                  "first line\n.leading dot\nlast line"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  auto files = QueueFiles();
  ASSERT_EQ(files, (std::vector<std::string>{kPid + ".1", kPid + ".2", kPid + ".3"})) << r.out;
  for (int i = 0; i < 3; ++i) {
    std::string m;
    QueueHeader h = Header(files[i], &m);
    EXPECT_EQ(h.recipient, std::string("r").append(std::to_string(i + 1)).append("@b.test"));
    EXPECT_EQ(h.sender, "sender@a.test");
    EXPECT_EQ(h.resultsPath, results);
    EXPECT_EQ(h.attempts, 0u);
    EXPECT_NE(m.find("X-Mailer: Korvo Mailer-3.00 PID{" + kPid + "}\r\n"), std::string::npos) << m;
    // X-Log and X-RecNum are instructions to the relay and must not reach the recipient. The path
    // from X-Log survives only in the entry's header, as checked above.
    EXPECT_EQ(m.find("X-Log"), std::string::npos) << m;
    EXPECT_EQ(m.find("X-RecNum"), std::string::npos) << m;
    EXPECT_NE(m.find("Message-Id: <"), std::string::npos) << m;  // swaks' own, kept
    // The body is stored in its SMTP form: lines end with CR LF, the leading dot is still doubled,
    // and the closing dot line is part of the file.
    EXPECT_NE(m.find("\r\n\r\nfirst line\r\n..leading dot\r\nlast line\r\n"), std::string::npos) << m;
    EXPECT_EQ(m.substr(m.size() - 5), "\r\n.\r\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(root + "Que/tmp"));
  std::string log = ReadFile(root + "RelaySrv.log");
  EXPECT_NE(log.find("Response: DATA command - mail received OK"), std::string::npos);
}

TEST_F(RelayPeers, CraftedProjectIdAndResultsPathStayInsideTheirFolders) {
  KV_REQUIRE_PEER("smtp_sink");
  StartRelay();
  std::filesystem::create_directories(base + "/outside");
  struct Case {
    std::string pid, log;
  } cases[] = {
      {"../../outside/evil", base + "/outside/stolen.csv"},
      {"..%2f..%2foutside", resultsDir + "/../outside/up.csv"},
      {"/tmp/abs", "/etc/relay-test-should-not-exist.csv"},
  };
  for (const auto& c : cases) {
    auto r = Swaks({"--to", "victim@b.test", "--header", "X-Mailer: K PID{" + c.pid + "}", "--add-header",
                    "X-Log: " + c.log});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  }
  auto files = QueueFiles();
  // A refused identifier does not cost the sender the message. The name merely loses its stem,
  // while the number goes on counting across the three sessions.
  ASSERT_EQ(files, (std::vector<std::string>{".1", ".2", ".3"}));
  // The second path begins with the results folder and leaves it through "..", so a plain
  // comparison of prefixes would let it pass.
  for (const auto& f : files) EXPECT_EQ(Header(f).resultsPath, "") << f;
  EXPECT_TRUE(std::filesystem::is_empty(base + "/outside"));
  EXPECT_FALSE(Exists("/etc/relay-test-should-not-exist.csv"));
  // The first identifier would lead to the outer folder if joined to Que/, but to this one if
  // joined to Que/tmp/, so both places are checked.
  EXPECT_FALSE(Exists(root + "outside"));
  std::string log = ReadFile(root + "RelaySrv.log");
  EXPECT_NE(log.find("Project identifier refused: ../../outside/evil"), std::string::npos);
  EXPECT_NE(log.find("Results file refused: " + base + "/outside/stolen.csv"), std::string::npos);
}

TEST_F(RelayPeers, SmtpSourceLoadLosesNoMessage) {
  KV_REQUIRE_PEER("postfix_sink");
  StartRelay();
  // -o: HELO instead of EHLO, the dialect the relay speaks.
  auto r = kv::test::RunProgram({"/usr/sbin/smtp-source", "-o", "-s", "20", "-m", "2000", "-f", "load@a.test", "-t",
                                 "sink@b.test", "127.0.0.1:" + std::to_string(port)},
                                "", 240s);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  auto files = QueueFiles();
  EXPECT_EQ(files.size(), 2000u);
  std::set<uint32_t> numbers;
  for (const auto& f : files) numbers.insert(QueueEntryNumber(f));
  EXPECT_EQ(numbers.size(), 2000u);
  // With 2000 distinct numbers counted from 1, a highest value of 2000 means that none was skipped
  // or given twice among the 20 parallel sessions.
  EXPECT_EQ(*numbers.rbegin(), 2000u);
  std::string m;
  QueueHeader h = Header(files.front(), &m);
  EXPECT_EQ(h.recipient, "sink@b.test");
  EXPECT_EQ(h.sender, "load@a.test");
  EXPECT_EQ(m.substr(m.size() - 5), "\r\n.\r\n");
}

}  // namespace
}  // namespace kv::relay
