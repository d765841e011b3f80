// The bounce checker and the engine together: the exclusion list that a
// check of the mailbox writes is the do-not-send list of the next send, and
// every address on it is skipped with code 1, whatever the case of its
// letters in the recipient data.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "checker/core/mailbox_check.h"
#include "checker/tests/support/fakes.h"
#include "checker/tests/support/mailbox.h"
#include "engine/KvEngineInProcess.h"
#include "engine/KvEngineLib.h"
#include "tests/peers/peer.h"

namespace kv::checker {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ExclusionListToSend, CheckedAddressesAreNotMailed) {
  KV_REQUIRE_PEER("pop3");
  kv::test::Peer server("pop3");
  ASSERT_TRUE(server.Start({"bob", "s3cret"}));
  kv::test::PeerDir dir;
  setenv("KORVO_SETTINGS_DIR", dir.File("settings").c_str(), 1);
  for (const char* f : {"01-unsubscribe-subject.eml", "03-returned-copy.eml", "06-ordinary.eml"})
    ASSERT_TRUE(server.Pop3AddMessage("bob", test::ReadFixture(f)));

  // The check: two addresses recognised, one ordinary message left alone.
  test::FakeWindow window;
  test::FakeView view;
  CMailboxChecker checker(&window, &view);
  CheckerSettings s;
  s.server = "127.0.0.1";
  s.port = static_cast<uint16_t>(server.port());
  s.login = "bob";
  s.password = "s3cret";
  s.exclusionListFile = dir.File("exlist.csv");
  s.logFile = dir.File("ravelin.log");
  checker.SetSettings(s);
  checker.RunMailboxCheck();
  checker.Stop();
  ASSERT_EQ(Slurp(s.exclusionListFile), "Ann.Reader@example.org,remove\r\ncarl.gone@lost.example.com,bounce");

  // The send: a test run over four recipients with that list.
  const std::string csv = dir.File("people.csv");
  std::ofstream(csv) << "Email,Name\r\nann.reader@EXAMPLE.org,Ann\r\nkeep@example.test,Kim\r\n"
                        "Carl.Gone@lost.example.com,Carl\r\nother@example.test,Olga\r\n";
  kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
  ComPtr<IKvProject> project;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project), S_OK);
  ASSERT_EQ(project->CreateNew(Bstr(u"")), S_OK);
  project->put_SenderEmail(Bstr(u"shop@example.test"));
  project->put_ReceiptDbField(Bstr(u"Email"));
  project->put_Subject(Bstr(u"Hello <%[Name]%>"));
  project->put_PlainText(Bstr(u"Dear <%[Name]%>"));
  ComPtr<IKvDataProvider> provider;
  project->get_DataProvider(provider.ReleaseAndGetAddressOf());
  ASSERT_EQ(provider->OpenDb(Bstr::FromUtf8(csv), dtCsv), S_OK);
  ASSERT_EQ(provider->OpenRst(Bstr(u"")), S_OK);

  ComPtr<IKvSmtpClient> client;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvSmtpClient, &client), S_OK);
  ASSERT_EQ(client->putref_Project(project.get()), S_OK);
  client->put_HostName(Bstr(u"127.0.0.1"));
  client->put_ExcludeListFile(Bstr::FromUtf8(s.exclusionListFile));
  const std::string results = dir.File("results.csv");
  client->put_LogFile(Bstr::FromUtf8(results));
  ASSERT_EQ(client->SendMail(VARIANT_TRUE), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  // The client raises its events on the queue of the thread that made it.
  ASSERT_TRUE(kv::sys::EventQueue::ForCurrentThread()->RunUntil(
      [&] {
        VARIANT_BOOL sending = VARIANT_TRUE;
        client->get_IsSending(&sending);
        return sending == VARIANT_FALSE;
      },
      60s));
  const std::string lines = Slurp(results);
  EXPECT_NE(lines.find("ann.reader@EXAMPLE.org,1\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Carl.Gone@lost.example.com,1\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("keep@example.test,0\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("other@example.test,0\r\n"), std::string::npos) << lines;
  project->Close();
}

}  // namespace
}  // namespace kv::checker
