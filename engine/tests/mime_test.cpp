// The message writer: header list, standard headers, transfer encodings,
// multipart layout, attachments, encoded words; every complete message is
// read back by Python's email package (mime_summary.py) after the SMTP
// server's un-stuffing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "engine/src/codec/md5.h"
#include "engine/src/mime/attachment_cache.h"
#include "engine/src/mime/mime.h"
#include "engine/src/smtp/smtp_socket.h"
#include "engine/tests/support/test_files.h"
#include "platform/text/text.h"

using namespace kv::engine;
namespace fs = std::filesystem;

namespace {

using Summary = std::map<std::string, std::string>;

// The process id in the folder's name keeps test processes that run at the same time apart.
// Creating a folder that exists is no error, so callers may ask for the path as often as they
// like.
fs::path TempDir() {
  const char* base = std::getenv("KV_TEST_TMP");
  fs::path dir = fs::path(base != nullptr ? base : "/tmp") / ("mime_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Undoes the escaping that lets the script put a value with TABs or line breaks on one output
// line. An escaped character other than t, r or n stands for itself, so two backslashes give one;
// a single backslash at the very end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs the independent parser over a written message.
Summary Parse(const std::string& message) {
  // A number of its own for each message keeps a later call from overwriting an earlier file.
  static int counter = 0;
  fs::path file = TempDir() / ("m" + std::to_string(++counter) + ".eml");
  {
    // The inner block closes the stream, and so flushes it, before the script opens the file.
    std::ofstream f(file, std::ios::binary);
    f << message;
  }
  std::string cmd = "/usr/bin/python3 " KV_TEST_DATA_DIR "/mime_summary.py '" + file.string() + "'";
  int status = 0;
  const std::string all = kv::engine::test::CommandOutput(cmd, &status);
  EXPECT_EQ(status, 0) << message;
  Summary s;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    std::string line = all.substr(pos, nl - pos);
    size_t tab = line.find('\t');
    // The line is cut at its first TAB before the value is unescaped, so an escaped TAB inside a
    // value cannot be taken for the separator. A line without a TAB is dropped, and a repeated key
    // keeps its last value.
    if (tab != std::string::npos) s[line.substr(0, tab)] = Unescape(line.substr(tab + 1));
    pos = nl + 1;
  }
  return s;
}

std::string Get(const Summary& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? "<missing>" : it->second;
}

// Gives the names in the order of the message, so a test can check the order as well as the set.
// Without a count in the summary, stoi throws on "<missing>" and the test fails here.
std::vector<std::string> HeaderNames(const Summary& s) {
  std::vector<std::string> names;
  int n = std::stoi(Get(s, "headers.count"));
  for (int i = 0; i < n; ++i) names.push_back(Get(s, "headers." + std::to_string(i) + ".0"));
  return names;
}

// Takes the digest from the system's sha256sum, so expected values do not depend on the engine's
// own code. The same file is overwritten on each call, which means two calls must not run at the
// same time.
std::string Sha256(const std::string& bytes) {
  fs::path file = TempDir() / "sha.bin";
  {
    std::ofstream f(file, std::ios::binary);
    f << bytes;
  }
  FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  char buf[128] = {};
  if (p != nullptr) {
    size_t got = fread(buf, 1, 64, p);
    buf[got] = '\0';
    ::pclose(p);
  }
  // A SHA-256 digest is 64 hex digits, and what sha256sum prints after them is cut off. If the
  // command gives nothing, the zeroed buffer yields 64 zero characters, which equal no digest.
  return std::string(buf, 64);
}

std::string Bytes(std::u16string_view text, const std::string& charset) {
  std::string out;
  EXPECT_TRUE(kv::text::FromUtf16(text, charset, &out)) << charset;
  return out;
}

// Everything that would change from run to run is pinned: Monday (the 1 after the day), 5 February
// 2024, 09:03:07, with the zone as +hhmm, so 100 is +0100. There is no body part yet; tests add
// what they need before writing.
CMailMessage FixedMessage() {
  CMailMessage m;
  m.localTime = MailDateTime{2024, 2, 5, 1, 9, 3, 7};
  m.zoneOffset = 100;
  m.from = {"Sales Team", "sales@example.com"};
  m.to = {"", "ann@example.org"};
  m.subject = "Hello Ann";
  return m;
}

// Takes the message by non-const reference because writing changes it: the headers the writer
// makes, such as Content-Type, can be read from the list afterwards. The nested related block
// below depends on this.
std::string Write(CMailMessage& m) {
  std::string out;
  MimeWriteError err;
  EXPECT_TRUE(m.WriteMessage(out, &err)) << err.Text();
  return out;
}

// ---------------------------------------------------------------------------

TEST(HeaderList, AddKeepsDuplicatesRemoveTakesTheFirstExactName) {
  CMailMessage m = FixedMessage();
  m.headers.Add("X-Tag", "one");
  m.headers.Add("X-Tag", "two");
  m.headers.Add("X-Tag", "three");
  // Lookup and removal compare the case too, and FindKey gives the index of the first match or -1.
  // With "one" removed, "two" moves up to index 0, so an index must not be kept across a removal.
  EXPECT_EQ(m.headers.FindKey("x-tag"), -1);
  EXPECT_EQ(m.headers.FindKey("X-Tag"), 0);
  EXPECT_FALSE(m.headers.Remove("X-TAG"));
  EXPECT_TRUE(m.headers.Remove("X-Tag"));
  ASSERT_EQ(m.headers.size(), 2u);
  EXPECT_EQ(m.headers[0].second, "two");
  std::string out = Write(m);
  // Written from the last pair to the first.
  EXPECT_NE(out.find("X-Tag: three\r\nX-Tag: two\r\n"), std::string::npos) << out;
}

TEST(Date, ZoneOffsetAndFormat) {
  struct Case {
    int bias;  // minutes west of UTC
    int offset;
    const char* date;
  } cases[] = {
      {0, 0, "Mon, 5 Feb 2024 09:03:07 +0000"},
      {-330, 530, "Mon, 5 Feb 2024 09:03:07 +0530"},
      {210, -330, "Mon, 5 Feb 2024 09:03:07 -0330"},
      {300, -500, "Mon, 5 Feb 2024 09:03:07 -0500"},
      {-120, 200, "Mon, 5 Feb 2024 09:03:07 +0200"},
  };
  for (const auto& c : cases) {
    // The bias is in minutes west of UTC, the offset is hours times 100 plus minutes with the
    // opposite sign. So -330 minutes is 5 h 30 min east and gives 530, and 210 minutes is 3 h 30
    // min west and gives -330.
    EXPECT_EQ(CMailMessage::ZoneOffsetFromBias(c.bias), c.offset) << c.bias;
    CMailMessage m = FixedMessage();
    m.zoneOffset = c.offset;
    std::string out = Write(m);
    // The line break in front ties the match to the start of a header line.
    EXPECT_NE(out.find(std::string("\r\nDate: ") + c.date + "\r\n"), std::string::npos) << out;
  }
}

TEST(Writer, SingleTextPartFollowsTheHeadersDirectly) {
  CMailMessage m = FixedMessage();
  m.replyTo = {"", ""};
  m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "Hi Ann,\r\nsee you.\r\n"});
  AddCompositionHeaders(m, "{4F1C}", false, "");
  // This must come after AddCompositionHeaders, which sets an id that differs each time; a fixed
  // one lets the whole message be compared byte for byte.
  m.messageId = "1.2@example.com";  // a new one for every message
  std::string out = Write(m);
  // The id passed in already has braces, and the writer puts its own around it, hence the doubled
  // ones in X-Mailer. With the flag false and an empty log path there is no
  // Disposition-Notification-To and no X-Log. A single part needs no boundary: its own two headers
  // end the header block and the body follows the blank line.
  EXPECT_EQ(out,
            "From: \"Sales Team\" <sales@example.com>\r\n"
            "To: <ann@example.org>\r\n"
            "Subject: Hello Ann\r\n"
            "Date: Mon, 5 Feb 2024 09:03:07 +0100\r\n"
            "Importance: Normal\r\n"
            "X-Priority: 3 (Normal)\r\n"
            "Message-ID: <1.2@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "X-Mailer: Korvo Mailer-3.00 PID{{4F1C}}\r\n"
            "Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Hi Ann,\r\nsee you.\r\n");
}

TEST(Writer, ComposedHeadersComeInTheirOrder) {
  CMailMessage m = FixedMessage();
  m.replyTo = {"Help", "help@example.com"};
  m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "plain"});
  m.textParts.push_back({"text/html", "utf-8", "", mime_encoding::kQuotedPrintable, "<p>html</p>"});
  // The flag asks for a notification header that names the sender, and the path becomes X-Log.
  // Both land after Content-Type, and X-Mailer stays last.
  AddCompositionHeaders(m, "ID", true, "/var/log/results.txt");
  m.messageId = "abc@example.com";  // in place of the new one, to compare
  Summary s = Parse(Write(m));
  std::vector<std::string> want = {"Reply-To",     "From",       "To",         "Subject",
                                   "Date",         "Importance", "X-Priority", "Message-ID",
                                   "MIME-Version", "Content-Type", "X-Log",    "Disposition-Notification-To",
                                   "X-Mailer"};
  EXPECT_EQ(HeaderNames(s), want);
  EXPECT_EQ(Get(s, "decoded.Disposition-Notification-To"), "\"Sales Team\" <sales@example.com>");
  EXPECT_EQ(Get(s, "decoded.X-Log"), "/var/log/results.txt");
  EXPECT_EQ(Get(s, "decoded.Message-ID"), "<abc@example.com>");
  // Two text parts without attachments make the writer choose multipart/alternative on its own.
  // The container counts as part 0 in the summary and the texts follow it.
  EXPECT_EQ(Get(s, "parts.0.type"), "multipart/alternative");
  EXPECT_EQ(Get(s, "defects.count"), "0");
}

TEST(Writer, ReplyToOnlyWithAnAddress) {
  struct Case {
    CMailAddress replyTo;
    const char* line;  // nullptr: no Reply-To at all
  } cases[] = {
      {{"", ""}, nullptr},
      {{"Help", ""}, nullptr},
      {{"", "help@example.com"}, "Reply-To: <help@example.com>\r\n"},
      {{"Help", "help@example.com"}, "Reply-To: \"Help\" <help@example.com>\r\n"},
  };
  for (const auto& c : cases) {
    CMailMessage m = FixedMessage();
    m.replyTo = c.replyTo;
    m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "b"});
    std::string out = Write(m);
    // Cuts the message after the line break of its last header, so that the search below cannot
    // match body text.
    std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    if (c.line == nullptr) {
      EXPECT_EQ(head.find("Reply-To"), std::string::npos) << head;
    } else {
      // rfind from position 0 is a test for a prefix: when Reply-To is written, it must be the
      // very first header.
      EXPECT_EQ(head.rfind(c.line, 0), 0u) << head;
    }
    EXPECT_EQ(Get(Parse(out), "defects.count"), "0");
  }
}

// RFC 5322 section 3.6.4: msg-id = "<" dot-atom-text "@" dot-atom-text ">"
// (the domain kept to letters, digits and '-').
const std::regex kMsgId(R"(<[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@([A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*)>)");

// Works out the domain expected when the sender gives none that can be used: the host's name if it
// passes the engine's own check, else "localhost". The buffer is zeroed and its last byte held
// back, so the name ends in a zero even if gethostname cuts it.
std::string HostDomain() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return IsMessageIdDomain(host) ? host : "localhost";
}

TEST(MessageId, DomainFromTheSenderElseTheHost) {
  struct Case {
    const char* sender;
    std::string domain;
  } cases[] = {
      {"sales@example.com", "example.com"},
      {"Sales@Mail.Example.ORG", "Mail.Example.ORG"},
      {"a@b@c.example", "c.example"},
      {"", HostDomain()},
      {"no-at-sign", HostDomain()},
      {"x@", HostDomain()},
      {"x@[192.0.2.1]", HostDomain()},
      {"x@exa mple.com", HostDomain()},
      {"x@example..com", HostDomain()},
      {"x@example.com.", HostDomain()},
      {"x@ex>ample.com", HostDomain()},
      {"x@ex\r\nBcc: y", HostDomain()},
  };
  for (const auto& c : cases) {
    std::string id = NewMessageId(c.sender);
    // NewMessageId returns the id without angle brackets; they are added here because the pattern
    // describes the header's form. The assertion also makes sure there is an '@' for the next line
    // to cut at.
    ASSERT_TRUE(std::regex_match("<" + id + ">", kMsgId)) << c.sender << " -> " << id;
    EXPECT_EQ(id.substr(id.rfind('@') + 1), c.domain) << c.sender;
  }
}

// The second field of the left-hand side: the process id in hex.
std::string MessageIdPid(const std::string& id) {
  // The left-hand side is divided by dots, and the process id is what stands between the first and
  // the second one.
  size_t a = id.find('.');
  size_t b = id.find('.', a + 1);
  return id.substr(a + 1, b - a - 1);
}

TEST(MessageId, AForkedChildPutsItsOwnProcessId) {
  char own[32];
  std::snprintf(own, sizeof own, "%lx", static_cast<unsigned long>(::getpid()));
  // Asking in the parent before the fork matters: a process id kept from this call would be copied
  // into the child, and the child's ids would then carry the wrong one.
  ASSERT_EQ(MessageIdPid(NewMessageId("s@example.com")), own);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only makes an id, writes it to the pipe and leaves through _exit. A normal exit
  // would flush the output buffers copied from the parent and run the test program's cleanup a
  // second time.
  if (child == 0) {
    const std::string pid = MessageIdPid(NewMessageId("s@example.com"));
    (void)!::write(fds[1], pid.data(), pid.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[32] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  char theirs[32];
  std::snprintf(theirs, sizeof theirs, "%lx", static_cast<unsigned long>(child));
  // A failed read gives -1, which must not become a huge length, so it counts as empty and the
  // comparison fails instead.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), theirs);
  EXPECT_EQ(MessageIdPid(NewMessageId("s@example.com")), own);
}

TEST(MessageId, UniqueAcrossThreadsAndWrittenOnce) {
  // Four workers compose at once, as a send does.
  std::vector<std::vector<std::string>> made(4);
  {
    std::vector<std::thread> workers;
    // The outer vector has its four lists before any thread starts and is not resized, so the
    // references stay valid. Each worker appends to its own list only, which is why no lock is
    // needed.
    for (auto& list : made) {
      workers.emplace_back([&list] {
        for (int i = 0; i < 5000; ++i) list.push_back(NewMessageId("s@example.com"));
      });
    }
    for (auto& w : workers) w.join();
  }
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  // A set keeps one copy of equal ids, so 4 times 5000 ids give 20000 entries only if none was
  // made twice, in one thread or across two.
  EXPECT_EQ(all.size(), 20000u);

  // Each composed message carries its own, once, with valid syntax.
  std::set<std::string> written;
  for (int i = 0; i < 3; ++i) {
    CMailMessage m = FixedMessage();
    m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "b"});
    AddCompositionHeaders(m, "P", false, "");
    Summary s = Parse(Write(m));
    auto names = HeaderNames(s);
    // Two Message-ID headers would share one key in the summary's decoded values, so the names are
    // counted instead.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Message-ID"), 1);
    std::string id = Get(s, "decoded.Message-ID");
    EXPECT_TRUE(std::regex_match(id, kMsgId)) << id;
    EXPECT_NE(id.find("@example.com>"), std::string::npos) << id;
    written.insert(id);
  }
  EXPECT_EQ(written.size(), 3u);
}

TEST(Writer, ExistingPriorityAndImportanceAreKept) {
  CMailMessage m = FixedMessage();
  // Headers that are already in the list win over the "3 (Normal)" and "Normal" that a composed
  // message otherwise carries.
  m.headers.Add("X-Priority", "1 (Highest)");
  m.headers.Add("Importance", "High");
  Summary s = Parse(Write(m));
  EXPECT_EQ(Get(s, "decoded.X-Priority"), "1 (Highest)");
  EXPECT_EQ(Get(s, "decoded.Importance"), "High");
}

TEST(Writer, RecipientsAndDisplayNames) {
  CMailMessage m = FixedMessage();
  m.to = {"Ann \"Boss\" O\\Neil", "ann@example.org"};
  // The further recipients go into the same To header, one to a folded line. An empty name leaves
  // only the address in angle brackets; a name made of encoded words stays unquoted, as a mail
  // client would not decode it inside quotes.
  m.moreTo = {{"", "b@example.org"}, {"=?utf-8?B?w6k=?=", "c@example.org"}};
  m.from = {"", "sales@example.com"};
  std::string out = Write(m);
  EXPECT_NE(out.find("To: \"Ann \\\"Boss\\\" O\\\\Neil\" <ann@example.org>,\r\n\t<b@example.org>,\r\n\t=?utf-8?B?w6k=?= "
                     "<c@example.org>\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("From: <sales@example.com>\r\n"), std::string::npos);
  Summary s = Parse(out);
  EXPECT_EQ(Get(s, "decoded.To"), "\"Ann \\\"Boss\\\" O\\\\Neil\" <ann@example.org>, <b@example.org>, é <c@example.org>");
}

// ---------------------------------------------------------------------------

TEST(TransferEncoding, Choice) {
  // One character over the 76 a line may have. With its line end it forces quoted-printable, while
  // 76 characters still pass as they are.
  std::string longLine(77, 'a');
  struct Case {
    std::string data;
    int want;
  } cases[] = {
      {"", 1},
      {"plain ascii\r\n", 1},
      {"caf\xc3\xa9\r\n", 4},  // 5 of 7 bytes printable
      {"Gr\xc3\xbc\xc3\x9f" "e " + std::string(60, 'a') + "\r\n", 2},
      {longLine + "\r\n", 3},
      {std::string(76, 'a') + "\r\n", 1},
      {longLine, 1},  // the last line is not measured
      {"caf\xc3\xa9" + longLine + "\r\n", 3},
      {std::string(10, '\x01') + std::string(90, 'a'), 1 + 1},  // exactly 90 % printable: 8bit
      {std::string(11, '\x01') + std::string(89, 'a'), 4},
      {std::string("text with one zero\0 byte", 24), 4},
  };
  for (const auto& c : cases) {
    // The results are 1 for 7bit, 2 for 8bit, 3 for quoted-printable and 4 for base64. Below 90 %
    // printable bytes the answer is base64: 89 of 100 fails, 90 passes. The word "Grüße" with its
    // 60 letters has 66 of 70 and stays 8bit. One zero byte forces base64 even at 23 of 24, and
    // the explicit size keeps that byte from ending the text.
    EXPECT_EQ(ChooseTransferEncoding(c.data.data(), c.data.size()), c.want) << c.data;
  }
}

// Reverses quoted-printable (RFC 2045 section 6.7) for the checks below.
std::string DecodeQp(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The soft break has to be tested before the escape: "=\r\n" also has two characters after its
    // '=', and stoi would throw on them.
    if (s[i] == '=' && i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
      i += 2;
    } else if (s[i] == '=' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // An '=' with fewer than two characters behind it also ends up here and is copied, so a torn
      // escape shows up as a difference from the input.
      out += s[i];
    }
  }
  return out;
}

TEST(TransferEncoding, QuotedPrintableExamples) {
  // A line that has to be cut holds at most 75 characters before its soft '='. After 72 letters
  // the escape ends at 75 and still fits; after 73 it would end at 76 and leave no room for the
  // '=', so it moves to the next line. A lone CR or LF is written as CR LF, and a blank or TAB is
  // escaped only at the end of a line.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a=b caf\xc3\xa9", "a=3Db caf=C3=A9"},
      {"trailing \r\nand tab\t", "trailing=20\r\nand tab=09"},
      {"lone\rcr\nlf", "lone\r\ncr\r\nlf"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      // An escape at position 75 or 74 moves the cut before it.
      {std::string(74, 'x') + "\xe9yy", std::string(74, 'x') + "=\r\n=E9yy"},
      {std::string(73, 'x') + "\xe9yyyy", std::string(73, 'x') + "=\r\n=E9yyyy"},
      {std::string(72, 'x') + "\xe9yyyy", std::string(72, 'x') + "=E9=\r\nyyyy"},
      // A line of 76 whose last character is a blank grows by its escape.
      {std::string(75, 'x') + " ", std::string(75, 'x') + "=\r\n=20"},
  };
  for (const auto& c : cases) {
    std::string out;
    EncodeQuotedPrintable(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(TransferEncoding, QuotedPrintableLinesAreShortWithoutTrailingBlanksAndDecodeBack) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(11);
  const char alphabet[] = "ab =\t.\xc3\xa9-";
  for (int round = 0; round < 300; ++round) {
    std::string in;
    size_t len = rng() % 400;
    for (size_t i = 0; i < len; ++i) in += alphabet[rng() % (sizeof alphabet - 1)];
    // The alphabet has no line break, so this is the only source of one. It is always a full CR
    // LF, because a lone CR or LF would be normalized and the text could not decode back to the
    // same bytes.
    if (round % 3 == 0) in += "\r\n" + in;
    std::string out;
    EncodeQuotedPrintable(out, in);
    size_t pos = 0;
    // The comparison includes the size itself, so an empty last line after a final line break is
    // looked at too. After the last line pos is the size plus 2 and the loop ends.
    while (pos <= out.size()) {
      size_t e = out.find("\r\n", pos);
      if (e == std::string::npos) e = out.size();
      std::string line = out.substr(pos, e - pos);
      ASSERT_LE(line.size(), 76u) << out;
      if (!line.empty()) {
        ASSERT_TRUE(line.back() != ' ' && line.back() != '\t') << out;
      }
      for (size_t k = 0; k < line.size(); ++k) {
        // An '=' is either the soft break at the end or a whole escape.
        if (line[k] == '=' && k + 1 < line.size()) {
          ASSERT_TRUE(k + 2 < line.size()) << line;
        }
      }
      pos = e + 2;
    }
    ASSERT_EQ(DecodeQp(out), in);
  }
}

// Quoted-printable as first written, one output character at a time: the
// single-pass form must give the same bytes.
std::string QuotedPrintableByCharacter(std::string_view text) {
  // Bytes that may stand for themselves: TAB and printable ASCII, blank included, but not '=',
  // which starts an escape. Blanks and TABs at the end of a line are handled separately below.
  auto literal = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E && c != '='); };
  const char* hex = "0123456789ABCDEF";
  std::string out;
  auto line = [&](const unsigned char* p, size_t n) {
    if (n == 0) return;
    const bool wspAtEnd = p[n - 1] == ' ' || p[n - 1] == '\t';
    // A blank or TAB that ends the input line needs an escape, since mail systems may strip it
    // there. Only the last one counts: of two blanks at the end the first stays as it is, shielded
    // by the escape after it.
    auto escaped = [&](size_t k) { return !literal(p[k]) || (wspAtEnd && k == n - 1); };
    size_t remaining = 0;
    // The width of the whole line once written, 3 for an escape and 1 for anything else. It is
    // counted down as characters go out, so it is the width of the rest at any moment.
    for (size_t k = 0; k < n; ++k) remaining += escaped(k) ? 3 : 1;
    size_t col = 0;
    bool restFits = false;  // once at a line's start, the rest goes on it
    for (size_t i = 0; i < n;) {
      size_t s = escaped(i) ? 3 : 1;
      // If the rest fits into 76 at the start of an output line, no '=' is needed and the limit of
      // 75 no longer applies. With 80 letters the first 75 go out, a soft break follows, and the
      // remaining 5 fit. The flag must stay set, or the 76th character of a fitting line would be
      // cut off.
      restFits = restFits || (col == 0 && remaining <= 76);
      if (!restFits && col + s > 75) {
        out += "=\r\n";
        col = 0;
        // Goes round again without moving i: the character that did not fit is looked at once more
        // at column 0, where the rest may now fit on the line.
        continue;
      }
      if (s == 1) {
        out += static_cast<char>(p[i]);
      } else {
        out += '=';
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
      }
      col += s;
      remaining -= s;
      ++i;
    }
  };
  size_t p = 0;
  for (;;) {
    size_t q = p;
    while (q < text.size() && text[q] != '\r' && text[q] != '\n') ++q;
    line(reinterpret_cast<const unsigned char*>(text.data() + p), q - p);
    // The text is done when no line end was found. A text that ends in a line break still passes
    // through here with an empty last line, which adds nothing after the CR LF.
    if (q == text.size()) return out;
    out += "\r\n";
    p = q + 1;
    // CR LF counts as one line end, while a lone CR or a lone LF is an end of its own; all three
    // come out as CR LF.
    if (text[q] == '\r' && p < text.size() && text[p] == '\n') ++p;
  }
}

TEST(TransferEncoding, QuotedPrintableIsTheCharacterByCharacterForm) {
  std::mt19937 rng(5);
  const char alphabet[] = "ab \t=.\xc3\xa9\r\n";
  for (int round = 0; round < 500; ++round) {
    std::string in;
    // Lines around the 76-character limit, with escapes and blanks at the
    // cut and at the end.
    size_t len = rng() % 600;
    for (size_t i = 0; i < len; ++i) {
      // Two thirds of the characters are the letter, so lines grow long enough to be cut. The
      // values from 20 to 29 pick the ten bytes of the alphabet once each, modulo 10.
      size_t k = rng() % 30;
      in += k < 20 ? 'x' : alphabet[k % (sizeof alphabet - 1)];
    }
    // Text already in the buffer must survive, since the encoder appends to it.
    std::string out = "kept";
    EncodeQuotedPrintable(out, in);
    ASSERT_EQ(out, "kept" + QuotedPrintableByCharacter(in)) << in;
  }
}

TEST(TransferEncoding, QuotedPrintableAtTheLineLimitIsTheCharacterByCharacterForm) {
  // Every line of 70 to 80 letters followed by up to three of the bytes
  // that decide the cut (an escape, a blank, a TAB, '='), each ended by
  // nothing, CR LF, a lone CR or a lone LF: whether the rest of the line
  // fits after the 75th character is read from those few bytes.
  const std::string tails[] = {"\xe9", " ", "\t", "=", "x"};
  const std::string ends[] = {"", "\r\n", "\r", "\n", "\n."};
  for (size_t len = 70; len <= 80; ++len)
    for (size_t count = 0; count <= 3; ++count)
      for (size_t combo = 0; combo < 125; ++combo)
        for (const auto& end : ends) {
          std::string in(len, 'x');
          // Reads combo as a number in base 5 whose lowest digit picks the first byte of the tail:
          // combo 7 is 2 + 1 * 5, so a TAB and then a blank. The 125 combinations cover every tail
          // of three; shorter tails come up more than once.
          for (size_t k = 0, c = combo; k < count; ++k, c /= 5) in += tails[c % 5];
          in += end;
          std::string out;
          EncodeQuotedPrintable(out, in);
          ASSERT_EQ(out, QuotedPrintableByCharacter(in)) << len << " " << count << " " << combo;
        }
}

TEST(TransferEncoding, WrapLongLines) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string(100, 'x'), std::string(76, 'x') + "\r\n" + std::string(24, 'x')},
      {std::string(70, 'x') + " " + std::string(20, 'y'), std::string(70, 'x') + " \r\n" + std::string(20, 'y')},
      {std::string(60, 'x') + "-" + std::string(10, 'y') + "," + std::string(20, 'z'),
       std::string(60, 'x') + "-" + std::string(10, 'y') + ",\r\n" + std::string(20, 'z')},
      {std::string(76, 'x') + "\n" + "short", std::string(76, 'x') + "\r\nshort"},
      // A break character only after the first 76 characters does not count.
      {std::string(80, 'x') + " z", std::string(76, 'x') + "\r\nxxxx z"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The cut goes after the last break character within the first 76. In the third case that is
    // the comma at 72 and not the '-' at 61, and the character stays on the upper line. Without
    // one the line is cut hard at 76. A lone LF in the input comes out as CR LF.
    WrapLongLines(out, c.in, 76);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(TransferEncoding, AppliedBodiesAreDotStuffed) {
  struct Case {
    int kind;
    std::string in;
    std::string want;
    const char* name;
  } cases[] = {
      {mime_encoding::k8bit, ".\r\n.hidden\r\nmid.dle\r\n..", "..\r\n..hidden\r\nmid.dle\r\n...", "8bit"},
      {mime_encoding::k8bit, "a\n.\nb\r.\r\nc", "a\r\n..\r\nb\r\n..\r\nc", "8bit"},
      {mime_encoding::k7bit, ".caf\xc3\xa9", "..caf??", "7bit"},
      {mime_encoding::kQuotedPrintable, "x\r\n.y=", "x\r\n..y=3D", "quoted-printable"},
      {mime_encoding::kBase64, "\xff\xfe", "//4=", "base64"},
      {mime_encoding::kAutomatic, "Hello.\r\n.", "Hello.\r\n..", "7bit"},
      {9, "anything", "", ""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    // The result names the encoding for the header; for the automatic kind it is the one chosen. A
    // dot at the start of a line is doubled, and the first byte of the body counts as a line start
    // even though the buffer already ends in "prefix". In 7bit each byte above ASCII becomes '?',
    // two for this letter. Base64 has no dot to double, and an unknown kind appends nothing and
    // returns an empty name.
    EXPECT_STREQ(ApplyTransferEncoding(c.kind, c.in, out), c.name) << c.in;
    EXPECT_EQ(out, "prefix" + c.want) << c.in;
  }
}

// ---------------------------------------------------------------------------

struct CharsetCase {
  const char* charset;
  std::u16string name;
  std::u16string subject;
  std::u16string plain;
  std::u16string html;
};

// The first plain text has a line that starts with a dot, so it shows the stuffing undone again.
// The long runs in the HTML need soft breaks: 120 two-byte letters are 720 characters once
// escaped. The Japanese subject has 35 characters, too many for one encoded word.
const CharsetCase kCharsets[] = {
    {"utf-8", u"Zo\u00eb \u00c5str\u00f6m", u"Gr\u00fc\u00dfe \u2013 \u00e9t\u00e9 \u20ac",
     u"Hallo Zo\u00eb,\r\nIhr Guthaben: 12 \u20ac.\r\n.Punkt am Zeilenanfang\r\n",
     u"<p>Gr\u00fc\u00dfe \u4f60\u597d</p>\r\n<p>" + std::u16string(120, u'\u00e4') + u"</p>"},
    {"iso-8859-1", u"Ren\u00e9e M\u00fcller", u"Caf\u00e9 cr\u00e8me for Ren\u00e9e",
     u"Ch\u00e8re Ren\u00e9e,\r\nvoil\u00e0.\r\n", u"<p>D\u00e9j\u00e0 vu " + std::u16string(100, u'\u00e9') + u"</p>"},
    {"iso-2022-jp", u"\u5c71\u7530 \u592a\u90ce",
     u"\u3053\u3093\u306b\u3061\u306f\u3001\u5c71\u7530\u3055\u3093\u3002\u3054\u6ce8\u6587\u3042\u308a\u304c\u3068"
     u"\u3046\u3054\u3056\u3044\u307e\u3057\u305f\u3002\u304a\u5c4a\u3051\u306f\u6765\u9031\u3067\u3059\u3002",
     u"\u5c71\u7530\u69d8\r\n\u3054\u6ce8\u6587\u3042\u308a\u304c\u3068\u3046\u3054\u3056\u3044\u307e\u3059\u3002\r\n",
     u"<p>\u304a\u5c4a\u3051\u306f\u6765\u9031\u3067\u3059\u3002</p>"},
};

TEST(RoundTrip, AlternativeMessageInEachCharset) {
  for (const auto& c : kCharsets) {
    SCOPED_TRACE(c.charset);
    CMailMessage m = FixedMessage();
    // Names and subject are handed over already encoded; the writer itself works on bytes and only
    // has to leave such words as they are.
    m.subject = EncodeHeaderText(c.subject, c.charset);
    m.to = {EncodeHeaderText(c.name, c.charset), "to@example.org"};
    m.from = {EncodeHeaderText(c.name, c.charset), "from@example.org"};
    std::string plain = Bytes(c.plain, c.charset);
    std::string html = Bytes(c.html, c.charset);
    m.textParts.push_back({"text/plain", c.charset, "", mime_encoding::k8bit, plain});
    m.textParts.push_back({"text/html", c.charset, "", mime_encoding::kQuotedPrintable, html});
    AddCompositionHeaders(m, "P1", true, "");
    std::string out = Write(m);
    // Walks the header lines only, up to the blank line that ends the block.
    for (size_t p = 0, e; p < out.find("\r\n\r\n"); p = e + 2) {
      e = out.find("\r\n", p);
      std::string line = out.substr(p, e - p);
      for (size_t w = line.find("=?"); w != std::string::npos; w = line.find("=?", w + 2)) {
        // The end is looked for after the "?B?", since a plain search from the start could stop
        // too early. The length includes both delimiters, as RFC 2047 counts its limit of 75, and
        // the walk then goes on from the end of this word.
        size_t end = line.find("?=", line.find("?B?", w) + 3);
        ASSERT_LE(end + 2 - w, 75u) << line;
        w = end;
      }
    }
    Summary s = Parse(out);
    EXPECT_EQ(Get(s, "defects.count"), "0");
    EXPECT_EQ(Get(s, "after_end"), "");
    EXPECT_EQ(Get(s, "bare_lf"), "false");
    EXPECT_EQ(Get(s, "decoded.Subject"), kv::text::Utf16ToUtf8(c.subject));
    EXPECT_EQ(Get(s, "decoded.To"), kv::text::Utf16ToUtf8(c.name) + " <to@example.org>");
    // The multipart container counts as a part, so two texts make three.
    EXPECT_EQ(Get(s, "parts.count"), "3");
    EXPECT_EQ(Get(s, "parts.0.type"), "multipart/alternative");
    EXPECT_EQ(Get(s, "parts.1.type"), "text/plain");
    EXPECT_EQ(Get(s, "parts.1.charset"), c.charset);
    EXPECT_EQ(Get(s, "parts.1.cte"), "8bit");
    EXPECT_EQ(Get(s, "parts.1.text"), kv::text::Utf16ToUtf8(c.plain));
    EXPECT_EQ(Get(s, "parts.2.type"), "text/html");
    EXPECT_EQ(Get(s, "parts.2.cte"), "quoted-printable");
    EXPECT_EQ(Get(s, "parts.2.text"), kv::text::Utf16ToUtf8(c.html));
  }
}

// Gives each test a folder named after it under the process's own, and removes it with its content
// afterwards, also when the test failed.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // An existing file of that name is truncated and rewritten in place, so it stays the same file
  // on disk; the cache test below needs that. The stream is a temporary and closes at the end of
  // the statement, before the path is handed out.
  std::string Make(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // The same length and seed give the same bytes again, so a test can rebuild the expected content
  // from the two numbers instead of keeping it.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(Files, MixedMessageNestsAlternativeAndCarriesAttachmentsByteForByte) {
  std::string binary = RandomBytes(50 * 1024 + 1, 3);
  std::string text = "col1,col2\r\n1,caf\xc3\xa9\r\n.dot line\r\n";
  std::string pdf = Make("report.final.pdf", binary);
  std::string csv = Make("data.csv", text);
  std::string png = Make("logo.PNG", RandomBytes(300, 4));

  CMailMessage m = FixedMessage();
  m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "plain"});
  m.textParts.push_back({"text/html", "utf-8", "", mime_encoding::kQuotedPrintable, "<img src=\"cid:logo\">"});
  // An empty type is filled in from the file's extension, an empty shown name from the file's own
  // name, and the last flag asks for inline display. A part with a content id gets no disposition
  // at all, as the image below shows.
  m.attachments.push_back({"", "iso-8859-1", "", mime_encoding::kAutomatic, pdf, "", false});
  m.attachments.push_back({"", "utf-8", "", mime_encoding::kAutomatic, csv, "Zahlen.csv", true});
  m.attachments.push_back({"image/x-own", "", "logo", mime_encoding::kAutomatic, png, "", false});
  std::string out = Write(m);
  Summary s = Parse(out);
  EXPECT_EQ(Get(s, "defects.count"), "0");
  EXPECT_EQ(Get(s, "after_end"), "");
  // Parts are counted from the outside in, in written order: mixed, alternative, the two texts,
  // then the three attachments.
  ASSERT_EQ(Get(s, "parts.count"), "7");
  EXPECT_EQ(Get(s, "parts.0.type"), "multipart/mixed");
  EXPECT_EQ(Get(s, "parts.1.type"), "multipart/alternative");
  // With equal boundaries the end of the inner multipart would be read as the end of the outer
  // one, and the attachments would be lost.
  EXPECT_NE(Get(s, "parts.0.boundary"), Get(s, "parts.1.boundary"));
  EXPECT_EQ(Get(s, "parts.2.type"), "text/plain");
  EXPECT_EQ(Get(s, "parts.3.type"), "text/html");
  // The last extension decides the type.
  EXPECT_EQ(Get(s, "parts.4.type"), "application/pdf");
  EXPECT_EQ(Get(s, "parts.4.filename"), "report.final.pdf");
  EXPECT_EQ(Get(s, "parts.4.disposition"), "attachment");
  EXPECT_EQ(Get(s, "parts.4.cte"), "base64");
  EXPECT_EQ(Get(s, "parts.4.sha256"), Sha256(binary));
  EXPECT_EQ(Get(s, "parts.5.type"), "text/csv");
  EXPECT_EQ(Get(s, "parts.5.charset"), "utf-8");
  EXPECT_EQ(Get(s, "parts.5.filename"), "Zahlen.csv");
  EXPECT_EQ(Get(s, "parts.5.disposition"), "inline");
  // 29 of its 31 bytes are printable, about 94 %, and its lines are short, so the automatic choice
  // is 8bit. The line with the leading dot must come back with a single one.
  EXPECT_EQ(Get(s, "parts.5.cte"), "8bit");
  EXPECT_EQ(Get(s, "parts.5.text"), text);
  EXPECT_EQ(Get(s, "parts.6.type"), "image/x-own");
  EXPECT_EQ(Get(s, "parts.6.cid"), "<logo>");
  EXPECT_EQ(Get(s, "parts.6.disposition"), "<none>");
  EXPECT_EQ(Get(s, "parts.6.sha256"), Sha256(RandomBytes(300, 4)));
}

TEST_F(Files, OnlyAttachmentsAndPresetRelated) {
  std::string gif = Make("a.gif", RandomBytes(100, 5));
  {
    // One attachment alone is the whole body, without multipart.
    CMailMessage m = FixedMessage();
    m.attachments.push_back({"", "", "", mime_encoding::kAutomatic, gif, "", false});
    Summary s = Parse(Write(m));
    EXPECT_EQ(Get(s, "parts.count"), "1");
    EXPECT_EQ(Get(s, "parts.0.type"), "image/gif");
    EXPECT_EQ(Get(s, "parts.0.sha256"), Sha256(RandomBytes(100, 5)));
  }
  {
    CMailMessage m = FixedMessage();
    // A kind set beforehand replaces the writer's own choice, so the image stays tied to the HTML
    // that shows it.
    m.multipartKind = mime_multipart::kRelated;
    m.textParts.push_back({"text/html", "utf-8", "", mime_encoding::kQuotedPrintable, "<img src=\"cid:g\">"});
    m.attachments.push_back({"", "", "g", mime_encoding::kAutomatic, gif, "", false});
    Summary s = Parse(Write(m));
    EXPECT_EQ(Get(s, "parts.0.type"), "multipart/related");
    EXPECT_EQ(Get(s, "parts.2.cid"), "<g>");
  }
}

TEST_F(Files, RelatedBlockWrittenSeparatelyNestsAsAPreparedPart) {
  std::string gif = Make("a.gif", RandomBytes(100, 6));
  CMailMessage block = FixedMessage();
  block.textParts.push_back({"text/html", "utf-8", "", mime_encoding::kQuotedPrintable, "<img src=\"cid:g\">"});
  block.attachments.push_back({"", "iso-8859-1", "g", mime_encoding::kAutomatic, gif, "", false});
  block.multipartKind = mime_multipart::kRelated;
  std::string written = Write(block);
  // Writing has put the Content-Type it made, boundary included, into the message's header list;
  // before that, FindKey would give -1 here.
  std::string type = block.headers[static_cast<size_t>(block.headers.FindKey("Content-Type"))].second;
  std::string boundary = type.substr(type.find('"') + 1, type.rfind('"') - type.find('"') - 1);
  // Takes the block from its first delimiter line on and leaves its headers behind. The line break
  // in front belongs to the delimiter.
  std::string body = written.substr(written.find("\r\n--" + boundary));

  CMailMessage m = FixedMessage();
  m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "plain"});
  // The finished type, with its boundary, becomes the part's type, and kNone keeps a body that is
  // already encoded and dot-stuffed from being treated again. In the outer message the block is
  // part 2, its HTML 3 and its image 4.
  m.textParts.push_back({type, "utf-8", "", mime_encoding::kNone, body});
  Summary s = Parse(Write(m));
  EXPECT_EQ(Get(s, "defects.count"), "0");
  EXPECT_EQ(Get(s, "parts.0.type"), "multipart/alternative");
  EXPECT_EQ(Get(s, "parts.2.type"), "multipart/related");
  EXPECT_NE(Get(s, "parts.0.boundary"), Get(s, "parts.2.boundary"));
  EXPECT_EQ(Get(s, "parts.4.cid"), "<g>");
  EXPECT_EQ(Get(s, "parts.4.sha256"), Sha256(RandomBytes(100, 6)));
}

TEST_F(Files, AnAttachmentThatCannotBeReadFailsTheMessage) {
  std::string ok = Make("ok.txt", "fine");
  fs::create_directories(dir_ / "folder.pdf");
  const std::string fifo = (dir_ / "fifo.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Only a plain file is read: a FIFO without a writer must not hold the
  // message, a device that never ends must not be read.
  struct Case {
    std::string path;
    int err;
  } cases[] = {{(dir_ / "missing.pdf").string(), ENOENT},
               {(dir_ / "folder.pdf").string(), EISDIR},
               {fifo, EINVAL},
               {"/dev/zero", EINVAL},
               {"/dev/null", EINVAL}};
  for (const auto& c : cases) {
    CMailMessage m = FixedMessage();
    m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "plain"});
    // A readable attachment goes first, so the error has to name the one that failed and not
    // simply the first in the list.
    m.attachments.push_back({"", "", "", mime_encoding::kAutomatic, ok, "", false});
    m.attachments.push_back({"", "", "", mime_encoding::kAutomatic, c.path, "", false});
    std::string out;
    MimeWriteError err;
    // Opening a FIFO for reading blocks until a writer comes. On another thread such a wait is
    // reported after 30 seconds and then released, where a direct call would hang the whole test
    // run.
    auto written = std::async(std::launch::async, [&] { return m.WriteMessage(out, &err); });
    if (written.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "writing the message waits on " << c.path;
      // A writer that comes and goes lets the waiting open return.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_FALSE(written.get()) << c.path;
    EXPECT_EQ(err.path, c.path);
    EXPECT_EQ(err.errorNumber, c.err);
    EXPECT_NE(err.Text().find(c.path), std::string::npos);
  }
  // Root may read a file whatever its mode says, so this case means something only for other
  // users.
  if (::geteuid() != 0) {
    std::string locked = Make("locked.pdf", "secret");
    ::chmod(locked.c_str(), 0);
    CMailMessage m = FixedMessage();
    m.attachments.push_back({"", "", "", mime_encoding::kAutomatic, locked, "", false});
    std::string out;
    MimeWriteError err;
    EXPECT_FALSE(m.WriteMessage(out, &err));
    EXPECT_EQ(err.errorNumber, EACCES);
  }
}

// A written message with its boundaries (different in every message) made
// equal, for byte comparisons.
std::string SameBoundaries(const std::string& message) {
  // Matches the fixed 30 characters and the 8 hex digits after them. Nested boundaries all become
  // the same word, so a comparison made this way shows equal bytes but not that the boundaries
  // differ from each other.
  static const std::regex boundary("KorvoMailerMsgPart123X456_000_[0-9A-F]{8}");
  return std::regex_replace(message, boundary, "BOUNDARY");
}

// Sets a file's modification time back to what it was before a write.
void KeepModificationTime(const std::string& path, const struct stat& before) {
  // The order is fixed by the call: access time first, then modification time. The change time
  // cannot be set this way, so the file still differs from its earlier state in that.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every transfer encoding an attachment can get, automatic and asked for.
struct AttachmentSet {
  std::vector<CMimeAttachment> list;
  void AddTo(CMailMessage& m) const { m.attachments.insert(m.attachments.end(), list.begin(), list.end()); }
};

TEST_F(Files, CachedAttachmentsWriteTheSameMessage) {
  std::string longLines;
  // Each line starts with a dot, holds a two-byte letter, is longer than 76 and has a blank at its
  // end, so dot stuffing, escapes, soft breaks and the rule for trailing blanks all come into
  // play.
  for (int i = 0; i < 40; ++i) longLines += ".caf\xc3\xa9 " + std::string(90 + i, 'x') + " =end \r\n";
  AttachmentSet set;
  set.list = {
      {"", "", "", mime_encoding::kAutomatic, Make("statement.pdf", RandomBytes(50 * 1024, 8)), "", false},
      {"", "utf-8", "", mime_encoding::kAutomatic, Make("list.csv", "a,b\r\n.1,2\r\n"), "", true},
      {"", "utf-8", "", mime_encoding::kAutomatic, Make("long.txt", longLines), "", false},
      {"", "utf-8", "", mime_encoding::kBase64, Make("long.txt", longLines), "again.txt", false},
      {"", "utf-8", "", mime_encoding::k7bit, Make("long.txt", longLines), "", false},
      {"image/gif", "", "logo", mime_encoding::kNone, Make("logo.gif", RandomBytes(64, 9)), "", false},
  };
  auto compose = [&](AttachmentCache* cache) {
    CMailMessage m = FixedMessage();
    m.attachmentCache = cache;
    m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "plain"});
    m.textParts.push_back({"text/html", "utf-8", "", mime_encoding::kQuotedPrintable, "<p>html</p>"});
    set.AddTo(m);
    return Write(m);
  };
  const std::string alone = compose(nullptr);
  AttachmentCache cache;
  // The first message fills the cache, the others are written from it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SameBoundaries(compose(&cache)), SameBoundaries(alone)) << "message " << i;
  // One file is in the set three times with three encodings, so six entries show that the cache
  // tells bodies apart by path and requested encoding, not by path alone.
  EXPECT_EQ(cache.entries(), set.list.size());
  Summary s = Parse(alone);
  EXPECT_EQ(Get(s, "defects.count"), "0");
  // Parts 0 to 3 are the two containers and the two texts, so the attachments start at 4 in the
  // order of the set.
  EXPECT_EQ(Get(s, "parts.4.sha256"), Sha256(RandomBytes(50 * 1024, 8)));
  EXPECT_EQ(Get(s, "parts.6.cte"), "quoted-printable");
  EXPECT_EQ(Get(s, "parts.6.text"), longLines);
  EXPECT_EQ(Get(s, "parts.7.cte"), "base64");
  EXPECT_EQ(Get(s, "parts.7.text"), longLines);
}

TEST_F(Files, AMessageWrittenInPiecesSharesTheCachedBodies) {
  const std::string pdf = Make("statement.pdf", RandomBytes(50 * 1024, 8));
  AttachmentSet set;
  set.list = {
      {"", "", "", mime_encoding::kAutomatic, pdf, "", false},
      {"", "utf-8", "", mime_encoding::kAutomatic, Make("list.csv", "a,b\r\n.1,2\r\n"), "", true},
      {"image/gif", "", "logo", mime_encoding::kNone, Make("logo.gif", RandomBytes(64, 9)), "", false},
  };
  auto fill = [&](CMailMessage& m, AttachmentCache* cache) {
    m.attachmentCache = cache;
    m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, ".plain\r\n"});
    m.textParts.push_back({"text/html", "utf-8", "", mime_encoding::kQuotedPrintable, "<p>html</p>"});
    set.AddTo(m);
  };
  CMailMessage one = FixedMessage();
  fill(one, nullptr);
  // The plain string form without a cache is the reference that both other ways of writing must
  // match.
  const std::string alone = SameBoundaries(Write(one));

  // Without a cache every body is written into the text itself.
  {
    CMailMessage m = FixedMessage();
    fill(m, nullptr);
    WrittenMessage w;
    ASSERT_TRUE(m.WriteMessage(w));
    EXPECT_TRUE(w.splices.empty());
    EXPECT_EQ(SameBoundaries(w.text), alone);
  }

  // With one the bodies stay the cache's; one WrittenMessage serves every
  // message, its text buffer made once.
  AttachmentCache cache;
  WrittenMessage w;
  size_t capacity = 0;
  for (int i = 0; i < 3; ++i) {
    CMailMessage m = FixedMessage();
    fill(m, &cache);
    ASSERT_TRUE(m.WriteMessage(w));
    // Joined puts the bodies back at their places in the text; without that, text alone is not the
    // whole message.
    EXPECT_EQ(SameBoundaries(w.Joined()), alone) << "message " << i;
    EXPECT_EQ(w.Size(), w.Joined().size());
    ASSERT_EQ(w.splices.size(), set.list.size());
    auto held = cache.Find(pdf, mime_encoding::kAutomatic);
    ASSERT_NE(held, nullptr);
    // The same address, not just equal bytes: the body is referred to where the cache holds it.
    EXPECT_EQ(w.splices[0].bytes.data(), held->text.data()) << "the body was copied";
    // The first attachment alone is over 68,000 characters in base64, so a text this short can
    // hold only headers, delimiters and the two small bodies.
    EXPECT_LT(w.text.size(), 8000u);
    if (i > 0) {
      // From the second message on, the buffer must keep its size, which shows that it was reused
      // and not made anew.
      EXPECT_EQ(w.text.capacity(), capacity);
    }
    capacity = w.text.capacity();
  }
}

TEST_F(Files, ACachedAttachmentFollowsItsFile) {
  const std::string path = Make("offer.pdf", RandomBytes(4000, 10));
  AttachmentCache cache;
  auto write = [&](bool* ok, MimeWriteError* err) {
    CMailMessage m = FixedMessage();
    m.attachmentCache = &cache;
    m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "plain"});
    m.attachments.push_back({"", "", "", mime_encoding::kAutomatic, path, "", false});
    std::string out;
    *ok = m.WriteMessage(out, err);
    return out;
  };
  auto sent = [&] {
    bool ok = false;
    MimeWriteError err;
    std::string out = write(&ok, &err);
    EXPECT_TRUE(ok) << err.Text();
    // Part 2 is the attachment, after the container and the plain text. Comparing digests of the
    // decoded part shows which version of the file was sent.
    return Get(Parse(out), "parts.2.sha256");
  };
  EXPECT_EQ(sent(), Sha256(RandomBytes(4000, 10)));

  // New bytes of the same size with the old modification time.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Path, size and modification time are now as they were before, so a cache that compared only
  // these would send the old bytes.
  Make("offer.pdf", RandomBytes(4000, 11));
  KeepModificationTime(path, before);
  EXPECT_EQ(sent(), Sha256(RandomBytes(4000, 11)));

  // Another file renamed over it.
  const std::string other = Make("next.pdf", RandomBytes(4000, 12));
  // The path now leads to a different file, which has to be noticed although the old one was never
  // written to.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(sent(), Sha256(RandomBytes(4000, 12)));

  // Gone: the message fails as it would without the cache.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Starts as true, so the check below proves that the failed write set it. The cache still has
  // the body of the last message at this point and must not use it for a file that is gone.
  bool ok = true;
  MimeWriteError err;
  write(&ok, &err);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.errorNumber, ENOENT);
  EXPECT_EQ(err.path, path);
}

TEST_F(Files, TheCacheStaysWithinItsLimit) {
  // Base64 of 30,000 bytes is about 41,000: two fit in 100,000, not three.
  AttachmentCache cache(100000);
  std::vector<std::string> paths;
  for (unsigned i = 0; i < 3; ++i) paths.push_back(Make("f" + std::to_string(i) + ".bin", RandomBytes(30000, 20 + i)));
  // 90,000 bytes are 120,000 in base64, over the limit on their own, so this one cannot be held
  // even in an empty cache. It must not push out the others for nothing either.
  const std::string big = Make("big.bin", RandomBytes(90000, 30));
  for (int pass = 0; pass < 2; ++pass) {
    // The index one past the list stands for the big file. In each pass the third file pushes out
    // the one used longest ago, so a file is usually gone when its turn comes again; the message
    // must be the same whether the body was held or read anew.
    for (size_t i = 0; i <= paths.size(); ++i) {
      auto write = [&](AttachmentCache* c) {
        CMailMessage m = FixedMessage();
        m.attachmentCache = c;
        m.attachments.push_back({"", "", "", mime_encoding::kAutomatic, i < paths.size() ? paths[i] : big, "", false});
        return SameBoundaries(Write(m));
      };
      EXPECT_EQ(write(&cache), write(nullptr)) << "pass " << pass << " file " << i;
      EXPECT_LE(cache.bytes(), 100000u);
    }
  }
  // The file over the limit is never held; the two used last are.
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.Find(big, mime_encoding::kAutomatic), nullptr);
  EXPECT_NE(cache.Find(paths[2], mime_encoding::kAutomatic), nullptr);
  // The body was stored under the automatic choice, and it is found only under what was asked for,
  // not under the encoding that came of it.
  EXPECT_EQ(cache.Find(paths[2], mime_encoding::kBase64), nullptr);
}

TEST(ContentTypes, FromTheLastExtension) {
  // Only what follows the last dot counts, in upper or lower case, so "archive.tar.gz" is gzip. No
  // extension, nothing after the dot, or one that is not known gives application/octet-stream.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.final.pdf", "application/pdf"}, {"REPORT.PDF", "application/pdf"},
      {"a.b.c.txt", "text/plain"},             {"photo.jpeg", "image/jpeg"},
      {"noextension", "application/octet-stream"}, {"trailingdot.", "application/octet-stream"},
      {"x.no-such-ext", "application/octet-stream"}, {"archive.tar.gz", "application/gzip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeForFile(c.name), c.want) << c.name;
}

// ---------------------------------------------------------------------------

TEST(HeaderSafety, NoRecordTextAddsAHeaderOrEndsTheHeaderBlock) {
  const std::string evil[] = {
      "Hi\r\nBcc: victim@example.org",
      "Hi\nBcc: victim@example.org",
      "Hi\rBcc: victim@example.org",
      "Hi\r\n\r\nBody injected",
      "Hi\n\nBody injected",
      "Hi\r\n \r\nBcc: victim@example.org",
      "Hi\r\n\tBcc: victim@example.org",  // a fold: stays part of the value
      "Hi\r\n.\r\nMAIL FROM:<x@y>",
      "\r\nBcc: victim@example.org",
      "Hi\r\n",
  };
  // These are the headers the composer and the writer make themselves. A name beyond them would
  // mean that a line break in a value had started a new header.
  const std::set<std::string> want = {"Reply-To", "From", "To", "Subject", "Date", "Importance",
                                      "X-Priority", "Message-ID", "MIME-Version", "Content-Type", "Disposition-Notification-To",
                                      "X-Mailer"};
  for (const std::string& e : evil) {
    SCOPED_TRACE(e);
    CMailMessage m = FixedMessage();
    m.subject = e;
    m.to = {e, "ann@example.org"};
    m.from = {e, "sales@example.com"};
    m.replyTo = {e, "reply@example.com"};
    // The text also goes in as this part's content id, and further down as the id in X-Mailer, so
    // part headers and composed headers are covered as well.
    m.textParts.push_back({"text/plain", "utf-8", e, mime_encoding::k8bit, "body"});
    m.textParts.push_back({"text/html", "utf-8", "", mime_encoding::kQuotedPrintable, "<p>x</p>"});
    AddCompositionHeaders(m, e, true, "");
    Summary s = Parse(Write(m));
    auto names = HeaderNames(s);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
    // The set hides a header that comes twice, so the number of names is compared too.
    EXPECT_EQ(names.size(), want.size());
    EXPECT_EQ(Get(s, "after_end"), "");
    EXPECT_EQ(Get(s, "bare_lf"), "false");
    EXPECT_EQ(Get(s, "bare_cr"), "false");
    EXPECT_EQ(Get(s, "parts.0.type"), "multipart/alternative");
    EXPECT_EQ(Get(s, "parts.1.header_names.count"), "3");  // Content-Type, -Transfer-Encoding, -ID
    EXPECT_EQ(Get(s, "parts.1.text"), "body");
  }
}

// Runs header_recipients.py over written messages, each with the envelope
// recipient it must show alone; one line per message: envelope, TAB, "ok"
// or "bad" with the reasons.
std::vector<std::string> ReadRecipients(const std::vector<std::pair<std::string, std::string>>& messages) {
  static int counter = 0;
  std::string cmd = "/usr/bin/python3 " KV_TEST_DATA_DIR "/header_recipients.py";
  for (const auto& [message, envelope] : messages) {
    fs::path file = TempDir() / ("r" + std::to_string(++counter) + ".eml");
    std::ofstream(file, std::ios::binary) << message;
    std::string quoted = "'";
    // Inside single quotes the shell takes every character as it is except the quote itself, which
    // closes the quotes, is added escaped, and opens them again.
    for (char c : envelope) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " '" + file.string() + "' " + quoted + "'";
  }
  int status = 0;
  const std::string all = kv::engine::test::CommandOutput(cmd, &status);
  EXPECT_EQ(status, 0) << all;
  // One output line for each message, in the order given, so callers can match them by index.
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Display names and addresses from record data: however they are made, a
// mail client reads exactly the envelope's recipient in To, and no Cc or
// Bcc; From, Reply-To and Disposition-Notification-To with the same names
// stay one mailbox each.
TEST(HeaderSafety, RecordNamesAndAddressesShowOnlyTheEnvelopeRecipient) {
  struct Case {
    std::string name;
    std::string address;
  } cases[] = {
      {"=?x?= <evil3@evil.test>, Mallory", "r3@x.test"},
      {"=?utf-8?q?a?=\r\nBcc: evil7@evil.test", "r7@x.test"},
      {"=?utf-8?q?a?=  Bcc: evil7@evil.test", "r7@x.test"},  // as the composer blanks the line break
      {"=?utf-8?q?a?=\r\n Bcc: evil7@evil.test", "r7@x.test"},
      {"=?utf-8?q?a?=\r\n", "r7@x.test"},
      {"=?utf-8?B?w6k=?= <evil@evil.test>", "r1@x.test"},
      {"=?utf-8?B?w6k=?=, evil@evil.test", "r1@x.test"},
      {"=?utf-8?q?a,b?= <evil@evil.test>", "r1@x.test"},
      {"=?utf-8?q?a@evil.test?=", "r1@x.test"},
      {"=?utf-8?q?a?= =?utf-8?q?<evil@evil.test>?=", "r1@x.test"},
      {"=?utf-8?q?a?b?= evil@evil.test", "r1@x.test"},
      {"=?" "?q?a?=, evil@evil.test", "r1@x.test"},
      {"a\" <evil@evil.test>, \"b", "r1@x.test"},
      {"Mallory <evil@evil.test>", "r1@x.test"},
      {"<evil@evil.test>,", "r1@x.test"},
      {"Evil: evil@evil.test;", "r1@x.test"},
      {"x\\", "r1@x.test"},
      {"\r\nCc: evil@evil.test", "r1@x.test"},
      {"Mallory (note", "r1@x.test"},
      {"", "r6,evil6@x.test"},
      {"Mallory", "r6,evil6@x.test"},
      {"", "a..b@x.test"},
      {"Ann", "a.@x.test"},
      {"", "a+b@x.test"},
  };
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& c : cases) {
    CMailMessage m = FixedMessage();
    m.to = {c.name, c.address};
    m.from = {c.name, "sales@example.com"};
    m.replyTo = {c.name, "help@example.com"};
    m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, "body"});
    AddCompositionHeaders(m, "P", true, "");
    // The envelope form of the address goes along as the recipient the script must find, since
    // that is what the SMTP side is given.
    messages.emplace_back(Write(m), WireAddress(c.address));
  }
  std::vector<std::string> lines = ReadRecipients(messages);
  // Has to hold before the loop, which uses one index for the lines, the messages and the cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], messages[i].second + "\tok") << "name [" << cases[i].name << "] address [" << cases[i].address
                                                     << "]\n" << messages[i].first;
}

TEST(HeaderSafety, NamesAreQuotedUnlessOnlyEncodedWords) {
  // A name is written bare only if the whole of it is a run of encoded words; otherwise it is
  // quoted, with a backslash before each quote and backslash. In the second case the CR and the LF
  // each become a blank, so two blanks stand before "Bcc:", inside the quotes.
  struct Case {
    std::string name;
    std::string to;  // the To line written
  } cases[] = {
      {"=?x?= <evil3@evil.test>, Mallory", "To: \"=?x?= <evil3@evil.test>, Mallory\" <r@x.test>\r\n"},
      {"=?utf-8?q?a?=\r\nBcc: evil7@evil.test", "To: \"=?utf-8?q?a?=  Bcc: evil7@evil.test\" <r@x.test>\r\n"},
      {"=?utf-8?B?w6k=?=", "To: =?utf-8?B?w6k=?= <r@x.test>\r\n"},
      {"=?UTF-8?Q?Ren=C3=A9_M?= =?iso-8859-1?b?6Q==?=", "To: =?UTF-8?Q?Ren=C3=A9_M?= =?iso-8859-1?b?6Q==?= <r@x.test>\r\n"},
      // A run folded by the encoder keeps its fold.
      {"=?utf-8?B?w6k=?=\r\n =?utf-8?B?w6k=?=", "To: =?utf-8?B?w6k=?=\r\n =?utf-8?B?w6k=?= <r@x.test>\r\n"},
      {"Ann \"Boss\" O\\Neil", "To: \"Ann \\\"Boss\\\" O\\\\Neil\" <r@x.test>\r\n"},
  };
  for (const auto& c : cases) {
    CMailMessage m = FixedMessage();
    m.to = {c.name, "r@x.test"};
    std::string out = Write(m);
    EXPECT_NE(out.find("\r\n" + c.to), std::string::npos) << c.name << "\n" << out;
  }
}

TEST(Addresses, EncodedWordRunsAreCheckedStrictly) {
  // A word needs a charset, with an optional language after '*', then Q or B in either case and at
  // least one character of text. Words may be parted by a blank, a TAB or a full fold, CR LF and
  // then a blank or TAB. Nothing may stand before the first word or after the last.
  struct Case {
    std::string text;
    bool run;
  } cases[] = {
      {"=?utf-8?B?w6k=?=", true},
      {"=?utf-8?q?a_b?=", true},
      {"=?ISO-8859-1?Q?=E9?= =?utf-8?B?w6k=?=", true},
      {"=?utf-8?B?w6k=?=\t=?utf-8?B?w6k=?=", true},
      {"=?utf-8?B?w6k=?=\r\n\t=?utf-8?B?w6k=?=", true},
      {"=?utf-8*en?Q?a?=", true},  // RFC 2231 language
      {"", false},
      {"=?", false},
      {"=?utf-8?B?" "?=", false},  // no encoded text
      {"=?" "?B?w6k=?=", false},  // no charset
      {"=?utf-8?X?abc?=", false},        // no such encoding
      {"=?utf-8?BB?abc?=", false},
      {"=?utf.8?B?abc?=", false},        // '.' is a special
      {"=?utf\\8?B?abc?=", false},
      {"=?utf\"8?B?abc?=", false},
      {"=?utf-8?Q?a b?=", false},
      {"=?utf-8?Q?a,b?=", false},
      {"=?utf-8?Q?a\"b?=", false},
      {"=?utf-8?Q?a<b?=", false},
      {"=?utf-8?Q?a@b?=", false},
      {"=?utf-8?Q?a:b?=", false},
      {"=?utf-8?Q?a?b?=", false},
      {"=?utf-8?B?w6k=?= ", false},      // trailing blank
      {" =?utf-8?B?w6k=?=", false},
      {"=?utf-8?B?w6k=?= x", false},
      {"=?utf-8?B?w6k=?=x", false},
      {"=?utf-8?B?w6k=?=\r\n", false},
      {"=?utf-8?B?w6k=?=\r\nBcc: =?utf-8?B?w6k=?=", false},
      {"=?utf-8?B?w6k=?=\r\n=?utf-8?B?w6k=?=", false},  // a line break that is no fold
      {"=?utf-8?B?w6k=?=\n =?utf-8?B?w6k=?=", false},
      {"=?utf-8?B?w6k=?=\r =?utf-8?B?w6k=?=", false},
      {std::string("=?utf-8?Q?a\0b?=", 15), false},
  };
  // The case with a zero byte is built with its length of 15, or the text would end at the zero
  // and not be tested beyond it.
  for (const auto& c : cases) EXPECT_EQ(IsEncodedWordRun(c.text), c.run) << "[" << c.text << "]";
}

TEST(Addresses, LocalPartsThatNeedItAreQuoted) {
  // The split is at the last '@'. A local part with a special, a blank, or a dot at either end or
  // doubled is quoted, with its quotes and backslashes escaped. If the domain cannot be used, as
  // in "a@" or "a@[x,y]", there is no split and the whole text is quoted. A local part already
  // quoted properly, an address literal and bytes above ASCII stay as they are.
  struct Case {
    std::string address;
    std::string wire;
  } cases[] = {
      {"ann@example.org", "ann@example.org"},
      {"a.b+c_d-e@x.test", "a.b+c_d-e@x.test"},
      {"o'neil@x.test", "o'neil@x.test"},
      {"j\xfcrgen@x.test", "j\xfcrgen@x.test"},
      {"a@[127.0.0.1]", "a@[127.0.0.1]"},
      {"a@[IPv6:2001:db8::1]", "a@[IPv6:2001:db8::1]"},
      {"a@[x,y]", "\"a@[x,y]\""},
      {"\"john doe\"@x.test", "\"john doe\"@x.test"},  // already quoted
      {"postmaster", "postmaster"},
      {"", ""},
      {"r6,evil6@x.test", "\"r6,evil6\"@x.test"},
      {"a..b@x.test", "\"a..b\"@x.test"},
      {"a.@x.test", "\"a.\"@x.test"},
      {".a@x.test", "\".a\"@x.test"},
      {"a b@x.test", "\"a b\"@x.test"},
      {"a\"b@x.test", "\"a\\\"b\"@x.test"},
      {"a\\b@x.test", "\"a\\\\b\"@x.test"},
      {"a@b>, <evil@x.test", "\"a@b>, <evil\"@x.test"},
      {"a@x.test>, <evil", "\"a@x.test>, <evil\""},
      {"a,b", "\"a,b\""},
      {"a@", "\"a@\""},
      {"\"unclosed@x.test", "\"\\\"unclosed\"@x.test"},
      {"a\r\nb@x.test", "\"a\r\nb\"@x.test"},  // the SMTP client refuses it, the header blanks it
  };
  for (const auto& c : cases) EXPECT_EQ(WireAddress(c.address), c.wire) << c.address;

  CMailMessage m = FixedMessage();
  m.to = {"", "r6,evil6@x.test"};
  m.from = {"", "a b@example.com"};
  m.replyTo = {"", "x\r\ny@example.com"};
  AddCompositionHeaders(m, "P", true, "");
  std::string out = Write(m);
  EXPECT_NE(out.find("\r\nTo: <\"r6,evil6\"@x.test>\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nFrom: <\"a b\"@example.com>\r\n"), std::string::npos) << out;
  // Unlike From, this header writes an empty name as a pair of quotes.
  EXPECT_NE(out.find("\r\nDisposition-Notification-To: \"\" <\"a b\"@example.com>\r\n"), std::string::npos) << out;
  // Reply-To is the first line of the message, so it is compared at position 0 and has no line
  // break before it. The CR and the LF in the address each became a blank.
  EXPECT_EQ(out.find("Reply-To: <\"x  y\"@example.com>\r\n"), 0u) << out;

  // The envelope in the same form.
  const SmtpEnvelope envelope = CSmtpSocket::EnvelopeOf(m);
  // The envelope has the address without angle brackets, quoted just as in the header, so both
  // name the same mailbox.
  EXPECT_EQ(envelope.to, "\"r6,evil6\"@x.test");
  EXPECT_EQ(envelope.from, "\"a b\"@example.com");
}

TEST(HeaderSafety, BodyTextCannotEndTheData) {
  const std::string bodies[] = {"a\r\n.\r\nMAIL FROM:<x@y>", "a\n.\nMAIL FROM:<x@y>", "a\r\n.\nRSET", "a\n.\r\nRSET",
                                "a\r.\rRSET"};
  // Base64 is left out because its alphabet has no dot. The other three must make each lone CR or
  // LF a full line end first and double the dot after it, or a line with only a dot would end the
  // message early.
  for (int kind : {mime_encoding::k7bit, mime_encoding::k8bit, mime_encoding::kQuotedPrintable}) {
    for (const std::string& b : bodies) {
      CMailMessage m = FixedMessage();
      m.textParts.push_back({"text/plain", "utf-8", "", kind, b});
      Summary s = Parse(Write(m));
      EXPECT_EQ(Get(s, "after_end"), "") << kind << b;
      EXPECT_EQ(Get(s, "bare_lf"), "false");
      EXPECT_EQ(Get(s, "bare_cr"), "false");
    }
  }
}

TEST(HeaderSafety, LongHeadersStayWithinTheLineLimit) {
  std::string words;
  while (words.size() < 3000) words += "word ";
  std::string noBlank(2500, 'x');
  // The first subject can be folded at its blanks; the second has none in 2500 characters, so the
  // writer must break it some other way to keep the limit. The 1500 characters of the log path
  // test the same for a composed header.
  for (const std::string& subject : {words, noBlank}) {
    CMailMessage m = FixedMessage();
    m.subject = subject;
    AddCompositionHeaders(m, "P", false, std::string(1500, 'p'));
    Summary s = Parse(Write(m));
    // RFC 5322 allows 998 characters in a line, not counting the CR LF.
    EXPECT_LE(std::stoi(Get(s, "max_line")), 998);
    EXPECT_EQ(Get(s, "defects.count"), "0");
  }
  CMailMessage m = FixedMessage();
  m.subject = words;
  Summary s = Parse(Write(m));
  // Folding at blanks keeps the text as it was.
  std::string decoded = Get(s, "decoded.Subject");
  // The parser leaves the line breaks of the folds in the value. Taking out only these must give
  // the subject back exactly, since the blank at each fold is one of its own.
  decoded.erase(std::remove(decoded.begin(), decoded.end(), '\r'), decoded.end());
  decoded.erase(std::remove(decoded.begin(), decoded.end(), '\n'), decoded.end());
  EXPECT_EQ(decoded, words);
}

TEST(EncodedWords, LongTextsSplitIntoWordsOfAtMost75) {
  struct Case {
    const char* charset;
    std::u16string text;
  } cases[] = {
      {"utf-8", std::u16string(200, u'\u00e9') + u" \U0001F600 end"},
      {"iso-8859-1", u"Caf\u00e9 " + std::u16string(150, u'x')},
      {"iso-2022-jp", std::u16string(90, u'\u65e5') + u"abc"},
      {"shift_jis", std::u16string(90, u'\u672c')},
      {"a-very-long-but-unknown-charset", u"caf\u00e9"},
      {"utf-8", u"plain ascii stays"},
  };
  for (const auto& c : cases) {
    std::string enc = EncodeHeaderText(c.text, c.charset);
    bool encoded = enc.rfind("=?", 0) == 0;
    // Encoding is expected only if the charset is known and the text has a character outside this
    // set. The set covers the letters of the one plain text in the table, not all of ASCII, so
    // another plain case needs its letters added here.
    EXPECT_EQ(encoded, kv::text::IsCharsetSupported(c.charset) && c.text.find_first_not_of(
                                                                      u"plain ascistyf") != std::u16string::npos)
        << c.charset;
    for (size_t p = 0; encoded && p < enc.size();) {
      // The words are joined by CR LF and a blank; skipping these three characters leads to the
      // next word. At the end p is past the size and the loop stops.
      size_t e = enc.find("\r\n ", p);
      if (e == std::string::npos) e = enc.size();
      EXPECT_LE(e - p, 75u) << enc;
      p = e + 3;
    }
    if (!encoded) {
      // Left unencoded, the text is only converted to the ANSI code page, so there is no word to
      // decode and the rest of the loop does not apply.
      EXPECT_EQ(enc, kv::text::ToAnsi(c.text));
      continue;
    }
    CMailMessage m = FixedMessage();
    m.subject = enc;
    Summary s = Parse(Write(m));
    // A decoder drops the blank between two encoded words, so the pieces must join without a gap,
    // and no multi-byte character, such as the emoji in the first case, may be damaged by a cut.
    EXPECT_EQ(Get(s, "decoded.Subject"), kv::text::Utf16ToUtf8(c.text)) << c.charset;
  }
}

TEST(Boundaries, AreNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string b = MakeBoundary();
    // 30 fixed characters and 8 hex digits. SameBoundaries above relies on this form, so a change
    // to it has to be made there as well.
    ASSERT_EQ(b.size(), 38u);
    ASSERT_EQ(b.rfind("KorvoMailerMsgPart123X456_000_", 0), 0u);
    ASSERT_TRUE(seen.insert(b).second) << b;
  }
}

}  // namespace
