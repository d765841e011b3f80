/*
 * Checks charset conversion, code page lookup, the choice of the ANSI charset and the ASCII case
 * helpers, mostly by running tables of cases. Texts pass through Encode and Decode, and encoded
 * bytes are mostly compared as hex, so a mismatch prints readably. Both helpers expect the
 * conversion to succeed, so the test of refused names calls FromUtf16 and ToUtf16 directly. The
 * ANSI tests work on state shared by the whole process, namely the override and three environment
 * variables, and their fixture puts that state back after each test.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kv::text {
namespace {

// Expected values built with this rest on Utf8ToUtf16 being right. Lone surrogates cannot come out
// of it, so cases that need them spell out UTF-16 literals.
std::u16string U(std::string_view utf8) { return Utf8ToUtf16(utf8); }

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a signed char such as 0xFC would be negative, and c >> 4
  // would then index before the table. As it stands, 0xFC gives digits 15 and 12, "fc".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Encode(std::u16string_view s, const std::string& charset, char replacement = '?') {
  // The starting text shows up in the caller's comparison if the conversion fails or returns true
  // without writing. A failure is reported here but does not end the test.
  std::string out = "untouched";
  EXPECT_TRUE(FromUtf16(s, charset, &out, replacement)) << charset;
  return out;
}

std::u16string Decode(std::string_view bytes, const std::string& charset) {
  std::u16string out = u"untouched";
  EXPECT_TRUE(ToUtf16(bytes, charset, &out)) << charset;
  return out;
}

// Each row is checked in both directions, so only texts that the charset can hold without
// replacement belong here.
struct RoundTrip {
  const char* charset;
  const char* utf8;
  const char* hex;  // bytes in the charset
};

TEST(TextConversion, RoundTripsThroughCharsets) {
  // The iso-2022-jp row with one kanji ends in 1b2842, the escape back to ASCII, which appears
  // only if FromUtf16 flushes the shift state after the last character. The windows-1258 row turns
  // one wide character into the two bytes ea f2, a letter and a combining mark, and decoding has
  // to join them again. The utf-16 row expects little-endian units and no byte-order mark.
  const RoundTrip cases[] = {
      {"utf-8", "Gr\u00fc\u00dfe \u20ac", "4772c3bcc39f6520e282ac"},
      {"utf-8", "\U0001F600", "f09f9880"},
      {"us-ascii", "plain text", "706c61696e2074657874"},
      {"iso-8859-1", "Gr\u00fc\u00dfe", "4772fcdf65"},
      {"iso-8859-15", "\u20ac", "a4"},
      {"windows-1252", "\u20ac 5", "802035"},
      {"windows-1250", "\u0141\u00f3d\u017a", "a3f3649f"},
      {"windows-1251", "\u0416", "c6"},
      {"shift_jis", "\u65e5\u672c\u8a9e", "93fa967b8cea"},
      {"shift_jis", "C:\\dir~", "433a5c6469727e"},  // Windows' table: backslash stays backslash
      {"iso-2022-jp", "a\u65e5b", "611b2442467c1b284262"},
      {"iso-2022-jp", "\u65e5", "1b2442467c1b2842"},
      {"euc-jp", "\u65e5\u672c", "c6fccbdc"},
      {"gb2312", "\u4e2d\u6587", "d6d0cec4"},
      {"gb18030", "\U0001F600", "9439fc36"},
      {"big5", "\u4e2d\u6587", "a4a4a4e5"},
      {"ks_c_5601-1987", "\ud55c\uad6d", "c7d1b1b9"},
      {"koi8-r", "\u041f\u0440\u0438\u0432\u0435\u0442", "f0d2c9d7c5d4"},
      {"utf-16", "A\u20ac", "4100ac20"},
      {"utf-16be", "\U0001F600", "d83dde00"},
      {"utf-7", "A+\u20ac", "412b2d2b494b772d"},
      {"ibm037", "Hi?", "c8896f"},
      {"windows-1252", "", ""},
      {"windows-1258", "Vi\u1ec7t", "5669eaf274"},
      {"utf-7", "a\u00a3b", "612b414b4d2d62"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " " + c.utf8);
    std::u16string wide = U(c.utf8);
    std::string bytes = Encode(wide, c.charset);
    EXPECT_EQ(Hex(bytes), c.hex);
    // Decoding starts from the bytes just produced, not from the expected hex, so a wrong encoding
    // can fail both checks.
    EXPECT_EQ(Decode(bytes, c.charset), wide);
  }
}

TEST(TextConversion, LongMixedTextSurvivesBufferGrowth) {
  // Long runs of ASCII, of two-byte characters and of characters outside
  // the BMP, so that every output buffer has to grow several times.
  std::u16string text;
  for (int i = 0; i < 3000; ++i) {
    text += u"abc ";
    text += U("\u65e5\u672c\u8a9e\u306e\u6587\u7ae0");
    // The extra character in every seventh round shifts what follows, so the repeated pattern does
    // not keep one alignment. The text comes to 3000 * 10 + 429 = 30429 units.
    if (i % 7 == 0) text += U("\u4e2d");
  }
  for (const char* charset : {"shift_jis", "iso-2022-jp", "euc-jp", "gb18030", "utf-16", "utf-7", "utf-8"}) {
    SCOPED_TRACE(charset);
    std::u16string back = Decode(Encode(text, charset), charset);
    EXPECT_EQ(back.size(), text.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts; the size check
    // above still tells whether units were lost or added.
    EXPECT_TRUE(back == text);
  }
  std::u16string astral;
  // Each round adds three units, so the surrogate pairs start at offsets 0, 3, 6 and so on,
  // alternately even and odd.
  for (int i = 0; i < 5000; ++i) astral += U("\U0001F600x");
  for (const char* charset : {"gb18030", "utf-8", "utf-16be"}) {
    SCOPED_TRACE(charset);
    std::u16string back = Decode(Encode(astral, charset), charset);
    EXPECT_EQ(back.size(), astral.size());
    EXPECT_TRUE(back == astral);
  }
}

// FromUtf16 sends utf-8 to its own encoder, not to iconv, and that encoder must agree byte for
// byte with Utf16ToUtf8. The inputs sit where the encoded length changes, such as 7F and 80 or 7FF
// and 800, and around the surrogate range.
TEST(TextConversion, Utf8TargetMatchesPlainEncoderAtEveryBoundary) {
  const std::u16string inputs[] = {
      u"\x7F\x80",      u"\x07FF\x0800", u"\xFFFF\xE000", u"\xD7FF", u"\xD800\xDC00",
      u"\xDBFF\xDFFF",  u"\xDC00\xD800", u"x\xD800",      u"\xD800\xD800\xDC00",
      u"",               u"\0a",
  };
  for (const std::u16string& in : inputs) {
    EXPECT_EQ(Hex(Encode(in, "utf-8")), Hex(Utf16ToUtf8(in)));
    // Lone surrogates come back as U+FFFD, so the result is compared with the plain converters'
    // round trip and not with the input.
    EXPECT_EQ(Decode(Encode(in, "UTF-8"), "utf-8"), Utf8ToUtf16(Utf16ToUtf8(in)));
  }
  // The loop only compares two encoders with each other; these fixed bytes catch a mistake they
  // share. The last pair is 0x10000 + (0x3FF << 10) + 0x3FF = 0x10FFFF, which gives f48fbfbf.
  EXPECT_EQ(Hex(Encode(u"\x07FF\x0800\xFFFF\xDBFF\xDFFF", "utf-8")), "dfbfe0a080efbfbff48fbfbf");
}

TEST(TextConversion, Utf8TargetMatchesPlainEncoderOnMixedRuns) {
  // ASCII runs of every length around the four units taken at once, broken
  // by two- and three-byte letters, pairs and lone halves anywhere.
  const char16_t others[] = {u'\x80', u'\x07FF', u'\x20AC', 0xD83D, 0xDE00, 0xDC00, u'\x7F', u'\0'};
  // The fixed seed makes every run produce the same texts, so the round number in a failure is
  // enough to find its input again.
  uint32_t seed = 1;
  // The low bits of such a generator repeat after a short period, and the % 4 and % 8 below depend
  // on low bits, so the upper half is used. The unsigned product wraps by definition.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 2000; ++round) {
    std::u16string in;
    const size_t len = next() % 40;
    // About one unit in four comes from the special list. 0xD83D forms a pair when 0xDE00 or
    // 0xDC00 happens to follow and stays a lone half otherwise.
    for (size_t i = 0; i < len; ++i) in += next() % 4 ? static_cast<char16_t>(u'a' + next() % 26) : others[next() % 8];
    ASSERT_EQ(Hex(Encode(in, "utf-8")), Hex(Utf16ToUtf8(in))) << round;
  }
}

// The input is UTF-16 because several cases hold lone surrogates, which valid UTF-8 cannot carry.
struct Replacement {
  const char* charset;
  std::u16string input;
  char replacement;
  const char* hex;
};

TEST(TextConversion, UnmappableCharactersBecomeTheReplacement) {
  // The shift_jis and iso-8859-1 rows with a pair check the same rule in two places: the iconv
  // loop skips four bytes at once, and the direct path steps over the low half. The utf-8 row asks
  // for '?' but expects efbfbd, because that path writes U+FFFD and does not use the replacement.
  const Replacement cases[] = {
      {"iso-8859-1", u"a\u20acb", '?', "613f62"},
      {"us-ascii", u"\u00e9t\u00e9", '?', "3f743f"},
      {"windows-1252", u"\u65e5", '?', "3f"},
      {"koi8-r", u"a\u65e5", '_', "615f"},
      {"shift_jis", u"x\U0001F600y", '?', "783f79"},  // one pair, one replacement
      {"windows-1252", u"a\xD800"
                       u"b",
       '?', "613f62"},                             // lone high surrogate
      {"windows-1252", u"a\xDC00", '?', "613f"},  // lone low surrogate
      {"windows-1252", u"a\xD800", '?', "613f"},  // pair cut short at the end
      {"iso-8859-1", u"\xD83D\xDE00", '?', "3f"},
      // The replacement is written in ASCII mode, not read as half a kanji.
      {"iso-2022-jp", u"\u65e5\u20ac" u"a", '?', "1b2442467c1b28423f61"},
      // EBCDIC has its own question mark.
      {"ibm037", u"A\u65e5", '?', "c16f"},
      {"utf-8", u"a\xD800", '?', "61efbfbd"},
  };
  for (const Replacement& c : cases) {
    SCOPED_TRACE(c.charset);
    EXPECT_EQ(Hex(Encode(c.input, c.charset, c.replacement)), c.hex);
  }
}

struct Invalid {
  const char* charset;
  std::string bytes;
  std::u16string want;
};

TEST(TextConversion, InvalidInputBecomesReplacementCharacter) {
  // A sequence cut short yields one U+FFFD on the iconv path, which stops there, whereas the two
  // bytes of the cut utf-8 row yield one each. The utf-16 row gives its length because a plain
  // pointer would end at the zero byte. Literals are split after some hex escapes since a
  // following letter such as b would be read as another hex digit.
  const Invalid cases[] = {
      {"utf-8", "a\xFF" "b", u"a\xFFFD" u"b"},
      {"utf-8", "\xE6\x97", u"\xFFFD\xFFFD"},
      {"us-ascii", "a\x80", u"a\xFFFD"},
      {"shift_jis", "a\x93", u"a\xFFFD"},  // lead byte at the end
      {"euc-jp", "\xC6\xFC\xCB", u"\u65e5\xFFFD"},
      {"gb2312", "\xD6\xD0\xD6", u"\u4e2d\xFFFD"},
      {"utf-16", std::string("A\0B", 3), u"A\xFFFD"},
      {"iso-2022-jp", "\x1B$B" "F", u"\xFFFD"},  // half a kanji, then the end
      {"koi8-r", "\xF0", u"\u041f"},                  // every byte is valid
  };
  for (const Invalid& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " " + Hex(c.bytes));
    std::u16string got = Decode(c.bytes, c.charset);
    // UTF-8 makes a failure readable, but a lone surrogate also turns into U+FFFD here, so this
    // comparison cannot tell the two apart.
    EXPECT_EQ(Utf16ToUtf8(got), Utf16ToUtf8(c.want));
  }
}

TEST(TextConversion, InvalidByteInTheMiddleDoesNotStopDecoding) {
  // After the bad FF the decoder must step exactly one byte. Stepping two would swallow the lead
  // byte 93 and leave FA to start the next character.
  std::u16string got = Decode("\x93\xFA\xFF\x93\xFA" "ab", "shift_jis");
  EXPECT_EQ(got, U("\u65e5\uFFFD\u65e5" "ab"));
  got = Decode("\xC7\xD1\xFF\xC7\xD1", "euc-kr");
  EXPECT_EQ(got, U("\ud55c\uFFFD\ud55c"));
}

TEST(TextConversion, Utf16FollowsByteOrderMark) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, which are halves of UTF-16 units here. The mark picks the
  // byte order and is dropped, so the result is one character.
  EXPECT_EQ(Decode("\xFF\xFE" "A\0"s, "utf-16"), u"A");
  EXPECT_EQ(Decode("\xFE\xFF\0A"s, "utf-16"), u"A");
  EXPECT_EQ(Decode("A\0"s, "utf-16"), u"A");
  // An explicit byte order keeps the mark as a character.
  EXPECT_EQ(Decode("\xFF\xFE" "A\0"s, "utf-16le"), u"\xFEFF" u"A");
}

TEST(TextConversion, UnknownCharsetFails) {
  // Apart from x-no-such-charset, which has to fail in the later lookup, these are stopped by the
  // name check: blanks are trimmed to nothing, slashes and inner spaces are not allowed, and 200
  // characters exceed the limit of 64. The name with a zero byte must be refused as a whole, since
  // as a C string it would read as plain utf-8.
  const std::string names[] = {
      "x-no-such-charset", "", "   ", "utf-8//TRANSLIT", "iso-8859-1//IGNORE", "../../etc/passwd",
      "utf 8", std::string(200, 'a'), std::string("utf-8\0x", 7),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A refused name must leave the caller's output as it was.
    std::string bytes = "keep";
    std::u16string wide = u"keep";
    EXPECT_FALSE(FromUtf16(u"text", name, &bytes));
    EXPECT_FALSE(ToUtf16("text", name, &wide));
    EXPECT_EQ(bytes, "keep");
    EXPECT_EQ(wide, u"keep");
    EXPECT_FALSE(IsCharsetSupported(name));
  }
}

TEST(TextConversion, CharsetNamesIgnoreCaseAndSpaces) {
  // The three characters tell similar charsets apart: iso-8859-1 gives e93f3f, while windows-1252
  // gives e9803f. An alias resolved to the wrong one of these would therefore show.
  const std::u16string text = U("\u00e9\u20ac\u65e5");
  const std::pair<const char*, const char*> names[] = {
      {"UTF-8", "utf-8"},           {"Utf-8", "utf-8"},           {" utf-8 ", "utf-8"},
      {"ISO-8859-1", "iso-8859-1"}, {"Latin1", "iso-8859-1"},     {"Windows-1252", "windows-1252"},
      {"CP1252", "windows-1252"},   {"SHIFT_JIS", "shift_jis"},   {"x-sjis", "shift_jis"},
      {"KOI8-R", "koi8-r"},         {"KS_C_5601-1987", "cp949"},  {"GB2312", "gbk"},
      {"ISO-2022-JP", "iso-2022-jp"}, {"US-ASCII", "ascii"},
  };
  for (const auto& [name, same] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Hex(Encode(text, name)), Hex(Encode(text, same)));
    EXPECT_TRUE(IsCharsetSupported(name));
  }
}

TEST(CodePages, MapBothWays) {
  const std::pair<int, const char*> table[] = {
      {1252, "windows-1252"}, {1250, "windows-1250"},     {1258, "windows-1258"}, {28591, "iso-8859-1"},
      {28592, "iso-8859-2"},  {28605, "iso-8859-15"},     {20127, "us-ascii"},    {65001, "utf-8"},
      {65000, "utf-7"},       {932, "shift_jis"},         {936, "gb2312"},        {949, "ks_c_5601-1987"},
      {950, "big5"},          {50220, "iso-2022-jp"},     {51932, "euc-jp"},      {51949, "euc-kr"},
      {20866, "koi8-r"},      {21866, "koi8-u"},          {54936, "gb18030"},     {1200, "utf-16"},
      {1201, "utf-16be"},     {866, "cp866"},             {437, "ibm437"},        {37, "ibm037"},
      {874, "windows-874"},   {10000, "macintosh"},       {1361, "johab"},
  };
  for (const auto& [cp, name] : table) {
    SCOPED_TRACE(cp);
    // The fallback values match no row, so a failed lookup is reported as a mismatch instead of
    // reading an empty optional.
    EXPECT_EQ(CharsetForCodePage(cp).value_or("<none>"), name);
    EXPECT_EQ(CodePageForCharset(name).value_or(-1), cp);
  }
}

TEST(CodePages, AliasesAndUnknowns) {
  // These hold from name to number only. Several names can share a page, as Latin1 and ISO-8859-1
  // do, and the way back yields a single name.
  const std::pair<const char*, int> aliases[] = {
      {"UTF8", 65001},         {"Latin1", 28591},     {"CP1252", 1252},    {"SJIS", 932},
      {"MS_Kanji", 932},       {"GBK", 936},          {" utf-8 ", 65001},  {"ANSI_X3.4-1968", 20127},
      {"ISO-2022-JP", 50220},  {"csISO2022JP", 50221}, {"EUC-KR", 51949},  {"unicodeFFFE", 1201},
      {"ISO-8859-1", 28591},   {"UHC", 949},
  };
  for (const auto& [name, cp] : aliases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CodePageForCharset(name).value_or(-1), cp);
  }
  // An unknown page or name gives an empty result, not a default; AnsiCodePage supplies its own
  // fallback of 65001.
  EXPECT_FALSE(CharsetForCodePage(0).has_value());
  EXPECT_FALSE(CharsetForCodePage(12345).has_value());
  EXPECT_FALSE(CodePageForCharset("no-such-charset").has_value());
  EXPECT_FALSE(CodePageForCharset("").has_value());
}

TEST(CodePages, EveryTableEntryConverts) {
  // glibc has no HZ converter; everything else in the table must work,
  // which also runs more charsets than the per-thread converter cache holds.
  std::vector<int> missing;
  int seen = 0;
  // The scan finds the entries through the public lookup, and its end lies above 65001, the
  // highest page named in these tests.
  for (int cp = 1; cp < 70000; ++cp) {
    std::optional<std::string> name = CharsetForCodePage(cp);
    if (!name) continue;
    ++seen;
    // This asks only that the name is known, not that it leads back to the same page number.
    EXPECT_EQ(CodePageForCharset(*name).has_value(), true) << *name;
    if (!IsCharsetSupported(*name)) {
      missing.push_back(cp);
      continue;
    }
    std::string bytes;
    std::u16string back;
    ASSERT_TRUE(FromUtf16(u"Hello", *name, &bytes)) << *name;
    ASSERT_TRUE(ToUtf16(bytes, *name, &back)) << *name;
    EXPECT_EQ(back, u"Hello") << *name;
  }
  EXPECT_GT(seen, 60);
  // The list must match exactly, so an iconv that lacks another of these converters, or that does
  // have this one, fails the test.
  EXPECT_EQ(missing, std::vector<int>{52936});
}

// Every byte is a character and comes back as the same byte; the assigned
// characters agree with iconv's windows-1252, the five unassigned bytes are
// the C1 controls of the same value.
TEST(CodePages, Windows1252KeepsEveryByte) {
  std::string all;
  // The counter is an int because a byte-sized one would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::u16string text = Windows1252ToUtf16(all);
  // The loop below indexes the text by byte value, so a wrong length has to end the test here.
  ASSERT_EQ(text.size(), 256u);
  EXPECT_EQ(Utf16ToWindows1252(text), all);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const bool unassigned = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
    if (unassigned) {
      EXPECT_EQ(text[static_cast<size_t>(b)], static_cast<char16_t>(b));
    } else {
      EXPECT_EQ(std::u16string(1, text[static_cast<size_t>(b)]), Decode(all.substr(static_cast<size_t>(b), 1), "windows-1252"));
    }
  }
  // Byte 80 is the euro sign, so U+0080 has no byte of its own and becomes 3f in the next check.
  EXPECT_EQ(Windows1252ToUtf16("Ren\xE9" "e M\xFCller \x80"), U("Ren\u00e9e M\u00fcller \u20ac"));
  // Characters the code page lacks: one replacement each, a pair included.
  EXPECT_EQ(Hex(Utf16ToWindows1252(u"a\u65e5\x80\U0001F600b")), "613f3f3f62");
  EXPECT_EQ(Hex(Utf16ToWindows1252(u"\xD800", '#')), "23");
}

// Starts each test with the three locale variables unset. Environment changes reach the whole
// process, so no other thread may be reading the environment while these tests run.
class AnsiCharsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : kVars) {
      const char* v = std::getenv(var);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. An
      // empty optional records that the variable was unset, as distinct from set to an empty text.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(var);
    }
  }
  void TearDown() override {
    SetAnsiCharsetForTesting("");
    // saved_[i] belongs to kVars[i] because SetUp appends in that same order.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kVars[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVars[i]);
      }
    }
  }
  static constexpr const char* kVars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(AnsiCharsetTest, ComesFromTheEnvironmentWithoutTouchingTheLocale) {
  // The xx_YY names stand for locales that are not installed, so the charset is cut out of the
  // name: xx_YY.ISO-8859-15@euro gives what lies between the dot and the @. Without a dot, or with
  // a charset iconv cannot convert, the answer is UTF-8.
  const struct {
    const char* var;
    const char* value;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "UTF-8"},
      {"LANG", "C", "UTF-8"},
      {"LANG", "C.UTF-8", "UTF-8"},
      {"LANG", "xx_YY.ISO-8859-15@euro", "ISO-8859-15"},
      {"LC_CTYPE", "xx_YY.KOI8-R", "KOI8-R"},
      {"LC_ALL", "xx_YY.utf8", "UTF-8"},
      {"LC_ALL", "xx_YY.no-such-charset", "UTF-8"},
      {"LC_ALL", "xx_YY", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Clearing all three lets a row see only its own variable.
    for (const char* var : kVars) unsetenv(var);
    if (c.var) setenv(c.var, c.value, 1);
    // AnsiCharset keeps its last answer per thread, keyed on the three values, so every change
    // here also has to get past that stored answer.
    EXPECT_EQ(AnsiCharset(), c.want);
  }
  // LC_ALL wins over LANG, as in setlocale().
  setenv("LANG", "xx_YY.KOI8-R", 1);
  setenv("LC_ALL", "xx_YY.ISO-8859-2", 1);
  EXPECT_EQ(AnsiCharset(), "ISO-8859-2");
  EXPECT_EQ(AnsiCodePage(), 28592);
  // A null locale argument only queries. The tests in this group depend on the program staying in
  // "C", since another locale's charset would be returned before the environment is read.
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

TEST_F(AnsiCharsetTest, OverrideDrivesAnsiShorthands) {
  // The override is consulted before the program's locale and the environment, so this result does
  // not depend on the machine.
  SetAnsiCharsetForTesting("iso-8859-1");
  EXPECT_EQ(AnsiCodePage(), 28591);
  EXPECT_EQ(ToAnsi(u"\u00e9\u20ac"), "\xE9?");
  EXPECT_EQ(FromAnsi("\xE9"), u"\u00e9");
  SetAnsiCharsetForTesting("shift_jis");
  EXPECT_EQ(AnsiCodePage(), 932);
  EXPECT_EQ(FromAnsi(ToAnsi(U("\u65e5\u672c"))), U("\u65e5\u672c"));
  SetAnsiCharsetForTesting("");
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(AnsiCodePage(), 65001);
  EXPECT_EQ(ToAnsi(u"\u20ac"), "\xE2\x82\xAC");
}

// An iconv descriptor carries shift state, so one shared between threads could mix their output,
// most visibly with iso-2022-jp. Starting at (i + t) % 4 has the threads use different charsets in
// the same round.
TEST(TextConversion, ThreadsKeepTheirOwnConverters) {
  const std::u16string text = U("a\u65e5\u672c\u8a9e b");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const char* charsets[] = {"shift_jis", "iso-2022-jp", "euc-jp", "gb18030"};
      for (int i = 0; i < 300; ++i) {
        const char* cs = charsets[(i + t) % 4];
        std::string bytes;
        std::u16string back;
        // Each thread counts in its own element, so no lock is needed, and the vector is read only
        // after every thread has been joined.
        if (!FromUtf16(text, cs, &bytes) || !ToUtf16(bytes, cs, &back) || back != text) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(AsciiCase, CompareAndConvert) {
  // The pairs [ and {, and @ and `, differ by 0x20 just as upper and lower case letters do, so a
  // comparison that merely ignored that bit would wrongly call them equal. The last bytes of the
  // two accented letters differ by 0x20 as well.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"MAIL FROM", "mail from", true}, {"", "", true},
      {"abc", "abd", false},                  {"abc", "ab", false},             {"\xC3\x89", "\xC3\xA9", false},
      {"[", "{", false},                      {"@", "`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualsNoCaseAscii(c.a, c.b), c.equal);
    // The same rows run through the UTF-16 overload, which has its own loop and could drift from
    // the byte version.
    EXPECT_EQ(EqualsNoCaseAscii(Utf8ToUtf16(c.a), Utf8ToUtf16(c.b)), c.equal);
  }
  EXPECT_FALSE(EqualsNoCaseAscii(u"\u00c9", u"\u00e9"));  // no case folding beyond ASCII
  // Bytes above 7F must pass unchanged, or a UTF-8 sequence inside the text would turn into
  // another character.
  EXPECT_EQ(ToLowerAscii("HeLLo-World 1@Z\xC3\x89"), "hello-world 1@z\xC3\x89");
  EXPECT_EQ(ToUpperAscii("HeLLo-world 1`z\xC3\xA9"), "HELLO-WORLD 1`Z\xC3\xA9");
  EXPECT_EQ(ToLowerAscii(u"J\u00dcRGEN@X.Test[]"), u"j\u00dcrgen@x.test[]");
  EXPECT_TRUE(StartsWithNoCaseAscii("X-MAILER: k", "x-Mailer:"));
  // A text shorter than the prefix is no match, even though all of it agrees with the prefix's
  // beginning.
  EXPECT_FALSE(StartsWithNoCaseAscii("X-Mail", "x-mailer:"));
}

}  // namespace
}  // namespace kv::text
