// The address matcher: program layout, compile rules, the checker's address
// pattern, and agreement with PCRE2 on generated inputs.
#include <pcre2.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "checker/core/regexp.h"

namespace kv::checker {
namespace {

// Checks the matcher in three ways: the bytes and hints that Compile leaves behind, tables of
// patterns with their expected results, and random texts on which PCRE2 has to give the same
// answer. For the last, Ours and Pcre::Match both turn a match into the same list of twenty
// offsets, so that one comparison covers the whole match and its groups. The address pattern runs
// through all three. The random generators have fixed seeds, so one build of the test sees the
// same texts on each run.
constexpr const char* kAddress = "[_a-zA-Z0-9-]+(\\.[_a-zA-Z0-9-]+)*@[a-zA-Z0-9-]+(\\.[a-zA-Z0-9-]+)*";

// The match as text, or "<none>".
std::string Found(const char* pattern, const std::string& text) {
  CRegExpMatcher m;
  if (m.Compile(pattern) == nullptr) return "<compile failed>";
  long at = m.Match(text.c_str());
  if (at < 0) return "<none>";
  // Match returns an offset and GroupStart a pointer into the caller's text; both must name the
  // same place.
  EXPECT_EQ(m.GroupStart(0), text.c_str() + at);
  return std::string(m.GroupStart(0), m.GroupEnd(0));
}

TEST(RegExpProgram, NodesAreOpcodeAndLittleEndianOffset) {
  CRegExpMatcher m;
  ASSERT_NE(m.Compile("ab"), nullptr);
  // Each node is an opcode and a two-byte distance from that opcode to the next node, low byte
  // first. The node at 0 leads to 0 + 9 = 9, and the literal at 3 leads to 3 + 6 = 9 past its text
  // "ab" and the closing zero. The end node at 9 has distance 0.
  EXPECT_EQ(m.Program(), (std::vector<uint8_t>{6, 9, 0, 8, 6, 0, 'a', 'b', 0, 0, 0, 0}));
  EXPECT_EQ(m.FirstChar(), 'a');
  ASSERT_NE(m.Compile("a*"), nullptr);
  // alternative, star holding the literal "a", end.
  EXPECT_EQ(m.Program(), (std::vector<uint8_t>{6, 11, 0, 10, 8, 0, 8, 0, 0, 'a', 0, 0, 0, 0}));
}

TEST(RegExpProgram, MatchPreparationOfTheAddressPattern) {
  CRegExpMatcher m;
  ASSERT_NE(m.Compile(kAddress), nullptr);
  // The only literal outside a repeated group, so a text without "@" cannot match. The pattern
  // starts with a set of characters, which is why there is no single first character.
  EXPECT_EQ(m.RequiredText(), "@");
  EXPECT_EQ(m.FirstChar(), 0);
  EXPECT_FALSE(m.Anchored());
  ASSERT_NE(m.Compile("^x"), nullptr);
  EXPECT_TRUE(m.Anchored());
  // The "+" takes the "d" out of the literal before it, which leaves "bc" and "e" to choose from.
  ASSERT_NE(m.Compile("a*bcd+e"), nullptr);  // the longest literal of the sequence
  EXPECT_EQ(m.RequiredText(), "bc");
  ASSERT_NE(m.Compile("x*ab+c"), nullptr);  // equal lengths: the later one
  EXPECT_EQ(m.RequiredText(), "c");
  ASSERT_NE(m.Compile("ab*"), nullptr);  // no leading repeat: no required text
  EXPECT_EQ(m.RequiredText(), "");
}

// A repeat needs something before it that is not itself a repeat. The body of "*" or "+" must not
// be able to match nothing, so "(a*)*" is refused, while "(a*)?" is accepted because "?" does not
// loop. Nine groups are the most a pattern can have.
TEST(RegExpCompile, AcceptsAndRefusesAsTheGrammarSays) {
  struct Case {
    const char* pattern;
    bool compiles;
  } cases[] = {
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)", true},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", false},
      {"a**", false},
      {"a+*", false},
      {"a?+", false},
      {"*a", false},
      {"(*a)", false},
      {"a|*b", false},
      {"(a*)*", false},
      {"(a*)+", false},
      {"(a*)?", true},
      {"(a|)*", false},
      {"(ab)*", true},
      {"[z-a]", false},
      {"[a-a]", true},
      {"[]a]", true},
      {"[-a]", true},
      {"[a-]", true},
      {"[^]a]", true},
      {"[abc", false},
      {"a\\", false},
      {"\\*", true},
      {"a)", false},
      {"(a", false},
      {"a||b", true},
      {"", true},
      {"^*", false},
      {"$", true},
  };
  for (const Case& tc : cases) {
    CRegExpMatcher m;
    EXPECT_EQ(m.Compile(tc.pattern) != nullptr, tc.compiles) << tc.pattern;
  }
  CRegExpMatcher m;
  EXPECT_EQ(m.Compile(nullptr), nullptr);
}

TEST(RegExpMatch, TableOfPatternsAndTexts) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string want;
  } cases[] = {
      {kAddress, "John Doe <john.doe@example.com>", "john.doe@example.com"},
      {kAddress, "mail me at a@b.example.", "a@b.example"},
      {kAddress, "x@y.z, other@w.v", "x@y.z"},
      {kAddress, "(x_1@y-2.z)", "x_1@y-2.z"},
      {kAddress, "a..b@c", "b@c"},
      {kAddress, "a.@b", "<none>"},
      {kAddress, "no address here", "<none>"},
      {kAddress, "@@ @x y@", "<none>"},
      {kAddress, "MAILER-DAEMON@mx.Example.ORG", "MAILER-DAEMON@mx.Example.ORG"},
      {kAddress, "caf\xc3\xa9@example.com", "<none>"},
      {kAddress, "caf\xc3\xa9 x@example.com", "x@example.com"},
      {"^abc", "abcabc", "abc"},
      {"^abc", "xabc", "<none>"},
      {"abc$", "abcabc", "abc"},
      {"abc$", "abcx", "<none>"},
      {"cat|dog", "hotdog cat", "dog"},
      {"x(ab)*y", "xababy", "xababy"},
      {"colou?r", "color colour", "color"},
      {"[]x]+", "a]x]b", "]x]"},
      {"[^a-c]+", "abcxyzabc", "xyz"},
      {"a.c", "a\nc", "a\nc"},
      {"ab*c", "ac abbbc", "ac"},
      {"ab+c", "ac abbbc", "abbbc"},
      {"Ab", "ab AB Ab", "Ab"},
      {"", "xyz", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(Found(tc.pattern, tc.text), tc.want) << tc.pattern << " on " << tc.text;
}

// Group 1 matches "a" and then "b", and keeps the second at offsets 2 to 3. Group 2 took no part
// in the match, so its start is null.
TEST(RegExpMatch, GroupsHoldTheirLastRepeat) {
  CRegExpMatcher m;
  ASSERT_NE(m.Compile("(a|b)+(c)?d"), nullptr);
  const char* text = "xabd";
  ASSERT_EQ(m.Match(text), 1);
  EXPECT_EQ(m.GroupStart(1), text + 2);
  EXPECT_EQ(m.GroupEnd(1), text + 3);
  EXPECT_EQ(m.GroupStart(2), nullptr);
}

TEST(RegExpMatch, NeverCompiledOrNullTextFails) {
  CRegExpMatcher m;
  EXPECT_EQ(m.Match("a@b"), -1);
  ASSERT_NE(m.Compile("a"), nullptr);
  EXPECT_EQ(m.Match(nullptr), -1);
}

TEST(RegExpMatch, DeepRepeatsFailInsteadOfOverrunningTheStack) {
  CRegExpMatcher m;
  ASSERT_NE(m.Compile(kAddress), nullptr);
  std::string text;
  // Makes the dotted group repeat 5000 times before the "@" is reached.
  for (int i = 0; i < 5000; ++i) text += "a.";
  text += "a@b";
  // Either a match or none, but an answer.
  long at = m.Match(text.c_str());
  EXPECT_GE(at, -1);
}

// PCRE2 with the options that give the same meaning to "." and "$".
struct Pcre {
  pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  explicit Pcre(const char* pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // Without these options "." would not match a line feed, and "$" would also match before a
    // final one.
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &err, &off, nullptr);
    if (code) md = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  // Both functions accept null, so this also holds after a failed compile.
  ~Pcre() {
    pcre2_match_data_free(md);
    pcre2_code_free(code);
  }
  // Offsets of groups 0..9 (-1 when unset), empty vector when no match.
  std::vector<long> Match(const std::string& s) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.c_str()), s.size(), 0, 0, md, nullptr);
    if (rc < 0) return {};
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t n = pcre2_get_ovector_count(md);
    // Two slots for each of the groups 0 to 9. Slots of groups that the pattern lacks or that did
    // not take part stay -1, as they do in Ours.
    std::vector<long> out(20, -1);
    for (uint32_t i = 0; i < n && i < 10; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      out[2 * i] = static_cast<long>(ov[2 * i]);
      out[2 * i + 1] = static_cast<long>(ov[2 * i + 1]);
    }
    return out;
  }
};

std::vector<long> Ours(CRegExpMatcher& m, const std::string& s) {
  // The group pointers refer to the buffer of s, so s must stay unchanged until the offsets are
  // taken.
  if (m.Match(s.c_str()) < 0) return {};
  std::vector<long> out(20, -1);
  for (int i = 0; i < 10; ++i) {
    if (m.GroupStart(i) == nullptr || m.GroupEnd(i) == nullptr) continue;
    out[2 * i] = m.GroupStart(i) - s.c_str();
    out[2 * i + 1] = m.GroupEnd(i) - s.c_str();
  }
  return out;
}

std::string Random(std::mt19937& rng, const std::string& alphabet, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(0, maxLen);
  // The alphabet must not be empty, or size() - 1 would wrap around.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// Addresses built from the pattern's own pieces, with noise around them.
std::string RandomAddressText(std::mt19937& rng) {
  // A piece may come out empty, which gives texts with nothing before the "@" or with two dots in
  // a row.
  auto piece = [&](const std::string& chars) { return Random(rng, chars, 6); };
  std::string local = piece("aZ9_-");
  std::uniform_int_distribution<int> n(0, 3);
  for (int i = n(rng); i > 0; --i) local.append(".").append(piece("aZ9_-."));
  std::string domain = piece("bY8-");
  for (int i = n(rng); i > 0; --i) domain.append(".").append(piece("bY8-."));
  return Random(rng, " <\"(.,-a", 5) + local + "@" + domain + Random(rng, " >).,@a", 5);
}

TEST(RegExpAgreesWithPcre2, AddressPatternOnGeneratedTexts) {
  CRegExpMatcher m;
  ASSERT_NE(m.Compile(kAddress), nullptr);
  Pcre p(kAddress);
  ASSERT_NE(p.code, nullptr);
  std::mt19937 rng(20240611);
  for (int i = 0; i < 4000; ++i) {
    std::string s = (i % 2 == 0) ? RandomAddressText(rng) : Random(rng, "aZ9_-.@ ,<>", 30);
    ASSERT_EQ(Ours(m, s), p.Match(s)) << "text: " << s;
  }
}

TEST(RegExpAgreesWithPcre2, OtherPatternsOnGeneratedTexts) {
  // Some patterns can split one text in several ways, so the groups matter too: "(ab|a)(bc|c)" on
  // "abc" takes "ab" first and leaves "c" for group 2.
  const char* patterns[] = {"a(b|c)*d", "[^a-c]+x?", "(ab|a)(bc|c)", "^x.*y$", "(a|b)+c", "colou?r",
                            "a.c|b[a-c]*", "(a(b)?)+", "x*y+z?", "[-ab]+$"};
  // One generator serves all patterns in turn, so adding or moving a pattern changes the texts for
  // those after it.
  std::mt19937 rng(7);
  for (const char* pattern : patterns) {
    CRegExpMatcher m;
    ASSERT_NE(m.Compile(pattern), nullptr) << pattern;
    Pcre p(pattern);
    ASSERT_NE(p.code, nullptr) << pattern;
    for (int i = 0; i < 500; ++i) {
      std::string s = Random(rng, "abcdxyzolur-", 16);
      ASSERT_EQ(Ours(m, s), p.Match(s)) << pattern << " on " << s;
    }
  }
}

}  // namespace
}  // namespace kv::checker
