/*
 * Checks the settings store from two sides: through the Key and Transaction calls, and through the
 * text these leave on disk or that a test puts there by hand. A test either writes with a Key and
 * compares the hive file, or writes hive text first and then opens a Key on it. The environment
 * variable KORVO_SETTINGS_DIR links both sides, so the fixture has to set it before the store is
 * used. Current-user keys land in user.reg, while local-machine and classes-root keys share
 * machine.reg. The last tests fork, so that several processes work on one hive at the same time.
 */
#include "platform/settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/settings/regfile.h"

namespace kv::settings {
namespace {

// Binary mode matters because tests compare CRs and NULs byte for byte. A file that cannot be
// opened gives an empty string rather than an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content, and the stream's destructor flushes and closes it, so the text can
// be read as soon as this returns. The parent folder must exist beforehand.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets its own settings folder (not yet created) under a fresh
// temporary folder.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("KV_TEST_TMP");
    // An empty KV_TEST_TMP counts as unset and falls back to /tmp; otherwise the template would
    // start at the file system root.
    std::string root = base && *base ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    std::string tmpl = root + "/settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp replaces the six X's inside tmpl itself, so the name can be copied only after the
    // call.
    tmp_ = tmpl;
    // The folder is named but not made. Tests rely on that to see that reads create nothing and
    // which mode the store gives a folder it makes itself.
    dir_ = tmp_ + "/cfg";
    ::setenv("KORVO_SETTINGS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Removes tmp_ rather than dir_, because some tests put helper files beside the settings
    // folder.
    std::string cmd = "rm -rf '" + tmp_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string UserFile() const { return dir_ + "/user.reg"; }
  std::string MachineFile() const { return dir_ + "/machine.reg"; }
  // The result of mkdir is ignored on purpose: tests that loop over many inputs call this
  // repeatedly, and from the second call on the folder is already there.
  void WriteUser(const std::string& text) {
    ::mkdir(dir_.c_str(), 0700);
    WriteText(UserFile(), text);
  }

  std::string tmp_;
  std::string dir_;
};

// Builds values of types that the tests have no short helper for. With the default argument a text
// type has empty bytes, so the store has to produce its data from the text alone.
Value Typed(const std::string& name, DWORD type, std::string text, std::vector<uint8_t> bytes = {}) {
  Value v;
  v.name = name;
  v.type = type;
  v.text = std::move(text);
  v.bytes = std::move(bytes);
  return v;
}

// The wanted type selects which one field holds the data. For text types the bytes are left out of
// the comparison, since a value read back from a hex list carries bytes that the wanted value was
// never given.
void ExpectSameValue(const Value& got, const Value& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.type, want.type);
  if (want.type == REG_SZ || want.type == REG_EXPAND_SZ || want.type == REG_MULTI_SZ) {
    EXPECT_EQ(got.text, want.text);
  } else if (want.type == REG_DWORD) {
    EXPECT_EQ(got.dword, want.dword);
  } else {
    EXPECT_EQ(got.bytes, want.bytes);
  }
}

// The names of the key's values in file order (empty when it cannot be read).
std::vector<std::string> ValueNames(const Key& key) {
  std::vector<Value> values;
  std::vector<std::string> names;
  if (key.EnumValues(&values) != ERROR_SUCCESS) return names;
  for (const Value& v : values) names.push_back(v.name);
  return names;
}

TEST_F(SettingsTest, EveryValueTypeRoundTripsThroughTheFile) {
  std::vector<uint8_t> big(300);
  // 7 is odd, so the first 256 elements, taken modulo 256, run through each byte value once; index
  // 37 gives 259 - 256 = 3. The 300 bytes are also enough to need a wrapped hex list.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // The names must differ even when case is ignored, or a later entry would replace an earlier one
  // and the index-by-index comparison below would shift. Strings with NULs inside pass their
  // length explicitly, as in 5 + 1 + 6 + 1 + 5 = 18 for the multi-string; a plain literal would
  // stop at the first NUL.
  const std::vector<Value> cases = {
      StringValue("plain", "hello world"),
      StringValue("empty", ""),
      StringValue("quotes", "say \"hi\" \\\"twice\\\""),
      StringValue("path", "C:\\Program Files\\Korvo\\"),
      StringValue("utf8", "Grüße – 日本語 – \xF0\x9F\x93\xA7"),
      StringValue("newlines", "line one\nline two\r\nline three\n"),
      StringValue("nul inside", std::string("a\0b", 3)),
      StringValue("nul at end", std::string("a\0", 2)),
      StringValue("", "the default value"),
      StringValue("@", "a value named at"),
      StringValue("name \"with\" \\ escapes", "x"),
      StringValue("=hex:01,\\", "name that looks like data"),
      DwordValue("zero", 0),
      DwordValue("thirty", 0x1e),
      DwordValue("max", 0xffffffffu),
      BinaryValue("no bytes", {}),
      BinaryValue("one byte", {0xab}),
      BinaryValue("wrapped", big),
      Typed("expand", REG_EXPAND_SZ, "%HOME%\\mail"),
      Typed("multi", REG_MULTI_SZ, std::string("first\0second\0third", 18)),
      Typed("multi empty", REG_MULTI_SZ, ""),
      Typed("multi one", REG_MULTI_SZ, "only"),
      Typed("multi empty last", REG_MULTI_SZ, std::string("a\0", 2)),
      Typed("qword", 0xb, "", {1, 2, 3, 4, 5, 6, 7, 8}),
      Typed("none", REG_NONE, "", {9}),
  };
  Key key;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "Software\\Korvo Test", &key), ERROR_SUCCESS);
  for (const Value& v : cases) ASSERT_EQ(key.SetValue(v), ERROR_SUCCESS) << v.name;

  // Read back through the API and through a fresh parse of the file text.
  detail::Store parsed = detail::Parse(ReadText(UserFile()));
  const detail::Section* section = parsed.Find("HKEY_CURRENT_USER\\Software\\Korvo Test");
  ASSERT_NE(section, nullptr);
  ASSERT_EQ(section->values.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("value '" + cases[i].name + "'");
    Value got;
    ASSERT_EQ(key.QueryValue(cases[i].name, &got), ERROR_SUCCESS);
    ExpectSameValue(got, cases[i]);
    // Comparing by index also proves that the file keeps values in the order in which they were
    // set.
    ExpectSameValue(section->values[i], cases[i]);
  }
}

TEST_F(SettingsTest, WritesTheRegFileSyntax) {
  Key key;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "Software\\Korvo", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("", "def"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("Name", "a \"q\" \\ b"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Port", 30), ERROR_SUCCESS);
  ASSERT_EQ(key.SetBinary("Blob", {0x01, 0x02, 0xff}), ERROR_SUCCESS);
  // Pins the output byte for byte. The parent key gets a section of its own though it has no
  // values, each section ends with a blank line, the empty name is written as @, and a dword has
  // eight lower-case hex digits, so 30 becomes 0000001e.
  EXPECT_EQ(ReadText(UserFile()),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Korvo]\n"
            "@=\"def\"\n"
            "\"Name\"=\"a \\\"q\\\" \\\\ b\"\n"
            "\"Port\"=dword:0000001e\n"
            "\"Blob\"=hex:01,02,ff\n\n");
}

TEST_F(SettingsTest, ReadsFilesWrittenByOtherTools) {
  // CRLF line ends, a byte-order mark, no header line, comments, a wrapped
  // hex list, hex(n) types, and an import file's deletion section.
  WriteUser(
      "\xEF\xBB\xBF; exported\r\n"
      "[HKEY_CURRENT_USER\\Software\\Tool]\r\n"
      "\"Wrapped\"=hex:01,02,\\\r\n"
      "  03,04,\\\r\n"
      "  05\r\n"
      "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Dword as hex\"=hex(4):1e,00,00,00\r\n"
      "\"Upper\"=DWORD:0000ABCD\r\n"
      "[-HKEY_CURRENT_USER\\Software\\Gone]\r\n"
      "\"Orphan\"=\"ignored\"\r\n");
  Key key;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "Software\\Tool", false, &key), ERROR_SUCCESS);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(key.QueryBinary("Wrapped", &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  Value v;
  ASSERT_EQ(key.QueryValue("Expand", &v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_EXPAND_SZ);
  // The hex list holds UTF-16 little-endian units: 25,00 is %, 41,00 is A, 25,00 is %, and 00,00
  // ends the string. The text drops the terminator and has 3 characters, while the bytes keep all
  // 8.
  EXPECT_EQ(v.text, "%A%");
  EXPECT_EQ(v.bytes.size(), 8u);
  EXPECT_EQ(key.GetString("Expand"), "%A%");
  ASSERT_EQ(key.QueryValue("Multi", &v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_MULTI_SZ);
  // The units are a, 0, b, 0, 0. The zero between the strings stays as a separator; the one ending
  // the last string and the one ending the list are not part of the text.
  EXPECT_EQ(v.text, std::string("a\0b", 3));
  // Type 4 is a dword given as raw bytes, lowest byte first, so 1e,00,00,00 is 0x1e = 30.
  EXPECT_EQ(key.GetDword("Dword as hex"), 30u);
  EXPECT_EQ(key.GetDword("Upper"), 0xabcdu);
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\Gone"));
  std::vector<Value> values;
  ASSERT_EQ(key.EnumValues(&values), ERROR_SUCCESS);
  // Five is the number of values above the deletion header. Orphan stands below it and must not be
  // counted for the key before.
  EXPECT_EQ(values.size(), 5u);
}

TEST_F(SettingsTest, MalformedLinesAreNotRead) {
  // Each entry breaks one rule of the syntax: nine digits where a dword has at most eight, a
  // three-digit byte, an empty item between commas, two bytes for a dword that needs four. In the
  // first one the name runs up to the next quote, which makes it unterminated= and leaves x where
  // an equals sign should follow.
  const std::vector<std::string> bad = {
      "\"unterminated=\"x\"",
      "\"NoEquals\" \"x\"",
      "\"TrailingJunk\"=\"x\" y",
      "\"BadDword\"=dword:xyz",
      "\"LongDword\"=dword:123456789",
      "\"EmptyDword\"=dword:",
      "\"BadHex\"=hex:1g,02",
      "\"HexGap\"=hex:01,,02",
      "\"HexWide\"=hex:123",
      "\"BadType\"=hex(zz):01",
      "\"OpenType\"=hex(2:01",
      "\"ShortDwordHex\"=hex(4):01,02",
      "\"Unknown\"=qword:1",
      "\"Deletion\"=-",
      "\"NoData\"=",
      "random text",
      "@",
      "\xff\xfe garbage \x01",
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    WriteUser("[HKEY_CURRENT_USER\\K]\n\"Before\"=dword:00000001\n" + line + "\n\"After\"=\"ok\"\n");
    Key key;
    ASSERT_EQ(Key::Open(Hive::CurrentUser, "K", false, &key), ERROR_SUCCESS);
    // Before shows that a bad line does not harm what was already read, and After shows that
    // reading resumes on the very next line. A reader that took After for a continuation of the
    // bad entry would fail here.
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Before", "After"}));
    EXPECT_EQ(key.GetString("After"), "ok");
  }
  // Values under a broken section header belong to no known key: they are
  // never read as values of the key before (a rewrite keeps them as they
  // stand, see ARewriteKeepsWhatTheReaderCouldNotTake).
  for (std::string header : {"[", "[]", "[HKEY_CURRENT_USER\\Open", "[-HKEY_CURRENT_USER\\K]"}) {
    SCOPED_TRACE(header);
    WriteUser("[HKEY_CURRENT_USER\\K]\n\"Before\"=dword:00000001\n" + header + "\n\"After\"=\"ok\"\n");
    Key key;
    ASSERT_EQ(Key::Open(Hive::CurrentUser, "K", false, &key), ERROR_SUCCESS);
    // The last header asks for the deletion of K itself. The expected result shows that such a
    // section is not carried out: K still opens and Before is still there, while After belongs to
    // no key.
    EXPECT_EQ(ValueNames(key), std::vector<std::string>{"Before"});
  }
}

TEST_F(SettingsTest, EveryTruncatedPrefixParsesWithoutHarm) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A\\B]\r\n@=\"d\\\\\\\"\"\r\n"
      "\"x\"=hex(7):61,00,\\\r\n  00,00\r\n\"y\"=dword:0000001e\r\n";
  for (size_t n = 0; n <= text.size(); ++n) {
    // The lengths run from 0 to the full size, so cuts fall inside escapes, between CR and LF, and
    // within the wrapped hex list. The view has no NUL at the cut, so the reader must go by its
    // length.
    detail::Store s = detail::Parse(std::string_view(text).substr(0, n));
    // The full text has three values, and a cut may lose some but must not make up others.
    for (const detail::Section& sec : s.sections) EXPECT_LE(sec.values.size(), 3u);
  }
}

TEST_F(SettingsTest, OverlongValuesAreRefusedOnWriteButReadAndKept) {
  // Writing: a value whose line would pass the bound is refused, nothing written.
  Key key;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "K", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("small", 1), ERROR_SUCCESS);
  std::string before = ReadText(UserFile());
  // The data alone fills the bound, so the name, quotes and equals sign push the line past it.
  EXPECT_EQ(key.SetString("huge", std::string(detail::kMaxEntryBytes, 'x')), ERROR_INVALID_PARAMETER);
  // A byte takes three characters in a hex list, two digits and a comma. One byte more than a
  // third of the bound is therefore too many: with a bound of 1000, 334 bytes would need about
  // 1002 characters.
  EXPECT_EQ(key.SetBinary("huge", std::vector<uint8_t>(detail::kMaxEntryBytes / 3 + 1, 0)),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadText(UserFile()), before);
  // Just inside the bound: stored, wrapped over many lines, read back whole.
  std::vector<uint8_t> near(detail::kMaxEntryBytes / 3 - 16, 0x5a);
  ASSERT_EQ(key.SetBinary("near", near), ERROR_SUCCESS);
  // A backslash is written as two characters, so half the bound is the limit here. Sixteen fewer
  // leaves 32 characters free for the 12 of the name, equals sign and quotes. Counting the
  // unescaped length instead would not test the bound at all.
  std::string backslashes(detail::kMaxEntryBytes / 2 - 16, '\\');
  ASSERT_EQ(key.SetString("slashes", backslashes), ERROR_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_EQ(key.QueryBinary("near", &got), ERROR_SUCCESS);
  EXPECT_EQ(got, near);
  EXPECT_EQ(key.GetString("slashes"), backslashes);
}

// A file another tool (or a hand) made with values far larger than a new
// value may be: the next write of any setting keeps them, and they read.
TEST_F(SettingsTest, ARewriteKeepsValuesLargerThanANewOneMayBe) {
  const std::string big(3'000'000, 'y');
  std::vector<uint8_t> wide(900'000);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(i * 31);
  std::string hex;
  for (size_t i = 0; i < wide.size(); ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Breaks the list before every 25th byte with a comma, a backslash, a line end and two spaces,
    // the continuation form the reader joins again. The text is put together by hand because
    // SetBinary limits the size of a new value.
    if (i > 0) hex += i % 25 == 0 ? ",\\\n  " : ",";
    hex += kDigits[wide[i] >> 4];
    hex += kDigits[wide[i] & 0xF];
  }
  ::mkdir(dir_.c_str(), 0700);
  const std::string text = "[HKEY_LOCAL_MACHINE\\Software\\Relay]\n\"Banner\"=\"" + big +
                           "\"\n\"Blob\"=hex:" + hex + "\n\"Port\"=dword:00000019\n";
  WriteText(MachineFile(), text);

  Key key;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, "Software\\Relay", true, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Port", 2525), ERROR_SUCCESS);
  // Port keeps its eight digits (25 is 00000019, 2525 is 000009dd), so the change itself cannot
  // shorten the file. Losing either large value would shrink it by millions of characters.
  EXPECT_GE(ReadText(MachineFile()).size(), text.size());
  EXPECT_EQ(key.GetString("Banner"), big);
  std::vector<uint8_t> got;
  ASSERT_EQ(key.QueryBinary("Blob", &got), ERROR_SUCCESS);
  EXPECT_EQ(got, wide);
  EXPECT_EQ(key.GetDword("Port"), 2525u);
}

// One damaged hive file and what must hold after a write to key K. The kept pieces are searched
// for anywhere in the new file, so their order among each other is not checked; a piece of several
// lines must still stand together.
struct DamagedCase {
  const char* name;
  std::string text;                // the file as found
  std::vector<std::string> kept;   // text the rewrite must hold as it stood
  std::vector<std::pair<std::string, std::string>> values;  // readable in HKCU\K afterwards
};

// Whatever the reader cannot take is written back as it stood by the next
// write, the values around it still read, and a second rewrite changes
// nothing more.
TEST_F(SettingsTest, ARewriteKeepsWhatTheReaderCouldNotTake) {
  using namespace std::string_literals;
  const std::string k = "[HKEY_CURRENT_USER\\K]\n";
  // Some expectations are easy to misread. The piece for the lone @ begins with a line end, so
  // that it matches at the start of a line only. The cut-off hex list has no final line end in the
  // input but is expected with one. The header with a tail names K, yet o3 below it must stay with
  // that broken header instead of becoming a value of K.
  const std::vector<DamagedCase> cases = {
      {"garbage lines between values",
       k + "\"a\"=\"1\"\nthis is no entry\n\x01\x02\xff\xfe bytes\n\"b\"=\"2\"\n",
       {"this is no entry\n", "\x01\x02\xff\xfe bytes\n"},
       {{"a", "1"}, {"b", "2"}}},
      {"malformed entries",
       k + "\"a\"=\"1\"\n\"unterminated=\"x\"\n\"NoEquals\" \"x\"\n\"BadDword\"=dword:xyz\n\"Deletion\"=-\n@\n"
           "\"b\"=\"2\"\n",
       {"\"unterminated=\"x\"\n", "\"NoEquals\" \"x\"\n", "\"BadDword\"=dword:xyz\n", "\"Deletion\"=-\n", "\n@\n"},
       {{"a", "1"}, {"b", "2"}}},
      {"a broken hex list with its continuation lines",
       k + "\"bad\"=hex:01,zz,\\\n  03,04\n\"b\"=\"2\"\n",
       {"\"bad\"=hex:01,zz,\\\n  03,04\n"},
       {{"b", "2"}}},
      {"a hex list cut off by the end of the file",
       k + "\"b\"=\"2\"\n\"cut\"=hex:01,02,\\",
       {"\"cut\"=hex:01,02,\\\n"},
       {{"b", "2"}}},
      {"comments",
       "; exported by hand\n" + k + "; the port\n\"b\"=\"2\"\n",
       {"; exported by hand\n", "; the port\n"},
       {{"b", "2"}}},
      {"lines before the first header",
       "garbage first\n\"early\"=\"value\"\n" + k + "\"b\"=\"2\"\n",
       {"garbage first\n\"early\"=\"value\"\n"},
       {{"b", "2"}}},
      {"headers the store cannot take, with their values",
       k + "\"b\"=\"2\"\n[-HKEY_CURRENT_USER\\Gone]\n\"orphan\"=\"x\"\n[\n\"o2\"=\"y\"\n"
           "[HKEY_CURRENT_USER\\Open\n[HKEY_CURRENT_USER\\K] tail\n\"o3\"=\"z\"\n",
       {"[-HKEY_CURRENT_USER\\Gone]\n\"orphan\"=\"x\"\n", "[\n\"o2\"=\"y\"\n", "[HKEY_CURRENT_USER\\Open\n",
        "[HKEY_CURRENT_USER\\K] tail\n\"o3\"=\"z\"\n"},
       {{"b", "2"}}},
      {"CRLF line ends and NULs",
       k + "\"b\"=\"2\"\r\nno\0entry\r\n"s,
       {"no\0entry\r\n"s},
       {{"b", "2"}}},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUser(c.text);
    Key key;
    ASSERT_EQ(Key::Open(Hive::CurrentUser, "K", true, &key), ERROR_SUCCESS);
    // Reading leaves the file as it is; this write is what makes the store put out the whole hive
    // again, kept lines included.
    ASSERT_EQ(key.SetDword("written", 1), ERROR_SUCCESS);
    const std::string once = ReadText(UserFile());
    for (const std::string& want : c.kept) EXPECT_NE(once.find(want), std::string::npos) << want;
    for (const auto& [name, text] : c.values) EXPECT_EQ(key.GetString(name), text) << name;
    EXPECT_EQ(key.GetDword("written"), 1u);
    ASSERT_EQ(key.SetDword("written", 1), ERROR_SUCCESS);
    // Setting the same value again must give the same bytes. Kept lines that were doubled, moved
    // or reformatted on each pass would show up here.
    EXPECT_EQ(ReadText(UserFile()), once);
  }
  // None of the kept lines is a key or a value of the store.
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Gone"));
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Open"));
  Key k2;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "K", false, &k2), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(k2), (std::vector<std::string>{"b", "written"}));
}

// The attack's case: bytes of no format around one valid value. A write
// keeps every line of them.
TEST_F(SettingsTest, ARewriteOfRandomBytesKeepsThemAll) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(51);
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    char c = static_cast<char>(rng() & 0xFF);
    // Ends a line at about one byte in 40, on top of the line ends that occur by chance among the
    // random bytes. Otherwise the text would consist of a few very long lines.
    text.push_back(rng() % 40 == 0 ? '\n' : c);
  }
  // The leading line end closes whatever random line came before; without it the header would be
  // the tail of garbage and K would not exist.
  text += "\n[HKEY_CURRENT_USER\\K]\n\"valid\"=\"yes\"\n";
  for (int i = 0; i < 4000; ++i) text.push_back(rng() % 40 == 0 ? '\n' : static_cast<char>(rng() & 0xFF));
  WriteUser(text);
  Key key;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "K", true, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.GetString("valid"), "yes");
  ASSERT_EQ(key.SetDword("written", 1), ERROR_SUCCESS);
  const std::string once = ReadText(UserFile());
  // Every line that is neither a header nor a value stands in the new file.
  std::istringstream lines(text);
  std::string line;
  size_t checked = 0;
  while (std::getline(lines, line)) {
    // The reader looks at a line without its CR; it keeps it with the CR.
    std::string_view seen = line;
    if (!seen.empty() && seen.back() == '\r') seen.remove_suffix(1);
    size_t first = seen.find_first_not_of(" \t");
    // Blank lines are skipped, and so are lines starting like a header or a value: the reader may
    // take those, and then the writer is free to spell them differently. What remains can be
    // expected back unchanged.
    if (first == std::string::npos || seen[first] == '[' || seen[first] == '"' || seen[first] == '@') continue;
    // The line ends on both sides make the whole line match, not a piece of a longer one. The
    // search uses line, which still has its CR, rather than seen.
    EXPECT_NE(once.find("\n" + line + "\n"), std::string::npos) << checked;
    ++checked;
  }
  // Guards against a loop that skipped everything. The 8000 random bytes give roughly 230 lines,
  // so 100 leaves room for those passed over.
  EXPECT_GT(checked, 100u);
  EXPECT_EQ(key.GetString("valid"), "yes");
}

// A text value read from a hex list whose bytes its text cannot give back
// (an odd byte, a lone surrogate, no terminator) keeps those bytes.
TEST_F(SettingsTest, ARewriteKeepsTheBytesOfTextValuesTheirTextCannotGiveBack) {
  WriteUser(
      "[HKEY_CURRENT_USER\\K]\n"
      "\"odd\"=hex(1):61,00,62\n"
      "\"surrogate\"=hex(2):00,d8,41,00,00,00\n"
      "\"unterminated\"=hex(7):61,00,00,00,62,00\n");
  Key key;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "K", true, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("written", 1), ERROR_SUCCESS);
  const std::string once = ReadText(UserFile());
  // The units here are a whole 61,00 and half of another, so the text is just "a". Writing from
  // that text would lose the 62, which is why the value stays a hex(1) list instead of becoming a
  // quoted string. Likewise 00,d8 is half of a surrogate pair, and the hex(7) list ends without
  // its zeros.
  EXPECT_NE(once.find("\"odd\"=hex(1):61,00,62\n"), std::string::npos) << once;
  EXPECT_NE(once.find("\"surrogate\"=hex(2):00,d8,41,00,00,00\n"), std::string::npos) << once;
  EXPECT_NE(once.find("\"unterminated\"=hex(7):61,00,00,00,62,00\n"), std::string::npos) << once;
  EXPECT_EQ(key.GetString("odd"), "a");
  // A text the program changes is written from the text.
  Value v;
  ASSERT_EQ(key.QueryValue("odd", &v), ERROR_SUCCESS);
  // Only the text is changed and v.bytes is left alone, so the writer has to notice that the two
  // no longer agree. The new text must win, and it goes out as an ordinary quoted string.
  v.text = "changed";
  ASSERT_EQ(key.SetValue(v), ERROR_SUCCESS);
  EXPECT_EQ(key.GetString("odd"), "changed");
  EXPECT_NE(ReadText(UserFile()).find("\"odd\"=\"changed\"\n"), std::string::npos);
}

// Values are looked up by folded name: repeats in the file, in one section
// or in a section repeated further down, are one value that keeps its first
// spelling and place and takes the last data; removal keeps the others
// reachable.
TEST_F(SettingsTest, RepeatedNamesInAFileAreOneValue) {
  WriteUser(
      "[HKEY_CURRENT_USER\\K]\n\"Name\"=\"1\"\n\"other\"=\"o\"\n\"NAME\"=\"2\"\n"
      "[HKEY_CURRENT_USER\\Elsewhere]\n\"Name\"=\"e\"\n"
      "[hkey_current_user\\k]\n\"name\"=\"3\"\n\"last\"=\"l\"\n");
  Key key;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "K", true, &key), ERROR_SUCCESS);
  // Name takes the data 1, then 2 from NAME, then 3 from the repeated section, yet it stays in
  // first place with its first spelling. The value of the same name under Elsewhere must not be
  // drawn in.
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Name", "other", "last"}));
  EXPECT_EQ(key.GetString("name"), "3");
  ASSERT_EQ(key.SetString("nAmE", "4"), ERROR_SUCCESS);
  ASSERT_EQ(key.DeleteValue("OTHER"), ERROR_SUCCESS);
  // Removing other moves last from the third place to the second. A lookup that still used the old
  // position would fail here or change the wrong value.
  EXPECT_EQ(key.GetString("LAST"), "l");
  ASSERT_EQ(key.SetString("Last", "l2"), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Name", "last"}));
  EXPECT_EQ(key.GetString("NAME"), "4");
  EXPECT_EQ(key.GetString("last"), "l2");
  Key elsewhere;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "elsewhere", false, &elsewhere), ERROR_SUCCESS);
  EXPECT_EQ(elsewhere.GetString("name"), "e");
  // The repeated section was merged into the first one, so the rewritten file must not hold it a
  // second time under its other spelling.
  EXPECT_EQ(ReadText(UserFile()).find("[hkey_current_user\\k]"), std::string::npos);
}

TEST_F(SettingsTest, NamesCompareCaseInsensitivelyAndKeepTheirFirstSpelling) {
  Key key;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "Software\\Korvo Mailer", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("LastProject", "a.kmp"), ERROR_SUCCESS);
  Key again;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "SOFTWARE\\korvo MAILER", true, &again), ERROR_SUCCESS);
  EXPECT_EQ(again.GetString("lastproject"), "a.kmp");
  ASSERT_EQ(again.SetString("LASTPROJECT", "b.kmp"), ERROR_SUCCESS);
  Key created;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "software\\KORVO mailer", &created), ERROR_SUCCESS);

  std::vector<Value> values;
  ASSERT_EQ(key.EnumValues(&values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "LastProject");
  EXPECT_EQ(values[0].text, "b.kmp");
  std::vector<std::string> names;
  Key software;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "software", false, &software), ERROR_SUCCESS);
  ASSERT_EQ(software.EnumKeys(&names), ERROR_SUCCESS);
  // Creating a key that exists under another spelling opens it; a second entry here would mean
  // that Create had added a section.
  EXPECT_EQ(names, std::vector<std::string>{"Korvo Mailer"});
  EXPECT_EQ(again.DeleteValue("lastPROJECT"), ERROR_SUCCESS);
  EXPECT_EQ(again.DeleteValue("LastProject"), ERROR_FILE_NOT_FOUND);
}

TEST_F(SettingsTest, EnumerationFollowsFileOrderAndParentsExistImplicitly) {
  WriteUser(
      "[HKEY_CURRENT_USER\\Software\\Vendor\\Zeta\\Deep]\n"
      "[HKEY_CURRENT_USER\\Software\\Vendor\\alpha]\n"
      "\"z\"=dword:00000001\n\"a\"=dword:00000002\n\"m\"=dword:00000003\n"
      "[HKEY_CURRENT_USER\\Software\\Vendor\\zeta\\Other]\n"
      "[HKEY_CURRENT_USER\\Software\\Vendor\\Mid]\n");
  Key vendor;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "Software\\Vendor", false, &vendor), ERROR_SUCCESS);
  std::vector<std::string> names;
  ASSERT_EQ(vendor.EnumKeys(&names), ERROR_SUCCESS);
  // Zeta has no section of its own and exists because of Zeta\Deep. The later zeta\Other folds
  // into it, so it is listed once, at the place and in the spelling where it first appeared.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
  Key zeta;
  ASSERT_EQ(vendor.OpenSubKey("ZETA", false, &zeta), ERROR_SUCCESS);
  ASSERT_EQ(zeta.EnumKeys(&names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"Deep", "Other"}));
  std::vector<Value> values;
  ASSERT_EQ(zeta.EnumValues(&values), ERROR_SUCCESS);
  // A key that exists only through its children opens and lists like any other; it just has no
  // values.
  EXPECT_TRUE(values.empty());
  Key alpha;
  ASSERT_EQ(vendor.OpenSubKey("alpha", false, &alpha), ERROR_SUCCESS);
  ASSERT_EQ(alpha.EnumValues(&values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name + values[1].name + values[2].name, "zam");
  Key missing;
  EXPECT_EQ(vendor.OpenSubKey("Nope", false, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\Vend"));  // a name prefix is not a parent

  // Creating writes a section for every key it creates, parents first.
  Key created;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "Software\\New\\One\\Two", &created), ERROR_SUCCESS);
  std::string text = ReadText(UserFile());
  // The closing bracket is part of the search, so the line for New cannot be confused with those
  // of the keys below it.
  size_t a = text.find("[HKEY_CURRENT_USER\\Software\\New]\n");
  size_t b = text.find("[HKEY_CURRENT_USER\\Software\\New\\One]\n");
  size_t c = text.find("[HKEY_CURRENT_USER\\Software\\New\\One\\Two]\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(text.find("[HKEY_CURRENT_USER\\Software]"), std::string::npos);  // existed already
}

TEST_F(SettingsTest, DeleteTreeRemovesTheKeyAndItsSubtreeOnly) {
  Transaction t(Hive::CurrentUser);
  for (const char* p : {"Software\\A", "Software\\A\\B", "Software\\A\\B\\C", "Software\\AB", "Software\\Z"})
    t.SetValue(p, DwordValue("v", 1));
  ASSERT_EQ(t.Commit(), ERROR_SUCCESS);
  ASSERT_EQ(DeleteTree(Hive::CurrentUser, "software\\a"), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\A"));
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\A\\B\\C"));
  // AB begins with the same letters as A but is a sibling. The subtree ends at a path separator,
  // not at a common prefix.
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, "Software\\AB"));
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, "Software\\Z"));
  EXPECT_EQ(DeleteTree(Hive::CurrentUser, "Software\\A"), ERROR_FILE_NOT_FOUND);
  // An empty path stands for the root of the hive, and deleting that is refused rather than
  // emptying the hive.
  EXPECT_EQ(DeleteTree(Hive::CurrentUser, ""), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, "Software\\Z"));
}

TEST_F(SettingsTest, KeysWithoutWriteAccessRefuseEveryWrite) {
  Key created;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "Software\\RO", &created), ERROR_SUCCESS);
  ASSERT_EQ(created.SetDword("keep", 7), ERROR_SUCCESS);
  std::string before = ReadText(UserFile());
  Key ro;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "Software\\RO", false, &ro), ERROR_SUCCESS);
  Key sub;
  EXPECT_EQ(ro.SetString("s", "x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.SetDword("keep", 8), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.SetBinary("b", {1}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.SetValue(StringValue("s", "x")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.DeleteValue("keep"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.CreateSubKey("Sub", &sub), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadText(UserFile()), before);
  EXPECT_EQ(ro.GetDword("keep"), 7u);

  Key closed;
  Value v;
  // A default-constructed key is not open, and this is reported differently from a key opened
  // without write access: reads fail on it as well as writes.
  EXPECT_EQ(closed.SetDword("x", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(closed.QueryValue("x", &v), ERROR_INVALID_HANDLE);
}

TEST_F(SettingsTest, TypedQueriesReportMissingAndMistypedValues) {
  Key key;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "K", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("s", "text"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("d", 5), ERROR_SUCCESS);
  std::string s;
  DWORD d = 0;
  std::vector<uint8_t> b;
  EXPECT_EQ(key.QueryDword("s", &d), ERROR_INVALID_DATA);
  EXPECT_EQ(key.QueryString("d", &s), ERROR_INVALID_DATA);
  EXPECT_EQ(key.QueryBinary("s", &b), ERROR_INVALID_DATA);
  EXPECT_EQ(key.QueryString("missing", &s), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.GetDword("s", 42), 42u);
  EXPECT_EQ(key.GetString("d", "def"), "def");
  // QueryBinary takes a dword and gives its four bytes, lowest first, so 5 becomes 5, 0, 0, 0. It
  // refuses a string, as seen above.
  EXPECT_EQ(key.QueryBinary("d", &b), ERROR_SUCCESS);
  EXPECT_EQ(b, (std::vector<uint8_t>{5, 0, 0, 0}));
}

TEST_F(SettingsTest, MissingFileIsAnEmptyStoreAndReadsCreateNothing) {
  Key key;
  EXPECT_EQ(Key::Open(Hive::CurrentUser, "Software\\Korvo", false, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(KeyExists(Hive::LocalMachine, "Software"));
  Key root;
  // The root of a hive opens even though there is no file behind it, whereas a key below it is
  // reported as not found.
  ASSERT_EQ(Key::Open(Hive::ClassesRoot, "", false, &root), ERROR_SUCCESS);
  std::vector<std::string> names;
  ASSERT_EQ(root.EnumKeys(&names), ERROR_SUCCESS);
  EXPECT_TRUE(names.empty());
  struct stat st = {};
  // stat must fail: none of the calls above, successful or not, may have made the settings folder.
  EXPECT_NE(::stat(dir_.c_str(), &st), 0);
}

TEST_F(SettingsTest, FolderAndFilesArePrivate) {
  ::umask(022);
  Key key;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, "Software\\K", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("secret-ish", "x"), ERROR_SUCCESS);
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "Software\\K", &key), ERROR_SUCCESS);
  struct stat st = {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // With a umask of 022 the usual creation modes would come out as 0755 and 0644. The store
  // therefore has to ask for 0700 and 0600 itself.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& f : {UserFile(), MachineFile()}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(SettingsTest, MachineFileHoldsLocalMachineAndClassesRoot) {
  Key lm, cr, cu;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, "Software\\Same", &lm), ERROR_SUCCESS);
  ASSERT_EQ(Key::Create(Hive::ClassesRoot, "Software\\Same", &cr), ERROR_SUCCESS);
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "Software\\Same", &cu), ERROR_SUCCESS);
  ASSERT_EQ(lm.SetString("who", "lm"), ERROR_SUCCESS);
  ASSERT_EQ(cr.SetString("who", "cr"), ERROR_SUCCESS);
  ASSERT_EQ(cu.SetString("who", "cu"), ERROR_SUCCESS);
  EXPECT_EQ(lm.GetString("who"), "lm");
  EXPECT_EQ(cr.GetString("who"), "cr");
  EXPECT_EQ(cu.GetString("who"), "cu");
  std::string machine = ReadText(MachineFile());
  EXPECT_NE(machine.find("[HKEY_LOCAL_MACHINE\\Software\\Same]"), std::string::npos);
  EXPECT_NE(machine.find("[HKEY_CLASSES_ROOT\\Software\\Same]"), std::string::npos);
  EXPECT_EQ(machine.find("HKEY_CURRENT_USER"), std::string::npos);
  // Both hives share machine.reg and the key path is the same, so the root name alone keeps them
  // apart. Deleting the tree in one must leave the other's sections in the file.
  ASSERT_EQ(DeleteTree(Hive::ClassesRoot, "Software"), ERROR_SUCCESS);
  EXPECT_EQ(lm.GetString("who"), "lm");
}

TEST_F(SettingsTest, FailedWritesReportAnErrorAndKeepTheOldFile) {
  Key key;
  // This also creates the settings folder, without which the directory standing in for the machine
  // file could not be made next.
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "K", &key), ERROR_SUCCESS);
  // A hive "file" that cannot be read is never replaced by a write.
  ASSERT_EQ(::mkdir(MachineFile().c_str(), 0700), 0);
  Key lm;
  EXPECT_NE(Key::Create(Hive::LocalMachine, "K", &lm), ERROR_SUCCESS);
  EXPECT_FALSE(lm.IsOpen());
  Transaction t(Hive::LocalMachine);
  t.CreateKey("K");
  EXPECT_NE(t.Commit(), ERROR_SUCCESS);
  struct stat st = {};
  ASSERT_EQ(::stat(MachineFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A settings folder that cannot exist.
  std::string blocker = tmp_ + "/file";
  // A plain file as parent folder makes creation fail whoever runs the test; permission bits would
  // not stop the superuser.
  WriteText(blocker, "x");
  ::setenv("KORVO_SETTINGS_DIR", (blocker + "/cfg").c_str(), 1);
  // The key was opened while the folder was still good. The write can fail only if it works out
  // the folder anew instead of remembering the old one.
  EXPECT_NE(key.SetDword("x", 1), ERROR_SUCCESS);
  EXPECT_NE(Key::Create(Hive::CurrentUser, "K", &key), ERROR_SUCCESS);
}

TEST_F(SettingsTest, BadPathsAndNamesAreRejected) {
  Key key;
  for (const char* path : {"A\\\\B", "A\nB", "\\\\A", "A\rB"}) {
    EXPECT_EQ(Key::Create(Hive::CurrentUser, path, &key), ERROR_INVALID_PARAMETER) << path;
    EXPECT_EQ(Key::Open(Hive::CurrentUser, path, false, &key), ERROR_INVALID_PARAMETER) << path;
  }
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "\\A\\B\\", &key), ERROR_SUCCESS);
  EXPECT_EQ(key.path(), "A\\B");
  EXPECT_EQ(key.SetString("two\nlines", "x"), ERROR_INVALID_PARAMETER);
  Transaction t(Hive::CurrentUser);
  t.SetValue("A\\C", DwordValue("ok", 1));
  t.SetValue("A\\\\D", DwordValue("bad path", 1));
  // The bad path is queued after a good change. The commit must refuse both, which the check for
  // A\C confirms.
  EXPECT_EQ(t.Commit(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "A\\C"));
}

TEST_F(SettingsTest, TransactionAppliesEverythingInOneRename) {
  Key key;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "Software\\Old", &key), ERROR_SUCCESS);
  struct stat before = {};
  ASSERT_EQ(::stat(UserFile().c_str(), &before), 0);
  Transaction t(Hive::CurrentUser);
  t.DeleteTree("Software\\Old");
  // Within a transaction, deleting a key that does not exist is no error, unlike the DeleteTree
  // function, which reports ERROR_FILE_NOT_FOUND.
  t.DeleteTree("Software\\NeverThere");
  t.CreateKey("Software\\Classes\\Empty");
  for (int i = 0; i < 50; ++i) t.SetValue("Software\\Classes\\K" + std::to_string(i), DwordValue("", i));
  ASSERT_EQ(t.Commit(), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\Old"));
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, "Software\\Classes\\Empty"));
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "Software\\Classes\\K49", false, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.GetDword(""), 49u);
  // One rename: the directory holds only the hive, its lock, and no leftovers.
  std::string ls = "ls -A '" + dir_ + "' > '" + tmp_ + "/ls'";
  ASSERT_EQ(std::system(ls.c_str()), 0);
  // The listing includes dot files, so a leftover temporary file would show. Its output goes to
  // tmp_, since inside dir_ it would list itself.
  EXPECT_EQ(ReadText(tmp_ + "/ls"), "user.reg\nuser.reg.lock\n");
  EXPECT_EQ(t.Commit(), ERROR_SUCCESS);  // nothing queued any more
}

TEST_F(SettingsTest, SettingsDirFollowsTheEnvironment) {
  // One set of environment values and the folder expected from it. A null pointer means the
  // variable is unset, which is a different case from an empty string.
  struct Case {
    const char* korvo;
    const char* xdg;
    const char* home;
    std::string want;
  };
  // The store's own variable wins and is used as it stands, and an empty one counts as unset. An
  // absolute XDG_CONFIG_HOME comes next, with korvo-mailer appended. A relative one is ignored,
  // and the folder then lies under .config in HOME.
  const std::vector<Case> cases = {
      {"/x/own", "/x/xdg", "/x/home", "/x/own"},
      {"", "/x/xdg", "/x/home", "/x/xdg/korvo-mailer"},
      {nullptr, "/x/xdg", "/x/home", "/x/xdg/korvo-mailer"},
      {nullptr, "relative", "/x/home", "/x/home/.config/korvo-mailer"},
      {nullptr, nullptr, "/x/home", "/x/home/.config/korvo-mailer"},
  };
  // The values are copied because setenv may invalidate the pointer that getenv returned. The flag
  // is needed as well, since the copy cannot tell an unset variable from an empty one.
  std::string saved_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  bool had_xdg = std::getenv("XDG_CONFIG_HOME") != nullptr;
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("KORVO_SETTINGS_DIR", c.korvo);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(SettingsDir(), c.want);
  }
  set("XDG_CONFIG_HOME", had_xdg ? saved_xdg.c_str() : nullptr);
  ::setenv("HOME", saved_home.c_str(), 1);
}

// The value child `c` writes as its `i`th: "c<c>_<i>".
std::string ChildValueName(int c, int i) {
  return std::string("c").append(std::to_string(c)).append("_").append(std::to_string(i));
}

// Child processes write concurrently into one hive; every write must land.
TEST_F(SettingsTest, ConcurrentProcessesLoseNoWrite) {
  constexpr int kChildren = 3;
  constexpr int kValues = 200;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit. Returning from here would run the rest of the test and
    // TearDown in the child, deleting the folder the others still use. Failures are counted and
    // passed on in the exit code, because the parent does not see assertions made in a child.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValues; ++i) {
        Key key;
        if (Key::Create(Hive::CurrentUser, "Software\\Shared", &key) != ERROR_SUCCESS ||
            key.SetDword(ChildValueName(c, i), static_cast<DWORD>(c * 1000 + i)) != ERROR_SUCCESS) {
          ++failures;
        }
        // Each child also writes a key of its own, so sections interleave.
        if (i % 20 == 0) {
          // This happens at i = 0, 20, 40 and so on up to 180, and each round overwrites n. That
          // is why the final check expects 180.
          Key own;
          if (Key::Create(Hive::CurrentUser, "Software\\Child" + std::to_string(c), &own) != ERROR_SUCCESS ||
              own.SetDword("n", static_cast<DWORD>(i)) != ERROR_SUCCESS)
            ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  // Waiting starts only after all children are running; waiting inside the fork loop would run
  // them one after another and test nothing concurrent.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Key key;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "Software\\Shared", false, &key), ERROR_SUCCESS);
  std::vector<Value> values;
  ASSERT_EQ(key.EnumValues(&values), ERROR_SUCCESS);
  // 3 children times 200 values make 600. If two processes read the same old file and both wrote
  // it back, one write would vanish and the count would fall short.
  EXPECT_EQ(values.size(), static_cast<size_t>(kChildren * kValues));
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kValues; ++i)
      EXPECT_EQ(key.GetDword(ChildValueName(c, i), 99999), static_cast<DWORD>(c * 1000 + i));
    Key own;
    ASSERT_EQ(Key::Open(Hive::CurrentUser, "Software\\Child" + std::to_string(c), false, &own), ERROR_SUCCESS);
    EXPECT_EQ(own.GetDword("n"), 180u);
  }
}

// A reader in one process sees each change another process makes at once,
// even when the file keeps its size.
TEST_F(SettingsTest, ReadersSeeOtherProcessesChangesAtOnce) {
  Key key;
  ASSERT_EQ(Key::Create(Hive::CurrentUser, "K", &key), ERROR_SUCCESS);
  for (DWORD i = 0; i < 30; ++i) {
    ASSERT_EQ(key.SetDword("v", i), ERROR_SUCCESS);
    // Reads before the child is started, so that anything the parent might remember is filled with
    // the old value.
    ASSERT_EQ(key.GetDword("v"), i);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child uses its inherited copy of the key. The new number has the same eight digits as
    // the old one, so the file size gives no hint of the change.
    if (pid == 0) ::_exit(key.SetDword("v", i + 100) == ERROR_SUCCESS ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's key must show the child's value at once. The next round then writes over it, so
    // the parent also works on from a file that another process wrote last.
    ASSERT_EQ(key.GetDword("v"), i + 100);
  }
}

}  // namespace
}  // namespace kv::settings
