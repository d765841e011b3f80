/*
 * Checks the scheduler's timing rules, its task model and the checks on a task's properties page
 * against fixed times. Two tables feed plain values to ComputeNextRun and ValidateTaskProperties.
 * The ModelTest cases share a fixture in which a TaskModel works on a ScheduleDocument: they add
 * tasks or load XML, then read back rows, fields or the document's XML. Where rows are viewed,
 * LoadRows has to come after the tasks and their recorded runs are in place.
 */
#include <gtest/gtest.h>

#include "scheduler/core/task_model.h"
#include "scheduler/core/task_sheet.h"
#include "scheduler/tests/support.h"

namespace kv::sched {
namespace {

using test::At;

// A start still ahead of now wins over the run history, and a task that has never run is due at
// its start even if that has passed. After a run, a cyclic task counts one period from its last
// finish or last start, whichever is later. A one-off task runs again if its start was moved
// beyond its last run; otherwise it has no next run.
TEST(ComputeNextRun, Table) {
  const SchedTime now = At(2026, 3, 14, 12, 0, 30);
  struct Case {
    const char* name;
    // In order: cyclic, start, last start, last finish, period, attempts. A last start or finish
    // of 0 means it has not happened.
    TaskTimes t;
    std::optional<SchedTime> want;
  };
  const SchedTime past = At(2026, 3, 14, 9, 0);
  const SchedTime future = At(2026, 3, 15, 9, 0);
  // A result may lie before now: 10:05 plus one hour stays 11:05 although now is 12:00:30. In the
  // interrupted second run the start, 14 March 9:00, is later than the last finish on 13 March but
  // equal to the last start, so a comparison with the finish alone would run the task again.
  const Case cases[] = {
      {"future start", {false, future, 0, 0, 0, 0}, future},
      {"future start, cyclic, has run", {true, future, At(2026, 3, 13, 9, 0), At(2026, 3, 13, 9, 5), kHour, 4},
       future},
      {"never run, start in the past", {false, past, 0, 0, 0, 0}, past},
      {"cyclic, never run, start in the past", {true, past, 0, 0, kDay, 0}, past},
      {"cyclic 10:00 start 10:05 finish 1 h period",
       {true, past, At(2026, 3, 14, 10, 0), At(2026, 3, 14, 10, 5), kHour, 2}, At(2026, 3, 14, 11, 5)},
      {"cyclic, finish before start (clock moved)",
       {true, past, At(2026, 3, 14, 10, 0), At(2026, 3, 14, 9, 0), kHour, 2}, At(2026, 3, 14, 11, 0)},
      {"non-cyclic after a run", {false, past, At(2026, 3, 14, 9, 0), At(2026, 3, 14, 9, 2), 0, 1}, std::nullopt},
      {"start moved later than the last finish, still past",
       {false, At(2026, 3, 14, 11, 0), At(2026, 3, 14, 9, 0), At(2026, 3, 14, 9, 2), 0, 1}, At(2026, 3, 14, 11, 0)},
      {"start moved into the future after a run",
       {false, future, At(2026, 3, 14, 9, 0), At(2026, 3, 14, 9, 2), 0, 1}, future},
      {"interrupted run: started, never finished",
       {false, past, At(2026, 3, 14, 9, 0), 0, 0, 1}, std::nullopt},
      {"interrupted second run", {false, past, At(2026, 3, 14, 9, 0), At(2026, 3, 13, 9, 2), 0, 2}, std::nullopt},
      {"cyclic interrupted run waits a period",
       {true, past, At(2026, 3, 14, 9, 0), 0, kHour, 1}, At(2026, 3, 14, 10, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeNextRun(c.t, now), c.want) << c.name;
  EXPECT_TRUE(IsInterrupted({false, past, At(2026, 3, 14, 9, 0), 0, 0, 1}));
  // The same unfinished run on a cyclic task does not count as interrupted, since the next period
  // starts it again.
  EXPECT_FALSE(IsInterrupted({true, past, At(2026, 3, 14, 9, 0), 0, kHour, 1}));
  EXPECT_FALSE(IsInterrupted({false, past, 0, 0, 0, 0}));
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    ASSERT_TRUE(doc_.LoadXml(kNewScheduleText, &reason));
  }
  int Add(const std::string& name, SchedTime start, bool cyclic = false, SchedSpan period = 0) {
    auto id = model_.AddTask({name, "/p/" + name + ".kvq", start, cyclic, period});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
    // failed add yields id 0 and the test goes on.
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  test::ScratchDir dir_;
  test::FakeClock clock_;
  ScheduleDocument doc_;
  // Declared last because its initializer uses the members above, and members are built in
  // declaration order.
  TaskModel model_{doc_, dir_.File("schedule.xml"), clock_};
};

TEST_F(ModelTest, RowsAndTheirTexts) {
  clock_.now = At(2026, 3, 14, 10, 0, 30);
  // The 45 seconds are there to be dropped: the row is expected to show 11:00:00.
  const int a = Add("future", At(2026, 3, 14, 11, 0, 45));
  const int b = Add("ran", At(2026, 3, 14, 9, 0));
  ASSERT_TRUE(model_.RecordStart(b, At(2026, 3, 14, 9, 0)));
  ASSERT_TRUE(model_.RecordFinish(b, At(2026, 3, 14, 9, 1, 15), "report"));
  const int c = Add("cut off", At(2026, 3, 14, 9, 0), false);
  ASSERT_TRUE(model_.RecordStart(c, At(2026, 3, 14, 9, 30)));

  model_.LoadRows();
  ASSERT_EQ(model_.rows().size(), 3u);
  struct Want {
    int id;
    const char* status;
    const char* last;
    const char* next;
  };
  // The last run shown is when the run started: 09:00:00 for the second task, not its finish at
  // 09:01:15. The third has a start without a finish, hence Interrupted.
  const Want wants[] = {{a, "Stopped", "None", "14/Mar/2026 11:00:00"},
                        {b, "Stopped", "14/Mar/2026 09:00:00", "None"},
                        {c, "Interrupted", "14/Mar/2026 09:30:00", "None"}};
  for (const auto& w : wants) {
    const RowView v = model_.View(w.id);
    EXPECT_EQ(v.statusText, w.status) << w.id;
    EXPECT_EQ(v.lastRun, w.last) << w.id;
    EXPECT_EQ(v.nextRun, w.next) << w.id;
  }
  EXPECT_EQ(model_.View(b).name, "ran");
  EXPECT_EQ(model_.View(b).projectFile, "/p/ran.kvq");
  // A queued or running task shows N/A even though its start at 11:00 is still ahead.
  model_.SetStatus(a, TaskStatus::Queued);
  EXPECT_EQ(model_.View(a).nextRun, "N/A");
  model_.SetStatus(a, TaskStatus::Running);
  EXPECT_EQ(model_.View(a).nextRun, "N/A");

  // The file holds what was written, the history with it.
  TaskFields f;
  TaskHistory h;
  ASSERT_TRUE(model_.ReadFields(b, &f, &h));
  EXPECT_EQ(h.attempts, 1);
  EXPECT_EQ(h.log, "report");
  EXPECT_EQ(h.lastFinish, At(2026, 3, 14, 9, 1, 15));
  EXPECT_EQ(f.start, At(2026, 3, 14, 9, 0));
}

TEST_F(ModelTest, CyclicPeriodIsStoredAsADateAndBack) {
  const int id = Add("weekly", At(2026, 3, 14, 11, 0), true, 30 * kHour);
  TaskFields f;
  ASSERT_TRUE(model_.ReadFields(id, &f, nullptr));
  EXPECT_TRUE(f.cyclic);
  EXPECT_EQ(f.period, 30 * kHour);
  // The period is written as a date counted from 1899-12-30 00:00, so 30 hours, a day and six
  // hours, becomes 31 December 06:00.
  EXPECT_NE(doc_.ToXml().find(">1899-12-31T06:00:00<"), std::string::npos);
  // Switching back to non-cyclic leaves the old period in the file.
  f.cyclic = false;
  ASSERT_TRUE(model_.EditTask(id, f));
  TaskFields g;
  ASSERT_TRUE(model_.ReadFields(id, &g, nullptr));
  EXPECT_FALSE(g.cyclic);
  EXPECT_EQ(g.period, 30 * kHour);
}

TEST_F(ModelTest, TaskWithMissingPartsStillGetsARow) {
  std::string reason;
  // The third task has no taskid and gets no row, which leaves two rows for three elements.
  ASSERT_TRUE(doc_.LoadXml("<schedule maxid=\"2\"><task taskid=\"1\"/><task taskid=\"2\"><name><![CDATA[x]]></name>"
                           "</task><task/></schedule>",
                           &reason));
  model_.LoadRows();
  ASSERT_EQ(model_.rows().size(), 2u);
  const RowView v = model_.View(2);
  EXPECT_EQ(v.name, "x");
  EXPECT_EQ(v.lastRun, "None");
  EXPECT_EQ(v.nextRun, "None");
  TaskTimes t;
  // A row exists for task 1, but without a stored start its times cannot be read, so callers must
  // check the result.
  EXPECT_FALSE(model_.ReadTimes(1, &t));
}

TEST(ValidateTaskProperties, Table) {
  const SchedTime now = At(2026, 3, 14, 10, 30, 40);
  struct Case {
    const char* name;
    // After the cyclic flag come days, hours and minutes; those left out are zero.
    TaskPageInput in;
    bool adding;
    PageField refusedAt;
    std::string message;
    TaskFields want;
  };
  const std::string past = "Please re-enter the starting date/time,\nKorvo Mailer can not schedule an event in the past";
  // Starts are compared by whole minute, so 10:30 passes at 10:30:40 and 10:29 does not, except
  // when editing a cyclic task. The date counts too: 10:31 a day earlier is refused. Period parts
  // may overflow and are summed: 1 day, 25 hours and 90 minutes make 2 days, 2 hours and 30
  // minutes.
  const Case cases[] = {
      {"empty name", {"", "/p.kvq", now, false}, true, PageField::Name, "Please enter task name", {}},
      {"empty project", {"n", "", now, false}, true, PageField::ProjectFile, "Please enter Korvo Mailer project name",
       {}},
      {"start within the current minute", {"n", "/p.kvq", At(2026, 3, 14, 10, 30), false}, true, PageField::None, "",
       {"n", "/p.kvq", At(2026, 3, 14, 10, 30), false, 0}},
      {"a minute in the past, adding a cyclic task", {"n", "/p.kvq", At(2026, 3, 14, 10, 29), true, 1}, true,
       PageField::Start, past, {}},
      {"a minute in the past, editing a cyclic task", {"n", "/p.kvq", At(2026, 3, 14, 10, 29), true, 1}, false,
       PageField::None, "", {"n", "/p.kvq", At(2026, 3, 14, 10, 29), true, kDay}},
      {"a minute in the past, editing a one-off task", {"n", "/p.kvq", At(2026, 3, 14, 10, 29), false}, false,
       PageField::Start, past, {}},
      {"cyclic with a zero period is saved as not cyclic", {"n", "/p.kvq", At(2026, 3, 15, 8, 0), true, 0, 0, 0},
       true, PageField::None, "", {"n", "/p.kvq", At(2026, 3, 15, 8, 0), false, 0}},
      {"30 hours", {"n", "/p.kvq", At(2026, 3, 15, 8, 0), true, 0, 30, 0}, true, PageField::None, "",
       {"n", "/p.kvq", At(2026, 3, 15, 8, 0), true, 30 * kHour}},
      {"2 h 30 min", {"n", "/p.kvq", At(2026, 3, 15, 8, 0), true, 0, 2, 30}, true, PageField::None, "",
       {"n", "/p.kvq", At(2026, 3, 15, 8, 0), true, 2 * kHour + 30 * kMinute}},
      {"hours and minutes beyond a day and an hour", {"n", "/p.kvq", At(2026, 3, 15, 8, 0), true, 1, 25, 90}, true,
       PageField::None, "", {"n", "/p.kvq", At(2026, 3, 15, 8, 0), true, 2 * kDay + 2 * kHour + 30 * kMinute}},
      {"the name is checked before the project and the start", {"", "", At(2020, 1, 1, 0, 0), false}, true,
       PageField::Name, "Please enter task name", {}},
      {"a past start is checked after the project", {"n", "", At(2020, 1, 1, 0, 0), false}, true,
       PageField::ProjectFile, "Please enter Korvo Mailer project name", {}},
      {"editing a one-off task in the current minute", {"n", "/p.kvq", At(2026, 3, 14, 10, 30), false}, false,
       PageField::None, "", {"n", "/p.kvq", At(2026, 3, 14, 10, 30), false, 0}},
      {"the minute before, a day back, adding", {"n", "/p.kvq", At(2026, 3, 13, 10, 31), false}, true,
       PageField::Start, past, {}},
      {"one-off keeps no period", {"n", "/p.kvq", At(2026, 3, 15, 8, 0, 59), false, 1, 2, 3}, true, PageField::None,
       "", {"n", "/p.kvq", At(2026, 3, 15, 8, 0), false, 0}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so values from an earlier case cannot satisfy a later one.
    TaskFields got;
    const PageCheck r = ValidateTaskProperties(c.in, now, c.adding, &got);
    EXPECT_EQ(r.field, c.refusedAt) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // Refused cases list no wanted fields, so the output is compared just for accepted input.
    if (!c.message.empty()) continue;
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.projectFile, c.want.projectFile) << c.name;
    EXPECT_EQ(got.start, c.want.start) << c.name;
    EXPECT_EQ(got.cyclic, c.want.cyclic) << c.name;
    EXPECT_EQ(got.period, c.want.period) << c.name;
  }
}

}  // namespace
}  // namespace kv::sched
