// The log windows' line buffer, the send log file and the output bar's
// small rules.
#include "mailer/views/log_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text/text.h"

namespace kv::mailer::views {
namespace {

// Returns a path in a folder named after the process id, so test programs running side by side do
// not share files. A leftover of the same name is removed, so the file does not exist yet when a
// test gets its path.
std::string Scratch(const std::string& name) {
  const char* tmp = std::getenv("KV_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("views_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto p = dir / name;
  std::filesystem::remove(p);
  return p.string();
}

// Reads in binary, so that "\r\n" is compared byte for byte. A missing file also gives an empty
// string; a test that cares about the difference must ask for existence as well.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A line costs its characters plus two, so the thirty lines come to 260 against a limit of 100 and
// the oldest must go. Marking them shown at every seventh line makes the trimming meet both shown
// and waiting lines.
TEST(LogBuffer, TrimsOldestLinesBelowTheLimit) {
  LogBuffer buf(100);
  for (int i = 0; i < 30; ++i) {
    buf.Append("line " + std::to_string(i), i % 2 ? kDarkRed : kBlack);  // 6 or 7 chars + 2
    EXPECT_TRUE(buf.pending());
    if (i % 7 == 0) buf.MarkShown();
    EXPECT_LT(buf.size(), 100u);
  }
  buf.MarkShown();
  EXPECT_FALSE(buf.pending());
  // The lines held are the newest, in order, numbered after those dropped.
  ASSERT_FALSE(buf.lines().empty());
  // The first number equals the count of lines dropped, so adding the index gives back the number
  // the line was appended with.
  for (size_t i = 0; i < buf.lines().size(); ++i)
    EXPECT_EQ(buf.lines()[i].text, "line " + std::to_string(buf.firstNumber() + i));
  EXPECT_EQ(buf.lines().back().text, "line 29");
  EXPECT_EQ(buf.lines().back().colour, kDarkRed);
  EXPECT_NE(buf.lines().front().text, "line 0");
}

// The burst costs 190 against a limit of 50, so the line already shown goes, and so do burst lines
// that were never shown.
TEST(LogBuffer, BurstLargerThanTheWindowDropsEveryShownLine) {
  LogBuffer buf(50);
  buf.Append("first", kBlack);
  buf.MarkShown();
  for (int i = 0; i < 20; ++i) buf.Append("burst " + std::to_string(i), kNavy);
  EXPECT_TRUE(buf.pending());
  for (const auto& l : buf.lines()) EXPECT_EQ(l.text.find("first"), std::string::npos);
  EXPECT_EQ(buf.lines().back().text, "burst 19");
  EXPECT_GE(buf.firstNumber(), 1u);
}

TEST(LogBuffer, SingleOverlongLineEnds) {
  // The lengths sit around the edge: with two added for the line break, limit - 3 just fits below
  // the limit, while limit - 2 reaches it and must be cut.
  for (size_t len : {kLogWindowLimit - 3, kLogWindowLimit - 2, kLogWindowLimit, kLogWindowLimit * 3}) {
    LogBuffer buf;
    buf.Append("before", kBlack);
    buf.Append(std::string(len, 'x'), kBlack);
    EXPECT_LT(buf.size(), kLogWindowLimit) << len;
    ASSERT_EQ(buf.lines().size(), 1u) << len;
    buf.Append("after", kBlack);
    EXPECT_LT(buf.size(), kLogWindowLimit);
    EXPECT_EQ(buf.lines().back().text, "after");
  }
  // Cut on a character, not inside one.
  LogBuffer small(10);
  // Seven characters plus two make 9, the most that stays below 10. Each character here takes two
  // bytes, so counting bytes would cut earlier.
  small.Append("ééééééééééé", kBlack);
  EXPECT_EQ(small.lines().back().text, "ééééééé");
  EXPECT_EQ(small.lines().back().chars, 7u);
}

// A window that draws from the buffer: lines keep their numbers while the
// oldest go, MarkShown leaves nothing waiting.
TEST(LogBuffer, LineNumbersCountDroppedLines) {
  LogBuffer b(30);  // three lines of "line N" (6 + 2 each)
  for (int i = 0; i < 5; ++i) b.Append("line " + std::to_string(i), kBlack);
  ASSERT_EQ(b.lines().front().text, "line 2");
  EXPECT_EQ(b.firstNumber(), 2u);
  EXPECT_TRUE(b.pending());
  b.MarkShown();
  EXPECT_FALSE(b.pending());
  b.Clear();
  // Clear counts the three lines held as dropped, 2 + 3 = 5, so numbers are not used again. It
  // also leaves the buffer pending, because the window still has to be emptied.
  EXPECT_EQ(b.firstNumber(), 5u);
  EXPECT_TRUE(b.pending());
  b.MarkShown();
  EXPECT_FALSE(b.pending());
  b.Append("next", kBlack);
  EXPECT_EQ(b.firstNumber(), 5u);
  // The offset is in bytes: "a" takes one and the accented letter two, so character 2 starts at
  // byte 3. The literal is split to keep "b" out of the hex escape. A count past the end gives the
  // text's length.
  EXPECT_EQ(CharOffset("a\xC3\xA9" "b", 2), 3u);
  EXPECT_EQ(CharOffset("ab", 5), 2u);
}

TEST(LogBuffer, ClearEmptiesTheWindow) {
  LogBuffer buf;
  buf.Append("a", kBlack);
  buf.MarkShown();
  buf.Clear();
  EXPECT_TRUE(buf.pending());
  EXPECT_EQ(buf.size(), 0u);
  buf.Append("b", kBlack);
  ASSERT_EQ(buf.lines().size(), 1u);
  EXPECT_EQ(buf.lines().front().text, "b");
}

class SendLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { kv::text::SetAnsiCharsetForTesting("UTF-8"); }
  // One test switches to ISO-8859-1; the setting must not carry over into the next test.
  void TearDown() override { kv::text::SetAnsiCharsetForTesting(""); }
  std::string path_ = Scratch("kvmailer.log");
};

TEST_F(SendLogFileTest, LinesSeparatorAndSwitch) {
  {
    SendLogFile f;
    ASSERT_TRUE(f.Open(path_));
    f.Write("one");
    f.SetWriteToFile(false);
    f.Write("hidden");
    f.SetWriteToFile(true);
    f.Write("two");
    // A second writer is refused while this one holds the file.
    SendLogFile other;
    EXPECT_FALSE(other.Open(path_));
    EXPECT_FALSE(other.IsOpen());
  }
  EXPECT_EQ(Read(path_), "one\r\ntwo\r\n");
  {
    SendLogFile f;  // the next start of the program
    ASSERT_TRUE(f.Open(path_));
    f.Write("three");
  }
  // A file that already has content gets two empty lines before the new session's first line.
  EXPECT_EQ(Read(path_), "one\r\ntwo\r\n\r\n\r\nthree\r\n");
}

TEST_F(SendLogFileTest, FileKeepsWhatTheWindowDrops) {
  SendLogFile f;
  ASSERT_TRUE(f.Open(path_));
  LogBuffer buf;
  const std::string line(1000, 'y');
  for (int i = 0; i < 100; ++i) {
    buf.Append(line, kBlack);
    f.Write(line);
  }
  EXPECT_LT(buf.lines().size(), 100u);
  // Each line is 1000 bytes plus "\r\n". The file is read while still open, so ungathered lines
  // must reach it without waiting for the close.
  EXPECT_EQ(Read(path_).size(), 100u * 1002u);
}

TEST_F(SendLogFileTest, DeleteAndReopenLeavesAnEmptyFileWithoutSeparator) {
  {
    std::ofstream(path_, std::ios::binary) << "old\r\n";
  }
  SendLogFile f;
  ASSERT_TRUE(f.Open(path_));
  // The old content would call for a separator, but the file created afresh has none to set apart,
  // so "new" begins at its first byte.
  ASSERT_TRUE(f.DeleteAndReopen());
  EXPECT_EQ(Read(path_), "");
  f.Write("new");
  EXPECT_EQ(Read(path_), "new\r\n");
}

TEST_F(SendLogFileTest, LinesAreWrittenInTheAnsiCharset) {
  kv::text::SetAnsiCharsetForTesting("ISO-8859-1");
  SendLogFile f;
  ASSERT_TRUE(f.Open(path_));
  f.Write("caf\xC3\xA9");
  EXPECT_EQ(Read(path_), "caf\xE9\r\n");
}

// Gathered lines reach the file at Sync, when enough wait, when writing is
// switched off, and when the file is closed; never twice, never lost.
TEST_F(SendLogFileTest, GatheredLinesReachTheFile) {
  {
    SendLogFile f;
    ASSERT_TRUE(f.Open(path_));
    f.SetGathering(true);
    f.Write("one");
    f.Write("two");
    EXPECT_EQ(Read(path_), "");
    f.Sync();
    EXPECT_EQ(Read(path_), "one\r\ntwo\r\n");
    f.Sync();
    EXPECT_EQ(Read(path_), "one\r\ntwo\r\n");
    // Switched off: what came before goes out, what comes meanwhile does not.
    f.Write("three");
    f.SetWriteToFile(false);
    f.Write("hidden");
    f.SetWriteToFile(true);
    EXPECT_EQ(Read(path_), "one\r\ntwo\r\nthree\r\n");
    f.Write("four");
  }  // closed with the program
  EXPECT_EQ(Read(path_), "one\r\ntwo\r\nthree\r\nfour\r\n");

  SendLogFile f;
  ASSERT_TRUE(f.Open(path_));
  f.SetGathering(true);
  const std::string line(1000, 'z');
  // Taken after Open, so the separator is already counted and the sums below need only the lines
  // written since.
  const size_t before = Read(path_).size();
  size_t written = 0;
  while (Read(path_).size() == before) {
    f.Write(line);
    written += line.size() + 2;
    // Ends the loop if the lines never go out, and with the check after it fixes the moment: not
    // before the limit is reached, and at most one line of 1002 bytes beyond it.
    ASSERT_LE(written, SendLogFile::kGatherLimit + line.size() + 2);
  }
  EXPECT_GE(written, SendLogFile::kGatherLimit);
  EXPECT_EQ(f.gathered(), 0u);
  // Switched back to writing line by line, nothing waits.
  f.Write("last");
  f.SetGathering(false);
  const std::string all = Read(path_);
  EXPECT_EQ(all.size(), before + written + 6);
  EXPECT_EQ(all.substr(all.size() - 6), "last\r\n");
}

TEST(SendLogFile, UnopenableFileLogsOnScreenOnly) {
  SendLogFile f;
  EXPECT_FALSE(f.Open("/nonexistent-folder/kvmailer.log"));
  f.Write("x");  // no crash, nothing written
  EXPECT_FALSE(f.IsOpen());
}

TEST(OutputRules, SyntaxErrorLines) {
  const auto lines = SyntaxErrorLines("KvMailer", "plain", 3, 7, "Unknown field");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Syntax error[Language: KvMailer; Source: plain; Line 3, Col 7]:");
  EXPECT_EQ(lines[0].colour, kBlack);
  EXPECT_EQ(lines[1].text, "Unknown field");
  EXPECT_EQ(lines[1].colour, kDarkRed);
  EXPECT_EQ(lines[2].text, "--");
}

TEST(OutputRules, SmallRules) {
  EXPECT_EQ(BoundedRefreshSeconds(0), 1);
  EXPECT_EQ(BoundedRefreshSeconds(-5), 1);
  EXPECT_EQ(BoundedRefreshSeconds(3), 3);
  EXPECT_EQ(BoundedRefreshSeconds(3600), 3600);
  EXPECT_EQ(BoundedRefreshSeconds(100000), 3600);
  EXPECT_EQ(ServerLogSaveName("news.kvq"), "news.csv");
  // The name is cut at its first dot, not its last.
  EXPECT_EQ(ServerLogSaveName("a.b.kvq"), "a.csv");
  EXPECT_EQ(ServerLogSaveName("Untitled"), "Untitled.csv");
  EXPECT_EQ(LogFolder("/var/log/x", "/opt/prog"), "/var/log/x");
  EXPECT_EQ(LogFolder("", "/opt/prog"), kv::shared::DefaultLogDir("/opt/prog"));
}

TEST(OutputRules, CopyAndClearFiles) {
  const std::string from = Scratch("failures.csv"), to = Scratch("saved.csv");
  std::ofstream(from, std::ios::binary) << "a,b\r\n";
  // The target is longer than the source on purpose: without truncation its tail would remain
  // after "a,b".
  std::ofstream(to, std::ios::binary) << "older and longer";
  std::string error;
  ASSERT_TRUE(CopyFileReplacing(from, to, &error)) << error;
  EXPECT_EQ(Read(to), "a,b\r\n");
  // A missing source must fail before the target is opened for writing, or the earlier copy would
  // be lost.
  EXPECT_FALSE(CopyFileReplacing(Scratch("missing.csv"), to, &error));
  EXPECT_EQ(Read(to), "a,b\r\n");
  ASSERT_TRUE(ClearFailureFile(from));
  // Clearing empties the file and keeps it, hence the check for existence beside the one for
  // content.
  EXPECT_TRUE(std::filesystem::exists(from));
  EXPECT_EQ(Read(from), "");
  // No failure file: nothing is created.
  const std::string none = Scratch("none.csv");
  EXPECT_FALSE(ClearFailureFile(none));
  EXPECT_FALSE(std::filesystem::exists(none));
}

}  // namespace
}  // namespace kv::mailer::views
