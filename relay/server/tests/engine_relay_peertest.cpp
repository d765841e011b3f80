// The whole local road: the engine sends a mailing to "localhost", the relay
// program queues it, finds the exchanger through dnsmasq and delivers it to
// the recording sink, and the outcomes land in the engine's results file
// after the run has closed it; a refused recipient ends in the project's
// failure file.
#include <fstream>

#include "engine/KvEngineInProcess.h"
#include "engine/KvEngineLib.h"
#include "platform/net/net.h"
#include "relay/server/tests/relay_fixture.h"
#include "tests/peers/peer.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;
using test::RegDword;
using test::WaitFor;

using EngineThroughRelay = test::RelayProgram;

TEST_F(EngineThroughRelay, MailingIsDeliveredAndBookedInTheEnginesResultsFile) {
  KV_REQUIRE_PEER("dnsmasq");
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start());
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", "gone@example.test"}));

  auto values = CompleteSettings();
  values.push_back(RegDword("DnsPort", static_cast<unsigned>(dns.port())));
  values.push_back(RegDword("DeliveryPort", static_cast<unsigned>(sink.port())));
  values.push_back(RegDword("MaxRetries", 1));
  values.push_back(RegDword("RetryInterval", 1));
  test::WriteRelaySettings(settingsDir, values);
  pid_t relay = Start();
  ASSERT_TRUE(WaitFor([&] {
    net::Socket s;
    net::NetError e;
    return s.Connect("127.0.0.1", port, 200ms, &e);
  }, 10s)) << Output();

  // A project with three recipients, one of whom the exchanger refuses.
  const std::string csv = base + "/people.csv";
  std::ofstream(csv) << "Email,Name\r\nann@example.test,Ann\r\ngone@example.test,Gus\r\nbea@example.test,Bea\r\n";
  kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
  ComPtr<IKvProject> project;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project), S_OK);
  ASSERT_EQ(project->CreateNew(Bstr(u"")), S_OK);
  project->put_SenderEmail(Bstr(u"shop@here.test"));
  project->put_ReceiptDbField(Bstr(u"Email"));
  project->put_Subject(Bstr(u"Hello <%[Name]%>"));
  project->put_PlainText(Bstr(u"Dear <%[Name]%>,\r\nwelcome.\r\n"));
  Bstr projectId;
  project->get_ProjectId(&projectId);
  ComPtr<IKvDataProvider> provider;
  project->get_DataProvider(provider.ReleaseAndGetAddressOf());
  ASSERT_EQ(provider->OpenDb(Bstr::FromUtf8(csv), dtCsv), S_OK);
  ASSERT_EQ(provider->OpenRst(Bstr(u"")), S_OK);

  ComPtr<IKvSmtpClient> client;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvSmtpClient, &client), S_OK);
  ASSERT_EQ(client->putref_Project(project.get()), S_OK);
  client->put_HostName(Bstr(u"localhost"));
  client->put_SmtpPort(static_cast<int16_t>(port));
  client->put_ThreadCount(2);
  client->put_Timeout(10);
  const std::string results = std::filesystem::canonical(resultsDir).string() + "/mailing.csv";
  client->put_LogFile(Bstr::FromUtf8(results));
  ASSERT_EQ(client->SendMail(VARIANT_FALSE), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  // The client raises its events on the queue of the thread that made it.
  ASSERT_TRUE(kv::sys::EventQueue::ForCurrentThread()->RunUntil(
      [&] {
        VARIANT_BOOL sending = VARIANT_TRUE;
        client->get_IsSending(&sending);
        return sending == VARIANT_FALSE;
      },
      60s));
  LONG sent = 0;
  client->get_statSent(&sent);
  EXPECT_EQ(sent, 3);  // all three handed to the relay

  const std::string failureFile = root + "LOGS/" + projectId.ToUtf8() + ".csv";
  ASSERT_TRUE(WaitFor([&] {
    const std::string r = test::ReadFile(results);
    return sink.Messages().size() == 2 && test::Exists(failureFile) &&
           r.find("gone@example.test") != std::string::npos && r.find("ann@example.test") != std::string::npos &&
           r.find("bea@example.test") != std::string::npos;
  }, 60s)) << test::ReadFile(root + "RelaySrv.log");
  const std::string r = test::ReadFile(results);
  EXPECT_NE(r.find("ann@example.test,0\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("bea@example.test,0\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("gone@example.test,7\r\n"), std::string::npos) << r;
  // Engine and relay lines alike end in CR LF: no bare LF anywhere.
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '\n') {
      EXPECT_TRUE(i > 0 && r[i - 1] == '\r') << "bare LF at " << i << " in " << r;
    }
  }
  EXPECT_TRUE(r.empty() || r.substr(r.size() - 2) == "\r\n") << r;
  EXPECT_NE(test::ReadFile(failureFile).find("gone@example.test"), std::string::npos);
  for (const auto& m : sink.Messages()) {
    EXPECT_NE(m.bytes.find("Subject: Hello "), std::string::npos);
    EXPECT_EQ(m.bytes.find("X-Log:"), std::string::npos);  // the relay drops it
  }
  project->Close();
  ASSERT_EQ(::kill(relay, SIGTERM), 0);
  EXPECT_EQ(Finish(relay, 20s), 0);
}

}  // namespace
}  // namespace kv::relay
