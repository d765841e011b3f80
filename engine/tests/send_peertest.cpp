// A whole mailing: a project file with a CSV source is merged record by
// record and sent by parallel workers to the recording SMTP sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/src/module.h"
#include "engine/src/project/project.h"
#include "engine/src/send/smtp_client.h"
#include "engine/tests/support/test_files.h"
#include "platform/com/connection.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"
#include "tests/peers/peer.h"

using namespace std::chrono_literals;
using namespace kv::engine;
using ::testing::HasSubstr;
using ::testing::Not;
namespace dk = dispid::KvSmtpClientEvents;

namespace {

constexpr int kRecords = 300;
constexpr char kRejected[] = "reject@example.test";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Address(int i) { return i == 7 ? kRejected : "user" + std::to_string(i) + "@example.test"; }

// Bytes of record i's attachment: binary, different for every record.
std::string AttachmentBytes(int i) {
  std::string b = "record " + std::to_string(i) + "\n";
  for (int k = 0; k < 300; ++k) b += static_cast<char>((i * 31 + k * 7) & 0xFF);
  return b;
}

// The value of a header (first occurrence), unfolded.
std::string Header(const std::string& message, const std::string& name) {
  size_t end = message.find("\r\n\r\n");
  std::string head = message.substr(0, end);
  size_t p = ("\r\n" + head).find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 2;
  std::string value;
  while (p < head.size()) {
    size_t e = head.find("\r\n", p);
    if (e == std::string::npos) e = head.size();
    value += head.substr(p, e - p);
    if (e + 2 < head.size() && (head[e + 2] == ' ' || head[e + 2] == '\t')) {
      p = e + 2;
      continue;
    }
    break;
  }
  return value;
}

// The decoded body of the attachment part named `file`.
std::string AttachmentOf(const std::string& message, const std::string& file) {
  size_t p = message.find("filename=\"" + file + "\"");
  if (p == std::string::npos) return {};
  size_t body = message.find("\r\n\r\n", p);
  size_t end = message.find("\r\n--", body + 4);
  std::string text;
  for (char c : message.substr(body + 4, end - body - 4))
    if (c != '\r' && c != '\n') text += c;
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) break;  // '=' padding ends the data
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The host's sink: keeps the progress notices (code, text).
class ProgressSink final : public ComObject<ProgressSink, _IKvSmtpClientEvents> {
 public:
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, WORD, std::vector<Variant>& args, Variant*) override {
    if (id == dk::OnProgressTotal) notices.emplace_back(args[1].iVal, kv::text::Utf16ToUtf8(args[2].bstrVal.str()));
    return S_OK;
  }
  std::vector<std::pair<int, std::string>> notices;
};

// The wall-clock time (seconds) the sink stored message `n` at, from its events.
double MessageTime(const std::vector<std::string>& events, size_t n) {
  size_t seen = 0;
  for (const auto& e : events) {
    if (e.find("\"event\": \"message\"") == std::string::npos) continue;
    if (seen++ != n) continue;
    size_t p = e.find("\"time\": ");
    return p == std::string::npos ? 0 : std::stod(e.substr(p + 8));
  }
  return 0;
}

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SendPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProjectDataDirForTesting(KV_BIN_DIR); }

  // Writes the CSV source, the attachments and the project file into `dir`.
  std::string WriteProject(const kv::test::PeerDir& dir, int records) {
    std::string csv = "Email,Name,City,Vip,File\r\n";
    for (int i = 0; i < records; ++i) {
      std::string file = dir.File("att" + std::to_string(i) + ".bin");
      WriteFile(file, AttachmentBytes(i));
      csv += Address(i) + ",Name" + std::to_string(i) + ",City" + std::to_string(i) + "," +
             (i % 3 == 0 ? "yes" : "no") + "," + file + "\r\n";
    }
    ProjectTexts texts;
    texts.plain =
        "Dear <%[Name]%>,\r\n<%IF [Vip] = \"yes\" THEN%>As a VIP you get 20% off.<%ELSE%>You get 5% off.<%END IF%>\r\n"
        "<%ATTACH BEGIN [File] END ATTACH%>Regards\r\n";
    texts.html = "<html><body><p>Hello <b><%[Name]%></b> in <%[City]%></p></body></html>";
    return WriteProjectWith(dir, csv, texts);
  }

  // What a project file of WriteProjectWith holds besides its CSV source.
  struct ProjectTexts {
    std::string plain;
    std::string html;
    std::string senderName = "Shop";
    std::string replyToName;
    std::string replyToEmail;
    bool receipt = false;
  };

  // Writes `csv` as the source "recipients.csv" and a project over it into
  // `dir`: recipient field Email, recipient name and subject from [Name].
  std::string WriteProjectWith(const kv::test::PeerDir& dir, const std::string& csv, const ProjectTexts& t) {
    WriteFile(dir.File("recipients.csv"), csv);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvproject version=\"2\">\n"
        "  <project_id>4d2c0b1e-e2e0-4c52-9a55-0123456789ab</project_id>\n"
        "  <database type=\"4\" first_row_header=\"1\" csv_delimiter=\",\">\n"
        "    <connection_string>" + XmlEscape(dir.File("recipients.csv")) + "</connection_string>\n"
        "    <source_string></source_string>\n  </database>\n"
        "  <header request_return_receipt=\"" + (t.receipt ? "1" : "0") + "\">\n"
        "    <sender_name>" + XmlEscape(t.senderName) + "</sender_name>\n"
        "    <sender_email>shop@example.test</sender_email>\n"
        "    <receipt_name>" + XmlEscape("<%[Name]%>") + "</receipt_name>\n"
        "    <receipt_db_field>Email</receipt_db_field>\n"
        "    <reply_to_name>" + XmlEscape(t.replyToName) + "</reply_to_name>\n"
        "    <reply_to_email>" + XmlEscape(t.replyToEmail) + "</reply_to_email>\n"
        "    <subject>" + XmlEscape("Offer for <%[Name]%>") + "</subject>\n"
        "    <filter></filter>\n    <charset encode_headers=\"1\">utf-8</charset>\n"
        "    <script name=\"KvMailer\"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script>\n"
        "  </header>\n"
        "  <plain_text>" + XmlEscape(t.plain) + "</plain_text>\n"
        "  <html_text>" + XmlEscape(t.html) + "</html_text>\n</kvproject>\n";
    std::string path = dir.File("mailing.kvq");
    WriteFile(path, xml);
    return path;
  }

  // A client for the project file, sending to the sink with one worker;
  // its progress notices go to `progress_`.
  ComPtr<KvSmtpClientImpl> ClientFor(const std::string& projectFile, const kv::test::Peer& sink) {
    EXPECT_EQ(CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    EXPECT_EQ(project_->Open(Bstr(kv::text::Utf8ToUtf16(projectFile))), S_OK);
    auto client = KvSmtpClientImpl::Create();
    EXPECT_EQ(client->putref_Project(project_.get()), S_OK);
    client->put_HostName(Bstr(u"127.0.0.1"));
    client->put_SmtpPort(static_cast<int16_t>(sink.port()));
    client->put_ThreadCount(1);
    client->put_RetryCount(1);
    client->put_Timeout(10);
    progress_ = ProgressSink::Create();
    DWORD cookie = 0;
    EXPECT_EQ(kv::AtlAdvise(static_cast<IKvSmtpClient*>(client.get()), static_cast<IDispatch*>(progress_.get()),
                            _IKvSmtpClientEvents::iid, &cookie),
              S_OK);
    return client;
  }

  ComPtr<IKvProject> project_;
  ComPtr<ProgressSink> progress_;

  void Run(ComPtr<KvSmtpClientImpl>& client) {
    ASSERT_EQ(client->SendMail(VARIANT_FALSE), S_OK);
    bool ended = client->EventQueue()->RunUntil(
        [&] {
          VARIANT_BOOL sending = VARIANT_TRUE;
          client->get_IsSending(&sending);
          return sending == VARIANT_FALSE;
        },
        120s);
    ASSERT_TRUE(ended) << "the send did not end";
    client->EventQueue()->Drain();  // notices posted before the run ended
  }
};

TEST_F(SendPeerTest, WholeMailingWithTenWorkers) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", kRejected}));
  kv::test::PeerDir dir;
  std::string projectFile = WriteProject(dir, kRecords);

  ComPtr<IKvProject> project;
  ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project), S_OK);
  ASSERT_EQ(project->Open(Bstr(kv::text::Utf8ToUtf16(projectFile))), S_OK);
  auto client = KvSmtpClientImpl::Create();
  ASSERT_EQ(client->putref_Project(project.get()), S_OK);
  client->put_HostName(Bstr(u"127.0.0.1"));
  client->put_SmtpPort(static_cast<int16_t>(sink.port()));
  client->put_ThreadCount(10);
  client->put_RetryCount(2);
  client->put_ResendDelay(1);
  client->put_Timeout(10);
  client->put_Charset(Bstr(u"utf-8"));
  const std::string results = dir.File("results.txt");
  client->put_LogFile(Bstr(kv::text::Utf8ToUtf16(results)));
  Run(client);

  // Every message once, personalised.
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kRecords - 1)) << sink.Logs();
  std::map<std::string, int> seen;
  for (const auto& m : messages) {
    const std::string& b = m.bytes;
    std::string to = Header(b, "To");
    size_t lt = to.find('<');
    ASSERT_NE(lt, std::string::npos) << to;
    std::string address = to.substr(lt + 1, to.find('>') - lt - 1);
    ASSERT_EQ(address.rfind("user", 0), 0u) << address;
    int i = std::stoi(address.substr(4));
    ++seen[address];
    const std::string name = "Name" + std::to_string(i);
    EXPECT_EQ(to, "\"" + name + "\" <" + address + ">");
    EXPECT_EQ(Header(b, "Subject"), "Offer for " + name);
    EXPECT_EQ(Header(b, "From"), "\"Shop\" <shop@example.test>");
    EXPECT_EQ(Header(b, "X-Mailer"), "Korvo Mailer-3.00 PID{4d2c0b1e-e2e0-4c52-9a55-0123456789ab}");
    EXPECT_EQ(Header(b, "X-Log"), "");
    EXPECT_EQ(Header(b, "MIME-Version"), "1.0");
    EXPECT_THAT(Header(b, "Content-Type"), HasSubstr("multipart/mixed;"));
    EXPECT_THAT(b, HasSubstr("Dear " + name + ",\r\n"));
    if (i % 3 == 0) {
      EXPECT_THAT(b, HasSubstr("As a VIP you get 20% off."));
    } else {
      EXPECT_THAT(b, HasSubstr("You get 5% off."));
      EXPECT_THAT(b, Not(HasSubstr("VIP")));
    }
    EXPECT_THAT(b, HasSubstr("Hello <b>" + name + "</b> in City" + std::to_string(i)));
    EXPECT_EQ(AttachmentOf(b, "att" + std::to_string(i) + ".bin"), AttachmentBytes(i)) << address;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRecords - 1));

  // The rejected recipient was tried in both passes and failed with a
  // transmission failure.
  int rejections = 0;
  for (const auto& e : sink.Events()) rejections += e.find("\"reject_rcpt\"") != std::string::npos;
  EXPECT_EQ(rejections, 2);

  // The results file: every address with its code.
  std::istringstream lines(ReadFile(results));
  std::map<std::string, std::string> codes;
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(!line.empty() && line.back() == '\r') << "not a CR LF line: " << line;
    line.pop_back();
    size_t comma = line.rfind(',');
    ASSERT_NE(comma, std::string::npos) << line;
    EXPECT_TRUE(codes.emplace(line.substr(0, comma), line.substr(comma + 1)).second) << "twice: " << line;
  }
  EXPECT_EQ(codes.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(codes[Address(i)], i == 7 ? "7" : "0") << Address(i);

  LONG sent = 0, att = 0, cnn = 0, trs = 0;
  client->get_statSent(&sent);
  client->statGetFailed(&att, &cnn, &trs);
  EXPECT_EQ(sent, kRecords - 1);
  EXPECT_EQ(trs, 1);
  EXPECT_EQ(att + cnn, 0);
}

TEST_F(SendPeerTest, LocalRelayGetsXLogAndNoSuccessLines) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", kRejected}));
  kv::test::PeerDir dir;
  std::string projectFile = WriteProject(dir, 9);

  ComPtr<IKvProject> project;
  ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project), S_OK);
  ASSERT_EQ(project->Open(Bstr(kv::text::Utf8ToUtf16(projectFile))), S_OK);
  auto client = KvSmtpClientImpl::Create();
  ASSERT_EQ(client->putref_Project(project.get()), S_OK);
  client->put_HostName(Bstr(u"LOCALHOST"));
  client->put_SmtpPort(static_cast<int16_t>(sink.port()));
  client->put_ThreadCount(3);
  client->put_RetryCount(1);
  client->put_Timeout(10);
  const std::string results = dir.File("results.txt");
  client->put_LogFile(Bstr(kv::text::Utf8ToUtf16(results)));
  Run(client);

  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 8u) << sink.Logs();
  for (const auto& m : messages) EXPECT_EQ(Header(m.bytes, "X-Log"), results);
  // The relay books the deliveries; the engine only the failures.
  EXPECT_EQ(ReadFile(results), std::string(kRejected) + ",7\r\n");
}

// A test message: with ProcessAllRecords off, the current record's message
// goes to TestEmail instead of the record's address; with it on, TestEmail
// changes nothing. The notice and the booking keep the record's address.
TEST_F(SendPeerTest, TestEmailReplacesTheRecipientOfTheCurrentRecordOnly) {
  KV_REQUIRE_PEER("smtp_sink");
  const std::string tester = "tester@example.test";
  for (bool allRecords : {false, true}) {
    SCOPED_TRACE(allRecords ? "all records" : "current record");
    kv::test::Peer sink("smtp_sink");
    ASSERT_TRUE(sink.Start({}));
    kv::test::PeerDir dir;
    auto client = ClientFor(WriteProject(dir, 3), sink);
    ComPtr<IKvDataProvider> provider;
    ASSERT_EQ(project_->get_DataProvider(provider.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(provider->put_AbsolutePosition(1), S_OK);
    client->put_ProcessAllRecords(allRecords ? VARIANT_TRUE : VARIANT_FALSE);
    client->put_TestEmail(Bstr(kv::text::Utf8ToUtf16(tester)));
    Run(client);

    std::multiset<std::string> recipients;
    for (const auto& m : sink.Messages()) {
      std::string to = Header(m.bytes, "To");
      recipients.insert(to.substr(to.find('<') + 1, to.find('>') - to.find('<') - 1));
    }
    std::multiset<std::string> rcpts;
    for (const auto& e : sink.Events()) {
      if (e.find("\"event\": \"message\"") == std::string::npos) continue;
      size_t p = e.find("\"rcpt_tos\": [\"");
      ASSERT_NE(p, std::string::npos) << e;
      p += 14;
      rcpts.insert(e.substr(p, e.find('"', p) - p));
    }
    std::vector<std::pair<int, std::string>> wantNotices;
    if (allRecords) {
      std::multiset<std::string> want = {Address(0), Address(1), Address(2)};
      EXPECT_EQ(recipients, want);
      EXPECT_EQ(rcpts, want);
      for (int i = 0; i < 3; ++i) wantNotices.emplace_back(seSuccess, Address(i) + ",\tMessage sent");
    } else {
      EXPECT_EQ(recipients, std::multiset<std::string>{tester});
      EXPECT_EQ(rcpts, std::multiset<std::string>{tester});
      ASSERT_EQ(sink.Messages().size(), 1u);
      EXPECT_EQ(Header(sink.Messages()[0].bytes, "Subject"), "Offer for Name1");  // the current record's
      wantNotices.emplace_back(seSuccess, Address(1) + ",\tMessage sent");
    }
    EXPECT_EQ(progress_->notices, wantNotices);
    project_.Reset();
  }
}

// A refused recipient's notice quotes the server's reply as one line.
TEST_F(SendPeerTest, FailureNoticeQuotesTheReplyWithoutItsLineEnd) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", kRejected}));
  kv::test::PeerDir dir;
  auto client = ClientFor(WriteProject(dir, 9), sink);
  Run(client);
  std::vector<std::string> failures;
  for (const auto& [code, text] : progress_->notices)
    if (code != seSuccess) failures.push_back(std::to_string(code) + " " + text);
  EXPECT_EQ(failures, std::vector<std::string>{"7 " + std::string(kRejected) + ",\tTransmission failed: 550 5.1.1 <" +
                                               kRejected + ">: Recipient address rejected (sink)"});
}

// A CSV field as the source reads it back: in quotes when it holds a
// delimiter or a line break (the values here hold no quote).
std::string CsvField(const std::string& value) {
  return value.find_first_of(",\r\n") == std::string::npos ? value : "\"" + value + "\"";
}

// Runs header_recipients.py over every message the sink stored: one line
// per message, the envelope recipient, TAB, "ok" or "bad" with the reasons.
std::vector<std::string> SinkRecipients(const kv::test::Peer& sink) {
  std::string cmd = "/usr/bin/python3 " KV_TEST_DATA_DIR "/header_recipients.py --sink '" + sink.dir() + "'";
  int status = 0;
  std::istringstream in(kv::engine::test::CommandOutput(cmd, &status));
  EXPECT_EQ(status, 0) << in.str();
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Display names and addresses from the data source that try to add
// recipients: each message reaches the server for its record's address
// alone, and a mail client reading it (Python's email package) sees that
// address alone in To, no Cc or Bcc, and one mailbox in From, Reply-To and
// Disposition-Notification-To.
TEST_F(SendPeerTest, RecordNamesAndAddressesAddNoRecipient) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::test::PeerDir dir;
  struct Record {
    std::string email;
    std::string name;
    std::string envelope;  // the RCPT the sink records
  } records[] = {
      {"r1@x.test", "=?x?= <evil3@evil.test>, Mallory", "r1@x.test"},
      {"r2@x.test", "=?utf-8?q?a?=\r\nBcc: evil7@evil.test", "r2@x.test"},
      {"r6,evil6@x.test", "Mallory", "\"r6,evil6\"@x.test"},
      {"a..b@x.test", "Evil: evil@evil.test;", "a..b@x.test"},  // sent quoted, recorded without
      {"r5@x.test", "=?utf-8?B?w6k=?=, evil@evil.test", "r5@x.test"},
      {"r6@x.test", "Ren\xc3\xa9" "e <evil@evil.test>, x", "r6@x.test"},
      {"r7@x.test", "\r\nCc: evil@evil.test", "r7@x.test"},
      {"r8@x.test", "<evil@evil.test>", "r8@x.test"},
      {"ok@x.test", "Ann", "ok@x.test"},
  };
  std::string csv = "Email,Name\r\n";
  for (const auto& r : records) csv += CsvField(r.email) + "," + CsvField(r.name) + "\r\n";
  ProjectTexts texts;
  texts.plain = "Hello <%[Name]%>\r\n";
  texts.senderName = "Shop, Inc. <evil@evil.test>";
  texts.replyToName = "Help: desk;";
  texts.replyToEmail = "help@example.test";
  texts.receipt = true;
  auto client = ClientFor(WriteProjectWith(dir, csv, texts), sink);
  const std::string results = dir.File("results.txt");
  client->put_LogFile(Bstr(kv::text::Utf8ToUtf16(results)));
  Run(client);

  std::vector<std::string> want;
  for (const auto& r : records) want.push_back(r.envelope + "\tok");
  EXPECT_EQ(SinkRecipients(sink), want) << sink.Logs();
  std::string wantResults;
  for (const auto& r : records) wantResults += (r.email.find(',') == std::string::npos ? r.email : "\"" + r.email + "\"") + ",0\r\n";
  EXPECT_EQ(ReadFile(results), wantResults);
}

// Reads a stored message with Python's email package (mime_summary.py):
// its decoded headers and parts as "key" -> value.
std::map<std::string, std::string> ParsedMessage(const kv::test::PeerDir& dir, const std::string& bytes) {
  const std::string file = dir.File("parsed.eml");
  WriteFile(file, bytes);
  int status = 0;
  std::istringstream in(
      kv::engine::test::CommandOutput("/usr/bin/python3 " KV_TEST_DATA_DIR "/mime_summary.py '" + file + "'", &status));
  EXPECT_EQ(status, 0) << in.str();
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string value;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char c = line[++i];
        value += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
      } else {
        value += line[i];
      }
    }
    out[line.substr(0, tab)] = value;
  }
  return out;
}

// A source exported in Latin-1 / Windows-1252 (not UTF-8): each message
// carries the file's characters, not U+FFFD.
TEST_F(SendPeerTest, Latin1SourceSendsItsCharacters) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::test::PeerDir dir;
  const std::string csv = "Email,Name\r\nr1@x.test,Ren\xE9" "e M\xFCller\r\nr2@x.test,Fran\xE7ois \x80\x96 5\r\n";
  const std::string names[] = {"Ren\u00E9" "e M\u00FCller", "Fran\u00E7ois \u20AC\u2013 5"};
  ProjectTexts texts;
  texts.plain = "Hello <%[Name]%>\r\n";
  auto client = ClientFor(WriteProjectWith(dir, csv, texts), sink);
  client->put_Charset(Bstr(u"utf-8"));
  Run(client);
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), std::size(names)) << sink.Logs();
  for (size_t i = 0; i < messages.size(); ++i) {
    auto parsed = ParsedMessage(dir, messages[i].bytes);
    EXPECT_EQ(parsed["decoded.Subject"], "Offer for " + names[i]);
    EXPECT_EQ(parsed["decoded.To"], names[i] + " <r" + std::to_string(i + 1) + "@x.test>");
    EXPECT_THAT(parsed["parts.0.text"], ::testing::StartsWith("Hello " + names[i] + "\r\n"));
  }
}

// A record whose quote never closes would take the records after it into
// its own message: the project's source does not open, so nothing is sent.
TEST_F(SendPeerTest, UnclosedQuoteInTheSourceFailsTheProjectOpen) {
  kv::test::PeerDir dir;
  ProjectTexts texts;
  texts.plain = "Hello <%[Name]%>\r\n";
  const std::string project = WriteProjectWith(
      dir, "Email,Name\r\na@x.test,Ann\r\nb@x.test,\"Bob\r\nc@x.test,Cy\r\nd@x.test,Di\r\ne@x.test,Ed\r\n", texts);
  ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project_), S_OK);
  EXPECT_EQ(project_->Open(Bstr(kv::text::Utf8ToUtf16(project))), E_FAIL);
  EXPECT_EQ(kv::text::Utf16ToUtf8(kv::TakeErrorDescription()),
            "The quote that opens a field on line 3 of the file is never closed: the file ends inside that field.");
}

// A per-record attachment that names a FIFO, a folder or a device fails its
// record as a missing attachment, and the mailing goes on with the next
// record at once.
TEST_F(SendPeerTest, AttachmentThatIsNoPlainFileFailsOnlyItsRecord) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::test::PeerDir dir;
  const std::string fifo = dir.File("waiting.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.File("folder.pdf");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string files[] = {fifo, "", folder, "", "/dev/zero", ""};
  std::string csv = "Email,Name,File\r\n";
  for (size_t i = 0; i < std::size(files); ++i) {
    std::string file = files[i];
    if (file.empty()) {
      file = dir.File("att" + std::to_string(i) + ".bin");
      WriteFile(file, AttachmentBytes(static_cast<int>(i)));
    }
    csv += Address(static_cast<int>(i)) + ",Name" + std::to_string(i) + "," + file + "\r\n";
  }
  ProjectTexts texts;
  texts.plain = "Hello\r\n<%ATTACH BEGIN [File] END ATTACH%>";
  auto client = ClientFor(WriteProjectWith(dir, csv, texts), sink);
  const std::string results = dir.File("results.txt");
  client->put_LogFile(Bstr(kv::text::Utf8ToUtf16(results)));

  // Should the send wait on the FIFO, a writer that comes and goes lets it
  // on, so that the test fails instead of hanging.
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  std::thread guard([&] {
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, 60s, [&] { return ended; })) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });
  Run(client);
  {
    std::lock_guard lk(m);
    ended = true;
  }
  cv.notify_all();
  guard.join();

  std::vector<std::pair<int, std::string>> want;
  std::string wantResults;
  for (size_t i = 0; i < std::size(files); ++i) {
    const std::string address = Address(static_cast<int>(i));
    if (files[i].empty()) {
      want.emplace_back(seSuccess, address + ",\tMessage sent");
      wantResults += address + ",0\r\n";
    } else {
      want.emplace_back(seNoAttach, address + ",\tNot all attachments found");
    }
  }
  EXPECT_EQ(progress_->notices, want);
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 3u) << sink.Logs();
  for (size_t k = 0; k < messages.size(); ++k)
    EXPECT_EQ(AttachmentOf(messages[k].bytes, "att" + std::to_string(2 * k + 1) + ".bin"),
              AttachmentBytes(static_cast<int>(2 * k + 1)));
  // The failures are booked at the end of the run, in address order.
  wantResults += Address(0) + ",3\r\n" + Address(2) + ",3\r\n" + Address(4) + ",3\r\n";
  EXPECT_EQ(ReadFile(results), wantResults);
}

// Sending to "localhost" waits while the local relay holds its busy event,
// at most Timeout seconds, then goes on: the message leaves when the event
// is released, or when the time-out has passed.
TEST_F(SendPeerTest, LocalhostWaitsForTheRelaysBusyEvent) {
  KV_REQUIRE_PEER("smtp_sink");
  struct Case {
    const char* name;
    int16_t timeout;
    double releaseAfter;  // seconds; 0: held until the run has ended
  };
  // Timeout is also the wait for each of the sink's replies: never short.
  const Case cases[] = {{"released_after_a_moment", 20, 1.5}, {"held_past_the_time_out", 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::test::Peer sink("smtp_sink");
    ASSERT_TRUE(sink.Start({}));
    kv::test::PeerDir dir;
    const std::string runtime = dir.File("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ::setenv("KORVO_RUNTIME_DIR", runtime.c_str(), 1);
    kv::sys::NamedEventOwner busy;
    ASSERT_TRUE(busy.Create("KorvoMailer_SMTPServer_Busy"));
    busy.Reset();
    auto client = ClientFor(WriteProject(dir, 1), sink);
    client->put_HostName(Bstr(u"localhost"));
    client->put_Timeout(c.timeout);

    const double start = WallNow();
    double released = 0;
    std::thread releaser;
    if (c.releaseAfter > 0) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(c.releaseAfter));
        released = WallNow();
        busy.Set();
      });
    }
    Run(client);
    if (releaser.joinable()) releaser.join();
    busy.Close();
    ::unsetenv("KORVO_RUNTIME_DIR");

    ASSERT_EQ(sink.Messages().size(), 1u) << sink.Logs();
    EXPECT_EQ(progress_->notices,
              (std::vector<std::pair<int, std::string>>{{seSuccess, Address(0) + ",\tMessage delivered to local server"}}));
    const double sent = MessageTime(sink.Events(), 0);
    if (c.releaseAfter > 0) {
      // Not before the release, and long before the time-out.
      EXPECT_GE(sent, released - 0.05);
      EXPECT_LT(sent, start + c.timeout - 5);
    } else {
      EXPECT_GE(sent, start + c.timeout - 0.05);
    }
    project_.Reset();
  }
}

}  // namespace
