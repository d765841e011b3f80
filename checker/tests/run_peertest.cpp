// Whole check runs against dovecot: the exclusion list and the log byte for
// byte, the messages left on the server, the worker's start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "checker/core/mailbox_check.h"
#include "checker/tests/support/fakes.h"
#include "checker/tests/support/mailbox.h"
#include "tests/peers/peer.h"

namespace kv::checker {
namespace {

using test::Crlf;
using test::ReadFixture;

// The order matters: the first test delivers these in turn, so 01 becomes message 1 of 6 in the
// expected log. The first five each add one address to the exclusion list, and 06 is the one that
// must stay on the server.
const char* const kFixtures[] = {"01-unsubscribe-subject.eml", "02-unsubscribe-body.eml",
                                 "03-returned-copy.eml",       "04-delivery-report.eml",
                                 "05-multipart-unsubscribe.eml", "06-ordinary.eml"};

// Reads in binary mode so that CR LF pairs reach the comparisons unchanged. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test its own server, folder and checker, so no test sees another's mail, list or log.
// Tests either call RunMailboxCheck, which runs one check on the test's own thread, or Start,
// which runs it on the worker.
class CheckRun : public ::testing::Test {
 protected:
  // The login is used three times: as the user the server is started with, as the login in
  // Settings, and as the folder name under which the Maildir is searched. A derived fixture
  // changes all three through this argument.
  explicit CheckRun(std::string login = "bob") : login_(std::move(login)) {}
  void SetUp() override {
    KV_REQUIRE_PEER("pop3");
    const char* base = std::getenv("KV_TEST_TMP");
    // The test's name is part of the path, so tests that run side by side do not write to the same
    // list and log.
    dir_ = std::string(base ? base : "/tmp") + "/checker_run_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Leftovers from an earlier run must go first: the checker appends to both files, and the
    // tests compare their whole content.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A fatal failure in SetUp makes gtest skip the test body, so no check runs without a server.
    // TearDown still runs.
    ASSERT_TRUE(server_.Start({login_, "s3cret"}));
  }
  // The worker must have ended before the fixture's members go away, also when a failed ASSERT
  // left the test early. Stop is therefore also called where Start never was, or where the test
  // has already stopped the checker.
  void TearDown() override { checker_.Stop(); }

  CheckerSettings Settings() {
    CheckerSettings s;
    s.server = "127.0.0.1";
    s.port = static_cast<uint16_t>(server_.port());
    s.login = login_;
    s.password = "s3cret";
    // Both files lie in the folder SetUp has just emptied, and neither exists before the first
    // run, so the checker has to create them.
    s.exclusionListFile = dir_ + "/exlist.csv";
    s.logFile = dir_ + "/ravelin.log";
    return s;
  }
  // A failed ASSERT here returns from this helper only; the test goes on and fails later on its
  // counts.
  void Deliver(const std::string& fixture) { ASSERT_TRUE(server_.Pop3AddMessage(login_, ReadFixture(fixture))); }
  int OnServer() { return test::MaildirFiles(server_.dir(), login_); }
  // The Subject lines of the messages still on the server, sorted.
  std::vector<std::string> SubjectsOnServer() {
    // Reads the Maildir directly instead of asking over POP3, so the result does not depend on the
    // client under test. A message lies in new until the server has seen it and then in cur, so
    // both folders count.
    std::vector<std::string> out;
    for (const char* sub : {"/new", "/cur"}) {
      // With the error code a folder that cannot be opened is passed over instead of throwing.
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(server_.dir() + "/home/" + login_ + "/Maildir" + sub, ec);
           !ec && it != std::filesystem::directory_iterator(); ++it)
        out.push_back(CMailText(Crlf(Slurp(it->path().string()))).GetHeaderField("Subject", 0));
    }
    // Directory order is unspecified; sorting lets the tests compare with a fixed list, which must
    // be written in sorted order too.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string login_;
  kv::test::Peer server_{"pop3"};
  std::string dir_;
  test::FakeWindow window_;
  test::FakeView view_;
  // Declared last because it holds pointers to window_ and view_: members are destroyed in reverse
  // order, so the checker goes while both still exist.
  CMailboxChecker checker_{&window_, &view_};
};

// Three runs on one mailbox: the first finds five addresses, the second finds nothing new, the
// third clears the rest.
TEST_F(CheckRun, RecognisesAppendsDeletesAndLogsEveryStep) {
  size_t total = 0;
  for (const char* f : kFixtures) {
    Deliver(f);
    // POP3 counts every line end as two bytes, so the expected total is taken from the texts after
    // Crlf and not from the fixture files as stored.
    total += Crlf(ReadFixture(f)).size();
  }
  checker_.SetSettings(Settings());
  // A fixed time text turns every stamp into "[T]", which makes the log comparable byte for byte.
  checker_.Log().SetTimeText([] { return std::string("T"); });
  checker_.RunMailboxCheck();

  // Entries are separated by CR LF and the last one has none after it, so a later append has to
  // write the separator before its own entry.
  EXPECT_EQ(Slurp(dir_ + "/exlist.csv"),
            "Ann.Reader@example.org,remove\r\nben_b@mail.example.com,remove\r\n"
            "carl.gone@lost.example.com,bounce\r\ndora@nowhere.example.org,bounce\r\neve@example.org,remove");
  const std::string tail = ", appended to exclusion list, message on server marked for deletion\r\n";
  std::string want = "----------------- Starting Log... -----------------\r\n"
                     "[T] Connecting to '127.0.0.1:" + std::to_string(server_.port()) + "' ...\r\n"
                     "[T] Connected.\r\n"
                     "[T] Retrieving server information...\r\n"
                     "[T] 6 messages on server, " + std::to_string(total) + " bytes total\r\n"
                     "[T] Processing message 1 of 6 ...\r\n"
                     "[T] Found 'unsubscribe' in subject line, email 'Ann.Reader@example.org'" + tail.substr(1) +
                     "[T] Processing message 2 of 6 ...\r\n"
                     "[T] Found 'remove' in email's body, email 'ben_b@mail.example.com'" + tail.substr(1) +
                     "[T] Processing message 3 of 6 ...\r\n"
                     "[T] Found Korvo Mailer header in email's body, email 'carl.gone@lost.example.com'" +
                     tail.substr(1) +
                     "[T] Processing message 4 of 6 ...\r\n"
                     "[T] Multipart message. Attachments processing ...\r\n"
                     "[T] Found returned email in attached files, email 'dora@nowhere.example.org'" + tail.substr(1) +
                     "[T] Processing message 5 of 6 ...\r\n"
                     "[T] Multipart message. Attachments processing ...\r\n"
                     "[T] Found 'unsubscribe' in email's body, email 'eve@example.org'" + tail.substr(1) +
                     "[T] Processing message 6 of 6 ...\r\n"
                     "[T] All messages successfully processed, disconnecting...\r\n"
                     "[T] Disconnected\r\n"
                     "----------------- Log Finished -----------------\r\n";
  EXPECT_EQ(Slurp(dir_ + "/ravelin.log"), want);
  // The view must receive the same text as the file, including the start and finish lines.
  EXPECT_EQ(view_.text, want);
  EXPECT_EQ(OnServer(), 1) << "only the ordinary message stays";
  // One entry for each SetRunButtons call: true when the run begins, false when it ends. A run
  // called directly reports both, just as one on the worker does.
  EXPECT_EQ(window_.buttons, (std::vector<bool>{true, false}));
  EXPECT_TRUE(window_.errors.empty());

  // A second run: the ordinary message stays again, nothing is appended;
  // with "remove all messages" it goes.
  checker_.RunMailboxCheck();
  EXPECT_EQ(OnServer(), 1);
  CheckerSettings s = Settings();
  // Only this flag differs from the earlier runs, so the change from one message to none comes
  // from it.
  s.removeAllMessages = true;
  checker_.SetSettings(s);
  checker_.RunMailboxCheck();
  EXPECT_EQ(OnServer(), 0);
  // Three runs later the list is still the first run's: a message removed only because of
  // removeAllMessages adds no entry.
  EXPECT_EQ(Slurp(dir_ + "/exlist.csv"),
            "Ann.Reader@example.org,remove\r\nben_b@mail.example.com,remove\r\n"
            "carl.gone@lost.example.com,bounce\r\ndora@nowhere.example.org,bounce\r\neve@example.org,remove");
  std::string log = Slurp(dir_ + "/ravelin.log");
  // The log is continued, not rewritten. The first run's text already ends in CR LF, so the two
  // further pairs make two empty lines before the next heading.
  EXPECT_TRUE(log.starts_with(want + "\r\n\r\n----------------- Starting Log"));
}

// The same condition is met twice, once on the worker after Start and once by a direct call; the
// log gets it both times, the window only the first time.
TEST_F(CheckRun, EmptyMailboxIsAnErrorShownOnlyInTheFirstRunAfterStart) {
  CheckerSettings s = Settings();
  checker_.SetSettings(s);
  checker_.Log().SetTimeText([] { return std::string("T"); });
  checker_.Start();
  // The worker has to be finished before window_.errors is read, since the test reads it without
  // the fake's lock.
  checker_.Join();
  const std::string line = "There are no messages on server - nothing to process";
  ASSERT_EQ(window_.errors, std::vector<std::string>{line});
  // "Disconnected" right after the error shows that the session is still closed in the normal way.
  EXPECT_NE(Slurp(dir_ + "/ravelin.log").find("[T] " + line + "\r\n[T] Disconnected\r\n"), std::string::npos);
  EXPECT_TRUE(checker_.IsIdle());
  checker_.RunMailboxCheck();  // not the first run after Start: logged only
  EXPECT_EQ(window_.errors.size(), 1u);
}

TEST_F(CheckRun, BadExclusionListPathEndsTheRunBeforeConnecting) {
  CheckerSettings s = Settings();
  // SetUp creates dir_ but not this subfolder, so opening the file fails with "No such file or
  // directory", the system's text that the expected message carries in brackets.
  s.exclusionListFile = dir_ + "/missing-folder/exlist.csv";
  checker_.SetSettings(s);
  checker_.Log().SetTimeText([] { return std::string("T"); });
  checker_.Start();
  checker_.Join();
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_EQ(window_.errors[0], "Unable to open exclusion list file for writing (No such file or directory)");
  // dovecot writes a "Login" line for each successful login, so its absence shows that the run
  // ended before any session began.
  EXPECT_EQ(server_.Logs().find("Login"), std::string::npos);
}

TEST_F(CheckRun, StopDuringTheSleepEndsTheWorkerAndSettingsAreReadPerRun) {
  Deliver("06-ordinary.eml");
  CheckerSettings s = Settings();
  s.interval = 100000;  // held to the page's range: the sleep cannot overflow
  checker_.SetSettings(s);
  checker_.Start();
  // The run ends with the buttons back at Start; the worker then sleeps.
  for (int i = 0; i < 200 && window_.buttons.size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above waits at most 200 times 50 ms, that is 10 s. True followed by false means
  // exactly one run has begun and ended.
  ASSERT_EQ(window_.buttons, (std::vector<bool>{true, false}));
  // Between two runs the worker still exists although the buttons are back at Start, so the
  // buttons alone do not tell whether a worker is there.
  EXPECT_TRUE(checker_.HasWorker());
  s.removeAllMessages = true;
  checker_.SetSettings(s);  // the window changes a setting meanwhile
  checker_.Stop();          // ends the sleeping worker at once
  EXPECT_FALSE(checker_.HasWorker());
  // The ordinary message is still there: changing the setting during the sleep neither started a
  // run nor altered the finished one.
  EXPECT_EQ(OnServer(), 1);
  checker_.RunMailboxCheck();  // the next run reads the new setting
  EXPECT_EQ(OnServer(), 0);
}

TEST_F(CheckRun, StopInTheMiddleOfARunSendsNoQuitAndLogsNothingMore) {
  // All three copies hold a subject that a finished run would act on, so each of them would be
  // deleted if the run got as far as QUIT.
  for (int i = 0; i < 3; ++i) Deliver("01-unsubscribe-subject.eml");
  checker_.SetSettings(Settings());
  checker_.Log().SetTimeText([] { return std::string("T"); });
  checker_.Start();
  // Pause holds the worker at its next step; then Stop abandons the run.
  checker_.Pause();
  for (int i = 0; i < 200 && view_.TextLength() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above ends at the first log text, or after 200 times 20 ms = 4 s. This extra wait
  // gives the worker time to reach the step at which Pause holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Stop has to end a worker that is paused, without a resume before it.
  checker_.Stop();
  std::string log = Slurp(dir_ + "/ravelin.log");
  EXPECT_EQ(log.find("Disconnected"), std::string::npos) << log;
  EXPECT_EQ(OnServer(), 3) << "no QUIT, so nothing was deleted";
  // Only the opening true is there: an abandoned run does not set the buttons back, unlike one
  // that reaches its end.
  EXPECT_EQ(window_.buttons, std::vector<bool>{true});
}

// Messages the client cannot take (a header line over 64 KB, a 100 KB
// boundary line in the body) stay on the server, are logged with their
// number and reason, and the run goes on: what was found before them is
// deleted, the bounce after them is written.
TEST_F(CheckRun, AMessageItCannotReadStaysAndTheRunGoesOn) {
  Deliver("01-unsubscribe-subject.eml");
  // The header value alone is 70 * 1024 = 71680 bytes, above the 65536 of the 64 KB limit.
  ASSERT_TRUE(server_.Pop3AddMessage(login_, "From: a@example.org\r\nSubject: Long header\r\nX-Long: " +
                                                  std::string(70 * 1024, 'h') + "\r\n\r\nbody\r\n"));
  const std::string boundary(100 * 1024, 'b');
  ASSERT_TRUE(server_.Pop3AddMessage(login_, "From: b@example.org\r\nSubject: Long boundary\r\n"
                                             "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--" +
                                                  boundary + "\r\nContent-Type: text/plain\r\n\r\nremove\r\n--" +
                                                  boundary + "--\r\n"));
  Deliver("04-delivery-report.eml");
  Deliver("06-ordinary.eml");
  checker_.SetSettings(Settings());
  checker_.Log().SetTimeText([] { return std::string("T"); });
  checker_.RunMailboxCheck();

  // Messages 1 and 4 give one entry each. The second entry proves that the client was still in
  // step with the server after two replies it had to give up.
  EXPECT_EQ(Slurp(dir_ + "/exlist.csv"), "Ann.Reader@example.org,remove\r\ndora@nowhere.example.org,bounce");
  const std::string log = Slurp(dir_ + "/ravelin.log");
  const std::string tooLong = "The server's reply holds a line over the length limit";
  EXPECT_NE(log.find("[T] Processing message 2 of 5 ...\r\n"
                     "[T] Message 2 cannot be read (" + tooLong + "), left on the server\r\n"
                     "[T] Processing message 3 of 5 ...\r\n"
                     "[T] Message 3 cannot be read (" + tooLong + "), left on the server\r\n"
                     "[T] Processing message 4 of 5 ...\r\n"),
            std::string::npos)
      << log;
  // Unreadable messages do not count as a failed run: the closing line is the usual one, and the
  // window shows no error.
  EXPECT_NE(log.find("[T] All messages successfully processed, disconnecting...\r\n"), std::string::npos) << log;
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_EQ(window_.buttons, (std::vector<bool>{true, false}));
  // In sorted order, as SubjectsOnServer returns them: "Long boundary" comes before "Long header"
  // because b sorts before h.
  const std::vector<std::string> kept = {"Long boundary", "Long header", "Question about the remove button"};
  EXPECT_EQ(SubjectsOnServer(), kept);

  // The next run skips them again and finds nothing new.
  checker_.RunMailboxCheck();
  EXPECT_EQ(Slurp(dir_ + "/exlist.csv"), "Ann.Reader@example.org,remove\r\ndora@nowhere.example.org,bounce");
  EXPECT_EQ(SubjectsOnServer(), kept);
}

// A mailbox that logs in with its own address, holding returned mail as
// mail servers write it and messages that are no returned mail.
class ReturnedMailRun : public CheckRun {
 protected:
  // The whole address becomes the server's user name and the checker's login, and with it the name
  // of the user's folder, "@" included.
  ReturnedMailRun() : CheckRun("bounces@example.net") {}
};

// Fifteen messages, of which twelve are deleted and three stay. The twelve give thirteen entries,
// because the report in 08 names two addresses.
TEST_F(ReturnedMailRun, TheListHoldsExactlyTheBouncedAddresses) {
  // Message numbers follow this list, which starts at 06, so a file's number less 5 is its message
  // number: 08 is message 3 and 17 is message 12 in the log checks below.
  for (const char* f : {"06-ordinary.eml", "07-postfix-dsn.eml", "08-exim-dsn-two.eml",
                        "09-sendmail-dsn-copy-to-sender.eml", "10-hosted-dsn-no-copy.eml", "11-report-in-mixed.eml",
                        "12-exim-failed-recipients.eml", "13-qmail-copy-to-mailbox.eml", "14-delay-warning.eml",
                        "15-read-report.eml", "16-forwarded-report.eml", "17-rewrapped-report.eml",
                        "18-boundary-mismatch.eml", "19-copy-without-to.eml", "20-copy-to-sender.eml"})
    Deliver(f);
  checker_.SetSettings(Settings());
  checker_.Log().SetTimeText([] { return std::string("T"); });
  checker_.RunMailboxCheck();

  // Written in delivery order, which is the order of appending; the comparison covers the whole
  // file, so one address too many fails as surely as one missing.
  const std::string list =
      "gina@gone.example.com,bounce\r\nhal@old.example.org,bounce\r\nivy@closed.example.com,bounce\r\n"
      "jack@moved.example.org,bounce\r\nkate@nosuch.example.com,bounce\r\nleo@shut.example.org,bounce\r\n"
      "nina@closed.example.org,bounce\r\notto@example.info,bounce\r\npaul@gone.example.org,bounce\r\n"
      "quinn@moved.example.com,bounce\r\nrita@closed.example.org,bounce\r\nsam@disabled.example.org,bounce\r\n"
      "tina@closed.example.org,bounce";
  EXPECT_EQ(Slurp(dir_ + "/exlist.csv"), list);
  // The delay warning, the ordinary message and the read report, sorted by subject. None of them
  // says that an address has failed for good.
  const std::vector<std::string> kept = {"Delayed Mail (still being retried)", "Question about the remove button",
                                         "Read: Our June news"};
  EXPECT_EQ(SubjectsOnServer(), kept);
  // Here the text begins with the closing quote of the address, so it is joined directly to the
  // address without substr.
  const std::string tail = "' appended to exclusion list, message on server marked for deletion\r\n";
  std::string log = Slurp(dir_ + "/ravelin.log");
  // Looking for the whole block from message 3 to message 4 shows that both addresses come from
  // one report, in this order, with nothing logged between them.
  EXPECT_NE(log.find("[T] Processing message 3 of 15 ...\r\n"
                     "[T] Multipart message. Attachments processing ...\r\n"
                     "[T] Found returned email in attached files, email 'hal@old.example.org" + tail +
                     "[T] Found returned email in attached files, email 'ivy@closed.example.com" + tail +
                     "[T] Processing message 4 of 15 ...\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[T] Found Korvo Mailer header in email's body, email 'otto@example.info" + tail),
            std::string::npos)
      << log;
  // Again a whole block, up to the next message's line: the report yields this one address and no
  // second one.
  EXPECT_NE(log.find("[T] Processing message 12 of 15 ...\r\n"
                     "[T] Multipart message. Attachments processing ...\r\n"
                     "[T] Found returned email in attached files, email 'quinn@moved.example.com" + tail +
                     "[T] Processing message 13 of 15 ...\r\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(window_.errors.empty());

  // The next run finds the same three messages and adds nothing.
  checker_.RunMailboxCheck();
  EXPECT_EQ(Slurp(dir_ + "/exlist.csv"), list);
  EXPECT_EQ(SubjectsOnServer(), kept);
}

// Last: a failed login makes dovecot delay the next one from this address.
TEST_F(CheckRun, WrongPasswordLogsTheServersReply) {
  CheckerSettings s = Settings();
  s.password = "wrong";
  checker_.SetSettings(s);
  checker_.Log().SetTimeText([] { return std::string("T"); });
  // The run is called directly, so the test goes on as soon as the login has been refused.
  checker_.RunMailboxCheck();
  std::string log = Slurp(dir_ + "/ravelin.log");
  // The search text stops after "-ERR ", so the wording that the server puts behind it may vary.
  EXPECT_NE(log.find("[T] Unable to connect, server's response: \"-ERR "), std::string::npos) << log;
}

}  // namespace
}  // namespace kv::checker
