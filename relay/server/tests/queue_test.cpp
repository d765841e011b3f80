/*
 * Checks the queue that holds accepted messages until they are delivered: the header written
 * before each message, the rules for names and due times, and the stores themselves. One set of
 * contract tests runs against the memory store and the disk store alike; the rest looks at files,
 * folders and log lines of the disk store. A message goes from Begin through Append to Commit,
 * which makes one entry for each recipient. NextDue then hands entries out as claims that end with
 * removal, a recorded failure, a postponement or plain release. Time comes from a clock the tests
 * set by hand, so the retry interval of 60 seconds is checked to the second.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "relay/server/disk_queue_store.h"
#include "relay/server/queue_store.h"
#include "relay/server/tests/test_util.h"

namespace kv::relay {
namespace {

using test::Exists;
using test::MakeTempDir;
using test::ReadFile;
using test::WriteFile;

// ------------------------------------------------------------ header codec ---

TEST(QueueHeader, RoundTripsEveryField) {
  // An ordinary header, one with the highest time and empty texts, and one with each text at its
  // greatest allowed length.
  const QueueHeader cases[] = {
      {1700000000, 0, 0, "bob@example.com", "alice@example.org", "/home/u/logs/News_results.csv"},
      {0xffffffffu, 7, 4, "", "", ""},
      {5, 255, 2, std::string(kMaxAddress, 'r'), std::string(kMaxAddress, 's'), std::string(kMaxResultsPath, 'p')},
  };
  for (const auto& want : cases) {
    std::string bytes;
    ASSERT_EQ(EncodeQueueHeader(want, &bytes), HeaderError::None);
    // A message follows the header, as in a queue file, so that consumed can be checked: it must
    // point at the first byte after the header.
    bytes += "Subject: x\r\n\r\nbody\r\n.\r\n";
    QueueHeader got;
    size_t consumed = 0;
    EXPECT_EQ(DecodeQueueHeader(bytes, &got, &consumed), HeaderError::None);
    EXPECT_EQ(got, want);
    EXPECT_EQ(bytes.substr(consumed), "Subject: x\r\n\r\nbody\r\n.\r\n");
  }
}

TEST(QueueHeader, LayoutIsLittleEndianWithZeroTerminatedTexts) {
  std::string bytes;
  // Three numbers of four bytes come first: time, attempts, failure type. Each text then has a
  // length that counts its zero byte, so "ab" is stored with 3, "c" with 2 and the empty text with
  // 1. The time 0x01020304 starts with its lowest byte, 04.
  ASSERT_EQ(EncodeQueueHeader({0x01020304, 2, 3, "ab", "c", ""}, &bytes), HeaderError::None);
  // The length is passed because the text has zero bytes in it, at which a plain string literal
  // would end. The sum follows the fields in order and comes to 30 bytes.
  const std::string want("\x04\x03\x02\x01" "\x02\0\0\0" "\x03\0\0\0" "\x03\0\0\0" "ab\0" "\x02\0\0\0" "c\0"
                         "\x01\0\0\0" "\0", 4 + 4 + 4 + 4 + 3 + 4 + 2 + 4 + 1);
  EXPECT_EQ(bytes, want);
}

TEST(QueueHeader, EveryTruncatedPrefixIsAnError) {
  std::string bytes;
  ASSERT_EQ(EncodeQueueHeader({9, 1, 2, "to@x", "from@y", "/r.csv"}, &bytes), HeaderError::None);
  // n stops one short of the full header, so every cut is covered, inside numbers, lengths and
  // texts alike. The null for consumed shows that a caller may do without it.
  for (size_t n = 0; n < bytes.size(); ++n) {
    QueueHeader got;
    HeaderError e = DecodeQueueHeader(std::string_view(bytes).substr(0, n), &got, nullptr);
    EXPECT_NE(e, HeaderError::None) << "prefix " << n;
  }
}

TEST(QueueHeader, RejectsBadLengthsAndOverlongFields) {
  // Builds a header up to its first text: twelve zero bytes for the three numbers, the given
  // length with its lowest byte first, then 300 letters and no zero byte among them.
  auto withLen = [](uint32_t len) {
    std::string b(12, '\0');
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    b += std::string(300, 'a');
    return b;
  };
  // The length counts the zero byte, so 0 is impossible and kMaxAddress + 1 is the most a valid
  // field can have; kMaxAddress + 2 is the first value beyond it. Both ends give the same error,
  // as does the largest 32-bit number.
  struct Case {
    std::string data;
    HeaderError want;
  } cases[] = {
      {withLen(0), HeaderError::FieldTooLong},
      {withLen(kMaxAddress + 2), HeaderError::FieldTooLong},
      {withLen(0xffffffffu), HeaderError::FieldTooLong},
      {withLen(5), HeaderError::MissingZero},  // "aaaa" + 'a' instead of the zero byte
  };
  for (const auto& c : cases) {
    QueueHeader got;
    EXPECT_EQ(DecodeQueueHeader(c.data, &got, nullptr), c.want);
  }
  std::string out;
  // The encoder holds to the limits of the decoder, so an address or path that could not be read
  // back is refused before it is written.
  EXPECT_EQ(EncodeQueueHeader({0, 0, 0, std::string(kMaxAddress + 1, 'x'), "", ""}, &out),
            HeaderError::FieldTooLongToWrite);
  EXPECT_EQ(EncodeQueueHeader({0, 0, 0, "", "", std::string(kMaxResultsPath + 1, 'x')}, &out),
            HeaderError::FieldTooLongToWrite);
}

// ------------------------------------------------------- names and numbers ---

TEST(QueueNames, NumbersNamesAndFailureFiles) {
  // The number is what follows the dot, or the whole name if there is no dot. Reading stops at the
  // first character that is no digit, so "12abc" gives 12, no digits give 0, and a number too
  // large for 32 bits gives the highest value. The failure file takes its name from the part
  // before the dot, so the entries of one project share a file.
  struct {
    const char* name;
    uint32_t number;
    const char* failureFile;
  } cases[] = {
      {"12", 12, "12.csv"},
      {"abc", 0, "abc.csv"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e.7", 7, "0f8fad5b-d9cb-469f-a165-70867728950e.csv"},
      {".5", 5, ".csv"},
      {"x.12abc", 12, "x.csv"},
      {"99999999999", 0xffffffffu, "99999999999.csv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueueEntryNumber(c.name), c.number) << c.name;
    EXPECT_EQ(FailureFileName(c.name), c.failureFile) << c.name;
  }
  EXPECT_EQ(NextQueueNumber({}), 1u);
  // The next number is one above the highest in use, whatever project the entries belong to: 3 and
  // 7 give 8. A name without a number counts as 0.
  EXPECT_EQ(NextQueueNumber({"3", "0f8fad5b.7"}), 8u);
  EXPECT_EQ(NextQueueNumber({"abc"}), 1u);
  EXPECT_EQ(QueueEntryName("", 4), ".4");
}

TEST(QueueNames, ProjectIdentifierTakesOnlyGuidCharacters) {
  // The identifier becomes the first part of a file name, so only hexadecimal digits of either
  // case and hyphens pass. A slash could leave the folder, and a dot would blur where the entry's
  // number starts. Empty is allowed and gives names such as ".1".
  struct {
    const char* pid;
    bool ok;
  } cases[] = {
      {"", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"../../etc/passwd", false},
      {"a/b", false},
      {"abc.def", false},
      {"ab cd", false},
      {"g123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidProjectId(c.pid), c.ok) << c.pid;
  // Each character would be allowed; it is the length of 65 that is refused.
  EXPECT_FALSE(ValidProjectId(std::string(65, 'a')));
}

TEST(QueueNames, DueRule) {
  // An entry that has been tried is due once 60 seconds have passed since its stored time, so one
  // from 1000 is due at 1060 and not at 1059. In the last case time plus 60 does not fit in 32
  // bits and would wrap to 44, which looks long past; in truth only 15 seconds have gone by.
  struct {
    uint32_t time, attempts, now;
    bool due;
  } cases[] = {
      {5000, 0, 1000, true},    // never tried: due at once, even with a future time
      {1000, 2, 1059, false},
      {1000, 2, 1060, true},
      {0xfffffff0u, 1, 0xffffffffu, false},  // no wrap-around near the end of the range
  };
  for (const auto& c : cases) EXPECT_EQ(IsDue(c.time, c.attempts, c.now, 60), c.due) << c.now;
}

TEST(MessageId, FormatAndNoRepeatWithinATick) {
  std::set<std::string> seen;
  // Many identifiers are made within one tick of any clock, so they cannot differ by the time
  // alone.
  for (int i = 0; i < 20000; ++i) {
    std::string id = MakeMessageId();
    // The least possible size: the opening bracket, at least one character, twelve letters and the
    // ten characters of "@KvMailer>". It has to hold before the substr calls below count back 22
    // characters from the end.
    ASSERT_GE(id.size(), 2u + 12 + 10);
    EXPECT_EQ(id.front(), '<');
    EXPECT_EQ(id.substr(id.size() - 10), "@KvMailer>");
    std::string letters = id.substr(id.size() - 22, 12);
    for (char c : letters) EXPECT_TRUE(c >= 'A' && c <= 'Y') << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

// ------------------------------------------- one contract, both stores ---

struct FakeClock {
  // Atomic because the store may ask for the time from several threads at once, as in the test of
  // concurrent messages.
  std::atomic<uint32_t> now{1000};
  // The function refers to this object and does not copy the time, so a test that sets now moves
  // the store's clock too. The clock has to outlive the store.
  Clock fn() {
    return [this] { return now.load(); };
  }
};

// Lets the contract tests reach either store through one interface. The clock sits in the base
// class, so it is built before the store in the derived class and destroyed after it.
class StoreFixture {
 public:
  virtual ~StoreFixture() = default;
  virtual QueueStore& store() = 0;
  FakeClock clock;
};

class MemoryFixture : public StoreFixture {
 public:
  MemoryFixture() : s_(60, clock.fn()) {}
  QueueStore& store() override { return s_; }
  MemoryQueueStore s_;
};

class DiskFixture : public StoreFixture {
 public:
  // dir_ is declared before s_ and so is ready when the store is built from it. The folder is
  // given here with a final slash and in DiskQueue without one; the store takes both. No log
  // function is passed, which is allowed.
  DiskFixture() : dir_(MakeTempDir("queue")), s_(dir_ + "/", 60, clock.fn(), nullptr) {}
  QueueStore& store() override { return s_; }
  std::string dir_;
  DiskQueueStore s_;
};

template <class F>
class QueueStoreContract : public ::testing::Test {
 protected:
  // Built anew for each test, so the queue starts empty and numbering starts at 1.
  F f;
  QueueStore& store() { return f.store(); }
  // Queues one message and returns the names of its entries in the order of the recipients. The
  // pieces of seven bytes cut through line ends and dots, so the store cannot count on whole
  // lines.
  std::vector<std::string> Queue(const std::string& body, const std::vector<std::string>& rcpts,
                                 const std::string& pid = "0f8fad5b-d9cb-469f-a165-70867728950e") {
    std::string err;
    auto in = store().Begin(&err);
    // A function that returns a value cannot use ASSERT, so the failure is noted here and the next
    // line leaves before the null is used.
    EXPECT_TRUE(in) << err;
    if (!in) return {};
    // Written in pieces, as a session does.
    for (size_t i = 0; i < body.size(); i += 7) EXPECT_TRUE(in->Append(body.substr(i, 7), &err)) << err;
    std::vector<std::string> names;
    EXPECT_TRUE(in->Commit("from@a.test", rcpts, pid, "/logs/r.csv", &names, &err)) << err;
    return names;
  }
  // The buffer of five bytes forces many reads, so the entry has to keep its place between them.
  // Read returns 0 at the end and a negative number on an error; the check after the loop tells
  // the two apart.
  static std::string ReadAll(QueueEntry& e) {
    std::string out;
    char buf[5];
    long n;
    while ((n = e.Read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    return out;
  }
};

using Fixtures = ::testing::Types<MemoryFixture, DiskFixture>;
// Each TYPED_TEST below runs once for each store. Inherited members need this-> there, because the
// base class depends on the type parameter.
TYPED_TEST_SUITE(QueueStoreContract, Fixtures);

TYPED_TEST(QueueStoreContract, OneEntryPerRecipientWithItsHeaderAndTheBody) {
  // The doubled dot and the closing line with a single dot are stored as they came in. The queue
  // does not undo the dot coding of the mail protocol.
  const std::string body = "Subject: hi\r\n\r\nline 1\r\n..dot\r\n.\r\n";
  auto names = this->Queue(body, {"a@x.test", "b@x.test", "c@x.test"});
  const std::string pid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_EQ(names, (std::vector<std::string>{pid + ".1", pid + ".2", pid + ".3"}));
  EXPECT_EQ(this->store().List(), names);
  for (const char* want : {"a@x.test", "b@x.test", "c@x.test"}) {
    // Each turn removes its entry at the end, so the next pick gives the next recipient. An entry
    // left in the queue would come up again, since it has never been tried.
    auto e = this->store().NextDue();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->headerError(), HeaderError::None);
    EXPECT_EQ(e->header().recipient, want);
    EXPECT_EQ(e->header().sender, "from@a.test");
    EXPECT_EQ(e->header().resultsPath, "/logs/r.csv");
    EXPECT_EQ(e->header().attempts, 0u);
    EXPECT_EQ(e->header().time, 1000u);
    EXPECT_EQ(this->ReadAll(*e), body);
    // Reading twice with a Rewind between them must give the whole body again, and not the rest or
    // the header.
    EXPECT_TRUE(e->Rewind());
    EXPECT_EQ(this->ReadAll(*e), body);
    std::string err;
    EXPECT_TRUE(e->Remove(&err)) << err;
  }
  EXPECT_FALSE(this->store().NextDue());
  EXPECT_TRUE(this->store().List().empty());
}

TYPED_TEST(QueueStoreContract, HeldEntriesAreSkippedAndComeBackWhenReleased) {
  this->Queue("m\r\n.\r\n", {"a@x.test", "b@x.test"}, "");
  // The returned object is the claim on the entry. As long as it lives no other pick can get that
  // entry, which keeps two deliveries from sending the same message.
  auto first = this->store().NextDue();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), ".1");
  auto second = this->store().NextDue();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name(), ".2");
  EXPECT_FALSE(this->store().NextDue());
  first.reset();  // released without removal: back in the queue
  auto again = this->store().NextDue();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name(), ".1");
}

TYPED_TEST(QueueStoreContract, FailedAttemptWaitsForTheRetryInterval) {
  this->Queue("m\r\n.\r\n", {"a@x.test"});
  {
    auto e = this->store().NextDue();
    ASSERT_TRUE(e);
    std::string err;
    // Recording a failure adds one attempt and stores the type and the present time, 1000. The
    // block then ends and releases the entry, so that only the retry interval can hold it back
    // afterwards.
    ASSERT_TRUE(e->RecordFailedAttempt(4, &err)) << err;
    EXPECT_EQ(e->header().attempts, 1u);
  }
  // One second short of 1000 + 60, then exactly on it.
  this->f.clock.now = 1059;
  EXPECT_FALSE(this->store().NextDue());
  this->f.clock.now = 1060;
  auto e = this->store().NextDue();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->header().attempts, 1u);
  EXPECT_EQ(e->header().failureType, 4u);
  EXPECT_EQ(e->header().time, 1000u);
  EXPECT_EQ(e->header().recipient, "a@x.test");
}

// An entry whose outcome could not be booked waits as long as it was told,
// its stored counters untouched; the others are picked meanwhile.
TYPED_TEST(QueueStoreContract, APostponedEntryWaitsWithItsCountersUnchanged) {
  this->Queue("m\r\n.\r\n", {"a@x.test", "b@x.test"}, "");
  {
    auto e = this->store().NextDue();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name(), ".1");
    // The clock stands at 1000, so the entry may be picked again from 1030 on.
    e->Postpone(30);
  }
  auto other = this->store().NextDue();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name(), ".2");
  EXPECT_FALSE(this->store().NextDue());
  this->f.clock.now = 1029;
  EXPECT_FALSE(this->store().NextDue());
  this->f.clock.now = 1030;
  auto e = this->store().NextDue();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name(), ".1");
  // An entry without attempts would be due at once by its header. The wait is therefore not kept
  // in the header, which still shows no attempt and the old time.
  EXPECT_EQ(e->header().attempts, 0u);
  EXPECT_EQ(e->header().time, 1000u);
  EXPECT_EQ(this->store().List(), (std::vector<std::string>{".1", ".2"}));
}

TYPED_TEST(QueueStoreContract, DueEntriesComeInNameOrder) {
  // Three messages; the middle one has failed recently and is not due.
  this->Queue("1\r\n.\r\n", {"a@x.test"}, "BB");
  // The number goes on across projects, so the names are BB.1, aa.2 and cc.3. aa.2 is picked first
  // although capital letters come earlier in byte order: the order takes no notice of case.
  this->Queue("2\r\n.\r\n", {"b@x.test"}, "aa");
  this->Queue("3\r\n.\r\n", {"c@x.test"}, "cc");
  {
    auto e = this->store().NextDue();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name(), "aa.2");
    // The reason for a failure may be left out by passing null. The entry is released at the end
    // of the block and then waits, which leaves BB.1 and cc.3.
    e->RecordFailedAttempt(1, nullptr);
  }
  std::vector<std::string> order;
  // Entries picked in the loop are kept here. Were they released at once, the same first name
  // would come up for ever.
  std::vector<std::unique_ptr<QueueEntry>> held;
  while (auto e = this->store().NextDue()) {
    order.push_back(e->name());
    held.push_back(std::move(e));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"BB.1", "cc.3"}));
}

TYPED_TEST(QueueStoreContract, UncommittedAndRefusedMessagesLeaveNothing) {
  std::string err;
  {
    // Destroyed at the end of the block without a Commit, which must leave nothing in the queue.
    auto in = this->store().Begin(&err);
    ASSERT_TRUE(in);
    in->Append("half a message\r\n", &err);
  }
  auto in = this->store().Begin(&err);
  ASSERT_TRUE(in);
  in->Append("x\r\n.\r\n", &err);
  std::vector<std::string> names;
  // Three refusals for three reasons: a project identifier that could lead out of the folder, no
  // recipient at all, and an address too long for the header. None of them may leave an entry
  // behind, not even a part of one.
  EXPECT_FALSE(in->Commit("f@x", {"a@x"}, "../../etc", "", &names, &err));
  EXPECT_FALSE(in->Commit("f@x", {}, "", "", &names, &err));
  EXPECT_FALSE(in->Commit("f@x", {std::string(300, 'a')}, "", "", &names, &err));
  EXPECT_TRUE(this->store().List().empty());
  EXPECT_FALSE(this->store().NextDue());
}

TYPED_TEST(QueueStoreContract, ARestartedMessageCarriesNothingOfTheLastOne) {
  // One incoming message serves a connection: committed, given up, committed.
  std::string err;
  auto in = this->store().Begin(&err);
  ASSERT_TRUE(in) << err;
  std::vector<std::string> names;
  ASSERT_TRUE(in->Append("a longer first message\r\n.\r\n", &err));
  ASSERT_TRUE(in->Commit("f@x", {"a@x"}, "", "", &names, &err)) << err;
  // Restart makes the same object ready for the next message. It works after a Commit and, further
  // down, in the middle of a message that is dropped.
  ASSERT_TRUE(in->Restart(&err)) << err;
  EXPECT_EQ(in->size(), 0u);
  ASSERT_TRUE(in->Append("given up\r\n", &err));
  ASSERT_TRUE(in->Restart(&err)) << err;
  ASSERT_TRUE(in->Append("second\r\n.\r\n", &err));
  std::vector<std::string> second;
  ASSERT_TRUE(in->Commit("g@x", {"b@x", "c@x"}, "", "", &second, &err)) << err;
  // Clearing empties the incoming message only; the entries already committed keep their text, as
  // the loop below shows.
  in->Clear();
  EXPECT_EQ(in->size(), 0u);
  names.insert(names.end(), second.begin(), second.end());
  ASSERT_EQ(names.size(), 3u);
  // The second message has two recipients, so its text is expected twice. Nothing of the first
  // message or of the one given up may appear in it.
  const std::string want[] = {"a longer first message\r\n.\r\n", "second\r\n.\r\n", "second\r\n.\r\n"};
  std::vector<std::unique_ptr<QueueEntry>> held;  // so that the next pick is the next entry
  for (size_t i = 0; i < 3; ++i) {
    held.push_back(this->store().NextDue());
    ASSERT_TRUE(held.back());
    EXPECT_EQ(held.back()->name(), names[i]);
    EXPECT_EQ(this->ReadAll(*held.back()), want[i]) << names[i];
  }
}

TYPED_TEST(QueueStoreContract, ConcurrentMessagesNeverShareANumber) {
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<std::string> all;
  // Eight threads queue ten messages for two recipients each, which makes 160 entries. The set of
  // numbers reaches that size only if no number was given out twice.
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string err;
        auto in = this->store().Begin(&err);
        ASSERT_TRUE(in);
        std::string message = "m";
        message += std::to_string(t);
        message += "\r\n.\r\n";
        in->Append(message, &err);
        std::vector<std::string> names;
        ASSERT_TRUE(in->Commit("f@x", {"a@x", "b@x"}, "", "", &names, &err)) << err;
        // The lock guards only the test's own list and is taken after the Commit, so the stores'
        // own locking is still put to the test.
        std::lock_guard lk(mu);
        all.insert(all.end(), names.begin(), names.end());
      }
    });
  for (auto& t : ts) t.join();
  std::set<uint32_t> numbers;
  for (const auto& n : all) numbers.insert(QueueEntryNumber(n));
  EXPECT_EQ(numbers.size(), 160u);
  EXPECT_EQ(this->store().List().size(), 160u);
}

// ------------------------------------------------------- disk specifics ---

class DiskQueue : public ::testing::Test {
 protected:
  // The order of these members matters: the store below uses the clock, the folder, the list and
  // the mutex, so they have to be built before it and destroyed after it.
  FakeClock clock;
  std::string dir = MakeTempDir("disk");
  std::vector<std::string> logLines;
  std::mutex logMu;
  // Log lines are collected so that the tests can look for a text or count how often it was told.
  // The mutex allows for calls from more than one thread.
  DiskQueueStore store{dir, 60, clock.fn(), [this](const std::string& l) {
                         std::lock_guard lk(logMu);
                         logLines.push_back(l);
                       }};
  std::string que() { return dir + "/Que/"; }
};

TEST_F(DiskQueue, NumbersFollowTheHighestFileInTheFolder) {
  // The store object exists already, so the files are put in before its first use and not before
  // its making. It still has to count them: the folder is looked at later than the constructor.
  std::filesystem::create_directories(que());
  WriteFile(que() + "3", "");
  WriteFile(que() + "0f8fad5b.7", "");
  WriteFile(que() + "abc", "");
  std::filesystem::create_directories(que() + "99");  // folders do not count
  std::string err;
  auto in = store.Begin(&err);
  ASSERT_TRUE(in) << err;
  in->Append(".\r\n", &err);
  std::vector<std::string> names;
  ASSERT_TRUE(in->Commit("f@x", {"a@x"}, "ABC", "", &names, &err)) << err;
  // The highest file number is 7, from another project; the folder 99 is passed over and "abc" has
  // no number. So the new entry gets 8 under its own project.
  EXPECT_EQ(names, std::vector<std::string>{"ABC.8"});
}

TEST_F(DiskQueue, FileOnDiskHoldsHeaderThenMessageAndTmpIsEmptyAfterCommit) {
  std::string err;
  auto in = store.Begin(&err);
  ASSERT_TRUE(in);
  in->Append("Subject: s\r\n\r\nb\r\n.\r\n", &err);
  std::vector<std::string> names;
  ASSERT_TRUE(in->Commit("f@x", {"t@y"}, "", "/r.csv", &names, &err));
  // The incoming message is let go before the folders are looked at, so that whatever it still
  // holds in tmp is gone.
  in.reset();
  std::string want;
  // The time is that of the test clock, 1000, with no attempts and no failure. The file must be
  // exactly this header and then the message, without anything between or after.
  EncodeQueueHeader({1000, 0, 0, "t@y", "f@x", "/r.csv"}, &want);
  EXPECT_EQ(ReadFile(que() + ".1"), want + "Subject: s\r\n\r\nb\r\n.\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(que() + "tmp"));
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), "Creating que file: " + que() + ".1"), logLines.end());
}

TEST_F(DiskQueue, HalfReceivedMessagesAreNeverDeliveredAndAreDiscardedAtStart) {
  std::string err;
  auto in = store.Begin(&err);
  ASSERT_TRUE(in);
  in->Append("Subject: half\r\n", &err);
  // The message has been begun and not committed, so it is neither picked nor listed.
  EXPECT_FALSE(store.NextDue());
  EXPECT_TRUE(store.List().empty());
  // As if the relay had died: files left in tmp, a new store starts.
  std::filesystem::create_directories(que() + "tmp");
  WriteFile(que() + "tmp/17", "partial");
  // A second store on the same folder plays the relay after a restart; DiscardIncomplete is the
  // call that empties tmp of what was left there.
  DiskQueueStore next(dir, 60, clock.fn(), nullptr);
  next.DiscardIncomplete();
  EXPECT_FALSE(Exists(que() + "tmp/17"));
  EXPECT_FALSE(next.NextDue());
}

TEST_F(DiskQueue, DamagedHeaderIsHandedOutWithItsError) {
  std::filesystem::create_directories(que());
  // Holds the time 1 and 2 attempts, so the header ends before the failure type. The length is
  // given because of the zero bytes.
  WriteFile(que() + "A.1", std::string("\x01\0\0\0\x02\0\0\0", 8));  // ends after the attempts
  WriteFile(que() + "B.2", std::string("\x01\0", 2));                   // not even a time
  auto a = store.NextDue();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name(), "A.1");
  EXPECT_EQ(a->headerError(), HeaderError::Truncated);
  // Fields read before the break keep their values. With 2 attempts and the time 1 the entry has
  // been due since 61, well before the clock's 1000.
  EXPECT_EQ(a->header().attempts, 2u);
  auto b = store.NextDue();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->headerError(), HeaderError::Truncated);
  // Not even the time is complete here, so the attempts stay 0 and the entry counts as never
  // tried. It is handed out at once with its error, so the caller can deal with it instead of the
  // file lying unseen in the queue.
  EXPECT_EQ(b->header().attempts, 0u);
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), "Error reading file: " + que() + "B.2"), logLines.end());
}

TEST_F(DiskQueue, FailedAttemptIsStoredOnDisk) {
  std::string err;
  auto in = store.Begin(&err);
  in->Append(".\r\n", &err);
  std::vector<std::string> names;
  ASSERT_TRUE(in->Commit("f@x", {"t@y"}, "", "", &names, &err));
  {
    auto e = store.NextDue();
    ASSERT_TRUE(e);
    // Moved on between queueing and failure, so the stored time shows which of the two it is: the
    // time of the attempt, 2000.
    clock.now = 2000;
    ASSERT_TRUE(e->RecordFailedAttempt(2, &err)) << err;
  }
  QueueHeader h;
  // The file is read directly and not through the store, so this shows the change on disk and not
  // one kept in memory.
  ASSERT_EQ(DecodeQueueHeader(ReadFile(que() + ".1"), &h, nullptr), HeaderError::None);
  EXPECT_EQ(h.time, 2000u);
  EXPECT_EQ(h.attempts, 1u);
  EXPECT_EQ(h.failureType, 2u);
  EXPECT_EQ(h.recipient, "t@y");
}


TEST_F(DiskQueue, SmallMessagesStayInMemoryLargeOnesGoToASpoolFile) {
  // Ten lines make 323 bytes with the closing dot and 9000 lines make 313893, so the limit for
  // holding a message in memory lies somewhere between the two.
  struct Case {
    const char* what;
    size_t lines;
    bool spooled;
  } cases[] = {{"small", 10, false}, {"larger than the memory limit", 9000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    for (size_t i = 0; i < c.lines; ++i) body += "line " + std::to_string(i) + " of a message, some text\r\n";
    body += ".\r\n";
    std::string err;
    auto in = store.Begin(&err);
    ASSERT_TRUE(in) << err;
    // Pieces of 511 bytes do not line up with the lines, so the change from memory to file can
    // fall in the middle of one.
    for (size_t i = 0; i < body.size(); i += 511) ASSERT_TRUE(in->Append(body.substr(i, 511), &err)) << err;
    EXPECT_EQ(in->size(), body.size());
    // The only sign of spooling seen from outside is a file in tmp while the message is still
    // coming in.
    EXPECT_EQ(!std::filesystem::is_empty(que() + "tmp"), c.spooled);
    std::vector<std::string> names;
    ASSERT_TRUE(in->Commit("f@x", {"a@y", "b@y"}, "", "", &names, &err)) << err;
    in.reset();
    EXPECT_TRUE(std::filesystem::is_empty(que() + "tmp"));
    ASSERT_EQ(names.size(), 2u);
    for (const auto& n : names) {
      std::string bytes = ReadFile(que() + n);
      QueueHeader h;
      size_t used = 0;
      // used marks the end of the header. What follows must equal the whole body for both
      // recipients, whether it came from memory or from the spool file.
      ASSERT_EQ(DecodeQueueHeader(bytes, &h, &used), HeaderError::None);
      EXPECT_TRUE(bytes.substr(used) == body) << n;
    }
  }
}

TEST_F(DiskQueue, OneIncomingMessageServesMessagesInMemoryAndSpooled) {
  auto body = [](size_t lines, char tag) {
    std::string b;
    for (size_t i = 0; i < lines; ++i) b += std::string(1, tag) + " line " + std::to_string(i) + " of a message\r\n";
    return b + ".\r\n";
  };
  // The order of the cases is the point: small, spooled, spooled and dropped, small, spooled
  // again. Each has its own letter, so text left over from the one before would show up in the
  // comparison.
  struct Case {
    const char* what;
    std::string body;
    bool commit;
  } cases[] = {{"small", body(10, 'a'), true},          {"spooled", body(12000, 'b'), true},
               {"spooled, given up", body(12000, 'c'), false}, {"small after spooled", body(3, 'd'), true},
               {"spooled again", body(9000, 'e'), true}};
  std::string err;
  auto in = store.Begin(&err);
  ASSERT_TRUE(in) << err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Called before the first message as well, so a fresh object must accept a Restart too.
    ASSERT_TRUE(in->Restart(&err)) << err;
    for (size_t i = 0; i < c.body.size(); i += 4096)
      ASSERT_TRUE(in->Append(std::string_view(c.body).substr(i, 4096), &err)) << err;
    EXPECT_EQ(in->size(), c.body.size());
    std::vector<std::string> names;
    if (c.commit) {
      ASSERT_TRUE(in->Commit("f@x", {"a@y", "b@y"}, "", "", &names, &err)) << err;
    }
    in->Clear();
    EXPECT_TRUE(std::filesystem::is_empty(que() + "tmp"));  // no spool file left behind
    // For the message given up names is empty and the loop does nothing; the total below shows
    // that it made no entry.
    for (const auto& n : names) {
      std::string bytes = ReadFile(que() + n);
      QueueHeader h;
      size_t used = 0;
      ASSERT_EQ(DecodeQueueHeader(bytes, &h, &used), HeaderError::None);
      EXPECT_TRUE(bytes.substr(used) == c.body) << n;
    }
  }
  // Four of the five messages were committed, each for two recipients.
  EXPECT_EQ(store.List().size(), 8u);

  // Restart makes the checks of Begin: a queue that cannot take a message
  // refuses the next one.
  std::filesystem::remove_all(que() + "tmp");
  // A plain file where the folder should be stops any user from creating files below it, while
  // folder modes would not stop root.
  WriteFile(que() + "tmp", "not a folder");
  // Emptied first, so the text checked below can only come from this Restart.
  err.clear();
  EXPECT_FALSE(in->Restart(&err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(store.Begin(&err));
}

// ------------------------------------------------------------ the index ---

class DiskIndex : public DiskQueue {
 protected:
  // Queues a small message for one recipient under the project AB and returns its name, or an
  // empty string if that failed. Names follow the order of the calls: AB.1, AB.2 and so on.
  std::string Commit(const std::string& rcpt, const std::string& body = "m\r\n.\r\n") {
    std::string err;
    auto in = store.Begin(&err);
    EXPECT_TRUE(in) << err;
    if (!in) return {};
    in->Append(body, &err);
    std::vector<std::string> names;
    EXPECT_TRUE(in->Commit("f@x", {rcpt}, "AB", "", &names, &err)) << err;
    return names.empty() ? std::string() : names[0];
  }
  // Picks everything due now and gives it back; the names in pick order.
  static std::vector<std::string> DueNow(QueueStore& s) {
    // Holding the entries makes each pick move on to the next one, and ends the loop when none is
    // left. They are released together on return, so a call changes nothing in the queue.
    std::vector<std::unique_ptr<QueueEntry>> held;
    std::vector<std::string> names;
    while (auto e = s.NextDue()) {
      names.push_back(e->name());
      held.push_back(std::move(e));
    }
    return names;
  }
  // Records a failed attempt for the named entry. NextDue cannot be asked for a name, so entries
  // that come before it are held until the right one turns up; on return they and the failed one
  // are released.
  static void Fail(QueueStore& s, const std::string& name) {
    std::vector<std::unique_ptr<QueueEntry>> others;  // held until the end
    for (;;) {
      auto e = s.NextDue();
      ASSERT_TRUE(e) << name << " never came";
      if (e->name() != name) {
        others.push_back(std::move(e));
        continue;
      }
      std::string err;
      ASSERT_TRUE(e->RecordFailedAttempt(4, &err)) << err;
      return;
    }
  }
};

TEST_F(DiskIndex, EachChangeOfAnEntryMovesItInTheIndex) {
  // One entry per kind of change; after them only the due ones are picked,
  // the failed one waits exactly RetryInterval (60 s).
  const std::string kept = Commit("kept@x");        // added, never picked
  const std::string released = Commit("rel@x");     // claimed, then released
  const std::string retried = Commit("retry@x");    // claimed, failed attempt
  const std::string removed = Commit("gone@x");     // claimed, removed
  {
    auto a = store.NextDue();
    auto b = store.NextDue();
    auto c = store.NextDue();
    auto d = store.NextDue();
    ASSERT_TRUE(a && b && c && d);
    // All four are held at once, in the order they were queued, so that a further pick must find
    // nothing.
    EXPECT_EQ(std::vector<std::string>({a->name(), b->name(), c->name(), d->name()}),
              std::vector<std::string>({kept, released, retried, removed}));
    EXPECT_FALSE(store.NextDue()) << "every entry is claimed";
    std::string err;
    ASSERT_TRUE(c->RecordFailedAttempt(2, &err)) << err;
    ASSERT_TRUE(d->Remove(&err)) << err;
  }
  // The block has ended and the claims with it. The removed entry is gone, while the failed one is
  // still listed although it is not due.
  EXPECT_EQ(store.List(), std::vector<std::string>({kept, released, retried}));
  EXPECT_EQ(DueNow(store), std::vector<std::string>({kept, released}));
  clock.now = 1059;
  EXPECT_EQ(DueNow(store), std::vector<std::string>({kept, released}));
  clock.now = 1060;
  // The attempt was recorded at 1000, so the entry is back after 60 seconds, at its old place in
  // the order.
  EXPECT_EQ(DueNow(store), std::vector<std::string>({kept, released, retried}));
  // A new message after a removal still gets a number of its own.
  EXPECT_EQ(Commit("new@x"), "AB.5");
}

TEST_F(DiskIndex, ARestartedStoreFindsTheQueueAsItWasLeft) {
  const std::string due = Commit("due@x");
  const std::string waiting = Commit("wait@x");
  Fail(store, waiting);  // tried at 1000: due again from 1060
  std::filesystem::create_directories(que());
  // Eight bytes are a time of 1 and no attempts. The header is incomplete, yet with no attempts
  // the entry is due at once.
  WriteFile(que() + "old.9", std::string("\x01\0\0\0\0\0\0\0", 8));  // a short leftover, never tried

  clock.now = 1030;
  // A new store on the same folder knows only what the files say. At 1030 the failed entry must
  // still wait, which shows that its attempt was taken from disk.
  DiskQueueStore next(dir, 60, clock.fn(), nullptr);
  EXPECT_EQ(next.List(), std::vector<std::string>({due, waiting, "old.9"}));
  EXPECT_EQ(DueNow(next), std::vector<std::string>({due, "old.9"}));
  clock.now = 1060;
  std::vector<std::unique_ptr<QueueEntry>> held;
  std::vector<std::string> order;
  while (auto e = next.NextDue()) {
    order.push_back(e->name());
    if (e->name() == waiting) {
      EXPECT_EQ(e->header().attempts, 1u);
      EXPECT_EQ(e->header().recipient, "wait@x");
    }
    held.push_back(std::move(e));
  }
  EXPECT_EQ(order, std::vector<std::string>({due, waiting, "old.9"}));
  // Gives the entries back before a new message is queued.
  held.clear();
  // Numbering goes on after the highest file found.
  std::string err;
  auto in = next.Begin(&err);
  ASSERT_TRUE(in) << err;
  in->Append(".\r\n", &err);
  std::vector<std::string> names;
  ASSERT_TRUE(in->Commit("f@x", {"a@x"}, "", "", &names, &err)) << err;
  // One above old.9: the damaged leftover counts for the numbering as well, and numbers are not
  // counted for each project by itself.
  EXPECT_EQ(names, std::vector<std::string>{".10"});
}

TEST_F(DiskIndex, WaitingEntriesAreNotReadAgainUntilTheyFallDue) {
  const std::string name = Commit("a@x");
  Fail(store, name);
  // Changed on disk behind the store's back: the index does not look at the
  // file while it waits, so it is not picked before its time...
  std::string bytes = ReadFile(que() + name);
  // The time takes bytes 0 to 3, so byte 4 is the lowest byte of the attempts, which the failure
  // had set to 1.
  bytes[4] = 0;  // attempts 0 on disk
  WriteFile(que() + name, bytes);
  // By its changed file the entry would be due at once. That it still waits shows that the pick
  // goes by the index, where it is due at 1060.
  clock.now = 1059;
  EXPECT_FALSE(store.NextDue());
  // ...and once it is, the file has the last word on its counters.
  clock.now = 1060;
  auto e = store.NextDue();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->header().attempts, 0u);
}

TEST_F(DiskIndex, FilesDeletedOrAddedBehindTheStoreAreHandledSafely) {
  const std::string first = Commit("a@x");
  const std::string second = Commit("b@x");
  // Deleted from outside: dropped from the index when its turn comes.
  std::filesystem::remove(que() + first);
  auto e = store.NextDue();
  ASSERT_TRUE(e);
  // The first name is still in the index but its file is gone, so the same call goes on to the
  // next entry instead of returning nothing.
  EXPECT_EQ(e->name(), second);
  e.reset();
  EXPECT_EQ(store.List(), std::vector<std::string>{second});
  // A file put into the folder under the name the next message would get
  // is never overwritten: the message takes another number.
  WriteFile(que() + "AB.3", "theirs");
  const std::string third = Commit("c@x");
  // Numbers 1 and 2 are taken and the next would be 3. Which number is used instead is left open;
  // what counts is that the foreign file keeps its content and the message is stored in full.
  EXPECT_NE(third, "AB.3");
  EXPECT_EQ(ReadFile(que() + "AB.3"), "theirs");
  QueueHeader h;
  ASSERT_EQ(DecodeQueueHeader(ReadFile(que() + third), &h, nullptr), HeaderError::None);
  EXPECT_EQ(h.recipient, "c@x");
}

// With every descriptor of the process in use a due entry cannot be opened:
// the pick says why and hands out nothing, and the entry is picked as soon as
// a descriptor is free.
TEST_F(DiskIndex, AnEntryThatCannotBeOpenedForLackOfDescriptorsStaysDue) {
  const std::string name = Commit("a@x");
  ASSERT_EQ(store.List(), std::vector<std::string>{name});
  // The limit is process-wide: the pick runs in a child of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, since a gtest failure noted there would not reach the
  // parent. It leaves with _exit so that it does not run the exit handlers or flush the buffers it
  // shares with the parent's state.
  if (child == 0) {
    rlimit saved{};
    // Lowers the limit to what is open already, so that the next open fails with EMFILE. Exit code
    // 10 means that this preparation failed and not the store.
    if (!test::LimitDescriptorsToThoseOpen(&saved)) ::_exit(10);
    std::string shortage;
    // The reason comes back through the argument, which lets the caller tell a shortage from an
    // empty queue.
    if (store.NextDue(&shortage)) ::_exit(1);
    if (shortage.find(std::strerror(EMFILE)) == std::string::npos) ::_exit(2);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // With the limit back the same entry must be picked, and the text must stay empty, so that an
    // old reason is not taken for a new one.
    shortage.clear();
    auto e = store.NextDue(&shortage);
    ::_exit(e && e->name() == name && shortage.empty() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an entry was handed out, 2: no reason given, 3: not picked afterwards";
}

// ------------------------------------- folders and files it cannot write ---
// Each runs in a child process that is an ordinary user, so that modes bind
// it whoever runs the tests; the child says what went wrong.

// Collects what did not go as it should, for the parent to print.
struct Failures {
  // One line for each check that failed. The child returns it and the parent compares it with an
  // empty string, so a failure shows the whole list.
  std::string text;
  void Check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

// Counts the lines that have part anywhere in them, so a prefix such as "Queue folder" covers
// several kinds of line at once.
size_t CountLines(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += "  " + l + "\n";
  return all;
}

// An entry removed (delivered or given up) while its folder cannot be written
// is done all the same: never handed out again nor listed, whatever the clock
// says. The store deletes its file at the first look after the folder can be
// written, and tells in the log only a new reason, not the same one at every
// look (the delivery told the first).
TEST_F(DiskIndex, AnEntryWhoseFileCannotBeDeletedIsNeverHandedOutAgain) {
  const std::string done[] = {Commit("done@x"), Commit("also@x")};
  const std::string other = Commit("other@x");
  // Has to happen before the child gives up its rights, as the child must own the folder to change
  // its mode.
  ASSERT_TRUE(test::GiveToOrdinaryUser(dir));
  EXPECT_EQ(test::AsOrdinaryUser([&] {
              Failures f;
              // Deleting a file needs the right to write to its folder and not to the file itself.
              // Mode 0555 takes that away and still lets the store list the folder and open the
              // entries.
              if (::chmod(que().c_str(), 0555) != 0) return std::string("chmod: ") + std::strerror(errno);
              for (const auto& name : done) {
                auto e = store.NextDue();
                f.Check(e && e->name() == name, "the pick is not " + name);
                std::string err;
                // Tests e before using it, so a missing entry is noted as a failure and does not
                // crash the child.
                f.Check(e && !e->Remove(&err), "deleted in a folder that cannot be written");
                f.Check(err.find(que() + name + ": " + std::strerror(EACCES)) != std::string::npos,
                        "the reason is not told: " + err);
              }
              for (int look = 0; look < 3; ++look) {
                f.Check(DueNow(store) == std::vector<std::string>{other}, "handed out again");
                // Steps the clock by the store's own maintenance interval, so that each pick has
                // its upkeep due and could try the deletion again. The last step leaves it due for
                // the pick after the folder is opened up.
                clock.now += DiskQueueStore::kMaintenanceSeconds;
              }
              f.Check(store.List() == std::vector<std::string>{other}, "still listed");
              for (const auto& name : done)
                f.Check(Exists(que() + name), name + " went from a folder that cannot be written");
              // Remove has already given the reason to its caller, so the store does not put it in
              // the log as well while it stays the same.
              f.Check(CountLines(logLines, "Cannot delete que file") == 0, "the same reason told again");

              ::chmod(que().c_str(), 0755);
              f.Check(DueNow(store) == std::vector<std::string>{other}, "handed out once it could be deleted");
              for (const auto& name : done) {
                f.Check(!Exists(que() + name), name + " stays once the folder can be written");
                // The late deletion is logged once for each file, and the pick that sets it off
                // still returns only the other entry.
                f.Check(CountLines(logLines, "Deleting que file: " + que() + name) == 1, "its deletion is not told");
              }
              f.Check(store.List() == std::vector<std::string>{other}, "the list");
              return f.text;
            }),
            "")
      << Joined(logLines);
}

// The store knows a done entry's file by its identity: a file put under its
// name after it went (here as soon as the folder can be written again, before
// the store looks) is a new entry, picked like any other.
TEST_F(DiskIndex, ANewFileUnderADoneEntrysNameIsANewEntry) {
  const std::string done = Commit("done@x");
  ASSERT_TRUE(test::GiveToOrdinaryUser(dir));
  EXPECT_EQ(test::AsOrdinaryUser([&] {
              Failures f;
              if (::chmod(que().c_str(), 0555) != 0) return std::string("chmod: ") + std::strerror(errno);
              {
                auto e = store.NextDue();
                // The entry is done although its file stays, so from here on the store has this
                // name down for deletion.
                f.Check(e && !e->Remove(nullptr), "deleted in a folder that cannot be written");
              }
              ::chmod(que().c_str(), 0755);
              // A complete header with no attempts, so the new file is due at once and its
              // recipient tells it from the old one.
              std::string bytes;
              EncodeQueueHeader({1000, 0, 0, "again@x", "f@x", ""}, &bytes);
              ::unlink((que() + done).c_str());
              WriteFile(que() + done, bytes + "m\r\n.\r\n");
              // Written later than the entry it replaces (the inode number may
              // be the one that entry had).
              const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
              // Sets only the time of the last change and leaves the time of access alone. This
              // keeps the two files apart even if the new one was given the inode number of the
              // old.
              f.Check(::utimensat(AT_FDCWD, (que() + done).c_str(), later, 0) == 0, "utimensat");
              // Makes the upkeep due, so the store looks at the name it has down for deletion
              // before it picks. It must see that the file there is another one, and neither
              // delete it nor skip it.
              clock.now += DiskQueueStore::kMaintenanceSeconds;
              auto e = store.NextDue();
              f.Check(e && e->name() == done && e->header().recipient == "again@x", "the new file is not picked");
              return f.text;
            }),
            "")
      << Joined(logLines);
}

// The queue's folders that cannot be written are told once when it starts
// (with the folder and the reason) and once when it ends, however often the
// sessions ask and the picks look.
TEST_F(DiskQueue, AQueueFolderThatCannotBeWrittenIsToldOnceEachWay) {
  std::string why;
  // Both folders have to exist and be writable at the start, before they change hands and the
  // modes below are set.
  ASSERT_TRUE(store.CanStore(&why)) << why;
  ASSERT_TRUE(test::GiveToOrdinaryUser(dir));
  EXPECT_EQ(test::AsOrdinaryUser([&] {
              Failures f;
              // The text ends with the folder and the reason, so the line for the queue folder is
              // not found inside the one for tmp and the two can be counted apart.
              struct Case {
                std::string folder;
                std::string said;
              } cases[] = {{que(), "Queue folder cannot be written, new messages are refused: " + que() + ": " +
                                       std::strerror(EACCES)},
                           {que() + "tmp/", "Queue folder cannot be written, new messages are refused: " + que() +
                                                "tmp/: " + std::strerror(EACCES)}};
              for (const auto& c : cases) {
                if (::chmod(c.folder.c_str(), 0555) != 0) return std::string("chmod: ") + std::strerror(errno);
                // Asks and picks three times with the upkeep due each time. The reason goes to the
                // caller at every call, while the log gets it once.
                for (int i = 0; i < 3; ++i) {
                  std::string why;
                  f.Check(!store.CanStore(&why), c.folder + " can store");
                  f.Check(why == c.folder + ": " + std::strerror(EACCES), "why: " + why);
                  f.Check(!store.NextDue(), "a pick");
                  clock.now += DiskQueueStore::kMaintenanceSeconds;
                }
                f.Check(CountLines(logLines, c.said) == 1, "not told once: " + c.said);
                ::chmod(c.folder.c_str(), 0755);
                // The queue is empty, so the pick returns nothing; it is made for the upkeep,
                // which can notice that the folder is writable again. CanStore then agrees, and
                // the change is still told only once.
                f.Check(!store.NextDue(), "a pick");
                f.Check(store.CanStore(nullptr), c.folder + " cannot store once it can be written");
                f.Check(CountLines(logLines, "Queue folder can be written again: " + c.folder) == 1,
                        "the end is not told once for " + c.folder);
              }
              // Two folders, each with one line when the trouble starts and one when it ends. A
              // repeated line of either kind would raise the count.
              f.Check(CountLines(logLines, "Queue folder") == 4, "four changes, four lines");
              return f.text;
            }),
            "")
      << Joined(logLines);
}

// A queue file that cannot be opened for update stays due, is told in the log
// with its reason once however often the picks look, and is picked once it
// can be opened; should it fail again later, that is told again.
TEST_F(DiskIndex, AFileThatCannotBeOpenedIsToldOnceAndPickedWhenItCanBe) {
  const std::string name = Commit("a@x");
  const std::string path = que() + name;
  const std::string said = "Cannot open que file: " + path + ": " + std::strerror(EACCES);
  ASSERT_TRUE(test::GiveToOrdinaryUser(dir));
  EXPECT_EQ(test::AsOrdinaryUser([&] {
              Failures f;
              // The second round shows that the store forgets a reason once the file could be
              // opened: the same text then counts as news, so the total equals the round.
              for (size_t round = 1; round <= 2; ++round) {
                // Mode 0444 allows reading only. An entry has to be opened for update because a
                // failed attempt is written back into its header.
                if (::chmod(path.c_str(), 0444) != 0) return std::string("chmod: ") + std::strerror(errno);
                for (int i = 0; i < 3; ++i) {
                  f.Check(!store.NextDue(), "picked though it cannot be opened");
                  clock.now += DiskQueueStore::kMaintenanceSeconds;
                }
                f.Check(CountLines(logLines, said) == round, "not told once more in round " + std::to_string(round));
                f.Check(store.List() == std::vector<std::string>{name}, "not listed");
                ::chmod(path.c_str(), 0600);
                // Released at the end of the round without any outcome, so the entry is still due
                // when the next round begins.
                auto e = store.NextDue();
                f.Check(e && e->name() == name, "not picked once it can be opened");
              }
              return f.text;
            }),
            "")
      << Joined(logLines);
}

// A relay that starts on a queue folder it cannot list (another user's, no
// read right) delivers nothing from it, says why once, and takes the
// waiting messages in as soon as the folder can be read.
TEST_F(DiskIndex, AQueueFolderThatCannotBeListedIsToldOnceAndReadWhenItCanBe) {
  const std::string first = Commit("a@x"), second = Commit("b@x");
  ASSERT_TRUE(test::GiveToOrdinaryUser(dir));
  EXPECT_EQ(test::AsOrdinaryUser([&] {
              Failures f;
              std::vector<std::string> lines;
              // The store is made while the folder can still be read, yet the picks below fail.
              // The folder is thus read at the first use and not in the constructor.
              DiskQueueStore started{dir, 60, clock.fn(), [&](const std::string& l) { lines.push_back(l); }};
              // Mode 0300 allows entering and writing but not listing, so files could be opened by
              // name while the store has no way to learn the names.
              if (::chmod(que().c_str(), 0300) != 0) return std::string("chmod: ") + std::strerror(errno);
              const std::string said = "Cannot read the queue folder, its messages wait until it can be read: " +
                                       que() + ": " + std::strerror(EACCES);
              for (int i = 0; i < 3; ++i) f.Check(!started.NextDue(), "picked from a folder it cannot read");
              f.Check(CountLines(lines, said) == 1, "not told once");
              ::chmod(que().c_str(), 0700);
              std::vector<std::string> picked = DueNow(started);
              // Both lists are sorted, so this checks that each message came once and leaves the
              // order to other tests.
              std::sort(picked.begin(), picked.end());
              std::vector<std::string> want{first, second};
              std::sort(want.begin(), want.end());
              f.Check(picked == want, "the waiting messages not picked once each");
              f.Check(CountLines(lines, "Queue folder can be read again: " + que()) == 1, "not told it can be read");
              // Counted again after the folder was read, since the change back must not repeat the
              // first line.
              f.Check(CountLines(lines, said) == 1, "told more than once");
              return f.text;
            }),
            "");
}

TEST_F(DiskIndex, NewEntriesWakeTheListener) {
  std::atomic<int> calls{0};
  // The listener refers to a local variable, while the store belongs to the fixture and lives on
  // after the test body. It is therefore taken out again before the body ends.
  store.SetQueuedListener([&] { ++calls; });
  Commit("a@x");
  EXPECT_EQ(calls.load(), 1);
  // An empty function removes the listener; the message queued after it is stored without a call.
  store.SetQueuedListener({});
  Commit("b@x");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace kv::relay
