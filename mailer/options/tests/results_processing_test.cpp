// Results processing: the report parser over a table of lines, the files it
// reads and writes, and a round trip from the engine's results file through
// the processed list back into the engine's list reader.
#include "platform/sys/user_data.h"
#include "mailer/options/results_processing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/KvEngineInProcess.h"
#include "platform/variant/oleaut.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::mailer::options {
namespace {

// Builds the set of result codes as the check boxes would. Codes must not be negative, since the
// cast would turn -1 into the largest size_t.
ResultCodeSet Ticked(std::initializer_list<int> codes) {
  ResultCodeSet s;
  for (int c : codes) s.set(static_cast<size_t>(c));
  return s;
}

// Runs the parser on text in memory, without files. The rows cover line ends, quoting, code
// filtering and the faults that stop it.
TEST(ResultsFilter, Table) {
  // Pins the user locale while the test runs, so the outcome does not depend on the machine's own
  // setting.
  kv::variant::ScopedUserLocale locale("en_US");
  struct Case {
    const char* name;
    std::string report;
    ResultCodeSet ticked;
    ProcessStatus status;
    // The lines expected in the output, also for a bad report: addresses ahead of the fault have
    // already been written to it by the time the parser stops.
    std::string out;
    size_t badLine = 0;
  };
  // A code that parses but is unticked or outside 0 to 8 just drops its line, as 9, 10, 11 and -1
  // do. A code that does not parse, such as "sent", an empty one or 70000, stops the run. An empty
  // line is skipped, yet one made of blanks is a fault. Output lines end in CR LF whatever the
  // report used.
  const Case cases[] = {
      {"quoted address with a comma keeps quotes and comma", "\"doe, jane@example.test\",7\n", Ticked({7}),
       ProcessStatus::Done, "\"doe, jane@example.test\"\r\n"},
      {"quoted address, other code not ticked", "\"doe, jane@example.test\",6\n", Ticked({7}), ProcessStatus::Done,
       ""},
      {"LF and CR LF lines read alike", "a@example.test,0\nb@example.test,7\r\nc@example.test,0\r\n", Ticked({0}),
       ProcessStatus::Done, "a@example.test\r\nc@example.test\r\n"},
      {"CR-only lines", "a@example.test,7\rb@example.test,0\r\"doe, jane@example.test\",7\r", Ticked({7}),
       ProcessStatus::Done, "a@example.test\r\n\"doe, jane@example.test\"\r\n"},
      {"a bad line after CR, LF and CR LF ends counts each once", "a@example.test,0\rb@example.test,0\nc\r\n", Ticked({0}),
       ProcessStatus::BadFormat, "a@example.test\r\nb@example.test\r\n", 3},
      {"last line without a line end", "a@example.test,1\nb@example.test,1", Ticked({1}), ProcessStatus::Done,
       "a@example.test\r\nb@example.test\r\n"},
      {"a third field is ignored", "a@example.test,2,bounce\nb@example.test,3,x,y\n", Ticked({2}),
       ProcessStatus::Done, "a@example.test\r\n"},
      {"empty lines skipped", "\n\r\na@example.test,5\n\n", Ticked({5}), ProcessStatus::Done, "a@example.test\r\n"},
      {"code 11 never written", "a@example.test,11\nb@example.test,8\n", Ticked({0, 1, 2, 3, 4, 5, 6, 7, 8}),
       ProcessStatus::Done, "b@example.test\r\n"},
      {"codes outside 0..8 skipped", "a@example.test,9\nb@example.test,10\nc@example.test,-1\n",
       Ticked({0, 1, 2, 3, 4, 5, 6, 7, 8}), ProcessStatus::Done, ""},
      {"nothing ticked", "a@example.test,0\nb@example.test,7\n", Ticked({}), ProcessStatus::Done, ""},
      {"empty report", "", Ticked({0}), ProcessStatus::Done, ""},
      {"a line without a comma", "a@example.test,0\nb@example.test\nc@example.test,0\n", Ticked({0}),
       ProcessStatus::BadFormat, "a@example.test\r\n", 2},
      {"an opening quote without its partner", "\"a@example.test,0\n", Ticked({0}), ProcessStatus::BadFormat, "", 1},
      {"quoted address without a comma after it", "\"a,b@example.test\"\n", Ticked({0}), ProcessStatus::BadFormat, "",
       1},
      {"code not a number", "a@example.test,sent\n", Ticked({0}), ProcessStatus::BadFormat, "", 1},
      {"code missing", "a@example.test,\n", Ticked({0}), ProcessStatus::BadFormat, "", 1},
      {"code beyond 16 bits", "a@example.test,70000\n", Ticked({0}), ProcessStatus::BadFormat, "", 1},
      {"a line of blanks", "a@example.test,0\n   \n", Ticked({0}), ProcessStatus::BadFormat, "a@example.test\r\n", 2},
  };
  for (const auto& c : cases) {
    // Starts empty for each row, so the comparison sees this row's output alone.
    std::string out;
    const ProcessResult r = FilterResults(c.report, c.ticked, &out);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(r.badLine, c.badLine) << c.name;
    EXPECT_EQ(r.message, c.status == ProcessStatus::Done ? "Results successfully processed."
                                                         : "Bad source file format.")
        << c.name;
  }
}

TEST(ResultsFilter, OverlongLineIsAFormatFault) {
  // A small limit, so the test can reach it with short strings. The default is used where no
  // limits are passed.
  const ProcessLimits limits{64};
  std::string out;
  // 65 letters plus ",0" make 67 characters, over the limit of 64, though the line would otherwise
  // be well formed.
  const std::string longLine = std::string(65, 'a') + ",0\n";
  EXPECT_EQ(FilterResults("x@example.test,0\n" + longLine, Ticked({0}), &out, limits).status,
            ProcessStatus::BadFormat);
  // Also without a line end.
  EXPECT_EQ(FilterResults(std::string(100, 'a'), Ticked({0}), &out, limits).status, ProcessStatus::BadFormat);
  // At the limit it is read.
  out.clear();
  // 62 letters plus ",0" make exactly 64. The line end is added afterwards and does not count
  // towards the limit.
  const std::string atLimit = std::string(62, 'a') + ",0";
  EXPECT_EQ(FilterResults(atLimit + "\n", Ticked({0}), &out, limits).status, ProcessStatus::Done);
  EXPECT_EQ(out, std::string(62, 'a') + "\r\n");
}

TEST(ResultsProcessing, DefaultReportPath) {
  EXPECT_EQ(DefaultReportPath("", "/opt/kv", "Mailing 1.kvq"), kv::sys::UserDataDir() + "/logs/Mailing 1_results.csv")
      << "the user's folder, never the program's";
  // The queue file's extension is replaced by "_results.csv". A folder with or without its
  // trailing slash gives the same path, and a name without an extension, such as News, works too.
  EXPECT_EQ(DefaultReportPath("/var/log/kv", "/opt/kv", "News.kvq"), "/var/log/kv/News_results.csv");
  EXPECT_EQ(DefaultReportPath("/var/log/kv/", "/opt/kv", "News"), "/var/log/kv/News_results.csv");
}

// The dialog offers only a results file the user's run can have written: no
// file, no offer (the user picks one). (A file of another user, which this
// user cannot write, is covered where the check lives, in shared/.)
TEST(ResultsProcessing, OfferedReportPathIsOnlyAFileOfThisUsersRun) {
  // The process id in the name keeps test runs that go on at the same time out of each other's
  // folder.
  const std::string dir = std::filesystem::temp_directory_path() / ("kv-offer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The folder exists but holds no report, so the answer is empty. DefaultReportPath would name
  // the path in any case.
  EXPECT_EQ(OfferedReportPath(dir, "/opt/kv", "News.kvq"), "");
  // The temporary stream is destroyed at the end of this statement, which closes the file and puts
  // it on disk before the next call looks for it.
  std::ofstream(dir + "/News_results.csv") << "ann@example.test,0\r\n";
  EXPECT_EQ(OfferedReportPath(dir, "/opt/kv", "News.kvq"), dir + "/News_results.csv");
  std::filesystem::remove_all(dir);
}

// Gives the file tests a folder of their own inside the sandbox, with helpers that write and read
// exact bytes.
class ProcessFilesTest : public ::testing::Test {
 protected:
  // A subfolder, so FilesInDir counts the test's own files and nothing else the sandbox may keep
  // beside them.
  void SetUp() override { dir_ = sandbox_.dir() + "/files"; std::filesystem::create_directories(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Binary mode leaves CR and LF as given, and the file is closed on return, so the code under
  // test reads complete content.
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  // Returns an empty string for a file that cannot be opened as well as for an empty one, so a
  // check for "" needs the preceding call to have succeeded.
  static std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Counts the entries directly in the folder, which reveals a temporary file left beside the
  // output.
  size_t FilesInDir() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

  kv::variant::ScopedUserLocale locale_{"en_US"};
  shared::test::SettingsSandbox sandbox_;
  std::string dir_;
};

TEST_F(ProcessFilesTest, WritesTheTickedAddresses) {
  const std::string report = Path("Mailing_results.csv");
  Write(report, "\"x, y@example.test\",7\nb@example.test,0\nc@example.test,7\r\n");
  const std::string out = Path("retry.csv");
  // An earlier and longer-lived list at the same path: its text must be gone afterwards, not
  // appended to.
  Write(out, "old content that must go\r\n");
  const ProcessResult r = ProcessResults(report, out, Ticked({7}));
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.message, "Results successfully processed.");
  // Counts addresses written, not lines read: two of the three lines have code 7.
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(ReadAll(out), "\"x, y@example.test\"\r\nc@example.test\r\n");
  EXPECT_EQ(FilesInDir(), 2u) << "no temporary file left";

  // Nothing ticked: an empty list.
  ASSERT_TRUE(ProcessResults(report, out, Ticked({})).ok());
  // The output file held two addresses from the run before, so an empty result shows that it was
  // replaced although nothing matched.
  EXPECT_EQ(ReadAll(out), "");
}

// A message is the error text, a line feed and the path of the file that failed, spelled as the
// caller passed it. The row with "/./r.csv" shows that the path is not tidied up first.
TEST_F(ProcessFilesTest, ReportsFileErrorsWithThePath) {
  const std::string report = Path("r.csv");
  Write(report, "a@example.test,0\n");
  struct Case {
    const char* name;
    std::string reportPath, outputPath;
    ProcessStatus status;
    std::string message;
  };
  const std::string missing = Path("missing.csv");
  const std::string noDir = Path("no/such/dir/out.csv");
  const Case cases[] = {
      {"no report", missing, Path("o.csv"), ProcessStatus::ReportNotFound,
       "The system cannot find the file specified.\n" + missing},
      {"report is a folder", dir_, Path("o.csv"), ProcessStatus::CannotOpenReport,
       "The system cannot open the file.\n" + dir_},
      {"output is the report", report, report, ProcessStatus::CannotOpenOutput,
       "The system cannot open the file.\n" + report},
      {"output is the report by another name", report, dir_ + "/./r.csv", ProcessStatus::CannotOpenOutput,
       "The system cannot open the file.\n" + dir_ + "/./r.csv"},
      {"output in a missing folder", report, noDir, ProcessStatus::CannotOpenOutput,
       "The system cannot open the file.\n" + noDir},
  };
  for (const auto& c : cases) {
    const ProcessResult r = ProcessResults(c.reportPath, c.outputPath, Ticked({0}));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // Checked for all rows, but it matters most where output and report are the same file: opening
    // the output for writing before noticing that would empty the report.
    EXPECT_EQ(ReadAll(report), "a@example.test,0\n") << c.name << ": the report is untouched";
  }
}

TEST_F(ProcessFilesTest, OutputLinkedToTheReportIsRefused) {
  const std::string report = Path("r.csv");
  Write(report, "a@example.test,0\n");
  ASSERT_EQ(::symlink(report.c_str(), Path("sym.csv").c_str()), 0);
  ASSERT_EQ(::link(report.c_str(), Path("hard.csv").c_str()), 0);
  // Both names differ from the report's, so comparing path texts would miss them. Writing through
  // either would destroy the report while it is being read.
  for (const char* name : {"sym.csv", "hard.csv"}) {
    const ProcessResult r = ProcessResults(report, Path(name), Ticked({0}));
    EXPECT_EQ(r.status, ProcessStatus::CannotOpenOutput) << name;
    EXPECT_EQ(ReadAll(report), "a@example.test,0\n") << name;
  }
  EXPECT_TRUE(IsSameFile(report, Path("sym.csv")));
  EXPECT_TRUE(IsSameFile(report, Path("hard.csv")));
  // One of the two files does not exist, so they cannot be the same.
  EXPECT_FALSE(IsSameFile(report, Path("other.csv")));
  // Neither file exists here, so nothing on disk can be compared. Equal paths still count as the
  // same file, and different ones do not.
  EXPECT_TRUE(IsSameFile(Path("a.csv"), Path("a.csv")));
  EXPECT_FALSE(IsSameFile(Path("a.csv"), Path("b.csv")));
}

TEST_F(ProcessFilesTest, BadLineLeavesAnEarlierListAsItWas) {
  const std::string report = Path("r.csv");
  Write(report, "a@example.test,0\njust-an-address\n");
  const std::string out = Path("list.csv");
  Write(out, "kept@example.test\r\n");
  const ProcessResult r = ProcessResults(report, out, Ticked({0}));
  EXPECT_EQ(r.status, ProcessStatus::BadFormat);
  EXPECT_EQ(r.message, "Bad source file format.");
  EXPECT_EQ(r.badLine, 2u);
  EXPECT_EQ(ReadAll(out), "kept@example.test\r\n");
  EXPECT_EQ(FilesInDir(), 2u) << "no temporary file left";
}

TEST_F(ProcessFilesTest, LargeReportAcrossReadChunks) {
  // Lines straddle the reader's chunk boundaries.
  std::string report, want;
  // The codes run from 0 to 11 over and over, so two lines in twelve are wanted, and line ends
  // alternate: LF after even numbers, CR LF after odd ones. The result is several times the size
  // of a read chunk.
  for (int i = 0; i < 20000; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.test";
    const int code = i % 12;
    report += address + "," + std::to_string(code) + (i % 2 ? "\r\n" : "\n");
    if (code == 6 || code == 7) want += address + "\r\n";
  }
  Write(Path("big.csv"), report);
  const ProcessResult r = ProcessResults(Path("big.csv"), Path("out.csv"), Ticked({6, 7}));
  ASSERT_TRUE(r.ok()) << r.message << " at line " << r.badLine;
  EXPECT_EQ(ReadAll(Path("out.csv")), want);
}

// A CR LF whose CR ends one read of the report and whose LF begins the
// next is one line end: the line of a fault is still named right.
TEST_F(ProcessFilesTest, CrLfAcrossReadChunksIsOneLineEnd) {
  // Must equal the chunk size of the code that reads the report. With another size the CR and LF
  // would fall into the same read and the test would no longer cover the split.
  const size_t chunk = 64 * 1024;  // the reader's
  std::string report;
  size_t lines = 0;
  // Stops between 40 and 17 bytes short of the chunk, as one line has at most 24 bytes. The
  // subtraction below therefore stays positive and leaves room for a last filler line.
  while (report.size() + 40 < chunk) {
    report += "user" + std::to_string(lines) + "@example.test,0\r";
    ++lines;
  }
  // Fills up to byte 65533, then ",0" takes the next two, CR lands on 65535, the last byte of the
  // first chunk, and LF on 65536, the first of the second. The two ASSERTs check this placing.
  report += std::string(chunk - 3 - report.size(), 'p') + ",0\r\nlast-line-without-a-code\r\n";
  ASSERT_EQ(report[chunk - 1], '\r');
  ASSERT_EQ(report[chunk], '\n');
  Write(Path("r.csv"), report);
  const ProcessResult r = ProcessResults(Path("r.csv"), Path("out.csv"), Ticked({0}));
  EXPECT_EQ(r.status, ProcessStatus::BadFormat);
  // The short lines, then the filler line, then the faulty one. Counting the split CR LF as two
  // line ends would give one more.
  EXPECT_EQ(r.badLine, lines + 2);
}

TEST_F(ProcessFilesTest, RoundTripThroughTheEnginesListReader) {
  // The engine's results file (LF lines, quotes around an address with a
  // comma), then the relay's appended outcomes (CR LF).
  const std::string report = Path("Mailing_results.csv");
  int error = 0;
  // The engine takes each address with its code and does its own quoting. Codes 2 and 11 are in
  // the file to show that they are left out of the list.
  ASSERT_TRUE(kv::engine::WriteResultsFile(report,
                                           {{u"sent@example.test", 0},
                                            {u"Doe, Jane <jane@example.test>", 7},
                                            {u"bad-address", 2},
                                            {u"cancelled@example.test", 11}},
                                           &error))
      << error;
  {
    // The inner block closes the stream before the report is processed, so the appended lines are
    // on disk by then.
    std::ofstream f(report, std::ios::binary | std::ios::app);
    f << "relayed@example.test,0\r\nrefused@example.test,8\r\n";
  }
  const std::string list = Path("do-not-send.csv");
  const ProcessResult r = ProcessResults(report, list, Ticked({0, 7, 8}));
  ASSERT_TRUE(r.ok()) << r.message << " at line " << r.badLine;

  std::vector<std::u16string> entries;
  // Reading the list back also undoes the quoting: the entry with the comma returns as the
  // original text, without quotes, and the order of the report is kept.
  ASSERT_TRUE(kv::engine::ReadAddressListFile(list, &entries));
  const std::vector<std::u16string> want = {u"sent@example.test", u"Doe, Jane <jane@example.test>",
                                            u"relayed@example.test", u"refused@example.test"};
  EXPECT_EQ(entries, want);
}

// A refused address may hold anything: each record of the engine's results
// file is still one record here, with its own code, and no address of it
// turns into a record of its own.
TEST_F(ProcessFilesTest, RefusedAddressesWithLineBreaksAndQuotesStayOneRecord) {
  const std::string report = Path("Mailing_results.csv");
  int error = 0;
  // Several refused addresses carry a line break, comma or quote followed by text ending in ",0".
  // Read carelessly, that text would pass as a delivered address with code 0.
  ASSERT_TRUE(kv::engine::WriteResultsFile(report,
                                           {{u"sent@example.test", 0},
                                            {u"r2@x.test\r\nBcc: evil2@evil.test,0", 2},
                                            {u"r3@x.test\nevil3@evil.test,0", 2},
                                            {u"r4@x.test\revil4@evil.test", 2},
                                            {u"\"r5,evil5@evil.test", 2},
                                            {u"r6\"@x.test,\"evil6@evil.test,0", 2},
                                            {u"r7\\\",evil7@evil.test,0", 2},
                                            {u"also-sent@example.test", 0}},
                                           &error))
      << error;
  // Ticking only 0 brings out any such stray record, since it would join the two addresses that
  // were really sent.
  const ProcessResult sent = ProcessResults(report, Path("sent.csv"), Ticked({0}));
  ASSERT_TRUE(sent.ok()) << sent.message << " at line " << sent.badLine;
  EXPECT_EQ(ReadAll(Path("sent.csv")), "sent@example.test\r\nalso-sent@example.test\r\n");

  const ProcessResult bad = ProcessResults(report, Path("bad.csv"), Ticked({2}));
  ASSERT_TRUE(bad.ok()) << bad.message << " at line " << bad.badLine;
  EXPECT_EQ(bad.written, 6u);
  const std::string list = ReadAll(Path("bad.csv"));
  // One line feed for each of the six records, so breaks inside an address do not appear as line
  // ends in the list.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6) << list;
  EXPECT_EQ(list.find("\nBcc"), std::string::npos) << list;

  // Used as a do-not-send list, the new list names exactly the addresses
  // that were refused.
  std::vector<std::u16string> entries;
  ASSERT_TRUE(kv::engine::ReadAddressListFile(Path("bad.csv"), &entries));
  // The addresses come back complete, with their line breaks and quotes, so writing the list and
  // reading it lose nothing.
  const std::vector<std::u16string> want = {u"r2@x.test\r\nBcc: evil2@evil.test,0", u"r3@x.test\nevil3@evil.test,0",
                                            u"r4@x.test\revil4@evil.test",         u"\"r5,evil5@evil.test",
                                            u"r6\"@x.test,\"evil6@evil.test,0",     u"r7\\\",evil7@evil.test,0"};
  EXPECT_EQ(entries, want);
}

}  // namespace
}  // namespace kv::mailer::options
