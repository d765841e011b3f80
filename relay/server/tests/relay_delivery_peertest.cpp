// The relay program end to end: a message handed over by SMTP is queued,
// delivered through dnsmasq to the recording sink, and its result line is
// appended to the results file named in its X-Log header.
#include "platform/net/net.h"
#include "relay/server/tests/relay_fixture.h"
#include "tests/peers/peer.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;
using test::RegDword;
using test::RegString;
using test::WaitFor;

using RelayDelivery = test::RelayProgram;

// One SMTP client dialogue; returns the relay's last reply line.
std::string Send(uint16_t port, const std::vector<std::string>& rcpts, const std::string& message) {
  net::Socket s;
  net::NetError err;
  if (!s.Connect("127.0.0.1", port, 10s, &err)) return "connect: " + err.text;
  net::LineReader r(s, 4096);
  std::string line;
  auto reply = [&] {
    while (r.ReadLine(&line, 10s, &err) == net::LineReader::Result::Line)
      if (line.size() < 4 || line[3] != '-') return line;
    return std::string("no reply");
  };
  reply();
  std::vector<std::string> cmds = {"HELO engine.test", "MAIL FROM:<me@here.test>"};
  for (const auto& rc : rcpts) cmds.push_back("RCPT TO:<" + rc + ">");
  cmds.push_back("DATA");
  for (const auto& c : cmds) {
    s.SendAll(c + "\r\n", 10s, &err);
    std::string got = reply();
    if (got[0] != '2' && got[0] != '3') return c + ": " + got;
  }
  s.SendAll(message + ".\r\n", 10s, &err);
  std::string last = reply();
  s.SendAll("QUIT\r\n", 10s, &err);
  return last;
}

TEST_F(RelayDelivery, QueuedMessageIsDeliveredAndBookedInItsResultsFile) {
  KV_REQUIRE_PEER("dnsmasq");
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start());
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", "gone@example.test"}));

  auto values = CompleteSettings();
  values.push_back(RegDword("DnsPort", static_cast<unsigned>(dns.port())));
  values.push_back(RegDword("DeliveryPort", static_cast<unsigned>(sink.port())));
  values.push_back(RegDword("MaxRetries", 1));  // a refused recipient is given up at its next pick
  values.push_back(RegDword("RetryInterval", 1));
  test::WriteRelaySettings(settingsDir, values);
  pid_t relay = Start();
  ASSERT_TRUE(WaitFor([&] {
    net::Socket s;
    net::NetError e;
    return s.Connect("127.0.0.1", port, 200ms, &e);
  }, 10s)) << Output();

  const std::string resultsFile = std::filesystem::canonical(resultsDir).string() + "/run.csv";
  test::WriteFile(resultsFile, "someone@else.test,7\n");  // the engine's own lines
  const std::string pid = "6f1c2d3e-aaaa-bbbb-cccc-0123456789ab";
  std::string msg = "From: me@here.test\r\nX-Mailer: KvMailer PID{" + pid + "}\r\nX-Log: " + resultsFile +
                    "\r\nSubject: hi\r\n\r\nbody\r\n";
  ASSERT_EQ(Send(port, {"bob@example.test", "gone@example.test"}, msg).substr(0, 3), "250");

  const std::string failureFile = root + "LOGS/" + pid + ".csv";
  ASSERT_TRUE(WaitFor([&] {
    return sink.Messages().size() == 1 && test::Exists(failureFile) &&
           test::ReadFile(resultsFile).find("gone@example.test") != std::string::npos;
  }, 30s)) << test::ReadFile(root + "RelaySrv.log");
  std::string results = test::ReadFile(resultsFile);
  EXPECT_NE(results.find("\nbob@example.test,0\r\n"), std::string::npos) << results;
  EXPECT_NE(results.find("\ngone@example.test,7\r\n"), std::string::npos) << results;
  EXPECT_EQ(results.substr(0, 20), "someone@else.test,7\n");
  EXPECT_NE(test::ReadFile(failureFile).find(",gone@example.test,User not found\r\n"), std::string::npos);
  EXPECT_NE(sink.Messages()[0].bytes.find("body\r\n"), std::string::npos);

  ASSERT_EQ(::kill(relay, SIGTERM), 0);
  EXPECT_EQ(Finish(relay, 20s), 0);
}

}  // namespace
}  // namespace kv::relay
