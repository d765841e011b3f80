// POP3 client against a scripted server: the replies a real server does not
// give on demand (negative and lower-case status, a close mid-reply, silence).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/net/pop3.h"
#include "platform/net/tests/support/script_server.h"

namespace kv::net {
namespace {

using test::ScriptServer;
using test::ScriptStep;

constexpr int WSAEPROTONOSUPPORT = 10043;

// The script fixes the order of commands, as a line other than the expected one ends it without a
// reply. Connect takes the first three steps and Stat the first STAT. Top then sends STAT and LIST
// itself before TOP 1 0, hence the second STAT.
TEST(Pop3Dialogue, LowerCaseStatusAndDotStuffedLinesOverTheWholeDialogue) {
  ScriptServer server({
      {"", "+ok POP3 ready\r\n"},
      {"USER bob", "+ok\r\n"},
      {"PASS s3cret", "+ok logged in\r\n"},
      {"STAT", "+ok 2 320\r\n"},
      {"STAT", "+OK 2 320\r\n"},
      {"LIST", "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n"},
      {"TOP 1 0", "+OK\r\nSubject: hi\r\nFrom: a@b.example\r\n\r\n.\r\n"},
      {"RETR 2", "+OK 200 octets\r\nSubject: x\r\n\r\n..leading dot\r\n...\r\nend\r\n.\r\n"},
      {"DELE 2", "+OK marked\r\n"},
      {"QUIT", "+OK bye\r\n", true},
  });
  CPop3Connection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", "bob", "s3cret", server.Port())) << c.SocketError().text;
  int32_t count = 0, size = 0;
  ASSERT_TRUE(c.Stat(&count, &size));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 320);
  std::string text;
  ASSERT_TRUE(c.Top(1, &text));
  // The empty line before the final dot gives the last CRLF here: lines are joined with CRLF
  // between them and none is added at the end.
  EXPECT_EQ(text, "Subject: hi\r\nFrom: a@b.example\r\n");
  // Answered from the list that Top fetched, as is GetMessageSize below: the script has a single
  // LIST step, so asking again would break it.
  EXPECT_EQ(c.SizeList(), (std::vector<int32_t>{120, 200}));
  int32_t s2 = 0;
  ASSERT_TRUE(c.GetMessageSize(2, &s2));
  EXPECT_EQ(s2, 200);
  ASSERT_TRUE(c.Retr(2, &text));
  // One leading dot is taken off a stuffed line, so "..leading dot" becomes ".leading dot" and
  // "..." becomes "..".
  EXPECT_EQ(text, "Subject: x\r\n\r\n.leading dot\r\n..\r\nend");
  EXPECT_TRUE(c.Dele(2));
  EXPECT_TRUE(c.Quit());
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"USER bob", "PASS s3cret", "STAT", "STAT", "LIST",
                                                         "TOP 1 0", "RETR 2", "DELE 2", "QUIT"}));
}

// Each case: the script, what the client does, the error it must end with.
struct FailureCase {
  // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores; "silence" is compared in the test body to shorten the time-out.
  const char* name;
  std::vector<ScriptStep> script;
  int wantCode;
  // A negative reply leaves its status line without the line end; a reply that broke off leaves
  // what had arrived, CRLFs included.
  const char* wantLastResponse;
  // QUIT is listed where the connection outlives the failure and is absent where the server has
  // closed it.
  std::vector<std::string> wantReceived;
};

class Pop3Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Pop3Failure, EndsWithTheCauseAndTheServersWords) {
  const FailureCase& tc = GetParam();
  ScriptServer server(tc.script);
  CPop3Connection c;
  // Long enough that a read waiting for its time-out would be seen as the
  // wrong error code; short only for the one read that must time out, so
  // that a loaded machine's slow replies before it cannot time out instead.
  c.SetTimeout(std::chrono::seconds(30));
  bool ok = c.Connect("127.0.0.1", "bob", "pw", server.Port());
  if (std::string(tc.name) == "silence") c.SetTimeout(std::chrono::milliseconds(300));
  std::string text;
  // Top sends STAT, LIST and TOP in turn, so this one call can fail at whichever of them the
  // script spoils; a failed login skips it.
  if (ok) ok = c.Top(1, &text);
  // The cause as the failed command left it, before QUIT.
  kv::net::NetError cause = c.SocketError();
  std::string lastResponse = c.LastResponse();
  c.Quit();
  // A server that never answers again may not have read the QUIT yet.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       server.Received().size() < tc.wantReceived.size() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.Stop();
  EXPECT_FALSE(ok);
  EXPECT_EQ(cause.code, tc.wantCode) << cause.text;
  EXPECT_EQ(lastResponse, tc.wantLastResponse);
  EXPECT_EQ(server.Received(), tc.wantReceived);
}

// The empty command makes the server speak first, as a POP3 server does on connecting.
const ScriptStep kGreet{"", "+OK ready\r\n"};
const ScriptStep kUser{"USER bob", "+OK\r\n"};
const ScriptStep kPass{"PASS pw", "+OK\r\n"};
const ScriptStep kStat{"STAT", "+OK 1 50\r\n"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3Failure,
    ::testing::Values(
        FailureCase{"bad_password",
                    {kGreet, kUser, {"PASS pw", "-ERR [AUTH] Authentication failed.\r\n"}, {"QUIT", "+OK\r\n"}},
                    WSAEPROTONOSUPPORT,
                    "-ERR [AUTH] Authentication failed.",
                    {"USER bob", "PASS pw", "QUIT"}},
        FailureCase{"err_to_list_ends_at_once",
                    {kGreet, kUser, kPass, kStat, {"LIST", "-ERR no list today\r\n"}, {"QUIT", "+OK\r\n"}},
                    WSAEPROTONOSUPPORT,
                    "-ERR no list today",
                    {"USER bob", "PASS pw", "STAT", "LIST", "QUIT"}},
        FailureCase{"err_to_top_ends_at_once",
                    {kGreet, kUser, kPass, kStat, {"LIST", "+OK\r\n1 50\r\n.\r\n"}, {"TOP 1 0", "-ERR gone\r\n"},
                     {"QUIT", "+OK\r\n"}},
                    WSAEPROTONOSUPPORT,
                    "-ERR gone",
                    {"USER bob", "PASS pw", "STAT", "LIST", "TOP 1 0", "QUIT"}},
        FailureCase{"close_mid_reply_is_seen_at_once",
                    {kGreet, kUser, kPass, kStat, {"LIST", "+OK\r\n1 50\r\n", true}},
                    kv::net::WSAECONNABORTED,
                    "+OK\r\n1 50\r\n",
                    {"USER bob", "PASS pw", "STAT", "LIST"}},
        FailureCase{"close_amid_the_final_dot",
                    {kGreet, kUser, kPass, kStat, {"LIST", "+OK\r\n1 50\r\n.\r\n"},
                     {"TOP 1 0", "+OK\r\nSubject: x\r\n.", true}},
                    kv::net::WSAECONNABORTED,
                    "+OK\r\nSubject: x\r\n.",
                    {"USER bob", "PASS pw", "STAT", "LIST", "TOP 1 0"}},
        FailureCase{"close_before_greeting",
                    {{"", "", true}},
                    kv::net::WSAECONNABORTED,
                    "",
                    {}},
        FailureCase{"silence",
                    {kGreet, kUser, kPass, kStat, {"LIST", "+OK partial", false, true}},
                    kv::net::WSAETIMEDOUT,
                    "+OK partial",
                    {"USER bob", "PASS pw", "STAT", "LIST", "QUIT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A CR, LF or NUL in either value must fail: the login "bob\r\nDELE 1" would put "DELE 1" on the
// wire as a command of its own. Where only the password is bad, the good login must not go out
// either, so both are checked before USER.
TEST(Pop3Login, LineBreakInLoginOrPasswordIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string login, password;
  };
  // The length keeps the NUL: built from the pointer alone, the string would be just "p".
  for (const Case& tc : {Case{"bob\r\nDELE 1", "pw"}, Case{"bob", "pw\nQUIT"}, Case{"bob", std::string("p\0w", 3)},
                         Case{"bob\r", "pw"}}) {
    ScriptServer server({kGreet, kUser, kPass});
    CPop3Connection c;
    EXPECT_FALSE(c.Connect("127.0.0.1", tc.login, tc.password, server.Port()));
    EXPECT_EQ(c.SocketError().code, kv::net::WSAEINVAL);
    EXPECT_FALSE(c.IsConnected());
    server.Stop();
    EXPECT_TRUE(server.Received().empty());
  }
}

// The server compares the entire line, so a login cut short would not match its step and would get
// no reply, and Connect would fail.
TEST(Pop3Login, LongValuesAreSentWhole) {
  std::string login(300, 'u');
  ScriptServer server({kGreet, {"USER " + login, "+OK\r\n"}, kPass, {"QUIT", "+OK\r\n"}});
  CPop3Connection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", login, "pw", server.Port()));
  EXPECT_TRUE(c.Quit());
}

TEST(Pop3Connection, UnknownServerNameIsAnInvalidArgument) {
  CPop3Connection c;
  EXPECT_FALSE(c.Connect("no-such-host.invalid", "bob", "pw", 110));
  EXPECT_EQ(c.SocketError().code, kv::net::WSAEINVAL);
}

TEST(Pop3Connection, QuitWithoutConnectionSendsNothing) {
  CPop3Connection c;
  EXPECT_FALSE(c.Quit());
}

// The 5000 byte line passes the 1000 byte limit, so Retr fails, but the status line stays readable
// as the last response. STAT and LIST come before RETR 1 because Retr fetches the list first when
// none is held.
TEST(Pop3Connection, ReplyOverTheLimitFails) {
  Pop3Limits limits;
  limits.maxMessage = 1000;
  ScriptServer server({kGreet, kUser, kPass, kStat, {"LIST", "+OK\r\n1 50\r\n.\r\n"},
                       {"RETR 1", "+OK\r\n" + std::string(5000, 'x') + "\r\n.\r\n"}, {"QUIT", "+OK\r\n"}});
  CPop3Connection c(limits);
  ASSERT_TRUE(c.Connect("127.0.0.1", "bob", "pw", server.Port()));
  std::string text;
  EXPECT_FALSE(c.Retr(1, &text));
  EXPECT_EQ(c.SocketError().code, kv::net::WSAEMSGSIZE);
  EXPECT_EQ(c.LastResponse(), "+OK");
}

// Top fetches the list, finds only message 1 and refuses number 2 locally. The connection stays
// usable: the script's next step is QUIT, which a TOP command sent first would have failed to
// match.
TEST(Pop3Connection, TopOfAMessageBeyondTheListIsNotSent) {
  ScriptServer server({kGreet, kUser, kPass, kStat, {"LIST", "+OK\r\n1 50\r\n.\r\n"}, {"QUIT", "+OK\r\n"}});
  CPop3Connection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", "bob", "pw", server.Port()));
  std::string text;
  EXPECT_FALSE(c.Top(2, &text));
  EXPECT_TRUE(c.Quit());
  server.Stop();
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"USER bob", "PASS pw", "STAT", "LIST", "QUIT"}));
}

// Leading blanks and one sign are taken, then digits up to the first other character. The sign
// must touch the digits: "- 1" gives 0, as does text without a number. Values out of range stop at
// the int32_t limits instead of wrapping.
TEST(Pop3ReplyNumber, ParsesLikeTheReplies) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {{"12", 12},       {"  \t7 rest", 7}, {"+5", 5},   {"-3", -3},
               {"", 0},          {"x1", 0},         {"- 1", 0},  {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN}};
  for (const Case& tc : cases) EXPECT_EQ(CPop3Connection::ParseReplyNumber(tc.text), tc.want) << tc.text;
}

}  // namespace
}  // namespace kv::net
