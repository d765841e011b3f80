// The task sheet's texts: the period as the page shows it (also after a trip
// through the schedule file), the "History" page and the About box.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>

#include <fstream>

#include "scheduler/core/task_sheet.h"
#include "scheduler/tests/support.h"

namespace kv::sched {
namespace {

using test::At;

// Dates in English whatever the machine's locale is.
class CLocale {
 public:
  CLocale() : old_(setlocale(LC_TIME, nullptr)) { setlocale(LC_TIME, "C"); }
  ~CLocale() { setlocale(LC_TIME, old_.c_str()); }

 private:
  std::string old_;
};

TEST(SplitPeriod, WholeDaysHoursAndMinutes) {
  struct Case {
    SchedSpan period;
    unsigned days, hours, minutes;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {2 * kHour + 30 * kMinute, 0, 2, 30},
      {30 * kHour, 1, 6, 0},
      {kDay - kMinute, 0, 23, 59},
      {7 * kDay + 59, 7, 0, 0},  // seconds below a minute are not shown
      {-kHour, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const PeriodParts p = SplitPeriod(c.period);
    EXPECT_EQ(p.days, c.days) << c.period;
    EXPECT_EQ(p.hours, c.hours) << c.period;
    EXPECT_EQ(p.minutes, c.minutes) << c.period;
  }
}

// The period typed on the page, saved, read back and shown again, including
// a file written with a fractional day count that falls just short.
TEST(SplitPeriod, SurvivesTheScheduleFile) {
  test::ScratchDir dir;
  test::FakeClock clock;
  const std::string path = dir.File("schedule.xml");
  struct Case {
    const char* stored;
    unsigned days, hours, minutes;
  };
  const Case cases[] = {
      {"1899-12-30T02:30:00", 0, 2, 30},
      {"1899-12-30T02:29:59.9999", 0, 2, 30},
      {"1899-12-31T06:00:00", 1, 6, 0},
  };
  for (const auto& c : cases) {
    const std::string xml =
        std::string("<schedule maxid=\"1\"><task taskid=\"1\"><name><![CDATA[n]]></name>"
                    "<project_file><![CDATA[/p.kvq]]></project_file>"
                    "<start_time xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"dateTime\">"
                    "2026-03-14T10:30:00</start_time><cyclic_mode enabled=\"1\"><period "
                    "xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"dateTime\">") +
        c.stored +
        "</period></cyclic_mode><history attempts=\"0\"><last_start_time/><last_finish_time/>"
        "<log><![CDATA[]]></log></history></task></schedule>";
    ScheduleDocument doc;
    std::string reason;
    ASSERT_TRUE(doc.LoadXml(xml, &reason)) << reason;
    TaskModel model(doc, path, clock);
    model.LoadRows();
    TaskFields f;
    ASSERT_TRUE(model.ReadFields(1, &f, nullptr)) << c.stored;
    PeriodParts p = SplitPeriod(f.period);
    EXPECT_EQ(p.days, c.days) << c.stored;
    EXPECT_EQ(p.hours, c.hours) << c.stored;
    EXPECT_EQ(p.minutes, c.minutes) << c.stored;

    // OK on the page with what it shows writes the same period back.
    TaskFields accepted;
    const PageCheck r = ValidateTaskProperties({f.name, f.projectFile, f.start, true, p.days, p.hours, p.minutes},
                                               At(2026, 3, 14, 12, 0), false, &accepted);
    ASSERT_TRUE(r.message.empty()) << r.message;
    ASSERT_TRUE(model.EditTask(1, accepted));
    ScheduleDocument back;
    ASSERT_TRUE(back.Load(path, &reason)) << reason;
    TaskModel again(back, path, clock);
    again.LoadRows();
    TaskFields g;
    ASSERT_TRUE(again.ReadFields(1, &g, nullptr));
    EXPECT_EQ(g.period, c.days * kDay + c.hours * kHour + c.minutes * kMinute) << c.stored;
  }
}

TEST(HistoryPage, Texts) {
  CLocale c;
  EXPECT_EQ(FormatHistoryDate(At(2001, 1, 22, 10, 30)), "Monday, January 22, 2001, 10:30 AM");
  EXPECT_EQ(FormatHistoryDate(At(2026, 12, 31, 23, 5, 59)), "Thursday, December 31, 2026, 11:05 PM");
  EXPECT_EQ(FormatHistoryDate(At(2024, 2, 29, 0, 0)), "Thursday, February 29, 2024, 12:00 AM");

  const TaskFields cyclic{"Weekly", "/srv/Weekly.kvq", At(2001, 1, 22, 10, 30), true, 30 * kHour + 5 * kMinute};
  // Never ran: "None" twice, 0 attempts, no results (even if a log is left).
  HistoryTexts h = MakeHistoryTexts(cyclic, {0, 0, 0, "left over"});
  EXPECT_EQ(h.name, "Weekly");
  EXPECT_EQ(h.projectFile, "/srv/Weekly.kvq");
  EXPECT_EQ(h.initialStart, "Monday, January 22, 2001, 10:30 AM");
  EXPECT_TRUE(h.cyclic);
  EXPECT_EQ(h.days + "/" + h.hours + "/" + h.minutes, "1/6/5");
  EXPECT_EQ(h.lastStarted, "None");
  EXPECT_EQ(h.lastFinished, "None");
  EXPECT_EQ(h.attempts, "0");
  EXPECT_EQ(h.results, "");

  // After runs: both dates, the count and the report line by line.
  const TaskFields once{"Once", "/srv/Once.kvq", At(2001, 1, 22, 10, 30), false, 0};
  h = MakeHistoryTexts(once, {3, At(2001, 1, 29, 14, 0, 12), At(2001, 1, 29, 14, 2, 40), "Retry 1 of 1:\r\nSent\n"});
  EXPECT_FALSE(h.cyclic);
  EXPECT_EQ(h.lastStarted, "Monday, January 29, 2001, 02:00 PM");
  EXPECT_EQ(h.lastFinished, "Monday, January 29, 2001, 02:02 PM");
  EXPECT_EQ(h.attempts, "3");
  EXPECT_EQ(h.results, "Retry 1 of 1:\nSent\n");
}

TEST(AboutBox, VersionText) {
  EXPECT_EQ(AboutVersionText("3.00", 0, {2001, 1, 22}), "Version 3.00\nBuild number: 0\nDate: 01/22/2001");
  EXPECT_EQ(AboutVersionText("3.00", 1234, {2026, 12, 7}), "Version 3.00\nBuild number: 1234\nDate: 12/07/2026");

  // The day the file was last written, in UTC.
  test::ScratchDir dir;
  const std::string file = dir.File("KvqSched");
  std::ofstream(file) << "x";
  const struct timespec times[2] = {{980159400, 0}, {980159400, 0}};  // 2001-01-22 10:30:00 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  FileDay day;
  ASSERT_TRUE(FileWriteDay(file, &day));
  EXPECT_EQ(AboutVersionText("3.00", 0, day), "Version 3.00\nBuild number: 0\nDate: 01/22/2001");
  EXPECT_FALSE(FileWriteDay(dir.File("missing"), &day));
}

}  // namespace
}  // namespace kv::sched
