// POP3 login before sending against a real dovecot on 127.0.0.1.
#include <gtest/gtest.h>

#include "shared/smtp_client_config.h"
#include "shared/smtp_credentials.h"
#include "shared/tests/support/settings_sandbox.h"
#include "tests/peers/peer.h"

namespace kv::shared {
namespace {

// The real login, with its outcome kept for the test.
class RecordingPop3 final : public IPop3LoginBeforeSend {
 public:
  // The port is a parameter because the test's server tells its port only once it has started.
  explicit RecordingPop3(uint16_t port) : real_(port, std::chrono::milliseconds(30000)) {}
  std::vector<bool> outcomes;
  // The real answer is noted first and then returned unchanged, so the configuration sees just
  // what it would see without the recorder.
  bool Login(const std::string& host, const std::string& user, const std::string& password) override {
    outcomes.push_back(real_.Login(host, user, password));
    return outcomes.back();
  }

 private:
  Pop3LoginBeforeSend real_;
};

TEST(ConfigurePop3, LoginBeforeSendingWithTheStoredPair) {
  KV_REQUIRE_PEER("pop3");
  kv::test::Peer dovecot("pop3");
  // The server knows bob with this password, so the outcome of each case depends only on the
  // password stored for it.
  ASSERT_TRUE(dovecot.Start({"bob", "s3cret"}));
  test::SettingsSandbox sandbox;
  SharedSettings s;
  ASSERT_TRUE(s.WriteText(setting::HostName, "127.0.0.1"));
  ASSERT_TRUE(s.WriteNumber(setting::AuthType, kAuthPop3BeforeSmtp));

  RecordingPop3 pop3(static_cast<uint16_t>(dovecot.port()));
  ConfigureEnvironment env;
  env.pop3 = &pop3;
  env.programDir = "/opt/kv";
  // Two records are fewer than the default of ten threads, which is where the ThreadCount of 2
  // below comes from.
  const SendingProject project{"utf-8", true, 2, "p.kvq"};

  // The order matters: dovecot delays the next login after a failed one.
  struct Case {
    const char* name;
    const char* password;
    bool loggedIn;
  };
  const Case cases[] = {{"right password", "s3cret", true}, {"wrong password: the run goes on", "nope", false}};
  // Both cases share one sandbox and one server; the second store replaces the pair of the first
  // under the same host text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(StoreSmtpCredentials("127.0.0.1", "bob", c.password, &error)) << error;
    test::RecordingClient client;
    // Cleared for each case, so that a size of 1 means exactly one login in this configuration.
    pop3.outcomes.clear();
    const ConfigureResult r = ConfigureSmtpClient(client, project, false, env);
    // A failed login neither stops the configuration nor adds a warning; it shows only in the
    // recorded outcome.
    EXPECT_EQ(r.status, ConfigureStatus::Ready);
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_EQ(pop3.outcomes.size(), 1u);
    EXPECT_EQ(pop3.outcomes[0], c.loggedIn) << dovecot.Logs();
    // POP3 before sending is no SMTP authentication.
    EXPECT_EQ(client.Get("User"), "");
    EXPECT_EQ(client.Get("Password"), "");
    EXPECT_EQ(client.Get("ThreadCount"), "2");
  }
  // The server's own log names the user, which proves that a login reached it.
  EXPECT_NE(dovecot.Logs().find("user=<bob>"), std::string::npos) << dovecot.Logs();
}

}  // namespace
}  // namespace kv::shared
