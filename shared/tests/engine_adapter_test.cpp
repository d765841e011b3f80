// The shared configuration applied to the engine's own sending client
// through the adapter, read back through the client's interface.
#include <gtest/gtest.h>

#include "engine/KvEngineInProcess.h"
#include "engine/KvEngineLib.h"
#include "shared/smtp_client_adapter.h"
#include "shared/smtp_credentials.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::shared {
namespace {

TEST(EngineClientAdapter, ConfiguresTheRealClient) {
  test::SettingsSandbox sandbox;
  SharedSettings s;
  ASSERT_TRUE(s.WriteText(setting::HostName, "smtp.example.test"));
  ASSERT_TRUE(s.WriteNumber(setting::DisableDuplicates, 1));

  ComPtr<IKvSmtpClient> client;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvSmtpClient, &client), S_OK);
  // Credentials left over from an earlier configuration must not survive a
  // configuration that does not use them.
  client->put_User(Bstr(u"old-user"));
  client->put_Password(Bstr(u"old-password"));

  SmtpClientAdapter<IKvSmtpClient> adapter(client.get());
  ConfigureEnvironment env;
  env.programDir = "/opt/kv";
  const ConfigureResult r = ConfigureSmtpClient(adapter, {"utf-8", false, 4, "Mailing.kvq"}, true, env);
  ASSERT_EQ(r.status, ConfigureStatus::Ready);

  Bstr host, user, password, log;
  client->get_HostName(&host);
  client->get_User(&user);
  client->get_Password(&password);
  client->get_LogFile(&log);
  EXPECT_EQ(host, u"smtp.example.test");
  EXPECT_EQ(user, u"");
  EXPECT_EQ(password, u"");
  EXPECT_EQ(std::u16string(log.view()), kv::Utf8ToUtf16(DefaultLogDir() + "/Mailing_results.csv"));
  VARIANT_BOOL dup = VARIANT_FALSE, all = VARIANT_TRUE;
  client->get_DisableDuplicates(&dup);
  client->get_ProcessAllRecords(&all);
  EXPECT_EQ(dup, VARIANT_TRUE);
  EXPECT_EQ(all, VARIANT_FALSE);
  int16_t threads = 0, retries = 0;
  client->get_ThreadCount(&threads);
  client->get_RetryCount(&retries);
  EXPECT_EQ(threads, 1);  // single-record runs use one thread
  EXPECT_EQ(retries, 3);
}

}  // namespace
}  // namespace kv::shared
