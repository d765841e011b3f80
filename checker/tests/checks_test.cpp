// Recognition of unsubscribe requests and returned mail, header lookup,
// the exclusion list and log formats, without a server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "checker/core/mailbox_check.h"
#include "checker/tests/support/fakes.h"
#include "checker/tests/support/mailbox.h"

namespace kv::checker {
namespace {

using test::Crlf;
using test::MemorySink;
using test::ReadFixture;

// Reads the file in binary mode so that CR and LF arrive as they were written, which the exact
// comparisons of list and log files below depend on. A file that cannot be opened gives an empty
// string, not an error, so a missing file shows up as a failed comparison.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Creates only the checker_checks folder itself and removes what an earlier run left under the
// name, so each test begins without the file. Folders inside the name are not created:
// "no/such/dir/x.csv" gives a path whose parent is missing, which the exclusion list test uses to
// make Open fail.
std::string TempPath(const std::string& name) {
  const char* base = std::getenv("KV_TEST_TMP");
  std::string dir = std::string(base ? base : "/tmp") + "/checker_checks";
  std::filesystem::create_directories(dir);
  std::string p = dir + "/" + name;
  std::filesystem::remove(p);
  return p;
}

// A message as RETR gives it: CRLF lines, no final CRLF.
CMailText Retrieved(const std::string& fixture) {
  // The fixture goes through Crlf first because the next line looks for the two-character ending.
  // Just one CRLF is taken off, so a fixture that ends in blank lines keeps the others.
  std::string t = Crlf(ReadFixture(fixture));
  if (t.size() >= 2 && t.ends_with("\r\n")) t.resize(t.size() - 2);
  return CMailText(t);
}

// The index counts fields of the same name from 0, whatever the case of the letters: "SUBJECT"
// with 1 gives "second". Index 2 gives nothing, since the third Subject line stands after the
// blank line and belongs to the body. Each fold, whether it begins with a space or a tab, becomes
// one space. An empty field and a missing one both give "", so a caller cannot tell them apart.
// "ubject" must not match inside "Subject": a name is compared from the start of the line.
TEST(HeaderField, FindsFoldsAndTrims) {
  CMailText m("Subject: first\r\nX-Long: one\r\n two\r\n\tthree\r\nsubject:  second \r\nTo:\r\n\r\nSubject: body");
  struct Case {
    const char* name;
    int index;
    std::string want;
  } cases[] = {
      {"Subject", 0, "first"},      {"SUBJECT", 1, "second"}, {"Subject", 2, ""},
      {"x-long", 0, "one two three"}, {"To", 0, ""},          {"Missing", 0, ""},
      {"ubject", 0, ""},
  };
  // The name and index are printed together on failure, so the third row shows as "Subject2".
  for (const Case& tc : cases) EXPECT_EQ(m.GetHeaderField(tc.name, tc.index), tc.want) << tc.name << tc.index;
  EXPECT_EQ(CMailText("Subject: x").GetHeaderField("Subject", 0), "x");  // no blank line: all header
  EXPECT_EQ(CMailText("Subject: x").Body(), "");
}

TEST(WordList, SplitsTrimsLowerCasesAndDropsEmpties) {
  // The semicolons cut the text into five pieces: " Remove ", an empty one, "UNSUBSCRIBE", a tab
  // with a space, and " stop me ". Trimming leaves two of them empty and they are dropped. The
  // space inside "stop me" stays, so an entry may be a phrase of several words.
  EXPECT_EQ(BuildWordList(" Remove ;;UNSUBSCRIBE;\t ; stop me "),
            (std::vector<std::string>{"remove", "unsubscribe", "stop me"}));
  EXPECT_TRUE(BuildWordList("").empty());
}

// The address is returned with its letters as they stand in the text, so lower-casing is not the
// job of ExtractEmail. The two inputs of 100000 letters, one closed by an @, have to come to an
// end and yield nothing.
TEST(Extract, TakesTheFirstAddressAndQuotesNone) {
  struct Case {
    std::string text;
    bool found;
    std::string want;
  } cases[] = {
      {"\"Ann\" <ann@example.org>", true, "ann@example.org"},
      {"o: Carl.Gone@Lost.Example.com", true, "Carl.Gone@Lost.Example.com"},
      {"undisclosed-recipients:;", false, ""},
      {std::string(100000, 'a'), false, ""},
      {std::string(100000, 'a') + "@", false, ""},
  };
  for (const Case& tc : cases) {
    // The output starts with a value that no row expects. A failed call must therefore clear it:
    // leaving the old content in place would fail the comparison with "".
    std::string got = "stale";
    EXPECT_EQ(ExtractEmail(tc.text, &got), tc.found) << tc.text.substr(0, 40);
    EXPECT_EQ(got, tc.want);
  }
}

// One fixture with the expected outcome of both steps. The body value is compared only when
// headers is false, so in a row decided by its headers it has no effect. The entries are what the
// sink holds at the end, written as address, comma, reason, and their order counts.
struct RecognitionCase {
  const char* fixture;
  bool headers;  // CheckHeaders decides
  bool body;     // CheckBody result
  std::vector<std::string> entries;
};

// Runs each fixture through the two steps in turn: the headers first, then the body if the headers
// did not decide. The entries are compared after both, so they show what the steps wrote together,
// including that an undecided message wrote nothing. The last column tells a request, written with
// "remove", from returned mail, written with "bounce".
TEST(Recognition, FixtureMessages) {
  const RecognitionCase cases[] = {
      {"01-unsubscribe-subject.eml", true, false, {"Ann.Reader@example.org,remove"}},
      {"02-unsubscribe-body.eml", false, true, {"ben_b@mail.example.com,remove"}},
      {"03-returned-copy.eml", false, true, {"carl.gone@lost.example.com,bounce"}},
      {"04-delivery-report.eml", false, true, {"dora@nowhere.example.org,bounce"}},
      {"05-multipart-unsubscribe.eml", false, true, {"eve@example.org,remove"}},
      {"06-ordinary.eml", false, false, {}},
      // Returned mail as servers write it: the report names the failed
      // recipients, not the returned copy's To: line.
      {"07-postfix-dsn.eml", false, true, {"gina@gone.example.com,bounce"}},
      {"08-exim-dsn-two.eml", false, true, {"hal@old.example.org,bounce", "ivy@closed.example.com,bounce"}},
      {"09-sendmail-dsn-copy-to-sender.eml", false, true, {"jack@moved.example.org,bounce"}},
      {"10-hosted-dsn-no-copy.eml", false, true, {"kate@nosuch.example.com,bounce"}},
      {"11-report-in-mixed.eml", false, true, {"leo@shut.example.org,bounce"}},
      {"12-exim-failed-recipients.eml", false, true, {"nina@closed.example.org,bounce"}},
      {"13-qmail-copy-to-mailbox.eml", false, true, {"otto@example.info,bounce"}},
      // A report forwarded whole, and one re-wrapped in a text part.
      {"16-forwarded-report.eml", false, true, {"paul@gone.example.org,bounce"}},
      {"17-rewrapped-report.eml", false, true, {"quinn@moved.example.com,bounce"}},
      // The delimiter lines do not match the declared boundary.
      {"18-boundary-mismatch.eml", false, true, {"rita@closed.example.org,bounce"}},
      // The returned copy has no To: line, or only its sender: the report's
      // text names the recipient.
      {"19-copy-without-to.eml", false, true, {"sam@disabled.example.org,bounce"}},
      {"20-copy-to-sender.eml", false, true, {"tina@closed.example.org,bounce"}},
      // Neither a delay warning nor a read report is returned mail.
      {"14-delay-warning.eml", false, false, {}},
      {"15-read-report.eml", false, false, {}},
  };
  for (const auto& tc : cases) {
    // The sink and the checks are made anew for each row, so an address written for one fixture
    // cannot appear among the entries of the next.
    MemorySink sink;
    CMessageChecks checks(BuildWordList(kDefaultUnsubscribeWords), &sink, nullptr);
    // The mailbox's own address must be known before the checks run, because returned mail often
    // names it and it must not reach the list.
    checks.SetOwnAddress("bounces@example.net");
    CMailText m = Retrieved(tc.fixture);
    EXPECT_EQ(checks.CheckHeaders(m), tc.headers) << tc.fixture;
    if (!tc.headers) {
      EXPECT_EQ(checks.CheckBody(m), tc.body) << tc.fixture;
    }
    EXPECT_EQ(sink.entries, tc.entries) << tc.fixture;
  }
}

// An unsubscribe word has to be the whole subject or the whole line after trimming, in any letter
// case: "Remove" counts, "please remove me" does not, and "\tUnSubscribe" below blank lines does.
// A match alone is not enough, as the address to write is taken from From: with "From: nobody"
// both steps return false although subject and body both say remove.
TEST(Recognition, SubjectAndBodyRules) {
  struct Case {
    std::string message;
    bool headers, body;
  } cases[] = {
      {"From: a@b.example\r\nSubject: Remove\r\n\r\nx", true, false},
      {"From: a@b.example\r\nSubject: please remove me\r\n\r\nx", false, false},
      // The subject matches but From holds no address: the body decides.
      {"From: nobody\r\nSubject: remove\r\n\r\nhello", false, false},
      {"From: nobody\r\nSubject: remove\r\n\r\n REMOVE \r\n", false, false},
      {"From: a@b.example\r\n\r\n\r\n\tUnSubscribe\r\n\r\n", false, true},
      // An unquoted boundary delimits the parts as a quoted one does.
      {"From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: "
       "text/plain\r\n\r\nremove\r\n--b1--\r\n",
       false, true},
      // A part without a Content-Type line of its own is not examined.
      {"From: a@b.example\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n\r\nremove\r\n--b1\r\n"
       "Content-Type: text/plain\r\n\r\nhello\r\n--b1--\r\n",
       false, false},
      // A nested multipart part (its boundary on the folded line): the inner
      // text part is walked.
      {"From: a@b.example\r\nContent-Type: multipart/mixed; boundary=\"out\"\r\n\r\n--out\r\n"
       "Content-Type: multipart/alternative;\r\n\tboundary=\"in\"\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\n"
       "unsubscribe\r\n--in--\r\n\r\n--out--\r\n",
       false, true},
  };
  for (const Case& tc : cases) {
    // Only the return values are compared in this test, but the sink is still needed: a finding
    // that cannot be stored returns false, as a later test shows.
    MemorySink sink;
    CMessageChecks checks(BuildWordList(kDefaultUnsubscribeWords), &sink, nullptr);
    CMailText m(tc.message);
    EXPECT_EQ(checks.CheckHeaders(m), tc.headers) << tc.message;
    if (!tc.headers) {
      EXPECT_EQ(checks.CheckBody(m), tc.body) << tc.message;
    }
  }
}

// Which addresses returned mail puts on the list, fed whole through the body
// check. The mailbox logs in as bounces@example.net; the copies come from
// news@example.net.
TEST(Recognition, ReturnedMailNamesOnlyTheBouncedAddresses) {
  // The start of a delivery report: the message header, the opening delimiter and the first group
  // of status fields, closed by a blank line so that recipient groups can be appended directly.
  // One row cuts it at the first "--r" to drop the header and puts the rest into the text of
  // another message.
  const std::string report =
      "From: MAILER-DAEMON@mx.example\r\nContent-Type: multipart/report; boundary=r\r\n\r\n--r\r\n"
      "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example\r\n\r\n";
  // The returned message as a last part, with its own opening delimiter and the closing one, so it
  // can follow a report or a bare multipart header. Its To line names the sender and one other
  // address, which lets a row tell a finding from the report from one taken from the copy. The
  // last row cuts off 9 characters, the CRLF, "--r--" and CRLF at the end, so that another part
  // can follow.
  const std::string copy = "--r\r\nContent-Type: message/rfc822\r\n\r\nFrom: news@example.net\r\n"
                           "To: news@example.net, list@lists.example\r\n\r\nHello\r\n--r--\r\n";
  // One recipient group of the report. The closing blank line separates it from the next group, so
  // several calls can be joined with +. The rows for other actions, delivered and delayed, spell
  // their groups out.
  auto failed = [](const std::string& who) { return "Final-Recipient: rfc822; " + who + "\r\nAction: failed\r\n\r\n"; };
  struct Case {
    const char* name;
    std::string message;
    bool result;
    std::vector<std::string> entries;
  } cases[] = {
      {"the mailbox's own address is never written", report + failed("Bounces@Example.NET") + copy, false, {}},
      {"the sender only when nobody else is named", report + failed("news@example.net") + failed("z@y.example") + copy,
       true, {"z@y.example,bounce"}},
      {"the sender alone is named", report + failed("news@example.net") + copy, true, {"news@example.net,bounce"}},
      {"one line per address", report + failed("z@y.example") + failed("Z@Y.example") + failed("w@y.example") + copy,
       true, {"z@y.example,bounce", "w@y.example,bounce"}},
      {"a success report is no returned mail",
       report + "Final-Recipient: rfc822; z@y.example\r\nAction: delivered\r\n\r\n" + copy, false, {}},
      // Without a report: the copy's To: line, skipping the sender.
      {"the copy's To: line", std::string("From: m@mx.example\r\nContent-Type: multipart/mixed; boundary=r\r\n\r\n") +
                                  copy,
       true, {"list@lists.example,bounce"}},
      {"X-Failed-Recipients instead of the To: line",
       "X-Failed-Recipients: u@v.example,\r\n t@v.example\r\nFrom: m@mx.example\r\n"
       "Content-Type: multipart/mixed; boundary=r\r\n\r\n" + copy,
       true, {"u@v.example,bounce", "t@v.example,bounce"}},
      {"X-Failed-Recipients without a returned copy recognises nothing",
       "X-Failed-Recipients: u@v.example\r\nFrom: m@mx.example\r\nContent-Type: multipart/mixed; boundary=r\r\n\r\n"
       "--r\r\nContent-Type: text/plain\r\n\r\nhello\r\n--r--\r\n",
       false, {}},
      {"a single-part copy: X-Failed-Recipients",
       "X-Failed-Recipients: u@v.example\r\nFrom: m@mx.example\r\n\r\nfailed\r\n\r\nFrom: news@example.net\r\n"
       "To: undisclosed-recipients:;\r\nX-Mailer: Korvo Mailer 3.0\r\n\r\nHi",
       true, {"u@v.example,bounce"}},
      {"a single-part copy sent to the mailbox and a recipient",
       "From: m@mx.example\r\n\r\nfailed\r\n\r\nFrom: news@example.net\r\nTo: bounces@example.net, news@example.net,"
       " R <R@V.example>\r\nX-Mailer: Korvo Mailer 3.0\r\n\r\nHi",
       true, {"r@v.example,bounce"}},
      {"a single-part copy sent to the mailbox only",
       "From: m@mx.example\r\n\r\nfailed\r\n\r\nFrom: news@example.net\r\nTo: bounces@example.net\r\n"
       "X-Mailer: Korvo Mailer 3.0\r\n\r\nHi",
       false, {}},
      // The copy names only its sender or nobody: the report's text names
      // the recipient; the reporting system, the mailbox and the sender are
      // never taken from it.
      {"a single-part copy sent to its sender",
       "From: m@mx.example\r\nTo: bounces@example.net\r\n\r\nSent by news@example.net: could not deliver to "
       "<U@V.example>.\r\nAsk postmaster@mx.example.\r\n\r\nFrom: news@example.net\r\nTo: news@example.net\r\n"
       "X-Mailer: Korvo Mailer 3.0\r\n\r\nHi",
       true, {"u@v.example,bounce"}},
      {"a copy without To: and a report naming nobody else",
       "From: m@mx.example\r\nContent-Type: multipart/mixed; boundary=r\r\n\r\n--r\r\nContent-Type: text/plain\r\n\r\n"
       "Your mail from news@example.net failed. Ask MAILER-DAEMON@mx.example or bounces@example.net.\r\n"
       "--r\r\nContent-Type: message/rfc822\r\n\r\nFrom: news@example.net\r\n\r\nHello\r\n--r--\r\n",
       false, {}},
      {"a copy to its sender and a report naming nobody else: the sender",
       "From: m@mx.example\r\nContent-Type: multipart/mixed; boundary=r\r\n\r\n--r\r\nContent-Type: text/plain\r\n\r\n"
       "failed\r\n--r\r\nContent-Type: message/rfc822\r\n\r\nFrom: news@example.net\r\nTo: news@example.net\r\n\r\n"
       "Hello\r\n--r--\r\n",
       true, {"news@example.net,bounce"}},
      {"text after the copy is not the report",
       "From: m@mx.example\r\nContent-Type: multipart/mixed; boundary=r\r\n\r\n--r\r\nContent-Type: message/rfc822\r\n\r\n"
       "From: news@example.net\r\n\r\nHello\r\n--r\r\nContent-Type: text/plain\r\n\r\nsee x@y.example\r\n--r--\r\n",
       false, {}},
      // Delimiter lines of another boundary than the declared one, also in
      // a nested part.
      {"a nested part's delimiter lines differ from its boundary",
       "From: m@mx.example\r\nContent-Type: multipart/mixed; boundary=\"out\"\r\n\r\n--out\r\n"
       "Content-Type: multipart/report; boundary=\"declared\"\r\n\r\n--present\r\n"
       "Content-Type: message/delivery-status\r\n\r\n" + failed("z@y.example") + "--present--\r\n--out--\r\n",
       true, {"z@y.example,bounce"}},
      {"a multipart type without a boundary parameter",
       "From: m@mx.example\r\nContent-Type: multipart/report\r\n\r\n--r\r\n"
       "Content-Type: message/delivery-status\r\n\r\n" + failed("z@y.example") + "--r--\r\n",
       true, {"z@y.example,bounce"}},
      // Reports inside a single-part message.
      {"a re-wrapped delay warning is no returned mail",
       "From: list@lists.example\r\nContent-Type: text/plain\r\n\r\nReport:\r\n\r\n" +
           report.substr(report.find("--r")) +
           "Final-Recipient: rfc822; z@y.example\r\nAction: delayed\r\nStatus: 4.4.7\r\n\r\n"
           "--r\r\nContent-Type: message/rfc822\r\n\r\nFrom: news@example.net\r\nTo: z@y.example\r\n"
           "X-Mailer: Korvo Mailer 3.0\r\n\r\nHello\r\n--r--\r\n",
       false, {}},
      {"a re-wrapped report's unsubscribe line is not a request",
       "From: list@lists.example\r\n\r\n--r\r\nContent-Type: text/plain\r\n\r\nremove\r\n--r--\r\n", false, {}},
      {"a forwarded ordinary message is nothing",
       "From: a@b.example\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@d.example\r\nTo: e@f.example\r\n\r\nHi",
       false, {}},
      {"a forwarded single-part returned copy",
       "From: a@b.example\r\nContent-Type: Message/RFC822\r\n\r\nFrom: m@mx.example\r\n\r\nfailed\r\n\r\n"
       "From: news@example.net\r\nTo: R <r@v.example>\r\nX-Mailer: Korvo Mailer 3.0\r\n\r\nHi",
       true, {"r@v.example,bounce"}},
      // The nested part's close delimiter is followed directly by the outer
      // delimiter; the outer parts after it are still read.
      {"outer parts after a nested multipart",
       "From: m@mx.example\r\nContent-Type: multipart/report; boundary=\"out\"\r\n\r\n--out\r\n"
       "Content-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\ncontent-type: text/plain\r\n\r\nhi\r\n"
       "--in--\r\n--out\r\ncontent-type:\r\n Message/Delivery-Status\r\n\r\n" + failed("z@y.example") + "--out--",
       true, {"z@y.example,bounce"}},
      {"an unsubscribe line before a returned copy",
       "From: Ann <ann@example.org>\r\nContent-Type: multipart/mixed; boundary=r\r\n\r\n--r\r\n"
       "Content-Type: text/plain\r\n\r\nRemove\r\n" + copy,
       true, {"ann@example.org,remove"}},
      {"a returned copy before an unsubscribe line",
       "From: Ann <ann@example.org>\r\nContent-Type: multipart/mixed; boundary=r\r\n\r\n" +
           copy.substr(0, copy.size() - 9) + "\r\n--r\r\nContent-Type: text/plain\r\n\r\nremove\r\n--r--\r\n",
       true, {"list@lists.example,bounce"}},
  };
  for (const Case& tc : cases) {
    MemorySink sink;
    CMessageChecks checks(BuildWordList(kDefaultUnsubscribeWords), &sink, nullptr);
    checks.SetOwnAddress(" bounces@example.net ");
    // CheckBody is called without CheckHeaders before it, so it has to read From, Content-Type and
    // X-Failed-Recipients from the message itself and cannot rely on state from the header step.
    EXPECT_EQ(checks.CheckBody(CMailText(tc.message)), tc.result) << tc.name;
    EXPECT_EQ(sink.entries, tc.entries) << tc.name;
  }
}

// Every cut of a two-recipient report: whatever is written comes from the
// report, never from the sender, the Cc line or the text around it.
TEST(Recognition, TruncatedReportNeverNamesAnotherAddress) {
  // The text is taken after the conversion to CRLF lines, so the cuts also fall between a CR and
  // its LF, inside delimiters and inside field names.
  const std::string text = Retrieved("08-exim-dsn-two.eml").Text();
  const std::string bounced[] = {"hal@old.example.org", "ivy@closed.example.com"};
  // Counts the cuts at which both recipients were written. Without it the test would also pass if
  // the checks never wrote anything, since the inner loop would have no entry to examine.
  size_t fullRuns = 0;
  // Runs from the empty text up to and including the full message. Each length is copied and
  // examined from the start, so the time grows at least with the square of the message size: a
  // large fixture would make this test slow.
  for (size_t n = 0; n <= text.size(); ++n) {
    MemorySink sink;
    CMessageChecks checks(BuildWordList(kDefaultUnsubscribeWords), &sink, nullptr);
    checks.CheckBody(CMailText(text.substr(0, n)));
    for (const std::string& e : sink.entries) {
      // This must come first and must be an ASSERT: it leaves the test on failure, so the next
      // line never subtracts 7 from the size of a shorter string, which would wrap around.
      ASSERT_TRUE(e.ends_with(",bounce")) << n << ": " << e;
      // Seven is the length of ",bounce"; what remains is the address.
      std::string a = e.substr(0, e.size() - 7);
      ASSERT_TRUE(bounced[0].starts_with(a) || bounced[1].starts_with(a)) << n << ": " << e;
    }
    // Both addresses are written only once the cut lies behind the second one, so this holds for
    // the longer texts.
    if (sink.entries.size() == 2) ++fullRuns;
  }
  EXPECT_GT(fullRuns, 0u);
}

// Every cut of the reports that are forwarded, re-wrapped, malformed or
// named only in their text: nothing but the failed recipient (or the start
// of it, where the cut falls inside it) is ever written.
TEST(Recognition, TruncatedUnusualReportsNeverNameAnotherAddress) {
  // Each fixture is paired with its one failed recipient. What the uncut messages must yield is
  // fixed in FixtureMessages; here only the absence of other addresses is checked.
  const std::pair<const char*, std::string> cases[] = {
      {"16-forwarded-report.eml", "paul@gone.example.org"},  {"17-rewrapped-report.eml", "quinn@moved.example.com"},
      {"18-boundary-mismatch.eml", "rita@closed.example.org"}, {"19-copy-without-to.eml", "sam@disabled.example.org"},
      {"20-copy-to-sender.eml", "tina@closed.example.org"},
  };
  for (const auto& [fixture, bounced] : cases) {
    const std::string text = Retrieved(fixture).Text();
    for (size_t n = 0; n <= text.size(); ++n) {
      MemorySink sink;
      CMessageChecks checks(BuildWordList(kDefaultUnsubscribeWords), &sink, nullptr);
      // Set in this test because the reports may mention the mailbox, and its address is not a
      // start of the failed recipient.
      checks.SetOwnAddress("bounces@example.net");
      checks.CheckBody(CMailText(text.substr(0, n)));
      for (const std::string& e : sink.entries) {
        ASSERT_TRUE(e.ends_with(",bounce")) << fixture << " " << n << ": " << e;
        // The same rule as in the test above, with one permitted address: the entry without its
        // ",bounce" must be the recipient or a beginning of it.
        ASSERT_TRUE(bounced.starts_with(e.substr(0, e.size() - 7))) << fixture << " " << n << ": " << e;
      }
    }
  }
}

// Both fixtures return true in FixtureMessages. With a sink that refuses the entry the same
// recognition has to return false, so true means that the address was written and not merely that
// it was found. A caller may therefore treat the message as dealt with only on true.
TEST(Recognition, AFindingThatCannotBeStoredKeepsTheMessage) {
  MemorySink sink;
  sink.refuse = true;
  CMessageChecks checks(BuildWordList(kDefaultUnsubscribeWords), &sink, nullptr);
  EXPECT_FALSE(checks.CheckHeaders(Retrieved("01-unsubscribe-subject.eml")));
  EXPECT_FALSE(checks.CheckBody(Retrieved("04-delivery-report.eml")));
}

// Guards the walk against input that could exhaust the stack or keep it running. The first text
// opens 5000 multipart parts, each declaring the boundary "b" that already delimits its parent, so
// one delimiter line fits all levels at once. The second has a single delimiter followed by 50000
// Content-Type lines and no blank line, so no part ever gets a body.
TEST(Recognition, WalkEndsOnDeepAndEndlessNesting) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "--b\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n";
  text += "--b\r\nContent-Type: text/plain\r\n\r\nremove\r\n";
  MemorySink sink;
  CMessageChecks checks(BuildWordList(kDefaultUnsubscribeWords), &sink, nullptr);
  // The message passed beside the text holds only a From line, which gives a possible finding an
  // address to write.
  CMailText m("From: a@b.example\r\n\r\n");
  checks.WalkMimeParts(text, "b", m);  // returns, whatever it finds
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "Content-Type: text/plain\r\n";
  // Here the result is fixed: with no blank line after the fields there is no text to match, so
  // nothing may be recognised.
  EXPECT_FALSE(checks.WalkMimeParts("--b\r\n" + many, "b", m));
}

// The CRLF is written before an entry when the file already has content, not after it. The file
// thus never ends in an empty line, and an entry added after reopening still starts on a line of
// its own.
TEST(ExclusionList, EntriesAreSeparatedByCrlfWithNoneAfterTheLast) {
  std::string path = TempPath("exlist.csv");
  CExclusionList list;
  std::string error;
  ASSERT_TRUE(list.Open(path, &error)) << error;
  EXPECT_TRUE(list.Append("a@b.example", "remove"));
  EXPECT_TRUE(list.Append("c@d.example", "bounce"));
  list.Close();
  EXPECT_EQ(Slurp(path), "a@b.example,remove\r\nc@d.example,bounce");
  // Opening an existing list must keep its entries and continue behind them. The file ends in
  // "bounce" without a line end, so the separator has to be written before the third address.
  ASSERT_TRUE(list.Open(path, &error));
  EXPECT_TRUE(list.Append("e@f.example", "remove"));
  list.Close();
  EXPECT_EQ(Slurp(path), "a@b.example,remove\r\nc@d.example,bounce\r\ne@f.example,remove");
  EXPECT_FALSE(list.Open(TempPath("no/such/dir/x.csv"), &error));
  // After the failed Open the list has no file, and Append must report that with false, because
  // the checks rely on this result to know whether a finding was stored.
  EXPECT_FALSE(list.Append("x@y.example", "remove"));
}

// Follows one log over two runs. View and file receive the same lines but have separate lives:
// clearing empties the view alone, and the view has a size limit that does not hold back the file.
TEST(Log, LinesGoToViewAndFileRunsStandApart) {
  std::string path = TempPath("checker.log");
  test::FakeView view;
  CCheckerLog log;
  log.AttachView(&view);
  // A fixed text in place of the clock makes the stamped line predictable, so it can be compared
  // exactly as "[T] stamped".
  log.SetTimeText([] { return std::string("T"); });
  ASSERT_TRUE(log.OpenLogFile(path));
  log.WriteLog("plain");
  log.WriteLogLine("stamped");
  EXPECT_EQ(view.text, "plain\r\n[T] stamped\r\n");
  log.ClearLog();
  EXPECT_EQ(view.text, "");
  // Opening the same file again appends to it. As it already has content, two empty lines are put
  // in before the new run; the first opening, on a new file, added none.
  ASSERT_TRUE(log.OpenLogFile(path));
  log.WriteLog("second run");
  // The file is read while the log still has it open, so a line must have reached the file by the
  // time WriteLog returns. The first two lines are still there, which shows that ClearLog did not
  // touch them.
  EXPECT_EQ(Slurp(path), "plain\r\n[T] stamped\r\n\r\n\r\nsecond run\r\n");
  // The view stops short of its limit; the file goes on.
  std::string big(CCheckerLog::kViewLimit - 20, 'x');
  // The view's text is set directly, past the log, so the limit has to be measured on what the
  // view really holds and not on a count of what was written. It starts 20 below the limit; the
  // first line with its CRLF takes 12 and leaves 8. The second needs 15 and 2, which would end 9
  // beyond the limit, so it is left out whole and not cut.
  view.text = big;
  log.WriteLog("0123456789");      // 12 more: fits below the limit
  log.WriteLog("too much for it");  // would reach it: not shown
  EXPECT_EQ(view.text, big + "0123456789\r\n");
  EXPECT_TRUE(Slurp(path).ends_with("too much for it\r\n"));
}

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(FormatText(text::kMessagesOnServer, {"3", "120"}), "3 messages on server, 120 bytes total");
  // A percent sign that begins no placeholder stays in the text, and an empty argument list is
  // accepted.
  EXPECT_EQ(FormatText("100%", {}), "100%");
}

}  // namespace
}  // namespace kv::checker
