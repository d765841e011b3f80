/*
 * Runs SmtpSession from greeting to close inside the test process, with no socket, and checks the
 * replies it sends and the entries it leaves in a queue store. A fake SessionIo supplies the
 * client's bytes, either as fast as they are asked for or at times on a fake clock, and collects
 * the replies in `out`. SessionConfig carries the store, log, limits and clock into the session,
 * so a test sets these before Run and looks at `out`, the store and the log after it. Other tests
 * call the session's parsing helpers, HeaderEdits and DataLineSplitter directly, without a
 * session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/net/net.h"
#include "relay/server/disk_queue_store.h"
#include "relay/server/header_edits.h"
#include "relay/server/smtp_session.h"
#include "relay/server/tests/test_util.h"

namespace kv::relay {
namespace {

// ReadPiece compares with this one result, so the end of the input, a time-out and an error all
// look the same to the session: false.
constexpr auto Line = net::LineReader::Result::Line;

// A client that has sent everything in advance, delivered to the session in
// chunks of `chunk` bytes.
class ScriptIo : public SessionIo {
 public:
  // The reader's callback captures `this`, so a ScriptIo must stay where it was built; Run
  // therefore hands it out in a unique_ptr.
  ScriptIo(std::string input, size_t chunk)
      : input_(std::move(input)),
        chunk_(chunk),
        reader_([this](char* buf, size_t max, std::chrono::milliseconds, net::NetError*) -> long {
          // The smallest of three bounds: the chunk under test, the room in the reader's buffer
          // and what is left of the script. Once the script is used up this gives 0, which the
          // reader takes as the client having closed the connection.
          size_t n = std::min({chunk_, max, input_.size() - pos_});
          input_.copy(buf, n, pos_);
          pos_ += n;
          return static_cast<long>(n);
        }) {}
  // The deadline is ignored because no read here can wait; tests of deadlines use TimedIo.
  bool ReadPiece(size_t max, std::string* text, bool* ended, Deadline) override {
    // Everything is there at once: no time-out.
    return reader_.ReadPiece(max, text, ended, std::chrono::milliseconds(-1), nullptr) == Line;
  }
  // Sending succeeds whatever the session says, so a session here ends by its own rules or at the
  // end of the script.
  bool Send(std::string_view d) override {
    out.append(d);
    return true;
  }
  // The reply lines sent, without CR LF.
  std::vector<std::string> Lines() const {
    // Text after the last CR LF is left out, so a reply sent without its line end would be missing
    // from the result and show up as a missing code.
    std::vector<std::string> v;
    size_t i = 0, j;
    while ((j = out.find("\r\n", i)) != std::string::npos) v.push_back(out.substr(i, j - i)), i = j + 2;
    return v;
  }
  // The three-digit codes of the final reply lines, greeting excluded.
  std::vector<std::string> Codes() const {
    // A reply of several lines counts once: its earlier lines have '-' as fourth character and are
    // skipped, so HELP with its many 214 lines yields a single "214".
    std::vector<std::string> v;
    auto lines = Lines();
    // Starting at 1 leaves out the greeting, which has to be a single line for this to hold.
    for (size_t k = 1; k < lines.size(); ++k)
      if (lines[k].size() >= 4 && lines[k][3] == ' ') v.push_back(lines[k].substr(0, 3));
    return v;
  }
  // The raw bytes of all replies in the order sent, greeting included; failure messages print it.
  std::string out;

 private:
  std::string input_;
  size_t chunk_;
  size_t pos_ = 0;
  // Declared last, so the input, chunk size and position that its callback uses are set up before
  // it.
  net::LineReader reader_;
};

// An identifier that the session accepts as part of a queue entry's name: mail that carries it is
// stored as this text followed by ".1", ".2" and so on.
const std::string kPid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class Session : public ::testing::Test {
 protected:
  // Shared by the sessions of one test. A test that loops over cases and checks entry names or
  // counts makes its own store for each round, since numbering and contents would otherwise carry
  // over.
  MemoryQueueStore store{60, [] { return 1000u; }};
  std::vector<std::string> log;
  std::string resultsDir = test::MakeTempDir("session");

  // Gives a config that points into the fixture: the store and the log vector must outlive the
  // session. Tests change single fields of the returned copy, often `store`, before they start a
  // session.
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
    // One call makes one run with the given chunk size; callers that compare sizes loop over them.
    // The session has ended when this returns, so `out` and the store are final.
    auto io = std::make_unique<ScriptIo>(script, chunk);
    SmtpSession s(*io, cfg);
    s.Run();
    return io;
  }
  // A missing entry is reported by name and gives an empty string, so the caller's comparison
  // fails as well instead of stopping the test.
  std::string Body(const std::string& name) {
    std::string m;
    EXPECT_TRUE(store.Get(name, nullptr, &m)) << name;
    return m;
  }
};

// Builds client input: CR LF goes after the last line too, so the final command of a script is
// complete.
std::string Lines(std::initializer_list<std::string> l) {
  std::string s;
  for (const auto& x : l) s += x + "\r\n";
  return s;
}

// Letter case does not matter and text after the fourth character is not looked at: "HELOX" is
// HELO. A line shorter than four characters matches nothing, and EHLO is not among the commands.
TEST(SessionParts, CommandsByTheirFirstFourCharacters) {
  struct {
    const char* line;
    const char* verb;  // nullptr: none of ours
  } cases[] = {{"HELO x", "HELO"}, {"helo", "HELO"}, {"HELOX", "HELO"}, {"EHLO x", nullptr}, {"MAIL FROM:<a>", "MAIL"},
               {"rcpt to:<a>", "RCPT"}, {"DATA", "DATA"}, {"HELP", "HELP"}, {"QUIT", "QUIT"}, {"RSET", "RSET"},
               {"NOOP", "NOOP"}, {"HEL", nullptr}, {"", nullptr}, {"VRFY x", nullptr}};
  for (const auto& c : cases) {
    const SmtpSession::Command* got = SmtpSession::FindCommand(c.line);
    if (!c.verb) {
      EXPECT_EQ(got, nullptr) << c.line;
    } else {
      // Stops the test before the pointer is used, should the lookup find nothing.
      ASSERT_NE(got, nullptr) << c.line;
      EXPECT_EQ(got->verb, c.verb) << c.line;
    }
  }
}

TEST(SessionParts, HeaderEditsOfTheDataPhase) {
  // Each case: the lines (or pieces) as the data phase gives them, what is
  // stored, and the project identifier and results file read.
  struct Piece {
    // Both flags true means a whole line. A line too long for one piece comes as {true, false}
    // followed by {false, true}, and a piece that does not start a line must not be read as a
    // header name, even when its text is "X-Log: no".
    std::string text;
    bool starts = true, ends = true;
  };
  struct Case {
    const char* what;
    std::vector<Piece> in;
    std::string stored, projectId, resultsPath;
  } cases[] = {
      {"Message-ID added before the empty line", {{"Subject: s"}, {""}, {"b"}},
       "Subject: s\r\nMessage-ID: <id>\r\n\r\nb\r\n", "", ""},
      {"an existing one kept, any case", {{"message-id: <x@y>"}, {""}},
       "message-id: <x@y>\r\n\r\n", "", ""},
      {"X-Mailer read and kept", {{"X-Mailer: K PID{abc-1}"}, {""}},
       "X-Mailer: K PID{abc-1}\r\nMessage-ID: <id>\r\n\r\n", "abc-1", ""},
      {"X-Mailer without a closing brace", {{"x-mailer: K PID{abc"}, {""}},
       "x-mailer: K PID{abc\r\nMessage-ID: <id>\r\n\r\n", "", ""},
      {"X-Log read and dropped with its folded part", {{"X-Log: /r/x.csv"}, {" more"}, {"To: t"}, {""}},
       "To: t\r\nMessage-ID: <id>\r\n\r\n", "", "/r/x.csv"},
      {"X-Log without \": \"", {{"X-Log:/r/x.csv"}, {""}}, "Message-ID: <id>\r\n\r\n", "", ""},
      {"X-Log longer than a piece is not taken", {{"X-Log: /r/x", true, false}, {".csv", false, true}, {""}},
       "Message-ID: <id>\r\n\r\n", "", ""},
      {"X-RecNum dropped, folded part too", {{"X-RecNum: 4"}, {"\t5"}, {"A: b"}, {""}},
       "A: b\r\nMessage-ID: <id>\r\n\r\n", "", ""},
      {"the body is never edited", {{""}, {"X-Log: /etc/passwd"}, {"X-RecNum: 1"}, {"Message-ID: <b>"}},
       "Message-ID: <id>\r\n\r\nX-Log: /etc/passwd\r\nX-RecNum: 1\r\nMessage-ID: <b>\r\n", "", ""},
      {"a long header line's later pieces pass", {{"X-Long: aa", true, false}, {"X-Log: no", false, true}, {""}},
       "X-Long: aaX-Log: no\r\nMessage-ID: <id>\r\n\r\n", "", ""},
      {"all header: the identifier at the end", {{"Subject: s"}}, "Subject: s\r\nMessage-ID: <id>\r\n", "", ""},
  };
  for (const auto& c : cases) {
    std::string stored;
    // The sink puts back the line ends that HeaderEdits reports through `withEnd`, and the fixed
    // "<id>" replaces a generated identifier so that the stored text can be compared exactly.
    HeaderEdits edits([&](std::string_view text, bool withEnd) { stored.append(text).append(withEnd ? "\r\n" : ""); },
                      [] { return std::string("<id>"); });
    for (const auto& p : c.in) edits.Feed(p.text, p.starts, p.ends);
    // Needed for a message that never had an empty line: the header is still open then, and this
    // call appends the Message-ID. In the last case "Subject: s" alone becomes two header lines
    // without an empty one after them.
    edits.Finish();
    EXPECT_EQ(stored, c.stored) << c.what;
    EXPECT_EQ(edits.projectId(), c.projectId) << c.what;
    EXPECT_EQ(edits.resultsPath(), c.resultsPath) << c.what;
  }
}

// `mail` tells the two commands apart where the address is empty: "MAIL FROM:<>" succeeds and
// gives the HELO name passed in, while "RCPT TO:<>" is refused. Text after the closing bracket,
// such as SIZE=100, is not part of the address.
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
    // The output is compared only on success; nothing is expected of it after a refusal.
    if (c.ok) {
      EXPECT_EQ(out, c.addr) << c.line;
    }
  }
  std::string out;
  // The limit lies between these two calls: 255 characters inside the brackets are taken, 256 are
  // not.
  EXPECT_FALSE(SmtpSession::ParseAddress("RCPT TO:<" + std::string(256, 'a') + ">", false, "", &out));
  EXPECT_TRUE(SmtpSession::ParseAddress("RCPT TO:<" + std::string(255, 'a') + ">", false, "", &out));
}

TEST(SessionParts, HelpEndsWithAFinalLine) {
  std::string h = SmtpSession::HelpReply();
  // Keeps the subtraction in the next step from wrapping around on an empty or very short reply.
  ASSERT_GE(h.size(), 6u);
  // The closing CR LF begins at size - 2, so a search from size - 3 backwards finds the one before
  // it, and the last line starts two characters after that.
  size_t last = h.rfind("\r\n", h.size() - 3);
  EXPECT_EQ(h.substr(last + 2, 4), "214 ");
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 14);
}

// MAIL, RCPT and DATA are accepted in that order and give 503 otherwise. NOOP in between also
// breaks the order, since RCPT after it gets 503, and HELO is not required before MAIL.
TEST_F(Session, ReplyCodesFollowTheOrderRule) {
  struct Case {
    const char* what;
    std::string script;
    // In the case of five unknown commands, three 502s, an answered NOOP and two more 502s end the
    // session: NOOP does not reset the count, and QUIT gets no 221. In the overlong case 510
    // characters precede "RCPT", and treating the tail as a command of its own would add a code.
    // The last case has an unfinished MAIL line, which gets no reply.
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
      // The replies must not depend on how the network splits the input: with chunk 1 even CR and
      // LF arrive in separate reads.
      auto io = Run(c.script, Config(), chunk);
      EXPECT_EQ(io->Codes(), c.codes) << c.what << " chunk " << chunk << "\n" << io->out;
    }
  // No script gets as far as an accepted DATA, so one shared store is enough and must still be
  // empty after all the runs.
  EXPECT_TRUE(store.List().empty());
}

TEST_F(Session, NullReversePathTakesTheHeloDomain) {
  auto io = Run(Lines({"HELO client.test", "MAIL FROM:<>", "QUIT"}), Config(), 1000);
  auto lines = io->Lines();
  // Index 0 is the greeting, so 1 is the reply to HELO and 2 the reply to MAIL.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "250 KvMailer client.test");
  EXPECT_EQ(lines[2], "250 OK client.test");
}

// `header` already ends in CR LF, so the one added here forms the empty line between header and
// body.
std::string Message(const std::string& header, const std::string& body) { return header + "\r\n" + body; }

// Three recipients must give three entries that differ in recipient but share sender, results path
// and edited text. The body repeats the header names that are edited, to show that the edits stop
// at the empty line.
TEST_F(Session, OneEntryPerRecipientWithTheHeaderEdits) {
  const std::string results = resultsDir + "/News_results.csv";
  const std::string msg = Message(Lines({"From: a@b.test", "X-Log: " + results, "X-RecNum: 17",
                                         "X-Mailer: Korvo Mailer-3.00 PID{" + kPid + "}", "Subject: hi"}),
                                  Lines({"body line", "X-Log: /etc/passwd", "X-RecNum: 3", "..dot stuffed"}));
  const std::string script = Lines({"HELO client.test", "MAIL FROM:<a@b.test>", "RCPT TO:<r1@c.test>",
                                    "RCPT TO:<r2@c.test>", "RCPT TO:<r3@c.test>", "DATA"}) +
                             msg + ".\r\n" + Lines({"QUIT"});
  for (size_t chunk : {size_t(1), script.size()}) {
    // A new store for each chunk size starts the entry numbers at 1 again, which the expected
    // names rely on.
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
      // The recipients are expected in the order of their RCPT commands: entry ".1" belongs to r1,
      // ".2" to r2.
      EXPECT_EQ(h.recipient, std::string("r").append(std::to_string(i++)).append("@c.test"));
      EXPECT_EQ(h.sender, "a@b.test");
      EXPECT_EQ(h.resultsPath, results);
      EXPECT_EQ(h.attempts, 0u);
      // Header: X-Log and X-RecNum gone, a Message-ID right before the empty
      // line. Body: untouched, dot-stuffing included, then the final dot.
      size_t blank = m.find("\r\n\r\n");
      ASSERT_NE(blank, std::string::npos);
      // The + 2 keeps the CR LF of the last header line and leaves out the empty line.
      std::string header = m.substr(0, blank + 2);
      EXPECT_EQ(header.find("X-Log"), std::string::npos);
      EXPECT_EQ(header.find("X-RecNum"), std::string::npos);
      // A search from the end that may only match at position 0 is a test for a prefix. It stops
      // at "<" because the identifier after it is generated and differs from run to run.
      EXPECT_EQ(header.rfind("From: a@b.test\r\nX-Mailer: Korvo Mailer-3.00 PID{" + kPid + "}\r\nSubject: hi\r\nMessage-ID: <", 0), 0u)
          << header;
      // The doubled dot stays doubled and the closing "." is part of the stored message, so an
      // entry holds the text in the form in which SMTP transmits it.
      EXPECT_EQ(m.substr(blank + 4), Lines({"body line", "X-Log: /etc/passwd", "X-RecNum: 3", "..dot stuffed", "."}));
    }
  }
}

TEST_F(Session, ExistingMessageIdIsKeptAndNoneIsAdded) {
  const std::string script = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", "message-id: <x@y>",
                                    "Subject: s", "", "b", ".", "QUIT"});
  auto io = Run(script, Config(), script.size());
  ASSERT_EQ(store.List().size(), 1u);
  // Without a project identifier the name is just ".1". The exact comparison proves both that the
  // client's lower-case header is kept and that no second one follows.
  EXPECT_EQ(Body(".1"), Lines({"message-id: <x@y>", "Subject: s", "", "b", "."}));
}

// The data phase reads long lines in pieces of kMaxDataPiece, so a piece is not the same thing as
// a line. Taking the two for the same would end the message at the "." piece, or close the header
// too soon.
TEST_F(Session, LongLinesNeitherEndTheDataNorTheHeader) {
  // A body line whose last piece is exactly ".", and a header line whose
  // length is a multiple of the piece size, followed by header lines that
  // must still be edited.
  const std::string longDot = std::string(SmtpSession::kMaxDataPiece, 'a') + ".";
  // "X-Long: " has 8 characters, so the whole line is exactly 2 * kMaxDataPiece long and nothing
  // but the line end is left after its second full piece.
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
    // The generated identifier is skipped by cutting the text around its line: what precedes it
    // must be the kept header lines, what follows must begin with the empty line.
    size_t eol = m.find("\r\n", id);
    // Compared with == inside EXPECT_TRUE, so a failure does not print lines of several pieces in
    // length.
    EXPECT_TRUE(m.substr(0, id) == Lines({longHeader, "Subject: s"}));
    EXPECT_TRUE(m.substr(eol + 2) == Lines({"", longDot, "X-RecNum: 2", "after", "."}));
  }
}

// Both values come from the mail itself and end up in file names. One that is not acceptable is
// ignored and the message is still stored: under a name without identifier, or with no results
// path.
TEST_F(Session, CraftedHeadersCannotNameOtherFiles) {
  struct Case {
    std::string mailer, log;
    // "abc" is accepted and gives "abc.1", whereas an identifier with "/" or ".." leaves ".1". The
    // path resultsDir + "/../escape.csv" begins with the folder's text yet lies outside it, so a
    // plain prefix comparison would let it through; it must give an empty path, as must a relative
    // one.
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

// A recipient over the limit gets 452 and the two before it stay valid. A message over the limit
// is read to its end, gets 552 and leaves the session ready for the next MAIL.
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
  // The 200-byte message is refused for both recipients and "small" is stored for both, hence two
  // entries.
  EXPECT_EQ(store.List().size(), 2u);
}

// A 250 at the end of DATA hands responsibility for the mail to the relay, so it must not be sent
// when the commit fails. The 451 leaves the mail with the client, and the session goes on to
// answer QUIT.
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
  // The list has no 221: without a store the session closes after the 451 and QUIT is not read as
  // a command.
  EXPECT_EQ(io2->Codes(), (std::vector<std::string>{"250", "250", "250", "354", "451"}));
}

// A queue that cannot store (its folder cannot be written) refuses new mail
// at MAIL with a temporary failure, as a full disk does, before the client
// sends it; once it can store again mail is taken.
TEST_F(Session, MailIsRefusedWhileTheQueueCannotStore) {
  const std::string script = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", "x", ".", "QUIT"});
  store.SetCannotStore("/home/u/relay/Que/: Permission denied");
  auto io = Run(script, Config(), script.size());
  // RCPT and DATA then find no transaction; the message's lines are
  // commands nobody knows.
  EXPECT_EQ(io->Codes(), (std::vector<std::string>{"250", "451", "503", "503", "502", "502", "221"})) << io->out;
  EXPECT_EQ(io->Lines()[2], "451 Requested Action Aborted - Error In Processing");
  EXPECT_NE(std::find(log.begin(), log.end(), "Response: MAIL command - queue folder cannot be written"), log.end());
  EXPECT_TRUE(store.List().empty());

  store.SetCannotStore("");
  io = Run(script, Config(), script.size());
  EXPECT_EQ(io->Codes(), (std::vector<std::string>{"250", "250", "250", "354", "250", "221"})) << io->out;
  EXPECT_EQ(store.List().size(), 1u);
}

// The input ends inside the body, before the line with the single dot. What has arrived so far is
// given up with a 554, because a shortened message must not pass for a whole one.
TEST_F(Session, CutOffMessageIsNotStored) {
  const std::string script = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", "Subject: x", "", "half"});
  auto io = Run(script, Config(), 3);
  EXPECT_EQ(io->Codes(), (std::vector<std::string>{"250", "250", "250", "354", "554"}));
  EXPECT_TRUE(store.List().empty());
}

// ------------------------------------------------- line ends and smuggling ---

TEST(DataLines, BareBreaksBecomeLineEndsAndTheLinesTheyBeginAreStuffed) {
  using Seg = DataLineSplitter::Segment;
  struct Piece {
    std::string text;
    bool lineStart, ended;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    // A line begun by a bare break gets a second dot if it starts with one, so "a\n.\n.b" holds
    // "..", not ".". A dot that starts a received line is the client's own stuffing; left alone by
    // a following break it would form a "." line, so ".\nMAIL" is stored as an empty line and then
    // MAIL.
    std::string stored;  // the segments joined as the session stores them
  } cases[] = {
      {"plain line", {{"abc", true, true}}, "abc\r\n"},
      {"stuffed line kept", {{"..x", true, true}}, "..x\r\n"},
      {"bare LF", {{"a\nb", true, true}}, "a\r\nb\r\n"},
      {"bare CR", {{"a\rb", true, true}}, "a\r\nb\r\n"},
      {"dot after a bare LF", {{"a\n.\n.b", true, true}}, "a\r\n..\r\n..b\r\n"},
      {"dot after a bare CR", {{"\r.\r", true, true}}, "\r\n..\r\n\r\n"},
      {"received line '.' then a bare LF", {{".\nMAIL FROM:<e@x>", true, true}}, "\r\nMAIL FROM:<e@x>\r\n"},
      {"received line '.' then a bare CR", {{".\r", true, true}}, "\r\n\r\n"},
      {"break at the end of a piece, dot in the next",
       {{"abcd\n", true, false}, {".ef", false, true}},
       "abcd\r\n..ef\r\n"},
      {"break at the end of a piece, the line ends in the next", {{"abcd\r", true, false}, {"", false, true}},
       "abcd\r\n\r\n"},
      {"dot in the middle of a long line stays", {{"abcd", true, false}, {".ef", false, true}}, "abcd.ef\r\n"},
  };
  for (const auto& c : cases) {
    // A new splitter for each case, because it remembers between calls whether the last piece
    // ended in a break. After "abcd\n" the next piece ".ef" begins a line and is stuffed; after
    // "abcd" the same piece is the middle of a line and stays as it is.
    DataLineSplitter splitter;
    std::string stored;
    std::vector<Seg> segs;
    for (const auto& p : c.pieces) {
      // The segments are added to `stored` after each call, so Split must replace what the vector
      // held; otherwise the first piece would be stored twice.
      splitter.Split(p.text, p.lineStart, p.ended, &segs);
      for (const auto& s : segs) stored += s.text + (s.ends ? "\r\n" : "");
    }
    EXPECT_EQ(stored, c.stored) << c.what;
  }
  // Segment boundaries: what the header edits see as line starts.
  DataLineSplitter splitter;
  std::vector<Seg> segs;
  splitter.Split("Subject: a\nX-Log: /x", true, true, &segs);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "Subject: a");
  // The second segment starts a line although it began in the middle of what was received. That
  // flag is what lets the header edits see an X-Log that follows a bare LF.
  EXPECT_TRUE(segs[1].starts && segs[1].ends);
  EXPECT_EQ(segs[1].text, "X-Log: /x");
  EXPECT_EQ(splitter.bareBreaks(), 1u);
}

// True when `m` holds no line end but CR LF and no line "." but its last.
::testing::AssertionResult OneMessageForANextHop(const std::string& m) {
  // This pass must come first: once each CR is known to be followed by LF and each LF preceded by
  // CR, looking for CR LF finds all line ends.
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\r' && (i + 1 >= m.size() || m[i + 1] != '\n'))
      return ::testing::AssertionFailure() << "bare CR at " << i;
    if (m[i] == '\n' && (i == 0 || m[i - 1] != '\r')) return ::testing::AssertionFailure() << "bare LF at " << i;
  }
  if (m.size() < 5 || m.substr(m.size() - 5) != "\r\n.\r\n") return ::testing::AssertionFailure() << "no final dot";
  // The final "." line begins at size - 3, where i + 3 equals the size, so the loop stops just
  // before it and any other "." line is an error. The search cannot fail, as the text is known to
  // end in CR LF.
  for (size_t i = 0; i + 3 < m.size();) {
    size_t end = m.find("\r\n", i);
    if (m.substr(i, end - i) == ".") return ::testing::AssertionFailure() << "'.' line at " << i;
    i = end + 2;
  }
  return ::testing::AssertionSuccess();
}

// Each shape resembles the end of a message to a server that accepts bare CR or LF. The session
// must see one message, and the stored text must not contain a line that a lenient next server
// could take for the end.
TEST_F(Session, SmugglingShapesGiveOneMessageWithTheClientsEnvelope) {
  const char* shapes[] = {"\n.\n", "\r\n.\n", "\n.\r\n", "\r.\r", "\r\n.\r", "\n.\r", "\r.\n"};
  for (const char* shape : shapes) {
    // The smuggled part in the same line ends as the shape, and in CR LF.
    std::string eol = std::string(shape).substr(std::string(shape).size() - 1);
    // With the shape "\r.\n" the smuggled commands are separated once by "\n", its last character,
    // and once by CR LF, since the two take different paths: the first is split out of one long
    // received line, the second arrives as lines of their own.
    for (const std::string& sep : {eol, std::string("\r\n")}) {
      const std::string smuggled = "MAIL FROM:<evil@x.test>" + sep + "RCPT TO:<victim@y.test>" + sep + "DATA" + sep +
                                   "Subject: smuggled" + sep + sep + "forged" + sep;
      const std::string script = Lines({"HELO c", "MAIL FROM:<a@b.test>", "RCPT TO:<r@c.test>", "DATA"}) +
                                 "Subject: real\r\n\r\nhello" + shape + smuggled + "\r\n.\r\n" + Lines({"QUIT"});
      for (size_t chunk : {size_t(1), script.size()}) {
        MemoryQueueStore fresh{60, [] { return 1000u; }};
        SessionConfig cfg = Config();
        cfg.store = &fresh;
        ScriptIo io(script, chunk);
        SmtpSession(io, cfg).Run();
        // PrintToString shows CR and LF as escapes, so a failure tells which shape it was.
        const std::string what = ::testing::PrintToString(std::string(shape)) + " sep " +
                                 ::testing::PrintToString(sep) + " chunk " + std::to_string(chunk);
        // The smuggled commands are text of the one message; the session
        // answers DATA's end once and QUIT.
        EXPECT_EQ(io.Codes(), (std::vector<std::string>{"250", "250", "250", "354", "250", "221"})) << what << io.out;
        ASSERT_EQ(fresh.List().size(), 1u) << what;
        QueueHeader h;
        std::string m;
        ASSERT_TRUE(fresh.Get(fresh.List()[0], &h, &m));
        EXPECT_EQ(h.recipient, "r@c.test") << what;
        EXPECT_EQ(h.sender, "a@b.test") << what;
        EXPECT_TRUE(OneMessageForANextHop(m)) << what << "\n" << m;
        // The commands are not dropped: they stand as ordinary lines in the body. For "\n.\n" the
        // stored text is "hello", "..", then the MAIL line, each ended by CR LF.
        EXPECT_NE(m.find("\r\nMAIL FROM:<evil@x.test>\r\n"), std::string::npos) << what << "\n" << m;
      }
    }
  }
}

// The client sends one header line with a bare LF and a bare CR in it, which is stored as three.
// X-Log and X-RecNum must be recognized among these, or they would reach the recipient as headers
// that were never edited.
TEST_F(Session, BareBreaksInTheHeaderMakeHeaderLinesThatAreEdited) {
  const std::string script = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA"}) +
                             "Subject: s\nX-Log: " + resultsDir + "/r.csv\rX-RecNum: 4\r\n\r\nbody\rmore\r\n.\r\n" +
                             Lines({"QUIT"});
  auto io = Run(script, Config(), script.size());
  ASSERT_EQ(store.List().size(), 1u) << io->out;
  QueueHeader h;
  std::string m;
  store.Get(".1", &h, &m);
  EXPECT_EQ(h.resultsPath, resultsDir + "/r.csv");
  size_t id = m.find("\r\nMessage-ID: <");
  ASSERT_NE(id, std::string::npos) << m;
  // The position found is that of the CR LF before Message-ID, so + 2 includes the end of the
  // Subject line.
  EXPECT_EQ(m.substr(0, id + 2), "Subject: s\r\n");
  EXPECT_EQ(m.substr(m.find("\r\n\r\n")), "\r\n\r\nbody\r\nmore\r\n.\r\n");
  // The three are the LF after "Subject: s", the CR after ".csv" and the CR in "body\rmore".
  EXPECT_NE(std::find(log.begin(), log.end(), "DATA command - 3 bare CR or LF stored as line ends"), log.end());
}

TEST_F(Session, CommandLinesEndOnlyWithCrLf) {
  // A bare LF neither ends a command nor lets a second one through: the whole
  // line is refused and counts toward the five.
  struct Case {
    const char* what;
    std::string script;
    // "HELO a\nMAIL FROM:<e@x>" is a single line and gets one 500; RCPT then gets 503, which shows
    // that the MAIL inside was not carried out. The client that sends LF alone never completes a
    // line, so it gets no reply beyond the greeting.
    std::vector<std::string> codes;
  } cases[] = {
      {"bare LF between commands", "HELO a\nMAIL FROM:<e@x>\r\nRCPT TO:<r@c>\r\nQUIT\r\n", {"500", "503", "221"}},
      {"bare CR inside HELO", "HELO a\rb\r\nQUIT\r\n", {"500", "221"}},
      {"LF-only client", "HELO a\nQUIT\n", {}},
      {"five of them end it", "NOOP\n\r\nNOOP\n\r\nNOOP\n\r\nNOOP\n\r\nNOOP\n\r\nQUIT\r\n",
       {"500", "500", "500", "500", "500"}},
  };
  for (const auto& c : cases)
    for (size_t chunk : {size_t(1), c.script.size()}) {
      auto io = Run(c.script, Config(), chunk);
      EXPECT_EQ(io->Codes(), c.codes) << c.what << " chunk " << chunk << "\n" << io->out;
    }
  EXPECT_TRUE(store.List().empty());
}

// ---------------------------------------------------------------- deadlines ---

// A client whose bytes arrive at given times on a clock that the session
// shares; after the last arrival the client stays connected and silent.
class TimedIo : public SessionIo {
 public:
  // `at` counts from the start of the clock, and the list must be in order of time, because it is
  // read from front to back.
  struct Arrival {
    std::chrono::milliseconds at;
    std::string bytes;
  };
  explicit TimedIo(std::vector<Arrival> arrivals)
      : arrivals_(std::move(arrivals)),
        reader_([this](char* buf, size_t max, std::chrono::milliseconds, net::NetError*) -> long {
          // The session's clock is this fake one: the deadline of the read
          // under way bounds the wait, not the reader's time-out.
          if (next_ >= arrivals_.size() || start_ + arrivals_[next_].at > deadline_) {
            now_ = std::max(now_, deadline_);  // waited in vain until the deadline
            // A negative result tells the reader that the read failed, unlike 0, which would mean
            // that the client has closed.
            return -1;
          }
          // Bytes that arrived before the current time are delivered at once; the maximum keeps
          // the clock from running backwards.
          now_ = std::max(now_, start_ + arrivals_[next_].at);
          std::string& bytes = arrivals_[next_].bytes;
          // If the buffer is smaller than the arrival, the rest stays at the front of the list and
          // is delivered by the next read without the clock moving on.
          const size_t n = std::min(max, bytes.size());
          bytes.copy(buf, n);
          bytes.erase(0, n);
          if (bytes.empty()) ++next_;
          return static_cast<long>(n);
        }) {}
  bool ReadPiece(size_t max, std::string* text, bool* ended, Deadline deadline) override {
    // Must be set before the reader is called, since the callback compares the next arrival with
    // it.
    deadline_ = deadline;
    return reader_.ReadPiece(max, text, ended, std::chrono::milliseconds(-1), nullptr) == Line;
  }
  bool Send(std::string_view d) override {
    out.append(d);
    return true;
  }
  // The session takes its time from here through cfg.now, so its deadlines and this clock agree
  // and minutes pass without real waiting.
  Deadline Now() const { return now_; }
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  std::vector<std::string> Codes() const {
    std::vector<std::string> v;
    // Begins after the first CR LF to leave out the greeting, and like ScriptIo's version takes
    // just the final line of a reply.
    for (size_t i = out.find("\r\n") + 2, j; (j = out.find("\r\n", i)) != std::string::npos; i = j + 2)
      if (j - i >= 4 && out[i + 3] == ' ') v.push_back(out.substr(i, 3));
    return v;
  }
  std::string out;

 private:
  std::vector<Arrival> arrivals_;
  size_t next_ = 0;
  // Declared before the current time and the deadline, which are initialized from it; the order of
  // these members matters. Being an hour past the clock's zero, it makes a time left at its
  // default value count as long gone.
  const Deadline start_ = Deadline{} + std::chrono::hours(1);
  Deadline now_ = start_;
  Deadline deadline_ = start_;
  net::LineReader reader_;
};

// `text` one byte every `step`, the first at `from`.
std::vector<TimedIo::Arrival> Trickle(const std::string& text, std::chrono::milliseconds from,
                                      std::chrono::milliseconds step) {
  std::vector<TimedIo::Arrival> v;
  // "NOOP\r\n" from 0 s in steps of 20 s puts its six bytes at 0, 20, 40, 60, 80 and 100 s.
  for (size_t i = 0; i < text.size(); ++i) v.push_back({from + step * static_cast<long>(i), text.substr(i, 1)});
  return v;
}

TEST_F(Session, DeadlinesCutSlowClientsWhateverTheyTrickle) {
  using namespace std::chrono_literals;
  const std::string envelope = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA"});
  // Joins two lists without sorting, so the second must not begin before the first ends.
  auto then = [](std::vector<TimedIo::Arrival> a, const std::vector<TimedIo::Arrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A NOOP every 25 s: each line in time, the session never idle for 30 s.
  std::vector<TimedIo::Arrival> noops;
  // The last of the 40 comes at 975 s, far beyond the session limit of 120 s, so it is the limit
  // that ends the session and not a lack of input.
  for (int i = 0; i < 40; ++i) noops.push_back({25s * i, "NOOP\r\n"});
  // A message line every 25 s.
  std::vector<TimedIo::Arrival> lines = {{0s, envelope}};
  for (int i = 1; i < 40; ++i) lines.push_back({25s * i, "line\r\n"});
  struct Case {
    const char* what;
    std::vector<TimedIo::Arrival> arrivals;
    std::string lastCode;
    // For the trickled command the next byte would come at 40 s, so the line deadline of 30 s ends
    // it. After HELO at 0 s the bytes start at 5 s, yet the end is still due by 30 s: a deadline
    // counted from a line's first byte would give 35 s. NOOPs run up to 100 s, the next at 125 s
    // is past 120 s. Message lines come at 25 s and 50 s, the next at 75 s is past 60 s.
    std::chrono::milliseconds endsBy;
    bool stored;
  } cases[] = {
      {"a byte every 20 s of a command", Trickle("NOOP\r\n", 0s, 20s), "421", 30s, false},
      {"a byte every 20 s after a served command", then({{0s, "HELO c\r\n"}}, Trickle("NOOP\r\n", 5s, 20s)), "421",
       30s, false},
      {"a byte every 20 s of a message line", then({{0s, envelope}}, Trickle("Subject: x\r\n", 1s, 20s)), "554",
       30s, false},
      {"a NOOP every 25 s meets the session's end", noops, "421", 120s, false},
      {"a message line every 25 s meets the data phase's end", lines, "554", 60s, false},
      {"a client in time is served", {{0s, envelope}, {10s, "Subject: x\r\n\r\n"}, {20s, "hi\r\n.\r\n"},
                                      {29s, "QUIT\r\n"}},
       "221", 30s, true},
  };
  for (const auto& c : cases) {
    MemoryQueueStore fresh{60, [] { return 1000u; }};
    TimedIo io(c.arrivals);
    SessionConfig cfg = Config();
    cfg.store = &fresh;
    cfg.lineTimeout = 30s;
    cfg.dataTimeout = 60s;
    cfg.sessionTimeout = 120s;
    // Refers to `io`, which is declared first and therefore outlives the config and the session.
    cfg.now = [&io] { return io.Now(); };
    SmtpSession(io, cfg).Run();
    auto codes = io.Codes();
    ASSERT_FALSE(codes.empty()) << c.what;
    EXPECT_EQ(codes.back(), c.lastCode) << c.what << "\n" << io.out;
    EXPECT_LE(io.Elapsed(), c.endsBy) << c.what;
    // A message cut off by the data deadline leaves no entry, even though its earlier lines came
    // in time.
    EXPECT_EQ(fresh.List().size(), c.stored ? 1u : 0u) << c.what;
  }
}

// ---------------------------------------------------------------- disk use ---

TEST_F(Session, DiskUseOfOneMessageIsBounded) {
  const std::string body(400, 'x');
  auto script = [&](int recipients) {
    std::vector<std::string> l = {"HELO c", "MAIL FROM:<a@b>"};
    for (int i = 0; i < recipients; ++i) l.push_back("RCPT TO:<r" + std::to_string(i) + "@c>");
    l.insert(l.end(), {"DATA", "Subject: s", "", body, ".", "QUIT"});
    std::string s;
    for (const auto& x : l) s += x + "\r\n";
    return s;
  };
  const size_t MB = 1024 * 1024;
  struct Case {
    const char* what;
    int recipients;
    uint64_t transactionBytes;
    // nullopt means that the store cannot tell its free space; mail is then accepted and the
    // transaction limit alone applies.
    std::optional<uint64_t> freeBytes;
    uint64_t floor;
    std::string dataReply;  // the reply to the message's end ("" when MAIL is refused)
    // As sent, the message has 419 bytes with its final dot, and a Message-ID is added. Three
    // copies need at least 1257, more than the 1200 allowed, while two fit. With MB + 1000 free
    // and a floor of MB, 1000 bytes may be used, so three copies are refused, as they are with
    // 1000 bytes free and no floor.
    size_t entries;
  } cases[] = {
      {"within every bound", 3, 4000, 100 * MB, MB, "250", 3},
      {"message x recipients over the bound", 3, 1200, std::nullopt, MB, "552", 0},
      {"fewer recipients fit", 2, 1200, std::nullopt, MB, "250", 2},
      {"free space unknown", 1, 4000, std::nullopt, MB, "250", 1},
      {"free space below the floor", 1, 4000, MB - 1, MB, "", 0},
      {"the message would take it below the floor", 3, 4000, MB + 1000, MB, "452", 0},
      {"no floor, but no room either", 3, 4000, 1000, 0, "452", 0},
  };
  for (const auto& c : cases) {
    MemoryQueueStore fresh{60, [] { return 1000u; }};
    fresh.SetFreeBytes(c.freeBytes);
    SessionConfig cfg = Config();
    cfg.store = &fresh;
    cfg.maxTransactionBytes = c.transactionBytes;
    cfg.minFreeBytes = c.floor;
    std::string s = script(c.recipients);
    ScriptIo io(s, s.size());
    SmtpSession(io, cfg).Run();
    auto codes = io.Codes();
    if (c.dataReply.empty()) {
      // MAIL gets 452; RCPT and DATA then find no transaction.
      ASSERT_GE(codes.size(), 3u) << c.what;
      EXPECT_EQ(codes[1], "452") << c.what << "\n" << io.out;
      EXPECT_EQ(codes[2], "503") << c.what;
    } else {
      ASSERT_GE(codes.size(), 2u) << c.what;
      // The last code answers QUIT, so the one before it answers the end of the message, whatever
      // the number of recipients.
      EXPECT_EQ(codes[codes.size() - 2], c.dataReply) << c.what << "\n" << io.out;
    }
    EXPECT_EQ(fresh.List().size(), c.entries) << c.what;
  }
}

TEST_F(Session, FreeSpaceFloorOfARealQueueFolder) {
  DiskQueueStore disk(test::MakeTempDir("free") + "/", 60, nullptr, nullptr);
  std::optional<uint64_t> free = disk.FreeBytes();
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  const std::string script =
      Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", "Subject: s", "", "b", ".", "QUIT"});
  // The refusal is tried first, while the folder is still empty; the same store then has to hold
  // exactly one entry.
  for (bool full : {true, false}) {
    SessionConfig cfg = Config();
    cfg.store = &disk;
    // The floor is set 2^40 bytes above the free space measured before, so other use of the disk
    // during the test does not turn the refusal into an acceptance.
    cfg.minFreeBytes = full ? *free + (uint64_t{1} << 40) : 0;
    ScriptIo io(script, script.size());
    SmtpSession(io, cfg).Run();
    EXPECT_EQ(io.Codes()[1], full ? "452" : "250") << io.out;
    EXPECT_EQ(disk.List().size(), full ? 0u : 1u);
  }
}

TEST_F(Session, MessagesOfOneConnectionAreStoredEachWholeAndAlone) {
  // One connection reuses its incoming message: spooled, in memory, refused
  // as too big, with several recipients; each entry holds its own message
  // and nothing of the one before.
  const std::string dir = test::MakeTempDir("conn") + "/";
  DiskQueueStore disk(dir, 60, [] { return 1000u; }, nullptr);
  auto message = [](char tag, size_t lines) {
    // The message brings its own Message-ID, so the session adds nothing and the stored bytes can
    // be compared with those sent. Each body line is 72 bytes with its CR LF, so 4000 lines make
    // 288,000.
    std::string m = "Subject: " + std::string(1, tag) + "\r\nMessage-ID: <" + std::string(1, tag) + "@x>\r\n\r\n";
    for (size_t i = 0; i < lines; ++i) m += std::string(70, tag) + "\r\n";
    return m;
  };
  struct Case {
    std::string message;
    int recipients;
    std::string reply;
  } cases[] = {{message('a', 4000), 2, "250"},  // about 290 KB: spooled
               {message('b', 5), 1, "250"},
               {message('c', 9000), 1, "552"},  // over the size limit
               {message('d', 1), 3, "250"},
               {message('e', 1100), 1, "250"}};  // about 79 KB
  std::string script = Lines({"HELO c"});
  std::vector<std::string> want;
  for (const auto& c : cases) {
    script += Lines({"MAIL FROM:<a@b>"});
    for (int r = 0; r < c.recipients; ++r) script += Lines({"RCPT TO:<r" + std::to_string(r) + "@c>"});
    script += Lines({"DATA"}) + c.message + ".\r\n";
    if (c.reply == "250")
      for (int r = 0; r < c.recipients; ++r) want.push_back(c.message + ".\r\n");
  }
  script += Lines({"QUIT"});
  for (size_t chunk : {size_t(1000), script.size()}) {
    SCOPED_TRACE(chunk);
    SessionConfig cfg = Config();
    cfg.store = &disk;
    // 512,000 bytes: the 9000 lines of 'c' come to 648,000 and go over it, the 288,000 of 'a' stay
    // below.
    cfg.maxMessageBytes = 500 * 1024;
    ScriptIo io(script, chunk);
    SmtpSession(io, cfg).Run();
    std::vector<std::string> dataReplies;
    // Most commands answer 250 too, so the replies to the end of a message are picked out by "250
    // Mail" or by 552.
    for (const auto& l : io.Lines())
      if (l.rfind("250 Mail", 0) == 0 || l.rfind("552", 0) == 0) dataReplies.push_back(l.substr(0, 3));
    std::vector<std::string> wantReplies;
    for (const auto& c : cases) wantReplies.push_back(c.reply);
    EXPECT_EQ(dataReplies, wantReplies) << io.out;
    // Neither the stored messages nor the one refused halfway may leave a temporary file behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir + "Que/tmp"));
    std::map<uint32_t, std::string> byNumber;  // in the order they were queued
    // The order in which NextDue hands out entries is not relied on; the map sorts them by the
    // number in their names.
    while (auto e = disk.NextDue()) {
      std::string m;
      char buf[65536];
      long n;
      while ((n = e->Read(buf, sizeof buf)) > 0) m.append(buf, static_cast<size_t>(n));
      byNumber[QueueEntryNumber(e->name())] = m;
      std::string err;
      // Removing the entry empties the queue for the second chunk size, which uses the same
      // folder. A failure stops the test, as the entry would otherwise remain.
      ASSERT_TRUE(e->Remove(&err)) << err;
    }
    std::vector<std::string> got;
    for (auto& [number, m] : byNumber) got.push_back(std::move(m));
    EXPECT_EQ(got.size(), want.size());
    // Goes up to the shorter of the two lists: a wrong count has already been reported, and
    // indexing past the end would crash the test.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
      EXPECT_TRUE(got[i] == want[i]) << i << ": " << got[i].size() << " bytes, want " << want[i].size();
  }
}

TEST_F(Session, RemoteClientsCannotNameAResultsFile) {
  for (bool loopback : {true, false}) {
    MemoryQueueStore fresh{60, [] { return 1000u; }};
    SessionConfig cfg = Config();
    cfg.store = &fresh;
    // The session does not look at the client's address itself; this flag tells it whether an
    // X-Log may be taken over. With false the mail is still accepted and stored, with an empty
    // results path.
    cfg.acceptResultsPath = loopback;
    std::string s = Lines({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA", "X-Log: " + resultsDir + "/r.csv",
                           "", "b", ".", "QUIT"});
    ScriptIo io(s, s.size());
    SmtpSession(io, cfg).Run();
    ASSERT_EQ(fresh.List().size(), 1u);
    QueueHeader h;
    std::string m;
    fresh.Get(".1", &h, &m);
    EXPECT_EQ(h.resultsPath, loopback ? resultsDir + "/r.csv" : "");
    EXPECT_EQ(m.find("X-Log"), std::string::npos);  // dropped either way
  }
}

}  // namespace
}  // namespace kv::relay
