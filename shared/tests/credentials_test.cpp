// Stored SMTP credentials: the protected form, the host binding, the earlier
// RC4 form, and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/sys/sys.h"
#include "shared/smtp_credentials.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::shared {
namespace {

// Each pair of digits becomes one byte, so "7800" gives 0x78 and 0x00. The bound i + 1 < size
// leaves out an odd last digit, and std::stoi throws on a pair that does not begin as a hex
// number.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class CredentialsTest : public ::testing::Test {
 protected:
  // Reads the raw value past LoadSmtpCredentials, so that the tests can judge its form. The result
  // of GetBinary is not passed on: a missing value comes back as an empty vector.
  std::vector<uint8_t> Stored() {
    std::vector<uint8_t> v;
    machine_.GetBinary("RemoteSMTP", "Id", &v);
    return v;
  }
  // Declared before machine_ because members are built in this order and destroyed in reverse: the
  // folder variables are in place before the settings object exists and are restored after it is
  // gone.
  test::SettingsSandbox sandbox_;
  CMachineSettings machine_;
};

TEST_F(CredentialsTest, RoundTripIsProtectedAndBoundToTheHostText) {
  std::string error;
  ASSERT_TRUE(StoreSmtpCredentials(machine_, "mail.example.test", "alice", "s3cret\nwith lf", &error)) << error;
  const auto stored = Stored();
  EXPECT_TRUE(kv::sys::LooksProtected(stored));
  // Built from the iterators, not from a C string, so that a zero byte among the protected bytes
  // does not cut the search short.
  const std::string raw(stored.begin(), stored.end());
  EXPECT_EQ(raw.find("alice"), std::string::npos);
  EXPECT_EQ(raw.find("s3cret"), std::string::npos);

  struct Case {
    const char* host;
    CredentialsStatus status;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      // The split is at the first line feed: a password may hold one.
      {"mail.example.test", CredentialsStatus::Loaded, "alice", "s3cret\nwith lf"},
      {"MAIL.example.test", CredentialsStatus::OtherHost, "keep", "keep"},
      {"mail.example.test ", CredentialsStatus::OtherHost, "keep", "keep"},
      {"other.example.test", CredentialsStatus::OtherHost, "keep", "keep"},
      {"", CredentialsStatus::OtherHost, "keep", "keep"},
  };
  for (const auto& c : cases) {
    // Seeded with "keep" so that a refused load that cleared or partly filled the outputs would
    // show. The refused hosts differ by case, by a trailing space, by name or by being empty: the
    // comparison is on the exact text.
    std::string user = "keep", password = "keep";
    EXPECT_EQ(LoadSmtpCredentials(machine_, c.host, &user, &password), c.status) << c.host;
    EXPECT_EQ(user, c.user) << c.host;
    EXPECT_EQ(password, c.password) << c.host;
  }
}

TEST_F(CredentialsTest, NothingStoredLeavesTheOutputs) {
  std::string user = "u", password = "p";
  EXPECT_EQ(LoadSmtpCredentials(machine_, "h", &user, &password), CredentialsStatus::NotStored);
  // A value that is present but empty counts as nothing stored, just like a missing one.
  ASSERT_TRUE(machine_.WriteBinary("RemoteSMTP", "Id", {}));
  EXPECT_EQ(LoadSmtpCredentials(machine_, "h", &user, &password), CredentialsStatus::NotStored);
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p");
}

// Values written by earlier versions: RC4 under the key derived from the MD5
// hash of the host text, over user LF password NUL (u + p + 2 bytes).
TEST_F(CredentialsTest, EarlierFormStillLoadsAndTheNextStoreProtectsIt) {
  struct Case {
    const char* host;
    const char* hex;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"mail.example.com", "78a80209f7b892369d29496717", "alice", "secret"},
      {"smtp.example.org", "3a56d668606c37c1f6cd97c9a626", "bob", "pass\nword"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(machine_.WriteBinary("RemoteSMTP", "Id", Hex(c.hex)));
    // Checks the vector itself: alice (5) + secret (6) + 2 gives 13 bytes, which is 26 hex digits;
    // bob (3) + the password (9) + 2 gives 14.
    EXPECT_EQ(Stored().size(), strlen(c.user) + strlen(c.password) + 2);
    std::string user, password;
    std::string error;
    EXPECT_EQ(LoadSmtpCredentials(machine_, c.host, &user, &password, &error), CredentialsStatus::Loaded)
        << c.host << " " << error;
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);

    // Under another host text the bytes are no pair: nothing comes out.
    user = password = "";
    EXPECT_EQ(LoadSmtpCredentials(machine_, std::string(c.host) + "x", &user, &password),
              CredentialsStatus::OtherHost);
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
  }

  // Our cipher reproduces the stored bytes, so the vectors test the key
  // derivation and not a coincidence of the split.
  std::vector<uint8_t> plain{'a', 'l', 'i', 'c', 'e', '\n', 's', 'e', 'c', 'r', 'e', 't', 0};
  // The cipher works in place. RC4 XORs the data with a key stream, so the same call turns plain
  // into stored bytes and back; the closing NUL has to be in the input to get all 13 bytes.
  LegacyCredentialsCipher("mail.example.com", &plain);
  EXPECT_EQ(plain, Hex(cases[0].hex));

  std::string error;
  // The loop's last write left the earlier form of this same host under Id, so this store replaces
  // an RC4 value by a protected one.
  ASSERT_TRUE(StoreSmtpCredentials(machine_, "smtp.example.org", "bob", "pass\nword", &error)) << error;
  EXPECT_TRUE(kv::sys::LooksProtected(Stored()));
  std::string user, password;
  EXPECT_EQ(LoadSmtpCredentials(machine_, "smtp.example.org", &user, &password), CredentialsStatus::Loaded);
  EXPECT_EQ(password, "pass\nword");
}

TEST_F(CredentialsTest, ProtectedValueOfAnotherKeyIsReportedNotSent) {
  std::string error;
  ASSERT_TRUE(StoreSmtpCredentials(machine_, "h.example.test", "alice", "pw", &error)) << error;
  // Taken before the folder changes, because Stored() reads from whichever settings folder is in
  // force.
  const auto stored = Stored();
  // Another user's settings folder: another protection key.
  const std::string other = sandbox_.dir() + "/other";
  sandbox_.UseSettingsDir(other);
  ASSERT_TRUE(machine_.WriteBinary("RemoteSMTP", "Id", stored));
  std::string user, password;
  // The host is the one the pair was stored for, so the refusal comes from the key and not from
  // the host binding.
  EXPECT_EQ(LoadSmtpCredentials(machine_, "h.example.test", &user, &password, &error),
            CredentialsStatus::Unreadable);
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  EXPECT_NE(error, "");
}

TEST_F(CredentialsTest, FailedStoreIsReportedAndLeavesTheOldValue) {
  std::string error;
  ASSERT_TRUE(StoreSmtpCredentials(machine_, "h", "alice", "pw", &error)) << error;
  const auto before = Stored();

  // A line feed in the user would move the split: "bad\nuser" with "pw" would read back as user
  // "bad" and password "user\npw". The store must refuse it before it touches the old value.
  EXPECT_FALSE(StoreSmtpCredentials(machine_, "h", "bad\nuser", "pw", &error));
  EXPECT_NE(error.find("could not be stored"), std::string::npos) << error;
  EXPECT_EQ(Stored(), before);

  const std::string blocker = sandbox_.dir() + "/file";
  std::ofstream(blocker) << "x";
  sandbox_.UseSettingsDir(blocker + "/settings");
  // Emptied so that the message of the first failure cannot satisfy the check on the second.
  error.clear();
  EXPECT_FALSE(StoreSmtpCredentials(machine_, "h", "alice", "new", &error));
  EXPECT_NE(error.find("could not be stored"), std::string::npos) << error;
}

}  // namespace
}  // namespace kv::shared
