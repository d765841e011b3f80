// Composition of a record's message: the recipient field, the address
// check, the gates of a send (duplicates, filter, lists), the merge of
// headers and bodies, headers, attachments, parts and line lengths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/src/codec/base64.h"
#include "engine/src/module.h"
#include "engine/src/script/php_engine.h"
#include "engine/src/project/project.h"
#include "engine/src/send/composer.h"
#include "engine/src/send/recipient.h"
#include "engine/tests/support/memory_provider.h"
#include "platform/text/text.h"

using namespace kv::engine;
using ::testing::HasSubstr;
using ::testing::Not;

// PHP's startup keeps the argument descriptions of the functions that the
// engine disables: freeing a disabled function leaves them behind. Once per
// process, a fixed amount, and not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:zend_register_functions\n"; }

namespace {

// Builds a path below KV_TEST_TMP, or below /tmp when that is unset or empty. The process id in
// the name keeps test processes running side by side from using each other's files. Just the
// directory is created; the result of mkdir is ignored because the directory usually exists
// already.
std::string Scratch(const std::string& name) {
  const char* dir = std::getenv("KV_TEST_TMP");
  std::string base = dir && *dir ? dir : "/tmp";
  ::mkdir(base.c_str(), 0700);
  return base + "/composer_" + std::to_string(::getpid()) + "_" + name;
}

// Binary mode keeps CR LF and zero bytes as given, and an existing file is replaced. The stream
// closes on return, which flushes the bytes before the composer opens the file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::u16string U(const std::string& s) { return kv::text::Utf8ToUtf16(s); }

// ---------------------------------------------------------------- address ---

struct AddressCase {
  const char* text;
  // Filled for refused texts as well: "Just a name" comes back here with valid false, which lets a
  // result name the text that was refused.
  const char* address;
  const char* name;
  bool valid;
};

TEST(ParseAddress, FieldTexts) {
  const AddressCase cases[] = {
      {"  john@example.test  ", "john@example.test", "", true},
      {"John Doe <john@example.test>", "john@example.test", "John Doe", true},
      {"\"Doe, John\" <john@example.test>", "john@example.test", "Doe, John", true},
      {"<john@example.test> \"Doe\"", "john@example.test", "Doe", true},
      {"\"john@example.test\"", "john@example.test", "", true},
      {"Doe \"john@example.test\"", "Doe", "", false},  // quote not first: the quoted text is empty
      {"<>", "", "", false},
      {"", "", "", false},
      {"   ", "", "", false},
      {"Just a name", "Just a name", "", false},
      {"a+tag@example.test", "a+tag@example.test", "", true},  // plus addressing is an ordinary address
      {"first.last@mail.example.test", "first.last@mail.example.test", "", true},
      {"a_b-c@x-y.test", "a_b-c@x-y.test", "", true},
      {"a,b@example.test", "a,b@example.test", "", true},  // the check lets commas through
      {"a..b@example.test", "a..b@example.test", "", true},
      {"a@localhost", "a@localhost", "", true},
      {".a@example.test", ".a@example.test", "", false},
      {"a.@example.test", "a.@example.test", "", false},
      {"a@example.test.", "a@example.test.", "", false},
      {"a@.example.test", "a@.example.test", "", false},
      {"a@example..test", "a@example..test", "", false},
      {"a@b@example.test", "a@b@example.test", "", false},
      {"a b@example.test", "a b@example.test", "", false},
      {"j\xC3\xB6rg@example.test", "j\xC3\xB6rg@example.test", "", false},
      {"@example.test", "@example.test", "", false},
      {"a@", "a@", "", false},
      {"a@ex_ample.test", "a@ex_ample.test", "", false},
  };
  for (const auto& c : cases) {
    ParsedAddress p = ParseAddress(U(c.text));
    EXPECT_EQ(kv::text::Utf16ToUtf8(p.address), c.address) << c.text;
    EXPECT_EQ(kv::text::Utf16ToUtf8(p.name), c.name) << c.text;
    EXPECT_EQ(p.valid, c.valid) << c.text;
  }
}

// ---------------------------------------------------------- long lines ---

size_t LongestLineBytes(const std::string& bytes) {
  size_t longest = 0, run = 0;
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  return longest;
}

// The limit of 998 bytes excludes the CR LF, as in the mail format's own line limit. The table
// checks the length and that no letter is lost; the exact break positions are checked after the
// loop.
TEST(BreakLongLines, EveryLineFitsAndNothingIsLost) {
  struct Case {
    const char* name;
    std::u16string text;
    bool utf8;
  };
  const std::u16string pair = u"\U0001F600";  // four bytes in UTF-8
  const Case cases[] = {
      {"short lines", u"a\r\nb\r\n", true},
      {"exactly 998", std::u16string(998, u'x'), true},
      {"999", std::u16string(999, u'x'), true},
      {"3000 then short", std::u16string(3000, u'x') + u"\r\nend", true},
      {"lone LF ends a line", std::u16string(990, u'x') + u"\n" + std::u16string(990, u'y'), true},
      {"two-byte letters", std::u16string(700, u'\u00E9'), true},
      {"three-byte letters", std::u16string(700, u'\u20AC'), true},
      {"double-byte code page", std::u16string(700, u'\u3042'), false},
  };
  for (const auto& c : cases) {
    std::u16string out = BreakLongLines(c.text, c.utf8);
    std::string bytes = kv::text::Utf16ToUtf8(out);
    if (!c.utf8) {
      // Every non-ASCII character as two bytes, the most a double-byte code
      // page takes.
      std::u16string twoBytes = out;
      for (char16_t& ch : twoBytes)
        if (ch >= 0x80) ch = u'\u00E9';
      bytes = kv::text::Utf16ToUtf8(twoBytes);
    }
    EXPECT_LE(LongestLineBytes(bytes), 998u) << c.name;
    // Only CR LF pairs were added.
    std::u16string stripped, original;
    // Line ends are removed from both texts before they are compared. This shows lost, added or
    // reordered letters, but says nothing about where the breaks are.
    for (char16_t ch : out)
      if (ch != u'\r' && ch != u'\n') stripped += ch;
    for (char16_t ch : c.text)
      if (ch != u'\r' && ch != u'\n') original += ch;
    EXPECT_EQ(stripped, original) << c.name;
  }
  // Lines that fit stay as they are.
  EXPECT_EQ(BreakLongLines(std::u16string(998, u'x'), true), std::u16string(998, u'x'));
  EXPECT_EQ(BreakLongLines(std::u16string(999, u'x'), true),
            std::u16string(998, u'x') + u"\r\n" + u"x");
  // 500 two-byte letters are 1000 bytes: the break comes after 499 of them.
  EXPECT_EQ(BreakLongLines(std::u16string(500, u'\u00E9'), true).find(u"\r\n"), 499u);
  // A surrogate pair is never split.
  std::u16string pairs;
  // The leading 'x' moves the pairs off the four-byte grid: 1 + 249 * 4 is 997, and one more pair
  // would make 1001, so the first line has to stop one byte short of the limit.
  for (int i = 0; i < 300; ++i) pairs += pair;
  std::u16string broken = BreakLongLines(u"x" + pairs, true);
  // Half a surrogate pair has no valid UTF-8 form, so the trip to UTF-8 and back is used to reveal
  // a pair torn apart by a break.
  EXPECT_EQ(kv::text::Utf8ToUtf16(kv::text::Utf16ToUtf8(broken)), broken);
  EXPECT_LE(LongestLineBytes(kv::text::Utf16ToUtf8(broken)), 998u);
}

// The line breaking as first written, one character at a time: the faster
// form must insert its line ends at exactly the same places.
std::u16string BreakLongLinesByCharacter(std::u16string_view text, bool utf8, size_t maxBytes) {
  // Gives the bytes that one UTF-16 unit takes. Each half of a surrogate pair counts 2, so a pair
  // adds up to its four UTF-8 bytes; this test must come before the final 3, which would otherwise
  // make it six. Without UTF-8 every unit above ASCII counts 2.
  auto cost = [&](char16_t c) -> size_t {
    if (c < 0x80) return 1;
    if (!utf8) return 2;
    if (c < 0x800) return 2;
    if (c >= 0xD800 && c <= 0xDFFF) return 2;
    return 3;
  };
  std::u16string out;
  size_t p = 0;
  while (p < text.size()) {
    // Finds the end of the current line. The line end is not part of the line, so the byte count
    // starts again from zero after it.
    size_t q = p;
    while (q < text.size() && text[q] != u'\r' && text[q] != u'\n') ++q;
    std::u16string_view line = text.substr(p, q - p);
    size_t used = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      char16_t c = line[i];
      size_t whole = cost(c);
      // The second unit is not checked for being a low half. A high half followed by 'a' is
      // therefore kept together as well and costs 2 + 1 = 3 bytes in UTF-8. A high half at the end
      // of its line stands alone and costs 2. The faster form has to agree on these broken pairs
      // too.
      bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < line.size();
      if (pair) whole += cost(line[i + 1]);
      // The test for used > 0 lets a character that is larger than the whole limit stand on a line
      // of its own. With maxBytes 1 and a three-byte letter, dropping it would put a line end
      // before the letter even at the start of a line.
      if (used + whole > maxBytes && used > 0) {
        out += u"\r\n";
        used = 0;
      }
      out += c;
      // The increment consumes the second unit, so the loop does not count or copy it again.
      if (pair) out += line[++i];
      used += whole;
    }
    // Copies one line-end character per round. CR LF takes two rounds, with an empty line between
    // the two characters. At the end of the text there is nothing to copy, and p moves past the
    // size, which ends the loop.
    if (q < text.size()) out += text[q];
    p = q + 1;
  }
  return out;
}

// Compares both forms on random texts, once per encoding. The seed is fixed and the round is
// printed, so a difference can be reproduced.
TEST(BreakLongLines, BreaksWhereTheCharacterByCharacterFormDoes) {
  // Random lines of ASCII, two- and three-byte letters, surrogate pairs
  // (whole and cut short) and every kind of line end, around the limits.
  const char16_t alphabet[] = {u'a', u' ', u'\u00E9', u'\u20AC', u'\u3042', 0xD83D, 0xDE00, 0xDC00, u'\r', u'\n'};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // Every fourth round uses the real limit with texts of up to 3999 units. The others use limits
    // from 1 to 40 with up to 199 units, where breaks are frequent and a single character can be
    // larger than the limit.
    const size_t maxBytes = round % 4 == 0 ? 998 : 1 + rng() % 40;
    std::u16string text;
    const size_t len = rng() % (round % 4 == 0 ? 4000 : 200);
    for (size_t i = 0; i < len; ++i) {
      // Mostly letters, so that long lines occur.
      size_t k = rng() % 40;
      // Of the 40 values of k, 38 and 39 give CR and LF, so about one unit in twenty is a line
      // end.
      text += k < 30 ? alphabet[k % 8] : alphabet[k % 10];
    }
    for (bool utf8 : {true, false}) {
      ASSERT_EQ(BreakLongLines(text, utf8, maxBytes), BreakLongLinesByCharacter(text, utf8, maxBytes))
          << "round " << round << " utf8 " << utf8;
    }
  }
}

// ------------------------------------------------------------ composing ---

class TestGate final : public RecordGate {
 public:
  // Answers whether the address was seen before and remembers it in the same step, since insert
  // reports false for a value already in the set. ASCII letters are compared without case; other
  // letters are compared as they are. While duplicates is off nothing is remembered, so switching
  // it on later starts with an empty history.
  bool TakeDuplicate(std::u16string_view a) override {
    if (!duplicates) return false;
    std::u16string lower(a);
    for (char16_t& c : lower)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return !seen.insert(lower).second;
  }
  // Compares exactly, unlike the duplicate check: an address in refused must be spelled as the
  // field will be read, including case.
  bool ListsAdmit(std::u16string_view a) const override { return refused.count(std::u16string(a)) == 0; }
  bool duplicates = false;
  std::set<std::u16string> seen;
  std::set<std::u16string> refused;
};

// Fixture for composing one record at a time. SetUp makes a complete project with one good row, a
// test changes what it needs, Compose runs the composer on the provider's current row, and Written
// turns the message into its wire text. Settings must be changed before the first Compose, or
// composer_ must be reset afterwards, because the composer is created once and then kept.
class ComposeTest : public ::testing::Test {
 protected:
  // Also called by hand from a test that needs a fresh project for each case, so it has to work
  // repeatedly on the same fixture. It replaces the project and the rows, but leaves composer_ and
  // gate_ as they are.
  void SetUp() override {
    SetProjectDataDirForTesting(KV_BIN_DIR);
    ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
    settings_.charset = u"utf-8";
    // Maps a charset name to its code page number; a test that selects another charset needs its
    // name in this map.
    charsets_[u"utf-8"] = 65001;
    charsets_[u"iso-8859-1"] = 28591;
    project_->put_ReceiptDbField(Bstr(u"Email"));
    project_->put_ReceiptName(Bstr(u"<%[Name]%>"));
    project_->put_SenderName(Bstr(u"Sales Team"));
    project_->put_SenderEmail(Bstr(u"sales@example.test"));
    project_->put_ProjectId(Bstr(u"PRJ-1"));
    project_->put_Subject(Bstr(u"Offer for <%[Name]%>"));
    project_->put_PlainText(Bstr(u"Dear <%[Name]%>,\r\n<%IF [Vip] = \"yes\" THEN%>Your VIP price.<%ELSE%>Our price.<%END IF%>\r\n"));
    // The default row makes the condition in the plain text true, so the expected body holds "Your
    // VIP price.". The name inside the Email field differs from the Name column so that tests can
    // tell which of the two was used.
    UseRows({{u"John Doe <john@example.test>", u"John", u"yes", u""}});
  }

  // Cells are given in the column order Email, Name, Vip, File. The project and the fixture must
  // share the same provider, since Compose passes both to the composer. The ASSERT leaves just
  // this helper when it fails; the calling test goes on.
  void UseRows(std::vector<std::vector<kv::test::MemoryCell>> rows) {
    provider_ = kv::test::MakeMemoryProvider(
        {{u"Email", VT_BSTR}, {u"Name", VT_BSTR}, {u"Vip", VT_BSTR}, {u"File", VT_BSTR}}, std::move(rows));
    ASSERT_EQ(project_->putref_DataProvider(provider_.get()), S_OK);
  }

  // Creates the composer on first use, so a test can still change settings_ before that. Rows may
  // be exchanged between calls without a reset, because the provider is passed in each time;
  // changed project texts need composer_.reset(). The job is returned by value and the message is
  // filled in place.
  RecordJob Compose(CMailMessage& message) {
    if (!composer_) composer_ = std::make_unique<MessageComposer>(settings_, charsets_);
    RecordJob job;
    composer_->Compose(project_.get(), provider_.get(), gate_, job, message);
    return job;
  }
  // A write error is reported with its text but does not stop the test, which then goes on with
  // whatever was written up to that point.
  std::string Written(CMailMessage& message) {
    std::string out;
    MimeWriteError error;
    EXPECT_TRUE(message.WriteMessage(out, &error)) << error.Text();
    return out;
  }

  SendSettings settings_;
  std::map<std::u16string, int> charsets_;
  TestGate gate_;
  ComPtr<IKvProject> project_;
  ComPtr<IKvDataProvider> provider_;
  // Empty until the first Compose. Being the last member, it is destroyed first, before the
  // project, provider and settings it worked with.
  std::unique_ptr<MessageComposer> composer_;
};

TEST_F(ComposeTest, PersonalMessageWithHeaders) {
  settings_.hostName = u"smtp.example.test";
  settings_.logFile = u"/tmp/results.txt";
  project_->put_RequestReturnReceipt(VARIANT_TRUE);
  project_->put_ReplyToEmail(Bstr(u"reply@example.test"));
  CMailMessage m;
  RecordJob job = Compose(m);
  ASSERT_EQ(job.result, seSuccess) << kv::text::Utf16ToUtf8(job.text);
  EXPECT_EQ(job.address, u"john@example.test");
  EXPECT_EQ(m.to.address, "john@example.test");
  EXPECT_EQ(m.to.name, "John");  // from ReceiptName, not from the field
  EXPECT_EQ(m.subject, "Offer for John");
  EXPECT_EQ(m.from.address, "sales@example.test");
  EXPECT_EQ(m.replyTo.address, "reply@example.test");
  std::string w = Written(m);
  EXPECT_THAT(w, HasSubstr("X-Mailer: Korvo Mailer-3.00 PID{PRJ-1}\r\n"));
  EXPECT_THAT(w, HasSubstr("Disposition-Notification-To: \"Sales Team\" <sales@example.test>\r\n"));
  EXPECT_THAT(w, Not(HasSubstr("X-Log")));  // only for the local relay
  EXPECT_THAT(w, HasSubstr("Dear John,\r\nYour VIP price.\r\n"));
  EXPECT_THAT(w, HasSubstr("Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit"));
}

TEST_F(ComposeTest, EveryMessageHasItsOwnIdAndNoEmptyReplyTo) {
  // A project without a reply-to address, sent straight to a server.
  settings_.hostName = u"smtp.example.test";
  UseRows({{u"a@example.test", u"A", u"no", u""}, {u"b@example.test", u"B", u"no", u""}});
  std::set<std::string> ids;
  for (int record = 0; record < 2; ++record) {
    // Composing does not move to the next row here; the test steps the provider itself before the
    // second record.
    if (record == 1) provider_->MoveNext();
    CMailMessage m;
    ASSERT_EQ(Compose(m).result, seSuccess);
    std::string w = Written(m);
    // The two extra characters keep the CR LF of the last header, so the search for the end of the
    // id finds one even when Message-ID is the last header.
    std::string head = w.substr(0, w.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, Not(HasSubstr("Reply-To")));
    const size_t at = head.find("\r\nMessage-ID: <");
    ASSERT_NE(at, std::string::npos) << head;
    // Searching from at + 3 starts behind the 'M' of the header just found, so a hit can only be a
    // second one.
    EXPECT_EQ(head.find("Message-ID:", at + 3), std::string::npos) << "written twice: " << head;
    // "\r\nMessage-ID: " is 14 characters long, so at + 14 is the '<' and the id keeps its angle
    // brackets for the pattern below.
    std::string id = head.substr(at + 14, head.find("\r\n", at + 2) - at - 14);
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(<[A-Za-z0-9.]+@example\.test>)"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

// The host name is written in mixed case to show that the local relay is recognised without regard
// to case. The blank in the path must reach the header unchanged and unquoted.
TEST_F(ComposeTest, LocalRelayGetsTheResultsFileInXLog) {
  settings_.hostName = u"LocalHost";
  settings_.logFile = u"/var/tmp/run results.txt";
  CMailMessage m;
  ASSERT_EQ(Compose(m).result, seSuccess);
  EXPECT_THAT(Written(m), HasSubstr("X-Log: /var/tmp/run results.txt\r\n"));
}

TEST_F(ComposeTest, HeadersEncodedOnlyWhenAsked) {
  UseRows({{u"j@example.test", u"J\u00F6rg", u"no", u""}});
  CMailMessage encoded;
  ASSERT_EQ(Compose(encoded).result, seSuccess);
  EXPECT_EQ(encoded.subject, "=?utf-8?B?" + std::string("T2ZmZXIgZm9yIErDtnJn") + "?=");
  EXPECT_EQ(encoded.to.name.rfind("=?utf-8?B?", 0), 0u);

  settings_.encodeHeaders = false;
  // Without the reset the composer made with the earlier settings would be used again.
  composer_.reset();
  CMailMessage plain;
  ASSERT_EQ(Compose(plain).result, seSuccess);
  EXPECT_EQ(plain.subject, kv::text::ToAnsi(u"Offer for J\u00F6rg"));
}

// The text of a header value made of encoded words "=?utf-8?B?...?=" (the
// words joined as RFC 2047 section 6.2 joins adjacent ones), or the value
// itself when it holds none.
std::string DecodedWords(const std::string& value) {
  const std::string open = "=?utf-8?B?";
  if (value.rfind(open, 0) != 0) return value;
  std::string out;
  // Each search starts behind the previous word, so blanks or folds between two words are skipped
  // and do not enter the text. The bytes are joined before any conversion to UTF-16, so a letter
  // divided between two words would still come out whole.
  for (size_t p = value.find(open); p != std::string::npos; p = value.find(open, p)) {
    p += open.size();
    size_t end = value.find("?=", p);
    CBase64Codec codec;
    EXPECT_TRUE(codec.Decode(value.data() + p, static_cast<uint32_t>(end - p)));
    std::string bytes(codec.Decoded());
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();  // padding
    out += bytes;
    p = end + 2;
  }
  return out;
}

// Display names come from the project and from merged records; a line break
// in one must never split or end the header, in the quoted form or inside
// an encoded word.
TEST_F(ComposeTest, DisplayNamesNeverCarryLineBreaks) {
  // Both forms are needed: inside an encoded word a line break would be hidden by base64 and
  // appear only after decoding, while in the plain form it would split the header directly.
  for (bool encode : {true, false}) {
    SCOPED_TRACE(encode ? "encoded words" : "plain");
    settings_.encodeHeaders = encode;
    composer_.reset();
    // The line break is followed by text that looks like a header, so a break that got through
    // would show up as a Bcc line. The three names use CR LF, a lone LF and a lone CR.
    UseRows({{u"j@example.test", u"J\u00F6rg\r\nBcc: victim@example.test", u"no", u""}});
    project_->put_SenderName(Bstr(u"Sales \u00C9quipe\nBcc: a@example.test"));
    project_->put_ReplyToName(Bstr(u"Help\r\u00C9"));
    project_->put_ReplyToEmail(Bstr(u"help@example.test"));
    CMailMessage m;
    ASSERT_EQ(Compose(m).result, seSuccess);
    struct NameCase {
      const char* which;
      std::string stored;
      std::u16string want;
    };
    // Each line-break character becomes one blank: CR LF leaves two, the lone CR in the reply-to
    // name leaves one.
    const NameCase names[] = {
        {"to", m.to.name, u"J\u00F6rg  Bcc: victim@example.test"},
        // The project widens a lone LF to CR LF: two blanks.
        {"from", m.from.name, u"Sales \u00C9quipe  Bcc: a@example.test"},
        {"reply-to", m.replyTo.name, u"Help \u00C9"},
    };
    for (const auto& n : names) {
      SCOPED_TRACE(n.which);
      EXPECT_EQ(n.stored.find_first_of("\r\n"), std::string::npos) << n.stored;
      if (encode) {
        EXPECT_EQ(n.stored.rfind("=?utf-8?B?", 0), 0u) << n.stored;
        EXPECT_EQ(kv::text::Utf8ToUtf16(DecodedWords(n.stored)), n.want);
      } else {
        EXPECT_EQ(n.stored, kv::text::ToAnsi(n.want));
      }
    }
    // On the wire: no header line of its own made from a name.
    std::string w = Written(m);
    // The CR LF in front lets the first header line be found by the same search as the others.
    std::string head = "\r\n" + w.substr(0, w.find("\r\n\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("\nBcc:")));
    EXPECT_THAT(head, Not(HasSubstr("\rBcc:")));
  }
}

// A project in PHPScript: its bodies run as PHP; the subject stays in the
// merge language.
TEST_F(ComposeTest, BodiesOfAPhpProject) {
  if (!script::PhpAvailable()) GTEST_SKIP() << "this build has no PHP engine";
  project_->put_ScriptLanguage(Bstr(u"PHPScript"));
  // The doubled backslashes pass "\r\n" to PHP as an escape sequence in a double-quoted string, so
  // PHP makes the line end when the script runs. Output from echo and from $mailer->write both has
  // to arrive in a body.
  project_->put_PlainText(Bstr(u"echo 'Dear ', $mailer->Fields('Name')->Value, \",\\r\\n\";\n"
                               u"if ($mailer->Fields('Vip')->Value == 'yes') echo 'Your VIP price.';"));
  project_->put_HtmlText(Bstr(u"$mailer->write('<p>' . htmlspecialchars($mailer->Fields('Name')->Value) . '</p>');"));
  CMailMessage m;
  RecordJob job = Compose(m);
  ASSERT_EQ(job.result, seSuccess) << kv::text::Utf16ToUtf8(job.text);
  EXPECT_EQ(m.subject, "Offer for John");
  std::string w = Written(m);
  EXPECT_THAT(w, HasSubstr("Dear John,\r\nYour VIP price."));
  EXPECT_THAT(w, HasSubstr("<p>John</p>"));

  // A failing script is the record's merge failure, with its line.
  project_->put_PlainText(Bstr(u"echo 1;\nthrow new Exception('no price');"));
  composer_.reset();  // a composer reads the project's texts once
  CMailMessage failed;
  job = Compose(failed);
  EXPECT_EQ(job.result, seParse);
  EXPECT_THAT(kv::text::Utf16ToUtf8(job.text), HasSubstr("plain text"));
  EXPECT_THAT(kv::text::Utf16ToUtf8(job.text), HasSubstr("no price"));
}

// One record that must not be sent. The setters in puts are applied on top of the SetUp defaults,
// so a case names just what it changes. They are member pointers of one signature and therefore
// limited to properties that take a Bstr.
struct FailureCase {
  const char* name;
  std::vector<std::pair<HRESULT (IKvProject::*)(const Bstr&), std::u16string>> puts;
  std::u16string email;
  int result;
  std::string text;  // prefix of the result text
};

TEST_F(ComposeTest, RecordsThatEndEarly) {
  // A FIFO or a device named for an attachment counts as a missing file:
  // neither can be read as one, and a FIFO's open would wait for a writer.
  const std::string fifo = Scratch("attachment.fifo");
  ::unlink(fifo.c_str());
  // The name is unlinked first because mkfifo fails on an existing path, which a run with the same
  // process id could have left behind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The rows have Vip set to "yes", so the filter in "filter false" merges to 0 and the record is
  // refused. SKIP shares the result seFilter with the filter and is told apart by its text. The
  // attachment cases appear in both bodies, since either one can name a file.
  const FailureCase cases[] = {
      {"bad address", {}, u"not an address", seBadEmail, "Bad email address"},
      {"empty address", {}, u"", seBadEmail, "Bad email address"},
      {"filter false", {{&IKvProject::put_Filter, u"<%IF [Vip] = \"no\" THEN%>1<%ELSE%>0<%END IF%>"}},
       u"a@example.test", seFilter, "Did not match filter"},
      {"filter fails", {{&IKvProject::put_Filter, u"<%IF [Vip] THEN%>"}}, u"a@example.test", seParse,
       "Parsing failed (source: filter): "},
      {"subject fails", {{&IKvProject::put_Subject, u"<%[NoSuchField]%>"}}, u"a@example.test", seParse,
       "Parsing failed (source: subject line): "},
      {"recipient name fails", {{&IKvProject::put_ReceiptName, u"<%IF%>"}}, u"a@example.test", seParse,
       "Parsing failed (source: recipent name field): "},
      {"plain text fails", {{&IKvProject::put_PlainText, u"Dear <%[Nope]%>"}}, u"a@example.test", seParse,
       "Parsing failed (source: plain text): "},
      {"HTML text fails", {{&IKvProject::put_HtmlText, u"<p><%[Nope]%></p>"}}, u"a@example.test", seParse,
       "Parsing failed (source: HTML text): "},
      {"SKIP in plain text", {{&IKvProject::put_PlainText, u"<%SKIP%>x"}}, u"a@example.test", seFilter,
       "Message skipped by 'SKIP' command"},
      {"SKIP in HTML text", {{&IKvProject::put_HtmlText, u"<%SKIP%>x"}}, u"a@example.test", seFilter,
       "Message skipped by 'SKIP' command"},
      {"missing attachment", {{&IKvProject::put_PlainText, u"x<%ATTACH \"/nonexistent/file.pdf\"%>"}},
       u"a@example.test", seNoAttach, "Not all attachments found"},
      {"folder as attachment", {{&IKvProject::put_PlainText, u"x<%ATTACH \"/tmp\"%>"}}, u"a@example.test",
       seNoAttach, "Not all attachments found"},
      {"FIFO as attachment", {{&IKvProject::put_PlainText, U("x<%ATTACH \"" + fifo + "\"%>")}}, u"a@example.test",
       seNoAttach, "Not all attachments found"},
      {"device as attachment", {{&IKvProject::put_HtmlText, u"x<%ATTACH \"/dev/zero\"%>"}}, u"a@example.test",
       seNoAttach, "Not all attachments found"},
  };
  for (const auto& c : cases) {
    // Starts from a new project, so that a broken filter or body from the previous case cannot
    // decide this one. The composer is reset below for the same reason.
    SetUp();
    for (const auto& [put, value] : c.puts) (project_.get()->*put)(Bstr(value));
    UseRows({{c.email, u"Ann", u"yes", u""}});
    composer_.reset();
    CMailMessage m;
    RecordJob job = Compose(m);
    EXPECT_EQ(job.result, c.result) << c.name;
    EXPECT_EQ(kv::text::Utf16ToUtf8(job.text).rfind(c.text, 0), 0u) << c.name << ": " << kv::text::Utf16ToUtf8(job.text);
    if (c.result == seParse) {
      // The prefix comparison would also accept a text that stops after the source; a parse
      // failure has to say what went wrong too.
      EXPECT_GT(job.text.size(), U(c.text).size()) << c.name << ": no description";
    }
  }
  ::unlink(fifo.c_str());
}

TEST_F(ComposeTest, DuplicatesAndListsAreCheckedOnTheAddressAsRead) {
  gate_.duplicates = true;
  gate_.refused.insert(u"blocked@example.test");
  struct Step {
    std::u16string email;
    int result;
    std::u16string address;
  };
  const Step steps[] = {
      {u"Ann <ann@example.test>", seSuccess, u"ann@example.test"},
      {u"ANN@example.test", seDuplicate, u"ANN@example.test"},
      {u"blocked@example.test", seFilter, u"blocked@example.test"},
      {u"bad", seBadEmail, u"bad"},
  };
  for (const auto& s : steps) {
    UseRows({{s.email, u"Ann", u"no", u""}});
    CMailMessage m;
    RecordJob job = Compose(m);
    EXPECT_EQ(job.result, s.result) << kv::text::Utf16ToUtf8(s.email);
    EXPECT_EQ(job.address, s.address);
  }
}

// Follows the files to their places in the message: the two from the plain text become ordinary
// attachments in the order of their commands, and the one with a CID goes into the block of the
// HTML text that refers to it.
TEST_F(ComposeTest, AttachmentsFromBothTextsInOrder) {
  std::string a = Scratch("a.txt"), b = Scratch("b.bin"), logo = Scratch("logo.png");
  WriteFile(a, "first file\r\n");
  // The explicit length is needed because the first byte is zero; without it the string would be
  // empty.
  WriteFile(b, std::string("\x00\x01\x02\xFF", 4));
  WriteFile(logo, "PNGDATA");
  project_->put_PlainText(Bstr(U("See <%[Name]%>.<%ATTACH \"" + a + "\"%><%ATTACH \"" + b + "\"%>")));
  project_->put_HtmlText(Bstr(U("<img src=\"cid:logo1\"><%ATTACH \"" + logo + "\" CID \"logo1\"%>")));
  CMailMessage m;
  ASSERT_EQ(Compose(m).result, seSuccess);
  // Plain text, then the HTML text with its picture as one related block.
  ASSERT_EQ(m.textParts.size(), 2u);
  EXPECT_EQ(m.textParts[0].contentType, "text/plain");
  EXPECT_EQ(m.textParts[1].contentType.rfind("multipart/related;", 0), 0u);
  // The block is already a finished multipart with its own inner headers, so it carries no
  // transfer encoding itself. Encoding it again would hide the boundaries from the reader, and its
  // body has to start directly with one.
  EXPECT_EQ(m.textParts[1].transferEncoding, mime_encoding::kNone);
  EXPECT_EQ(m.textParts[1].body.rfind("--", 0), 0u);
  EXPECT_THAT(m.textParts[1].body, HasSubstr("Content-ID: <logo1>"));
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].path, a);
  EXPECT_EQ(m.attachments[1].path, b);
  std::string w = Written(m);
  // The header shows just the last component of the path, so the sender's directories do not
  // appear in the message.
  EXPECT_THAT(w, HasSubstr("Content-Disposition: attachment;\r\n\tfilename=\"" + a.substr(a.rfind('/') + 1) + "\""));
  EXPECT_THAT(w, HasSubstr("AAEC/w=="));  // base64 of the binary file
  EXPECT_THAT(w, HasSubstr("Content-ID: <logo1>\r\n\r\nPNGDATA\r\n"));
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  ::unlink(logo.c_str());
}

// With no plain text there is nothing to offer as an alternative, so the message itself becomes
// multipart/related. The picture then stays in the attachments list with its content id, unlike
// the case with both texts, where it is written into the HTML part's body.
TEST_F(ComposeTest, HtmlOnlyWithPicturesIsRelated) {
  std::string logo = Scratch("only.png");
  WriteFile(logo, "PNGDATA");
  project_->put_PlainText(Bstr(u""));
  project_->put_HtmlText(Bstr(U("<img src=\"cid:l\"><%ATTACH \"" + logo + "\" CID \"l\"%>")));
  CMailMessage m;
  ASSERT_EQ(Compose(m).result, seSuccess);
  EXPECT_EQ(m.multipartKind, mime_multipart::kRelated);
  ASSERT_EQ(m.textParts.size(), 1u);
  EXPECT_EQ(m.textParts[0].contentType, "text/html");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].contentId, "l");
  EXPECT_THAT(Written(m), HasSubstr("multipart/related"));
  ::unlink(logo.c_str());
}

// The same file is attached n times, and each command counts, so repeated paths are not merged.
// The expected result follows kMaxAttachments: up to it the message succeeds with n files, above
// it the record fails as a whole.
TEST_F(ComposeTest, AttachmentCap) {
  std::string f = Scratch("many.txt");
  WriteFile(f, "x");
  for (int n : {51, 52, 60}) {
    std::u16string text = u"Body";
    for (int i = 0; i < n; ++i) text += U("<%ATTACH \"" + f + "\"%>");
    project_->put_PlainText(Bstr(text));
    composer_.reset();  // a composer reads the project once
    CMailMessage m;
    RecordJob job = Compose(m);
    if (n <= static_cast<int>(kMaxAttachments)) {
      EXPECT_EQ(job.result, seSuccess) << n;
      EXPECT_EQ(m.attachments.size(), static_cast<size_t>(n));
    } else {
      // Never sent with files left out.
      EXPECT_EQ(job.result, seNoAttach) << n;
      EXPECT_EQ(job.text, u"Not all attachments found");
    }
  }
  ::unlink(f.c_str());
}

// Measures the complete written message, headers and boundaries included. The 2000 umlauts take
// 4000 bytes in UTF-8, so breaking by characters alone would leave lines of up to 1996 bytes.
TEST_F(ComposeTest, LongLinesStayWithinTheLimitOnTheWire) {
  std::u16string longWord(5000, u'w');
  std::u16string umlauts(2000, u'\u00FC');
  project_->put_PlainText(Bstr(longWord + u"\r\n" + umlauts));
  project_->put_HtmlText(Bstr(u"<p>" + longWord + u"</p>"));
  CMailMessage m;
  ASSERT_EQ(Compose(m).result, seSuccess);
  std::string w = Written(m);
  EXPECT_LE(LongestLineBytes(w), 998u);
  // A line of exactly 998 letters shows that the limit is used in full and lines are not broken
  // early.
  EXPECT_THAT(w, HasSubstr(std::string(998, 'w') + "\r\n"));
}

TEST_F(ComposeTest, BodiesInTheClientCharset) {
  settings_.charset = u"iso-8859-1";
  UseRows({{u"a@example.test", u"J\u00FCrgen", u"no", u""}});
  CMailMessage m;
  ASSERT_EQ(Compose(m).result, seSuccess);
  ASSERT_FALSE(m.textParts.empty());
  EXPECT_EQ(m.textParts[0].charset, "iso-8859-1");
  EXPECT_THAT(m.textParts[0].body, HasSubstr("Dear J\xFCrgen,"));
}

}  // namespace
