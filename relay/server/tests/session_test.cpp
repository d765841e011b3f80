#include <gtest/gtest.h>

#include "relay/server/smtp_session.h"
#include "relay/server/tests/test_util.h"

namespace kv::relay {
namespace {

// A client that has sent everything in advance, delivered to the session in
// chunks of `chunk` bytes.
class ScriptIo : public SessionIo {
 public:
  ScriptIo(std::string input, size_t chunk)
      : input_(std::move(input)), chunk_(chunk), reader_([this](std::string* buf) {
          if (pos_ >= input_.size()) return false;
          size_t n = std::min(chunk_, input_.size() - pos_);
          buf->append(input_, pos_, n);
          pos_ += n;
          return true;
        }) {}
  bool ReadPiece(size_t max, std::string* text, bool* ended) override { return reader_.Next(max, text, ended); }
  bool Send(std::string_view d) override {
    out.append(d);
    return true;
  }
  // The reply lines sent, without CR LF.
  std::vector<std::string> Lines() const {
    std::vector<std::string> v;
    size_t i = 0, j;
    while ((j = out.find("\r\n", i)) != std::string::npos) v.push_back(out.substr(i, j - i)), i = j + 2;
    return v;
  }
  // The three-digit codes of the final reply lines, greeting excluded.
  std::vector<std::string> Codes() const {
    std::vector<std::string> v;
    auto lines = Lines();
    for (size_t k = 1; k < lines.size(); ++k)
      if (lines[k].size() >= 4 && lines[k][3] == ' ') v.push_back(lines[k].substr(0, 3));
    return v;
  }
  std::string out;

 private:
  std::string input_;
  size_t chunk_;
  size_t pos_ = 0;
  PieceReader reader_;
};

const std::string kPid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class Session : public ::testing::Test {
 protected:
  MemoryQueueStore store{60, [] { return 1000u; }};
  std::vector<std::string> log;
  std::string resultsDir = test::MakeTempDir("session");

  SessionConfig Config() {
    SessionConfig c;
    c.store = &store;
    c.log = [this](const std::string& l) { log.push_back(l); };
    c.resultsFolder = resultsDir;
    return c;
  }
  // Runs the script whole and one byte at a time; both must give the same
  // replies and the same queue.
  std::unique_ptr<ScriptIo> Run(const std::string& script, SessionConfig cfg, size_t chunk) {
    auto io = std::make_unique<ScriptIo>(script, chunk);
    SmtpSession s(*io, cfg);
    s.Run();
    return io;
  }
  std::string Body(const std::string& name) {
    std::string m;
    EXPECT_TRUE(store.Get(name, nullptr, &m)) << name;
    return m;
  }
};

std::string Lines(std::initializer_list<std::string> l) {
  std::string s;
  for (const auto& x : l) s += x + "\r\n";
  return s;
}

TEST(SessionParts, CommandCodes) {
  struct {
    const char* line;
    int code;
  } cases[] = {{"HELO x", 1}, {"helo", 1}, {"HELOX", 1}, {"EHLO x", 0}, {"MAIL FROM:<a>", 2}, {"rcpt to:<a>", 3},
               {"DATA", 4},   {"HELP", 5}, {"QUIT", 6},  {"RSET", 7},    {"NOOP", 8},          {"HEL", 0},
               {"", 0},       {"VRFY x", 0}};
  for (const auto& c : cases) EXPECT_EQ(SmtpSession::CommandCode(c.line), c.code) << c.line;
}

TEST(SessionParts, AddressParsing) {
  struct {
    const char* line;
    bool mail;
    bool ok;
    const char* addr;
  } cases[] = {
      {"MAIL FROM:<a@b.test>", true, true, "a@b.test"},
      {"MAIL FROM:<a@b.test> SIZE=100", true, true, "a@b.test"},
      {"RCPT TO:<x@y.test>", false, true, "x@y.test"},
      {"RCPT TO: x@y.test", false, true, " x@y.test"},  // without brackets the space stays
      {"RCPT TO:", false, false, ""},
      {"RCPT TO", false, false, ""},
      {"MAIL FROM:<>", true, true, "helo.test"},
      {"RCPT TO:<>", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(SmtpSession::ParseAddress(c.line, c.mail, "helo.test", &out), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(out, c.addr) << c.line;
    }
  }
  std::string out;
  EXPECT_FALSE(SmtpSession::ParseAddress("RCPT TO:<" + std::string(256, 'a') + ">", false, "", &out));
  EXPECT_TRUE(SmtpSession::ParseAddress("RCPT TO:<" + std::string(255, 'a') + ">", false, "", &out));
}

TEST(SessionParts, PiecesOfLongLinesAndLineEnds) {
  struct Case {
    std::string input;
    size_t max;
    std::vector<std::pair<std::string, bool>> want;
  } cases[] = {
      {"ab\r\ncd\n", 4, {{"ab", true}, {"cd", true}}},
      {"abcdefghij\r\n", 4, {{"abcd", false}, {"efgh", false}, {"ij", true}}},
      {"abcdefgh\r\n", 4, {{"abcd", false}, {"efgh", true}}},  // never an empty last piece
      {"abcd\r\n", 4, {{"abcd", true}}},
      {"ab\rcd\r\n", 8, {{"ab\rcd", true}}},
      {"abc", 8, {}},  // cut off: no piece
  };
  for (const auto& c : cases)
    for (size_t chunk : {size_t(1), size_t(3), c.input.size()}) {
      size_t pos = 0;
      PieceReader r([&](std::string* b) {
        if (pos >= c.input.size()) return false;
        size_t n = std::min(chunk, c.input.size() - pos);
        b->append(c.input, pos, n);
        pos += n;
        return true;
      });
      std::vector<std::pair<std::string, bool>> got;
      std::string t;
      bool e;
      while (r.Next(c.max, &t, &e)) got.emplace_back(t, e);
      EXPECT_EQ(got, c.want) << c.input << " chunk " << chunk;
    }
}

TEST(SessionParts, HelpEndsWithAFinalLine) {
  std::string h = SmtpSession::HelpReply();
  ASSERT_GE(h.size(), 6u);
  size_t last = h.rfind("\r\n", h.size() - 3);
  EXPECT_EQ(h.substr(last + 2, 4), "214 ");
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 14);
}

TEST_F(Session, ReplyCodesFollowTheOrderRule) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> codes;
  } cases[] = {
      {"EHLO is unknown", Lines({"EHLO a.test", "HELO a.test", "QUIT"}), {"502", "250", "221"}},
      {"HELO KvMailer refused, MAIL still taken", Lines({"HELO kvmailer", "MAIL FROM:<a@b>", "QUIT"}),
       {"501", "250", "221"}},
      {"NOOP between MAIL and RCPT", Lines({"MAIL FROM:<a@b>", "NOOP", "RCPT TO:<c@d>", "QUIT"}),
       {"250", "250", "503", "221"}},
      {"DATA right after MAIL", Lines({"MAIL FROM:<a@b>", "DATA", "QUIT"}), {"250", "503", "221"}},
      {"bad RCPT goes back to MAIL", Lines({"MAIL FROM:<a@b>", "RCPT TO:", "DATA", "QUIT"}),
       {"250", "501", "503", "221"}},
      {"bad RCPT keeps the earlier one", Lines({"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "RCPT TO:", "RCPT TO:<e@f>", "QUIT"}),
       {"250", "250", "501", "250", "221"}},
      {"RSET then RCPT", Lines({"MAIL FROM:<a@b>", "RSET", "RCPT TO:<c@d>", "QUIT"}), {"250", "250", "503", "221"}},
      {"HELP", Lines({"HELP", "QUIT"}), {"214", "221"}},
      {"five unknown commands end it",
       Lines({"EHLO a", "VRFY b", "XYZW", "NOOP", "ETRN", "AUTH x", "QUIT"}),
       {"502", "502", "502", "250", "502", "502"}},
      {"overlong command is one refusal",
       Lines({std::string("NOOP ") + std::string(505, 'x') + "RCPT TO:<c@d>", "MAIL FROM:<a@b>", "QUIT"}),
       {"500", "250", "221"}},
      {"client goes away", "HELO a\r\nMAIL FROM:<a@b>", {"250"}},
  };
  for (const auto& c : cases)
    for (size_t chunk : {size_t(1), c.script.size()}) {
      auto io = Run(c.script, Config(), chunk);
      EXPECT_EQ(io->Codes(), c.codes) << c.what << " chunk " << chunk << "\n" << io->out;
    }
  EXPECT_TRUE(store.List().empty());
}

TEST_F(Session, NullReversePathTakesTheHeloDomain) {
  auto io = Run(Lines({"HELO client.test", "MAIL FROM:<>", "QUIT"}), Config(), 1000);
  auto lines = io->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "250 KvMailer client.test");
  EXPECT_EQ(lines[2], "250 OK client.test");
}

std::string Message(const std::string& header, const std::string& body) { return header + "\r\n" + body; }

TEST_F(Session, OneEntryPerRecipientWithTheHeaderEdits) {
  const std::string results = resultsDir + "/News_results.csv";
  const std::string msg = Message(Lines({"From: a@b.test", "X-Log: " + results, "X-RecNum: 17",
                                         "X-Mailer: Korvo Mailer-3.00 PID{" + kPid + "}", "Subject: hi"}),
                                  Lines({"body line", "X-Log: /etc/passwd", "X-RecNum: 3", "..dot stuffed"}));
  const std::string script = Lines({"HELO client.test", "MAIL FROM:<a@b.test>", "RCPT TO:<r1@c.test>",
                                    "RCPT TO:<r2@c.test>", "RCPT TO:<r3@c.test>", "DATA"}) +
                             msg + ".\r\n" + Lines({"QUIT"});
  for (size_t chunk : {size_t(1), script.size()}) {
    MemoryQueueStore fresh{60, [] { return 1000u; }};
    SessionConfig cfg = Config();
    cfg.store = &fresh;
    ScriptIo io(script, chunk);
    SmtpSession(io, cfg).Run();
    EXPECT_EQ(io.Codes(), (std::vector<std::string>{"250", "250", "250", "250", "250", "354", "250", "221"})) << io.out;
    ASSERT_EQ(fresh.List(), (std::vector<std::string>{kPid + ".1", kPid + ".2", kPid + ".3"}));
    int i = 1;
    for (const auto& name : fresh.List()) {
      QueueHeader h;
      std::string m;
      ASSERT_TRUE(fresh.Get(name, &h, &m));
      EXPECT_EQ(h.recipient, "r" + std::to_string(i++) + "@c.test");
      EXPECT_EQ(h.sender, "a@b.test");
      EXPECT_EQ(h.resultsPath, results);
      EXPECT_EQ(h.attempts, 0u);
      // Header: X-Log and X-RecNum gone, a Message-ID right before the empty
      // line. Body: untouched, dot-stuffing included, then the final dot.
      size_t blank = m.find("\r\n\r\n");
      ASSERT_NE(blank, std::string::npos);
      std::string header = m.substr(0, blank + 2);
      EXPECT_EQ(header.find("X-Log"), std::string::npos);
      EXPECT_EQ(header.find("X-RecNum"), std::string::npos);
      EXPECT_EQ(header.rfind("From: a@b.test\r\nX-Mailer: Korvo Mailer-3.00 PID{" + kPid + "}\r\nSubject: hi\r\nMessage-ID: <", 0), 0u)
          << header;
      EXPECT_EQ(m.substr(blank + 4), Lines({"body line", "X-Log: /etc/passwd", "X-RecNum: 3", "..dot stuffed", "."}));
    }
  }
}

TEST_F(Session, ExistingMessageIdIsKeptAndNoneIsAdded) {
  const std::string script = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", "message-id: <x@y>",
                                    "Subject: s", "", "b", ".", "QUIT"});
  auto io = Run(script, Config(), script.size());
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(Body(".1"), Lines({"message-id: <x@y>", "Subject: s", "", "b", "."}));
}

TEST_F(Session, LongLinesNeitherEndTheDataNorTheHeader) {
  // A body line whose last piece is exactly ".", and a header line whose
  // length is a multiple of the piece size, followed by header lines that
  // must still be edited.
  const std::string longDot = std::string(SmtpSession::kMaxDataPiece, 'a') + ".";
  const std::string longHeader = "X-Long: " + std::string(2 * SmtpSession::kMaxDataPiece - 8, 'h');
  const std::string script = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", longHeader,
                                    "X-Log: " + resultsDir + "/r.csv", "X-RecNum: 1", "Subject: s", "", longDot,
                                    "X-RecNum: 2", "after", ".", "QUIT"});
  for (size_t chunk : {size_t(7), script.size()}) {
    MemoryQueueStore fresh{60, [] { return 1000u; }};
    SessionConfig cfg = Config();
    cfg.store = &fresh;
    ScriptIo io(script, chunk);
    SmtpSession(io, cfg).Run();
    ASSERT_EQ(fresh.List().size(), 1u) << io.out;
    QueueHeader h;
    std::string m;
    fresh.Get(".1", &h, &m);
    EXPECT_EQ(h.resultsPath, resultsDir + "/r.csv");
    size_t id = m.find("Message-ID: <");
    ASSERT_NE(id, std::string::npos);
    size_t eol = m.find("\r\n", id);
    EXPECT_TRUE(m.substr(0, id) == Lines({longHeader, "Subject: s"}));
    EXPECT_TRUE(m.substr(eol + 2) == Lines({"", longDot, "X-RecNum: 2", "after", "."}));
  }
}

TEST_F(Session, CraftedHeadersCannotNameOtherFiles) {
  struct Case {
    std::string mailer, log;
    std::string wantName, wantResults;
  } cases[] = {
      {"X-Mailer: K PID{../../../tmp/evil}", "X-Log: /etc/cron.d/evil", ".1", ""},
      {"X-Mailer: K PID{" + kPid + "/..}", "X-Log: " + resultsDir + "/../escape.csv", ".1", ""},
      {"X-Mailer: K PID{abc}", "X-Log: relative.csv", "abc.1", ""},
      {"X-Mailer: K PID{abc", "X-Log:" + resultsDir + "/r.csv", ".1", ""},  // no "}"; no ": "
      {"X-Mailer: K", "X-Log: " + resultsDir + "/ok.csv", ".1", resultsDir + "/ok.csv"},
  };
  for (const auto& c : cases) {
    MemoryQueueStore fresh{60, [] { return 1000u; }};
    SessionConfig cfg = Config();
    cfg.store = &fresh;
    ScriptIo io(Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", c.mailer, c.log, "", "b", ".", "QUIT"}),
                1 << 20);
    SmtpSession(io, cfg).Run();
    ASSERT_EQ(fresh.List(), std::vector<std::string>{c.wantName}) << c.mailer;
    QueueHeader h;
    fresh.Get(c.wantName, &h, nullptr);
    EXPECT_EQ(h.resultsPath, c.wantResults) << c.log;
  }
}

TEST_F(Session, LimitsOnSizeAndRecipients) {
  SessionConfig cfg = Config();
  cfg.maxMessageBytes = 100;
  cfg.maxRecipients = 2;
  const std::string script =
      Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r1@c>", "RCPT TO:<r2@c>", "RCPT TO:<r3@c>", "DATA",
             std::string(200, 'x'), ".", "MAIL FROM:<a@b>", "RCPT TO:<r1@c>", "RCPT TO:<r2@c>", "RCPT TO:<r3@c>",
             "DATA", "small", ".", "QUIT"});
  auto io = Run(script, cfg, script.size());
  EXPECT_EQ(io->Codes(), (std::vector<std::string>{"250", "250", "250", "250", "452", "354", "552", "250", "250",
                                                   "250", "452", "354", "250", "221"}))
      << io->out;
  EXPECT_EQ(store.List().size(), 2u);
}

TEST_F(Session, QueueFailuresAreRefusedNotAcknowledged) {
  store.FailCommits(true);
  const std::string script = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", "x", ".", "QUIT"});
  auto io = Run(script, Config(), script.size());
  EXPECT_EQ(io->Codes(), (std::vector<std::string>{"250", "250", "250", "354", "451", "221"}));
  EXPECT_TRUE(store.List().empty());

  // No queue at all: the message is read to its end, refused, and the
  // session ends.
  SessionConfig none = Config();
  none.store = nullptr;
  auto io2 = Run(script, none, script.size());
  EXPECT_EQ(io2->Codes(), (std::vector<std::string>{"250", "250", "250", "354", "451"}));
}

TEST_F(Session, CutOffMessageIsNotStored) {
  const std::string script = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", "Subject: x", "", "half"});
  auto io = Run(script, Config(), 3);
  EXPECT_EQ(io->Codes(), (std::vector<std::string>{"250", "250", "250", "354", "554"}));
  EXPECT_TRUE(store.List().empty());
}

}  // namespace
}  // namespace kv::relay
