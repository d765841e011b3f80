/*
 * Feeds a RunReport the events of a mail run by hand and compares the text it builds. A run goes
 * Reset, then OnSendStart for each pass, OnProgressTotal for each recipient with a result code and
 * a text, and Complete, after which text() is read. Code 0 is a success and the other codes used
 * here are failures. A run that never gets to send has SetError in place of the passes.
 */
#include <gtest/gtest.h>

#include "scheduler/core/run_report.h"

namespace kv::sched {
namespace {

const std::string kDashes = "---------------------";

TEST(RunReport, TwoPassesWithFailures) {
  RunReport r;
  r.Reset();
  r.OnSendStart(3, 1, 10);
  // Recipients 3 and 7 fail, so the first pass counts 10 - 2 = 8 sent, and the second pass is
  // built from just those two addresses.
  for (int i = 0; i < 10; ++i) r.OnProgressTotal(i == 3 || i == 7 ? 7 : 0, std::string("a").append(std::to_string(i)).append("@x.test"));
  r.OnSendStart(3, 2, 2);
  r.OnProgressTotal(0, "a3@x.test");
  r.OnProgressTotal(0, "a7@x.test");
  r.Complete();
  // Compared whole because the layout matters: headings and dashes end in \n, count and failure
  // lines in \r\n, and the last dashes have no line end. The second pass counts from zero again.
  EXPECT_EQ(r.text(),
            "Retry 1 of 3:\n" + kDashes + "\nBuilt:\t\t 10 e-mails\r\n"
            "Sent successfully:\t 8 e-mails\r\nFailed:\t\t 2 e-mails\r\n\r\n"
            "Failed to send mail: \"a3@x.test\"\r\nFailed to send mail: \"a7@x.test\"\r\n" + kDashes + "\n"
            "Retry 2 of 3:\n" + kDashes + "\nBuilt:\t\t 2 e-mails\r\n"
            "Sent successfully:\t 2 e-mails\r\nFailed:\t\t 0 e-mails\r\n\r\n" + kDashes);
}

TEST(RunReport, PluralsAndReplacements) {
  struct Case {
    uint32_t built;
    int failures;
    const char* counts;
  };
  // Sent is built less failures, held at 0: 3 built with 2 failures gives 1, and 1 built with 2
  // failures gives 0. Only a count of exactly 1 takes the singular.
  const Case cases[] = {
      {1, 1, "Sent successfully:\t 0 e-mails\r\nFailed:\t\t 1 e-mail\r\n"},
      {3, 2, "Sent successfully:\t 1 e-mail\r\nFailed:\t\t 2 e-mails\r\n"},
      {1, 0, "Sent successfully:\t 1 e-mail\r\nFailed:\t\t 0 e-mails\r\n"},
      {1, 2, "Sent successfully:\t 0 e-mails\r\nFailed:\t\t 2 e-mails\r\n"},  // never wraps around
  };
  for (const auto& c : cases) {
    RunReport r;
    r.OnSendStart(1, 1, c.built);
    // No success is ever reported here, so the sent count can't come from counting code 0 events.
    // The text also checks the rewording: "To: " becomes "to ", and ", Status: " becomes the
    // reason part.
    for (int i = 0; i < c.failures; ++i) r.OnProgressTotal(2, "To: b@x.test, Status: 550 no such user");
    r.Complete();
    EXPECT_NE(r.text().find(std::string("Built:\t\t ") + std::to_string(c.built) + (c.built == 1 ? " e-mail\r\n" : " e-mails\r\n")),
              std::string::npos);
    EXPECT_NE(r.text().find(c.counts), std::string::npos) << r.text();
    if (c.failures) {
      EXPECT_NE(r.text().find("Failed to send mail: \"to b@x.test with reason: \"550 no such user\"\r\n"),
                std::string::npos)
          << r.text();
    }
  }
}

// The results file's error is a line of its own after the last pass's
// failures, before the end mark; it counts as no recipient.
TEST(RunReport, ResultsFileErrorOnALineOfItsOwn) {
  const std::string error =
      "The results file \"/l/News_000001_results.csv\" could not be written from record 4 on: File too large; "
      "the file is incomplete";
  struct Case {
    const char* name;
    int failures;
    std::string error, tail;
  } cases[] = {
      {"no failure", 0, error,
       "Sent successfully:\t 5 e-mails\r\nFailed:\t\t 0 e-mails\r\n\r\n" + error + "\r\n" + kDashes},
      {"after the failure lines", 1, error,
       "Sent successfully:\t 4 e-mails\r\nFailed:\t\t 1 e-mail\r\n\r\nFailed to send mail: \"a@x.test\"\r\n" + error +
           "\r\n" + kDashes},
      {"written whole", 0, "", "Sent successfully:\t 5 e-mails\r\nFailed:\t\t 0 e-mails\r\n\r\n" + kDashes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport r;
    r.Reset();
    r.OnSendStart(1, 1, 5);
    // The first c.failures recipients fail; the results file error passed to Complete must leave
    // both counts alone.
    for (int i = 0; i < 5; ++i) r.OnProgressTotal(i < c.failures ? 6 : 0, "a@x.test");
    r.Complete(c.error);
    EXPECT_EQ(r.text(), "Retry 1 of 1:\n" + kDashes + "\nBuilt:\t\t 5 e-mails\r\n" + c.tail);
    // The next run starts without it.
    r.Reset();
    r.OnSendStart(1, 1, 1);
    r.OnProgressTotal(0, "a@x.test");
    r.Complete();
    EXPECT_EQ(r.text().find("results file"), std::string::npos) << r.text();
  }
}

TEST(RunReport, RunThatCannotStart) {
  RunReport r;
  r.Reset();
  r.SetError("The project file was not found.");
  r.Complete();
  // With no pass started there is no retry heading or Built line, yet the counts still appear, as
  // zeros.
  EXPECT_EQ(r.text(), "ERROR:\r\nThe project file was not found.\r\n------------------------\r\n"
                      "Sent successfully:\t 0 e-mails\r\nFailed:\t\t 0 e-mails\r\n\r\n" + kDashes);
}

}  // namespace
}  // namespace kv::sched
