// The record search over a small CSV source: directions and starts, the
// result position, filters that never match or do not merge, and Stop.
#include "mailer/preview/record_search.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "mailer/preview/tests/csv_project.h"

namespace kv::mailer::preview {
namespace {

using test::CsvProject;
using test::EngineParser;

// Oslo at records 2 and 5 (positions 1 and 4).
const char* kRows =
    "name,city\r\n"
    "Ann,Rome\r\n"
    "Bob,Oslo\r\n"
    "Cid,Rome\r\n"
    "Dan,Rome\r\n"
    "Eve,Oslo\r\n"
    "Fay,Rome\r\n";
// Merges to "1" for an Oslo row and "0" for the others. The search takes a record as a match only
// when the merged text is exactly "1".
const char* kOsloFilter = "<%IF [city] = \"Oslo\" THEN \"1\" ELSE \"0\" END IF%>";

class Search : public CsvProject {
 protected:
  void SetUp() override {
    CsvProject::SetUp();
    OpenCsv(kRows);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test starts with a
    // null parser.
    ASSERT_EQ(EngineParser(&parser_), S_OK);
  }
  // The two members count differently: position is zero-based, while shown holds one-based record
  // numbers in the order they were examined. A match on record 2 gives position 1 with 2 as the
  // last number shown.
  struct Outcome {
    long position;
    std::vector<long> shown;
  };
  Outcome Run(LONG from, SearchParams params, const std::atomic<bool>& stop) {
    // The search takes its starting point from the provider, so the position has to be set before
    // the call.
    EXPECT_EQ(provider_->put_AbsolutePosition(from), S_OK);
    Outcome o;
    o.position = SearchRecords(project_.get(), parser_.get(), params, stop, [&](long n) { o.shown.push_back(n); });
    return o;
  }
  // Takes the getter as a member pointer so that EOF and BOF share one reader. The result code is
  // ignored, and v starts as false, so a getter that fails without writing reads as false.
  bool Flag(HRESULT (IKvDataProvider::*get)(VARIANT_BOOL*)) {
    VARIANT_BOOL v = VARIANT_FALSE;
    (provider_.get()->*get)(&v);
    return v != VARIANT_FALSE;
  }

  ComPtr<IKvParser> parser_;
};

TEST_F(Search, Table) {
  enum End { Found, AtBof, AtEof };
  struct Case {
    const char* name;
    std::string filter;
    LONG from;
    SearchParams params;
    // The match's position, or the starting one again when nothing matched: from 4, with only
    // record 6 left to examine, the result is 4.
    long position;
    std::vector<long> shown;
    End end;
  };
  const std::string never = "<%IF [city] = \"Paris\" THEN \"1\" ELSE \"0\" END IF%>";
  const Case cases[] = {
      {"<< forward from the first", kOsloFilter, 3, {true, -1}, 1, {1, 2}, Found},
      {"> forward from the next", kOsloFilter, 1, {true, 0}, 4, {3, 4, 5}, Found},
      {"> on the last record ends at once", kOsloFilter, 5, {true, 0}, 5, {}, AtEof},
      {"> with no later match", kOsloFilter, 4, {true, 0}, 4, {6}, AtEof},
      {"< backward from the previous", kOsloFilter, 4, {false, 0}, 1, {4, 3, 2}, Found},
      {"< on the first record ends at once", kOsloFilter, 0, {false, 0}, 0, {}, AtBof},
      {">> backward from the last", kOsloFilter, 0, {false, 1}, 4, {6, 5}, Found},
      {"never matching walks everything", never, 2, {true, -1}, 2, {1, 2, 3, 4, 5, 6}, AtEof},
      {"a filter that does not merge is no match", "<%[nope]%>1", 2, {false, 1}, 2, {6, 5, 4, 3, 2, 1}, AtBof},
      {"text other than 1 is no match", "1 ", 2, {true, -1}, 2, {1, 2, 3, 4, 5, 6}, AtEof},
  };
  const std::atomic<bool> go{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(&IKvProject::put_Filter, c.filter);
    Outcome o = Run(c.from, c.params, go);
    EXPECT_EQ(o.position, c.position);
    EXPECT_EQ(o.shown, c.shown);
    // After a miss the provider stands past one end while the result is the starting position, so
    // the two are compared only for a match.
    if (c.end == Found) {
      EXPECT_EQ(Position(), c.position);
    }
    EXPECT_EQ(Flag(&IKvDataProvider::get_EOF), c.end == AtEof);
    EXPECT_EQ(Flag(&IKvDataProvider::get_BOF), c.end == AtBof);
    // Nothing is reported for a filter that does not merge.
    ComPtr<IErrorInfo> info;
    // GetErrorInfo returns S_OK only when an error object is pending, so any other result means
    // that none was left behind.
    EXPECT_NE(GetErrorInfo(0, info.ReleaseAndGetAddressOf()), S_OK);
  }
}

TEST_F(Search, ReadsTheFilterForEveryRecord) {
  Set(&IKvProject::put_Filter, "0");
  ASSERT_EQ(provider_->put_AbsolutePosition(0), S_OK);
  const std::atomic<bool> go{false};
  // The callback runs before its record is merged. Records 1 and 2 fail on "0", then the change
  // made at record 3 already counts for that record, giving position 2. A filter read once at the
  // start would match nothing and return 0.
  long position = SearchRecords(project_.get(), parser_.get(), {true, -1}, go, [&](long n) {
    if (n == 3) project_->put_Filter(Bstr(u"1"));
  });
  EXPECT_EQ(position, 2);
}

TEST_F(Search, StopEndsTheSearchBetweenRecords) {
  Set(&IKvProject::put_Filter, "0");
  std::atomic<bool> stop{false};
  ASSERT_EQ(provider_->put_AbsolutePosition(1), S_OK);
  std::vector<long> shown;
  long position = SearchRecords(project_.get(), parser_.get(), {true, -1}, stop, [&](long n) {
    shown.push_back(n);
    if (n == 3) stop = true;  // the record in progress is finished first
  });
  // The result is the starting position, not where the provider stands. After record 3 the
  // provider has already moved to record 4, position 3, when the stop is noticed, so 4 is not
  // shown.
  EXPECT_EQ(position, 1);
  EXPECT_EQ(shown, (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(Position(), 3);  // the caller moves back
}

TEST_F(Search, WorkerReportsThroughCallbacks) {
  Set(&IKvProject::put_Filter, kOsloFilter);
  ASSERT_EQ(provider_->put_AbsolutePosition(0), S_OK);
  // Declared before the search and so destroyed after it, because the callback uses these
  // variables by reference from the worker thread.
  std::mutex m;
  std::condition_variable cv;
  // No position in this data can be -100, so the later check proves that the callback wrote the
  // value.
  long reported = -100;
  bool done = false;
  RecordSearch search(EngineParser);
  ASSERT_TRUE(search.Start(project_.get(), SearchFor(NavButton::Last), nullptr, [&](long p) {
    std::lock_guard lock(m);
    reported = p;
    done = true;
    cv.notify_all();
  }));
  // Refused even if the first worker has already finished, since Wait has not been called yet.
  EXPECT_FALSE(search.Start(project_.get(), {}, nullptr, nullptr));  // one worker per search
  {
    std::unique_lock lock(m);
    // The predicate covers a notification sent before the wait began as well as spurious wakeups.
    // The time limit turns a hang into a failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  }
  EXPECT_EQ(reported, 4);
  EXPECT_EQ(search.Wait(), 4);
  // Last searches backward from record 6, so record 5 is the second and final one examined, and
  // its position is 4.
  EXPECT_EQ(search.Examining(), 5);
  EXPECT_EQ(Position(), 4);
}

// Stop pressed before the worker started, or while it runs, is never lost.
TEST_F(Search, StopIsNeverLost) {
  // With a filter that matches nothing, only Stop or the end of the data can finish the search.
  Set(&IKvProject::put_Filter, "0");
  {
    ASSERT_EQ(provider_->put_AbsolutePosition(2), S_OK);
    RecordSearch search(EngineParser);
    // Start still succeeds after an early Stop, but the worker examines no record and Wait gives
    // back the starting position.
    search.Stop();
    std::atomic<int> examined{0};
    ASSERT_TRUE(search.Start(project_.get(), {true, -1}, [&](long) { ++examined; }, nullptr));
    EXPECT_EQ(search.Wait(), 2);
    EXPECT_EQ(examined.load(), 0);
  }
  {
    ASSERT_EQ(provider_->put_AbsolutePosition(2), S_OK);
    RecordSearch search(EngineParser);
    std::atomic<int> examined{0};
    // The join makes the count exact: Stop has returned before the first callback does, so a
    // second record is not begun. It also requires that Stop does not wait for the worker, which
    // would deadlock here.
    ASSERT_TRUE(search.Start(project_.get(), {true, -1}, [&](long) {
      // Stop from another thread while the worker is on its first record.
      if (++examined == 1) std::thread([&] { search.Stop(); }).join();
    }, nullptr));
    EXPECT_EQ(search.Wait(), 2);
    EXPECT_EQ(examined.load(), 1);
    EXPECT_TRUE(search.StopRequested());
  }
}

}  // namespace
}  // namespace kv::mailer::preview
