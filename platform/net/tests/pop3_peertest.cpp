// POP3 client against a real dovecot on 127.0.0.1.
#include <gtest/gtest.h>

#include "platform/net/pop3.h"
#include "tests/peers/peer.h"

namespace kv::net {
namespace {

using kv::test::Crlf;

// Stored with bare LF; Crlf() gives the form the server counts and sends. The second message has
// lines that begin with dots and one that is a single dot, which would end a reply early if
// dot-stuffing went wrong. The third has a 5000-byte line.
const std::string kMessages[] = {
    "From: Alice <alice@example.org>\nTo: list@example.net\nSubject: first\n\nHello.\n",
    "From: bob@example.org\nSubject: second\n\nline one\n.starts with a dot\n..two dots\n.\nlast\n",
    "From: carol@example.org\nSubject: third\n\n" + std::string(5000, 'x') + "\n",
};

class DovecotPop3 : public ::testing::Test {
 protected:
  // The mailbox is filled before the server starts, and the order here gives the message numbers 1
  // to 3.
  void SetUp() override {
    KV_REQUIRE_PEER("pop3");
    for (const auto& m : kMessages) ASSERT_TRUE(server_.Pop3AddMessage("bob", m));
    ASSERT_TRUE(server_.Start({"bob", "s3cret"}));
  }
  uint16_t Port() const { return static_cast<uint16_t>(server_.port()); }
  // GoogleTest builds a new fixture object for each test, so one test's deletions do not reach the
  // next.
  kv::test::Peer server_{"pop3"};
};

TEST_F(DovecotPop3, WholeDialogueThenDeleAndQuitRemoveTheMessages) {
  CPop3Connection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", "bob", "s3cret", Port()))
      << c.SocketError().text << " " << c.LastResponse() << "\n" << server_.Logs();
  int32_t count = 0, total = 0;
  ASSERT_TRUE(c.Stat(&count, &total));
  EXPECT_EQ(count, 3);
  // POP3 counts sizes with CR LF line ends, so the expected total adds up the converted messages.
  int32_t want = 0;
  for (const auto& m : kMessages) want += static_cast<int32_t>(Crlf(m).size());
  EXPECT_EQ(total, want);

  std::string text;
  ASSERT_TRUE(c.Top(1, &text)) << c.LastResponse();
  // Top yields the header lines, each with its CR LF, but not the blank line after them.
  EXPECT_EQ(text, "From: Alice <alice@example.org>\r\nTo: list@example.net\r\nSubject: first\r\n");
  EXPECT_EQ(c.SizeList(), (std::vector<int32_t>{static_cast<int32_t>(Crlf(kMessages[0]).size()),
                                                static_cast<int32_t>(Crlf(kMessages[1]).size()),
                                                static_cast<int32_t>(Crlf(kMessages[2]).size())}));
  ASSERT_TRUE(c.Retr(2, &text));
  // The whole message, dot-stuffing undone, without the final CRLF.
  std::string m2 = Crlf(kMessages[1]);
  EXPECT_EQ(text, m2.substr(0, m2.size() - 2));
  EXPECT_NE(text.find("\r\nSubject: second\r\n"), std::string::npos);
  ASSERT_TRUE(c.Retr(3, &text));
  ASSERT_NE(text.find("\r\n\r\n"), std::string::npos);
  // The body starts 4 bytes after the start of the blank line's CR LF CR LF.
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), std::string(5000, 'x'));

  EXPECT_TRUE(c.Dele(1));
  // Numbers stay fixed within a session, so 3 is still the third message although 1 is already
  // marked.
  EXPECT_TRUE(c.Dele(3));
  EXPECT_TRUE(c.Quit());
  EXPECT_EQ(kv::test::MaildirFiles(server_.dir(), "bob"), 1);

  // A new session numbers the mailbox afresh: the surviving second message is now number 1.
  CPop3Connection again;
  ASSERT_TRUE(again.Connect("127.0.0.1", "bob", "s3cret", Port()));
  ASSERT_TRUE(again.Stat(&count, &total));
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(again.Retr(1, &text));
  EXPECT_EQ(text, m2.substr(0, m2.size() - 2));
  EXPECT_TRUE(again.Quit());
}

TEST_F(DovecotPop3, DeleWithoutQuitDeletesNothing) {
  CPop3Connection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", "bob", "s3cret", Port()));
  EXPECT_TRUE(c.Dele(1));
  // Leaves without QUIT, and the server removes marked messages only after a QUIT.
  c.Abandon();
  CPop3Connection again;
  ASSERT_TRUE(again.Connect("127.0.0.1", "bob", "s3cret", Port()));
  int32_t count = 0, total = 0;
  ASSERT_TRUE(again.Stat(&count, &total));
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(again.Quit());
}

TEST_F(DovecotPop3, MessageNumberOutsideTheMailboxFails) {
  CPop3Connection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", "bob", "s3cret", Port()));
  std::string text;
  // Just above and, in the next line, just below the valid range 1 to 3. The Quit after them shows
  // that a refused command leaves the session usable.
  EXPECT_FALSE(c.Retr(4, &text));
  EXPECT_FALSE(c.Top(0, &text));
  EXPECT_TRUE(c.Quit());
}

// Last: dovecot delays the next login from this address after a failure.
TEST_F(DovecotPop3, WrongPasswordFailsWithTheServersReply) {
  CPop3Connection c;
  EXPECT_FALSE(c.Connect("127.0.0.1", "bob", "wrong", Port()));
  // rfind() with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(c.LastResponse().rfind("-ERR", 0), 0u) << c.LastResponse();
  EXPECT_EQ(c.SocketError().code, 10043);
  EXPECT_FALSE(c.IsConnected());
}

}  // namespace
}  // namespace kv::net
