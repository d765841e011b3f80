// The Preview page of the real KvMailer under Xvfb, driven with real X
// input: the merged texts of the current record (the plain page copied
// through the clipboard, the private HTML file the web view shows, the
// image of a "cid:" reference drawn from the attached file), navigation to
// record 3 with ">" and with "Record #" and Go, no request to a loopback
// HTTP listener from a remote image or a script of the message, none from
// a meta refresh, a link, a link to a new window or a form either, and Send
// This Message: closing the send-to dialog sends nothing, Go sends one
// message to the typed address through the recording SMTP sink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <filesystem>
#include <thread>

#include "mailer/core/run_program.h"
#include "mailer/tests/gui_fixture.h"
#include "tests/peers/peer.h"

namespace kv::mailer {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace kv::xtest;

// Counts the connections made to a port on 127.0.0.1; answers none.
class HttpListener {
 public:
  HttpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        ::close(c);
      }
    });
  }
  ~HttpListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

class MailerPreviewGui : public MailerGui {
 protected:
  void SetUp() override {
    MailerGui::SetUp();
    fs::create_directories(dir_ + "/tmp");
    // The program's private preview folder is made under here.
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    MailerGui::TearDown();
  }
  // The preview's HTML file (in its private folder).
  std::string HtmlFile() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/tmp", ec))
      if (e.path().filename() == "kvqurl.htm") return e.path().string();
    return "";
  }
  // The Preview tab (the third), until the HTML file holds `text`: the
  // file's path, "" when it never did.
  std::string OpenPreview(const std::string& main, const std::string& text) {
    std::string file;
    ClickUntil(main, 225, 176, [&] {
      file = HtmlFile();
      return !file.empty() && ReadFile(file).find(text) != std::string::npos;
    });
    return ReadFile(file).find(text) != std::string::npos ? file : "";
  }
  // The preview's HTML page (its second tab), until `shown` holds. The tab
  // comes with the page's first activation and the web view's first page
  // with the browser engine's start: both take a while on a loaded machine.
  bool ShowHtmlPage(const std::string& main, const std::function<bool()>& shown) {
    return ClickUntil(main, 105, 214, shown, 90s, 10s);
  }
};

bool HasPixel(const Image& img, Image::Pixel want) {
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.At(x, y) == want) return true;
  return false;
}

TEST_F(MailerPreviewGui, MergedRecordsNoRemoteLoadsAndSendThisMessage) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  HttpListener http;
  ASSERT_GT(http.port(), 0);

  ASSERT_NO_FATAL_FAILURE(SendTo(sink.port()));

  const std::string work = work_;
  // A magenta picture, shown through its content id.
  const std::string logo = work + "/logo.png";
  RunProgram({"convert", "-size", "60x60", "xc:#ff00ff", logo}, 20s);
  ASSERT_TRUE(fs::exists(logo));
  const std::string remote = "http://127.0.0.1:" + std::to_string(http.port());
  const std::string html = "<p>Dear <%[Name]%> of the preview</p><%ATTACH \"" + logo +
                           "\" CID \"logo1\"%><img src=\"cid:logo1\" width=60 height=60>"
                           "<img src=\"" + remote + "/remote.png\">"
                           "<script>new Image().src='" + remote + "/script';</script>";
  auto tags = ShopMailing("News for &lt;%[Name]%&gt;", "Hello &lt;%[Name]%&gt;, plain");
  tags["project_id"] = "4d2c0b1e-e2e0-4c52-9a55-0123456789ac";
  tags["reply_to_email"] = "reply@example.test";
  tags["filter"] = "&lt;%IF [Name] = \"Day\" THEN \"1\" ELSE \"0\" END IF%&gt;";
  tags["html_text"] = XmlEscape(html);
  const std::string project = MakeProject(
      "Preview.kvq", "Email,Name\r\nann@example.test,Ann\r\nbob@example.test,Bob\r\ncy@example.test,Cy\r\nday@example.test,Day\r\n",
      tags);
  StartMailer({project});
  const std::string main = WaitMain("^Preview.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  const auto [width, height] = Geometry(main);

  // The third tab: the first record.
  const std::string file = OpenPreview(main, "Dear Ann of the preview");
  ASSERT_FALSE(file.empty()) << Log() << ScreenForFailure("preview_first");
  StepShot("preview_1_first");
  // Private: the folder only the user may enter, the file only the user may read.
  EXPECT_EQ(fs::status(fs::path(file).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string first = ReadFile(file);
  EXPECT_NE(first.find("file://"), std::string::npos) << first;
  EXPECT_EQ(first.find("cid:logo1"), std::string::npos) << first;

  // The bottom band: ">" is the third button from the left.
  const int bandY = height - 50;
  const int nextX = 6 + 2 * 42 + 20;
  StepShot("preview_2_band");
  Click(main, nextX, bandY);
  Click(main, nextX, bandY);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("Dear Cy of the preview") != std::string::npos; }))
      << ReadFile(file);
  StepShot("preview_3_record3");
  // The plain page holds the same record.
  std::string plain;
  ASSERT_TRUE(WaitFor([&] {
    plain = CopyTextAt(main, width / 3, height / 3);
    return plain.find("Hello Cy, plain") != std::string::npos;
  })) << plain;

  // ">" to record 4; ">" on the last record stays there.
  Click(main, nextX, bandY);
  Click(main, nextX, bandY);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("Dear Day of") != std::string::npos; }));
  // "Record #" (two tabs on from ">"): Return goes to record 2; a number
  // above the count and Go leave it there; ">" back to record 3.
  Keys(main, {"Tab", "Tab", "ctrl+a"});
  Type(main, "2");
  Keys(main, {"Return"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("Dear Bob of") != std::string::npos; })) << ReadFile(file);
  Keys(main, {"ctrl+a"});
  Type(main, "9");
  Keys(main, {"alt+g"});
  std::this_thread::sleep_for(1s);
  EXPECT_NE(ReadFile(file).find("Dear Bob of"), std::string::npos);
  Click(main, nextX, bandY);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("Dear Cy of") != std::string::npos; }));

  // The HTML page: the picture drawn from the local file.
  std::optional<Image> shot;
  EXPECT_TRUE(ShowHtmlPage(main, [&] {
    shot = Screenshot(main, dir_ + "/html.ppm");
    return shot && HasPixel(*shot, {255, 0, 255});
  })) << dir_ + "/html.ppm";
  StepShot("preview_4_html");
  // Neither the remote image nor the script asked the network.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(http.connections(), 0);

  // The skip box: "<<" searches from the first record for the filter's
  // match (record 4); ">" finds nothing after it and keeps it.
  Click(main, 19, 688);
  StepShot("preview_6_skipbox");
  Click(main, 6 + 20, bandY);
  StepShot("preview_6_searched");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("Dear Day of") != std::string::npos; })) << ReadFile(file);
  EXPECT_EQ(ReadFile(file).find("DOES NOT MEET FILTER CRITERIA"), std::string::npos);
  StepShot("preview_6_search");
  Click(main, nextX, bandY);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(WaitGone("^Record search$"));
  EXPECT_NE(ReadFile(file).find("Dear Day of"), std::string::npos);
  // Without the box, "<" shows record 3 with the filter's heading.
  Click(main, 19, 688);
  Click(main, 6 + 42 + 20, bandY);
  EXPECT_TRUE(WaitFor([&] {
    const std::string html = ReadFile(file);
    return html.find("Dear Cy of") != std::string::npos &&
           html.find("MESSAGE SKIPPED: DOES NOT MEET FILTER CRITERIA") != std::string::npos;
  })) << ReadFile(file);
  // ">" to record 4, the one the filter lets through, for the sending.
  Click(main, nextX, bandY);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("Dear Day of") != std::string::npos; }));

  // Send This Message, closed without Go: nothing is sent.
  SendKeys({"alt+s"});
  std::string question = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(question.empty()) << "no Send This Message question";
  Press(question, {"Return"});
  std::string sendTo = WaitWindow("^Send current message to\\.\\.\\.$");
  ASSERT_FALSE(sendTo.empty()) << "no send-to dialog";
  StepShot("preview_5_sendto");
  Press(sendTo, {"Escape"});
  ASSERT_TRUE(WaitGone("^Send current message to\\.\\.\\.$"));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(sink.Messages().empty()) << sink.Logs();

  // Again, to a typed address with Go: one message, for record 4.
  Press(main, {"alt+s"});
  question = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(question.empty()) << "no Send This Message question";
  Press(question, {"Return"});
  sendTo = WaitWindow("^Send current message to\\.\\.\\.$");
  ASSERT_FALSE(sendTo.empty()) << "no send-to dialog";
  Press(sendTo, {"ctrl+a"});
  Type(sendTo, "tester@example.test");
  Press(sendTo, {"alt+g"});
  ASSERT_TRUE(WaitGone("^Send current message to\\.\\.\\.$"));
  ASSERT_TRUE(WaitFor([&] { return !sink.Messages().empty(); }, 60s)) << sink.Logs() << Log();
  std::this_thread::sleep_for(2s);
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].bytes.find("News for Day"), std::string::npos) << messages[0].bytes;
  bool toTester = false;
  for (const std::string& e : sink.Events()) toTester = toTester || e.find("tester@example.test") != std::string::npos;
  EXPECT_TRUE(toTester) << testing::PrintToString(sink.Events());
  EXPECT_EQ(http.connections(), 0);

  // The listener does answer: a connection of our own is counted.
  RunProgram({"curl", "-s", "-m", "2", remote + "/check"}, 10s);
  EXPECT_TRUE(WaitFor([&] { return http.connections() == 1; }));

  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// The middle of the pixels of colour `want`, if any.
std::optional<std::pair<int, int>> CentreOf(const Image& img, Image::Pixel want) {
  int left = img.width, top = img.height, right = -1, bottom = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.At(x, y) == want) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return std::nullopt;
  return std::make_pair((left + right) / 2, (top + bottom) / 2);
}

// A message that tries to make the preview navigate: a meta refresh, a
// link, a link to a new window and a form, each to the loopback listener.
// None of them reaches it; the page stays where it is.
TEST_F(MailerPreviewGui, NoNavigationAwayFromThePreview) {
  HttpListener http;
  ASSERT_GT(http.port(), 0);
  const std::string remote = "http://127.0.0.1:" + std::to_string(http.port());
  const std::string block = "display:block;width:110px;height:110px;margin:4px;border:0;";
  const std::string html =
      "<meta http-equiv=\"refresh\" content=\"0;url=" + remote + "/refresh\">"
      "<p>Dear <%[Name]%> of the preview</p><div style=\"display:flex\">"
      "<a href=\"" + remote + "/link\" style=\"" + block + "background:#00ff00\"></a>"
      "<a href=\"" + remote + "/window\" target=\"_blank\" style=\"" + block + "background:#ffff00\"></a>"
      "<form action=\"" + remote + "/form\" method=\"get\" style=\"margin:0\">"
      "<input type=\"submit\" name=\"q\" value=\"\" style=\"" + block + "background:#0000ff\"></form></div>";
  auto tags = ShopMailing("News for &lt;%[Name]%&gt;", "Hello &lt;%[Name]%&gt;, plain");
  tags["html_text"] = XmlEscape(html);
  const std::string project =
      MakeProject("Hostile.kvq", "Email,Name\r\nann@example.test,Ann\r\nbob@example.test,Bob\r\n", tags);
  StartMailer({project});
  const std::string main = WaitMain("^Hostile.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  const int height = Geometry(main).second;

  // The Preview tab, then its HTML page; ">" renders record 2 while the
  // page is in view, so its refresh is due while shown.
  const std::string file = OpenPreview(main, "Dear Ann of the preview");
  ASSERT_FALSE(file.empty()) << Log() << ScreenForFailure("preview_hostile_first");
  std::optional<Image> shot;
  auto find = [&](Image::Pixel colour) -> std::optional<std::pair<int, int>> {
    std::optional<std::pair<int, int>> at;
    WaitFor([&] {
      shot = Screenshot(main, dir_ + "/hostile.ppm");
      at = shot ? CentreOf(*shot, colour) : std::nullopt;
      return at.has_value();
    });
    return at;
  };
  ASSERT_TRUE(ShowHtmlPage(main, [&] {
    shot = Screenshot(main, dir_ + "/hostile.ppm");
    return shot && HasPixel(*shot, {0, 255, 0});
  })) << dir_ + "/hostile.ppm, connections: " << http.connections();
  StepShot("preview_hostile_0_html");
  Click(main, 6 + 2 * 42 + 20, height - 50);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("Dear Bob of the preview") != std::string::npos; }))
      << ScreenForFailure("preview_hostile_next");
  ASSERT_TRUE(find({0, 255, 0})) << dir_ + "/hostile.ppm, connections: " << http.connections();
  StepShot("preview_hostile_1_shown");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(http.connections(), 0) << "the meta refresh asked the network";

  // A click on the link, on the link to a new window, on the form's button.
  struct Target {
    const char* what;
    Image::Pixel colour;
  } targets[] = {{"link", {0, 255, 0}}, {"new window", {255, 255, 0}}, {"form", {0, 0, 255}}};
  for (const Target& t : targets) {
    const auto at = find(t.colour);
    ASSERT_TRUE(at) << t.what << ": " << dir_ + "/hostile.ppm";
    Click(main, at->first, at->second);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(http.connections(), 0) << t.what;
    // The preview still shows the message: nothing replaced it.
    EXPECT_TRUE(find({0, 255, 0})) << t.what << ": " << dir_ + "/hostile.ppm";
    StepShot(std::string("preview_hostile_2_") + t.what);
  }
  EXPECT_EQ(FindWindow("127\\.0\\.0\\.1"), "");

  // The listener does answer: a connection of our own is counted.
  RunProgram({"curl", "-s", "-m", "2", remote + "/check"}, 10s);
  EXPECT_TRUE(WaitFor([&] { return http.connections() == 1; }));

  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// Record search's Stop: with the skip box on and a filter no record meets,
// ">" searches a long source; Stop ends the search at once and the record
// shown stays the first.
TEST_F(MailerPreviewGui, RecordSearchStops) {
  std::string csv = "Email,Name\r\n";
  for (int i = 0; i < 1000000; ++i) csv += "r" + std::to_string(i) + "@example.test,R" + std::to_string(i) + "\r\n";
  auto tags = ShopMailing("Hi", "Dear &lt;%[Name]%&gt;");
  tags["html_text"] = XmlEscape("<p>Dear <%[Name]%> of the search</p>");
  tags["filter"] = "&lt;%IF [Name] = \"nobody\" THEN \"1\" ELSE \"0\" END IF%&gt;";
  const std::string project = MakeProject("Search.kvq", csv, tags);
  StartMailer({project});
  const std::string main = WaitMain("^Search.kvq - Korvo Mailer$", 90s);
  ASSERT_FALSE(main.empty()) << Log();
  const int height = Geometry(main).second;
  ASSERT_FALSE(OpenPreview(main, "Dear R0 of the search").empty()) << ReadFile(HtmlFile()) << Log();
  Click(main, 19, 688);  // the skip box
  Click(main, 6 + 2 * 42 + 20, height - 50);  // ">"
  const std::string search = WaitWindow("^Record search$");
  ASSERT_FALSE(search.empty()) << "no record search" << ScreenForFailure("search");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Visible("^Record search$")) << "the search ended before Stop";
  Press(search, {"alt+s"});
  EXPECT_TRUE(WaitGone("^Record search$", 20s)) << "Stop did not end the search";
  std::this_thread::sleep_for(1s);
  EXPECT_NE(ReadFile(HtmlFile()).find("Dear R0 of the search"), std::string::npos) << ReadFile(HtmlFile());
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// Accented letters of the message and of the record stand in the HTML page
// exactly as written (read back from the page through the clipboard).
TEST_F(MailerPreviewGui, HtmlPageShowsAccentedTextExactly) {
  auto tags = ShopMailing("Hi", "Dear &lt;%[Name]%&gt;");
  tags["html_text"] = XmlEscape("<p>Dear <%[Name]%> \xE2\x80\xA6, Bienvenue \xC3\xA0 <%[City]%>.</p>");
  const std::string project =
      MakeProject("Accents.kvq", "Email,Name,City\r\nzoe@example.test,Zo\xC3\xAB,Paris\r\n", tags);
  StartMailer({project});
  const std::string main = WaitMain("^Accents.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  const auto [width, height] = Geometry(main);
  ASSERT_FALSE(OpenPreview(main, "Zo\xC3\xAB").empty()) << ReadFile(HtmlFile()) << Log();
  const std::string want = "Dear Zo\xC3\xAB \xE2\x80\xA6, Bienvenue \xC3\xA0 Paris.";
  std::string page;
  EXPECT_TRUE(ShowHtmlPage(main, [&] {
    page = CopyTextAt(main, width / 4, height / 3);
    return page.find(want) != std::string::npos;
  })) << page << ScreenForFailure("preview_accents");
  StepShot("preview_accents");
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

}  // namespace
}  // namespace kv::mailer
