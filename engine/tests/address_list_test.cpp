// Address list reader and results file lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/send/address_list.h"
#include "engine/src/send/results_file.h"
#include "engine/tests/support/test_files.h"
#include "platform/text/line_field.h"
#include "platform/text/text.h"

using namespace kv::engine;
using List = std::vector<std::u16string>;

namespace {

using kv::engine::test::ReadFile;
using kv::engine::test::WriteFile;

std::string TempPath(const std::string& name) { return kv::engine::test::TempPath("addrlist", name); }

class AnsiCharset {
 public:
  explicit AnsiCharset(const std::string& cs) { kv::text::SetAnsiCharsetForTesting(cs); }
  ~AnsiCharset() { kv::text::SetAnsiCharsetForTesting(""); }
};

}  // namespace

TEST(AddressListLine, FirstFieldQuotedOrNot) {
  struct Case {
    std::u16string line, want;
  } cases[] = {
      {u"a@x.com", u"a@x.com"},
      {u"a@x.com,remove", u"a@x.com"},
      {u"a@x.com,bounce,2004-01-01", u"a@x.com"},
      {u"  a@x.com  ,remove", u"a@x.com"},
      {u"\t a@x.com \t", u"a@x.com"},
      {u"\"Smith, John\",bounce", u"Smith, John"},
      {u"\"a,b@x.com\"", u"a,b@x.com"},
      // No closing quote: the line is not cut.
      {u"\"a@x.com,remove", u"a@x.com,remove"},
      // Text after the closing quote joins the quoted text up to the next comma.
      {u"\"a@x\"b@y,c", u"a@xb@y"},
      // A quote that does not open the line is an ordinary character.
      {u" \"a,b\"", u"\"a"},
      {u"", u""},
      {u"   ", u""},
      {u",remove", u""},
      {u"\"\"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressListLine(c.line), c.want) << kv::text::Utf16ToUtf8(c.line);
  }
}

TEST(AddressList, LinesEndsAndEntries) {
  struct Case {
    const char* name;
    std::string bytes;
    List want;
  } cases[] = {
      {"crlf", "a@x.com\r\nb@y.com\r\n", {u"a@x.com", u"b@y.com"}},
      {"lf only", "a@x.com\nb@y.com\n", {u"a@x.com", u"b@y.com"}},
      {"mixed ends", "a@x\r\nb@x\nc@x", {u"a@x", u"b@x", u"c@x"}},
      {"last line without end", "a@x\r\nb@y", {u"a@x", u"b@y"}},
      {"reasons and quotes", "a@x,remove\r\n\"Smith, J\",bounce\r\n", {u"a@x", u"Smith, J"}},
      {"blank lines skipped", "\r\n  \r\na@x\r\n\t\r\n\n,why\r\n", {u"a@x"}},
      {"duplicates stay", "a@x\na@x\n", {u"a@x", u"a@x"}},
      {"empty file", "", {}},
      {"cr cr lf", "a@x\r\r\nb@x", {u"a@x", u"b@x"}},
      // Older Mac exports end their lines with CR alone.
      {"cr only", "victim@x.test\rother@x.test\r", {u"victim@x.test", u"other@x.test"}},
      {"cr only with reasons and quotes", "a@x,remove\r\"Smith, J\",bounce\r\"cr\\rin@x\",2\rb@x",
       {u"a@x", u"Smith, J", u"cr\rin@x", u"b@x"}},
      {"cr, lf and cr lf mixed", "a@x\rb@x\nc@x\r\nd@x\n\re@x", {u"a@x", u"b@x", u"c@x", u"d@x", u"e@x"}},
      // The bounce checker adds its lines after a CR LF to a list that ended with a CR.
      {"checker lines after a cr-only list", "a@x\rb@x\r\r\nc@x,bounce\r\nd@x,remove", {u"a@x", u"b@x", u"c@x", u"d@x"}},
  };
  for (const auto& c : cases) {
    List got{u"stale entry"};
    auto r = ParseAddressList(c.bytes, &got);
    EXPECT_EQ(r.status, AddressListStatus::kOk) << c.name;
    EXPECT_EQ(got, c.want) << c.name;

    // Fed in slices of every small size, so that a CR LF falls across two.
    for (size_t piece = 1; piece <= 4; ++piece) {
      AddressListLimits sliced;
      sliced.piece = piece;
      List bySlice;
      EXPECT_EQ(ParseAddressList(c.bytes, &bySlice, sliced).status, AddressListStatus::kOk) << c.name;
      EXPECT_EQ(bySlice, c.want) << c.name << ", slices of " << piece;
    }

    // The same bytes through the file reader.
    std::string path = TempPath("lines");
    WriteFile(path, c.bytes);
    List fromFile{u"stale entry"};
    r = ReadAddressList(path, &fromFile);
    EXPECT_EQ(r.status, AddressListStatus::kOk) << c.name;
    EXPECT_EQ(fromFile, c.want) << c.name;
    ::unlink(path.c_str());
  }
}

TEST(AddressList, AnsiTextAndCharactersAcrossPieces) {
  {
    AnsiCharset cs("UTF-8");
    // A two-byte character that straddles the first 128-byte piece.
    std::string first(127, 'a');
    std::string bytes = first + "\xc3\xbc@x\r\nj\xc3\xbcrgen@x,remove\r\n";
    List got;
    ParseAddressList(bytes, &got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::u16string(127, u'a') + u"\u00fc@x");
    EXPECT_EQ(got[1], u"j\u00fcrgen@x");
  }
  {
    AnsiCharset cs("ISO-8859-1");
    List got;
    ParseAddressList("j\xfcrgen@x\r\n", &got);
    EXPECT_EQ(got, List{u"j\u00fcrgen@x"});
  }
}

namespace {

// `text` (UTF-8 in the source) as the bytes of UTF-16 in one byte order.
std::string Utf16Bytes(const std::string& text, bool little) {
  return kv::engine::test::Utf16Bytes(kv::text::Utf8ToUtf16(text), little);
}

}  // namespace

// A list saved by an editor with a byte-order mark is read in the mark's
// encoding, whatever the ANSI code page; without a mark nothing changes.
// Each file is read whole, fed one byte at a time and from disk, so a mark,
// a character or a surrogate pair split between slices reads the same.
TEST(AddressList, ByteOrderMarksAndTheResultsFilesQuotedForm) {
  AnsiCharset cs("ISO-8859-1");
  const std::string text = "first@x.test\r\n\"a\\\"b,c@x.test\",2\r\nj\xc3\xbcrgen@x.test,remove\r\n\xf0\x9f\x93\xa7@x.test";
  const List want{u"first@x.test", u"a\"b,c@x.test", u"j\u00fcrgen@x.test", u"\U0001F4E7@x.test"};
  struct Case {
    const char* name;
    std::string bytes;
    List want;
  } cases[] = {
      {"utf-8 with its mark", "\xEF\xBB\xBF" + text, want},
      {"utf-16le with its mark", "\xFF\xFE" + Utf16Bytes(text, true), want},
      {"utf-16be with its mark", "\xFE\xFF" + Utf16Bytes(text, false), want},
      {"utf-16le, lf only", "\xFF\xFE" + Utf16Bytes("a@x\nb@x\n", true), {u"a@x", u"b@x"}},
      {"utf-16le, a byte without its pair", "\xFF\xFE" + Utf16Bytes("a@x\r\n", true) + "b", {u"a@x", u"\uFFFD"}},
      {"utf-16be, a lone high surrogate", "\xFE\xFF" + std::string("\xD8\x3D\x00\x0D\x00\x0A\x00q", 8),
       {u"\uFFFD", u"q"}},
      {"a mark alone", "\xFF\xFE", {}},
      {"no mark: the ANSI code page", "j\xfcrgen@x.test\r\n", {u"j\u00fcrgen@x.test"}},
      {"the start of a mark and no more", "\xEF\xBB", {u"\u00ef\u00bb"}},
      {"results file lines", "\"r6,evil6@x.test\",0\r\n\"back\\\\slash,@x\",2\r\n\"cr\\rlf\\n@x\",2\r\n",
       {u"r6,evil6@x.test", u"back\\slash,@x", u"cr\rlf\n@x"}},
      {"a quote never closed", "\"open@x.test,remove\r\n", {u"open@x.test,remove"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List whole;
    EXPECT_EQ(ParseAddressList(c.bytes, &whole).status, AddressListStatus::kOk);
    EXPECT_EQ(whole, c.want);
    List byByte;
    AddressListLimits oneByte;
    oneByte.piece = 1;
    EXPECT_EQ(ParseAddressList(c.bytes, &byByte, oneByte).status, AddressListStatus::kOk);
    EXPECT_EQ(byByte, c.want);
    const std::string path = TempPath("marks");
    WriteFile(path, c.bytes);
    List fromFile;
    EXPECT_EQ(ReadAddressList(path, &fromFile).status, AddressListStatus::kOk);
    EXPECT_EQ(fromFile, c.want);
    ::unlink(path.c_str());
  }

  // The line limit counts characters in UTF-16 files as well.
  List got;
  const std::string longLine = "\xFF\xFE" + Utf16Bytes("a@x\r\n" + std::string(5000, 'z') + "\r\nb@x\r\n", true);
  EXPECT_EQ(ParseAddressList(longLine, &got).status, AddressListStatus::kLineTooLong);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], u"a@x");
}

TEST(AddressList, OverlongLineEndsTheReading) {
  // Up to the limit a line is read whole and reading goes on.
  List got;
  auto r = ParseAddressList(std::string(4096, 'a') + "\r\nb@x\r\n", &got);
  EXPECT_EQ(r.status, AddressListStatus::kOk);
  EXPECT_EQ(got, (List{std::u16string(4096, u'a'), u"b@x"}));

  // Beyond it reading stops; the text read so far is the last entry.
  got.clear();
  r = ParseAddressList("first@x\r\n" + std::string(5000, 'a') + "\r\nb@x\r\n", &got);
  EXPECT_EQ(r.status, AddressListStatus::kLineTooLong);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], u"first@x");
  EXPECT_GT(got[1].size(), 4096u);
  EXPECT_LE(got[1].size(), 4096u + 128u);
  EXPECT_EQ(got[1].find_first_not_of(u'a'), std::u16string::npos);

  std::string path = TempPath("long");
  WriteFile(path, "first@x\n" + std::string(9000, 'a') + "\nb@x\n");
  r = ReadAddressList(path, &got);
  EXPECT_EQ(r.status, AddressListStatus::kLineTooLong);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], u"first@x");
  ::unlink(path.c_str());
}

// A list of many lines ended by CR alone is read whole, whatever its size:
// no line in it is longer than the line limit.
TEST(AddressList, LongCrOnlyListIsReadWhole) {
  std::string bytes;
  List want;
  for (int i = 0; i < 2000; ++i) {
    const std::string a = "user" + std::to_string(i) + "@x.test";
    bytes += a + (i % 3 ? ",remove\r" : "\r");
    want.push_back(kv::text::Utf8ToUtf16(a));
  }
  ASSERT_GT(bytes.size(), 4096u * 4);
  List got;
  EXPECT_EQ(ParseAddressList(bytes, &got).status, AddressListStatus::kOk);
  EXPECT_EQ(got, want);
  const std::string path = TempPath("cr_only");
  WriteFile(path, bytes);
  EXPECT_EQ(ReadAddressList(path, &got).status, AddressListStatus::kOk);
  EXPECT_EQ(got, want);
  ::unlink(path.c_str());
}

TEST(AddressList, FilesThatCannotBeRead) {
  List got{u"stale"};
  auto r = ReadAddressList(TempPath("missing"), &got);
  EXPECT_EQ(r.status, AddressListStatus::kCannotOpen);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_TRUE(got.empty());

  std::string dir = TempPath("dir");
  ::mkdir(dir.c_str(), 0700);
  r = ReadAddressList(dir, &got);
  EXPECT_EQ(r.status, AddressListStatus::kCannotOpen);
  ::rmdir(dir.c_str());

  // A FIFO with no writer neither blocks the reader nor counts as a list.
  std::string fifo = TempPath("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = ReadAddressList(fifo, &got);
  EXPECT_EQ(r.status, AddressListStatus::kCannotOpen);
  ::unlink(fifo.c_str());
}

TEST(AddressSet, ExactOrWithoutCase) {
  List list{u"bob@example.com", u"Ann@Example.COM"};
  AddressSet exact(list, false);
  AddressSet noCase(list, true);
  struct Case {
    std::u16string address;
    bool exact, noCase;
  } cases[] = {
      {u"bob@example.com", true, true},
      {u"BOB@EXAMPLE.COM", false, true},
      {u"Ann@Example.COM", true, true},
      {u"ann@example.com", false, true},
      {u"bob@example.co", false, false},
      {u" bob@example.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exact.Contains(c.address), c.exact) << kv::text::Utf16ToUtf8(c.address);
    EXPECT_EQ(noCase.Contains(c.address), c.noCase) << kv::text::Utf16ToUtf8(c.address);
  }
  EXPECT_TRUE(AddressSet().empty());
  EXPECT_FALSE(AddressSet().Contains(u"bob@example.com"));
}

TEST(ResultsFile, LineFormat) {
  struct Case {
    std::u16string address;
    int code;
    std::string want;
  } cases[] = {
      {u"a@x.com", 0, "a@x.com,0\r\n"},
      {u"a@x.com", 11, "a@x.com,11\r\n"},
      {u"Smith, J <j@x>", 5, "\"Smith, J <j@x>\",5\r\n"},
      // Inner double quotes are escaped (not doubled), so the field reads back.
      {u"a\"b,c", 7, "\"a\\\"b,c\",7\r\n"},
      {u"", 2, ",2\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatResultLine(c.address, c.code), c.want);

  AnsiCharset cs("ISO-8859-1");
  EXPECT_EQ(FormatResultLine(u"j\u00fcrgen@x", 0), "j\xfcrgen@x,0\r\n");
}

TEST(ResultsFile, CreateReplacesAndLinesShareTheFileWithTheRelay) {
  std::string path = TempPath("results");
  WriteFile(path, "old line,0\r\n");
  ResultsFile rf;
  ASSERT_TRUE(rf.Create(path));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_TRUE(rf.AppendLine(u"a@x", 0));

  // The relay appends its own lines through its own descriptor.
  int relay = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(relay, 0);
  ASSERT_EQ(::flock(relay, LOCK_EX), 0);
  ASSERT_EQ(::write(relay, "r@x,0\r\n", 7), 7);
  // While the relay holds the lock, the engine's line waits for it.
  EXPECT_FALSE(rf.AppendLine(u"b@x", 6, std::chrono::milliseconds(50)));
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::flock(relay, LOCK_UN);
  });
  EXPECT_TRUE(rf.AppendLine(u"b@x", 6));
  unlock.join();
  ::close(relay);
  rf.Close();
  // One line end throughout the file, whoever wrote the line.
  EXPECT_EQ(ReadFile(path), "a@x,0\r\nr@x,0\r\nb@x,6\r\n");
  ::unlink(path.c_str());
}

TEST(ResultsFile, ConcurrentWritersNeverSplitALine) {
  std::string path = TempPath("concurrent");
  ResultsFile rf;
  ASSERT_TRUE(rf.Create(path));
  std::thread other([&] {
    for (int i = 0; i < 300; ++i) {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      ::flock(fd, LOCK_EX);
      std::string line = "relay" + std::to_string(i) + "@x,0\r\n";
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  });
  for (int i = 0; i < 300; ++i) rf.AppendLine(u"engine" + kv::text::Utf8ToUtf16(std::to_string(i)) + u"@x", 0);
  other.join();
  rf.Close();
  std::istringstream in(ReadFile(path));
  std::string line;
  int engine = 0, relay = 0;
  while (std::getline(in, line)) {
    if (line.rfind("engine", 0) == 0 && line.back() == '\r') ++engine;
    else if (line.rfind("relay", 0) == 0 && line.back() == '\r') ++relay;
    else ADD_FAILURE() << "torn line: " << line;
  }
  EXPECT_EQ(engine, 300);
  EXPECT_EQ(relay, 300);
  ::unlink(path.c_str());
}

TEST(ResultsFile, OnlyAPlainFile) {
  ResultsFile rf;
  std::string fifo = TempPath("results_fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(rf.Create(fifo));  // and does not block
  EXPECT_FALSE(rf.IsOpen());
  ::unlink(fifo.c_str());
  EXPECT_FALSE(rf.Create(TempPath("no/such/folder/results.txt")));
  EXPECT_FALSE(rf.AppendLine(u"a@x", 0));
}

// Whatever an address holds, its record is one line of the results file,
// and reading the line gives back the address and the code; an ordinary
// address keeps the bytes it always had. Also an address list can still be
// made from such a file: the entries of ordinary addresses read as before.
TEST(ResultsFile, EveryRecordIsOneLineAndReadsBack) {
  const std::vector<std::pair<std::u16string, int>> records = {
      {u"a@x.test", 0},
      {u"r2@x.test\r\nBcc: evil2@evil.test,2", 2},
      {u"r2@x.test\r\nBcc: evil2@evil.test", 2},
      {u"lf\nonly@x.test", 2},
      {u"cr\ronly@x.test", 2},
      {u"Smith, J <j@x.test>", 2},
      {u"\"quoted\"@x.test", 7},
      {u"a\"b,c@x.test", 2},
      {u"back\\slash,@x.test", 2},
      {u"\"", 2},
      {u"", 2},
      {u"r6,evil6@x.test", 0},
      {u"b@x.test", 5},
  };
  std::string path = TempPath("roundtrip");
  ResultsFile rf;
  ASSERT_TRUE(rf.Create(path));
  for (const auto& [address, code] : records) ASSERT_TRUE(rf.AppendLine(address, code));
  rf.Close();
  const std::string bytes = ReadFile(path);
  std::vector<std::string> lines;
  for (size_t p = 0; p < bytes.size();) {
    const size_t lf = bytes.find('\n', p);
    ASSERT_NE(lf, std::string::npos);
    ASSERT_TRUE(lf > p && bytes[lf - 1] == '\r') << "not a CR LF line end at " << lf;
    lines.push_back(bytes.substr(p, lf - 1 - p));
    p = lf + 1;
  }
  ASSERT_EQ(lines.size(), records.size()) << bytes;
  for (size_t i = 0; i < records.size(); ++i) {
    std::string address;
    const size_t end = kv::text::ReadLineField(lines[i], &address);
    ASSERT_NE(end, std::string::npos) << lines[i];
    EXPECT_EQ(kv::text::FromAnsi(address), records[i].first) << lines[i];
    EXPECT_EQ(lines[i].substr(end), "," + std::to_string(records[i].second)) << lines[i];
  }
  EXPECT_EQ(lines[0], "a@x.test,0");
  EXPECT_EQ(lines[11], "\"r6,evil6@x.test\",0");

  // Read as an address list, every line names the address written (the
  // empty address is no entry).
  List list;
  ASSERT_EQ(ReadAddressList(path, &list).status, AddressListStatus::kOk);
  List want;
  for (const auto& record : records)
    if (!record.first.empty()) want.push_back(record.first);
  EXPECT_EQ(list, want);
  ::unlink(path.c_str());
}
