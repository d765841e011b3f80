/*
 * Drives the tokenizer with short texts and compares the styles it gives, written as one letter
 * per character. A table covers keywords, scope blocks, comments, strings, attributes and
 * operators, each row changing a fresh Language before colouring. Further tests colour a window in
 * the middle of a long text, check how many characters count as visible, and join equal
 * neighbouring styles into runs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "editor/core/colorize.h"
#include "editor/tests/support.h"

namespace kv::edit {
namespace {

using test::Colour;

// In want, a dot is plain text, S scope, K keyword, N number, T string, A attribute, O operator
// and C comment. It must be as long as text: "{a+b}" gives "SSOSS".
struct Case {
  const char* name;
  std::function<void(Language&)> setup;
  std::u16string text;
  std::string want;
};

void Defaults(Language& l) { l.SetKeywords(u"if\nthen"); }
// Without scope parsing the whole text is tokenized, so rows using this need no braces and their
// spaces come out plain, not S.
void ScopeOff(Language& l) {
  l.scopeParsing = false;
  l.SetKeywords(u"if\nthen");
}

TEST(Colorize, Tokens) {
  const Case cases[] = {
      {"outside the scope stays plain, inside keyword and number", Defaults, u"a {if 12} b", "..SKKSNNS.."},
      {"string with an escaped delimiter", Defaults, u"{\"a\\\"b\" x}", "STTTTTTSSS"},
      {"second string delimiter", Defaults, u"{#ab# x}", "STTTTSSS"},
      {"bracketed attribute", Defaults, u"{[at] y}", "SAAAASSS"},
      {"operator", Defaults, u"{a+b}", "SSOSS"},
      {"scope parsing off colours the whole text", ScopeOff, u"if 1", "KK.N"},
      {"digits then letters get no number colour", ScopeOff, u"12ab 3", ".....N"},
      {"letters then digits are one keyword", [](Language& l) {
         l.scopeParsing = false;
         l.SetKeywords(u"ab12");
       }, u"ab12 x", "KKKK.."},
      {"line comment after a space", ScopeOff, u"a //c\rb", "..CCC.."},
      {"no comment after other punctuation", ScopeOff, u"a =//c", "..OOO."},
      {"unclosed block comment runs to the end", ScopeOff, u"x /* y", "..CCCC"},
      {"open delimiter does not close itself", ScopeOff, u"/*/ a */ b", "CCCCCCCC.."},
      {"unclosed string runs to the end", ScopeOff, u"x \"abc", "..TTTT"},
      {"underscore splits words", [](Language& l) {
         l.scopeParsing = false;
         l.SetKeywords(u"ab\ncd");
       }, u"ab_cd", "KK.KK"},
      {"keywords folded when set without case", [](Language& l) {
         l.scopeParsing = false;
         l.caseSensitive = false;
         l.SetKeywords(u"If\nThen");
       }, u"if IF then", "KK.KK.KKKK"},
      {"turning case on keeps the folded set", [](Language& l) {
         l.scopeParsing = false;
         l.caseSensitive = false;
         l.SetKeywords(u"If");
         // Folding happened inside SetKeywords, so the stored word is still "if". With case on,
         // only that exact spelling matches, and "IF" and "If" stay plain.
         l.caseSensitive = true;
       }, u"if IF If", "KK......"},
      {"other comment delimiters", [](Language& l) {
         l.scopeParsing = false;
         l.SetComments(u"(*\n*)");
       }, u"a (* b *) c", "..CCCCCCC.."},
      {"comments text without LF keeps the delimiters", [](Language& l) {
         l.scopeParsing = false;
         // SetComments needs a line feed between the opening and closing delimiters. Without one
         // it changes nothing, so the default pair still colours the text.
         l.SetComments(u"(*");
       }, u"/*x*/", "CCCCC"},
      {"empty scope delimiters form no block", [](Language& l) {
         l.scopeOpen = u"";
         l.SetKeywords(u"if");
       }, u"{if}", "...."},
      {"empty close delimiter forms no block", [](Language& l) {
         l.scopeClose = u"";
         l.SetKeywords(u"if");
       }, u"{if}", "...."},
      {"equal scope delimiters pair up", [](Language& l) {
         // The second % closes the first block and is not reused as an opener, which leaves " b "
         // plain before the next pair begins.
         l.scopeOpen = l.scopeClose = u"%";
         l.SetKeywords(u"if");
       }, u"%a% b %if%", "SSS...SKKS"},
      {"scope delimiters ignore case", [](Language& l) {
         l.scopeOpen = u"<x";
         l.scopeClose = u"X>";
         l.SetKeywords(u"if");
       }, u"<Xif x>", "SSKKSSS"},
      {"unclosed scope block stays plain", Defaults, u"a {if", "....."},
  };
  for (const Case& c : cases) {
    // Each row gets its own Language, so one row's delimiters or keywords cannot leak into the
    // next.
    Language lang;
    c.setup(lang);
    EXPECT_EQ(Colour(lang, c.text), c.want) << c.name;
  }
}

TEST(Colorize, WindowColoursOnlyItsRange) {
  Language lang;
  lang.SetKeywords(u"if");
  // A block that begins before the window and ends after it is coloured
  // inside the window as well.
  std::u16string text = u"{ if ";
  for (int i = 0; i < 100; ++i) text += u"if ";
  text += u"}";
  // The range is half open: 50 to 60 gives ten styles.
  ColoredWindow w = ColorWindow(lang, text, 50, 60);
  ASSERT_EQ(w.start, 50);
  ASSERT_EQ(w.styles.size(), 10u);
  // Position 50 lies in "if if ..." at offset 45 of the repeated part: every
  // third character is a space.
  std::string got = test::StyleLetters(w);
  std::string want;
  // "{ if " takes five characters, then "if " repeats every three. Position 50 gives 45 % 3 = 0,
  // the letter i; position 52 gives 2, the space, which has the scope style inside the block.
  for (int p = 50; p < 60; ++p) want.push_back((p - 5) % 3 == 2 ? 'S' : 'K');
  EXPECT_EQ(got, want);

  // A string that starts before the window colours into it.
  Language off;
  off.scopeParsing = false;
  // The opening quote is at 2, the letters fill 3 to 102 and the closing quote is at 103. The
  // second window thus starts on the closing quote, still string, followed by two plain
  // characters.
  std::u16string s = u"x \"" + std::u16string(100, u'a') + u"\" y";
  EXPECT_EQ(test::StyleLetters(ColorWindow(off, s, 10, 14)), "TTTT");
  EXPECT_EQ(test::StyleLetters(ColorWindow(off, s, 103, 106)), "T..");
}

// With a zero first argument and a count of 5, a length of 40 is returned whole and 100000 is cut
// to 16384. A non-zero first argument, or a count of 500, gives the count back.
TEST(Colorize, VisibleCountOfAViewNotLaidOut) {
  EXPECT_EQ(VisibleCount(0, 5, 100000), 16384);
  EXPECT_EQ(VisibleCount(0, 5, 20000 / 1000), 5);
  EXPECT_EQ(VisibleCount(0, 5, 40), 40);
  EXPECT_EQ(VisibleCount(100, 5, 100000), 5);
  EXPECT_EQ(VisibleCount(0, 500, 100000), 500);
}

TEST(Colorize, RunsJoinEqualStyles) {
  // Run starts are text positions, so they count from the window's start of 10. The last plain run
  // stays apart from the first because keywords lie between them.
  ColoredWindow w{10, {kPlain, kPlain, kKeyword, kKeyword, kPlain}};
  std::vector<StyleRun> want = {{10, 2, kPlain}, {12, 2, kKeyword}, {14, 1, kPlain}};
  EXPECT_EQ(Runs(w), want);
}

}  // namespace
}  // namespace kv::edit
