// The preview's rendering of a record through the engine's own project,
// parser and script manager over small CSV sources; its HTML file; the
// navigation buttons; and Send This Message over a recording host.
#include "mailer/preview/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "mailer/document/engine_errors.h"
#include "mailer/preview/tests/csv_project.h"
#include "platform/text/text.h"

namespace kv::mailer::preview {
namespace {

using test::CsvProject;
using test::EngineParser;
using State = RenderResult::State;

// Binary mode keeps CR LF and UTF-8 bytes as they were written. A file that cannot be opened reads
// as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The HTML as merged, without the policy placed in front of it.
std::string HtmlBody(const RenderResult& r) {
  std::string html = ReadFile(r.htmlPath);
  // An empty body gives the bare policy text, which is the prefix to cut. A page with a doctype
  // carries the policy after it, so such a page comes back whole.
  const std::string policy = WithLocalOnlyPolicy("");
  if (html.compare(0, policy.size(), policy) == 0) html.erase(0, policy.size());
  return html;
}

// Positions count from 0: Ann 0, Bob 1, Cid 2, Dan 3. The Oslo filter matches 0 and 2 and vip is
// "yes" for 2 and 3, so the four records cover every combination of filter match and SKIP.
// Changing a row shifts the expectations of the tests below.
const char* kRows =
    "name,mail,city,vip\r\n"
    "Ann,ann@example.test,Oslo,no\r\n"
    "Bob,bob@example.test,Rome,no\r\n"
    "Cid,cid@example.test,Oslo,yes\r\n"
    "Dan,dan@example.test,Rome,yes\r\n";
// Merges to "1" for Oslo, which counts as a match, and to "0" for the other city.
const char* kOsloFilter = "<%IF [city] = \"Oslo\" THEN \"1\" ELSE \"0\" END IF%>";

class Render : public CsvProject {
 protected:
  // The base opens the project and its provider, which OpenCsv needs; afterwards the cursor is on
  // Ann.
  void SetUp() override {
    CsvProject::SetUp();
    OpenCsv(kRows);
  }
  RenderResult Run(bool sending = false) { return renderer_.Render(project_.get(), manager_.get(), {}, sending); }
  void At(LONG pos) { ASSERT_EQ(provider_->put_AbsolutePosition(pos), S_OK); }

  // One renderer serves the whole test, so repeated Run calls write to the same preview file. The
  // null argument means that no charset check takes part.
  PreviewRenderer renderer_{EngineParser, nullptr};
};

// Which heading goes where: the filter's, SKIP's (from either body), both.
TEST_F(Render, HeadingsForFilterAndSkip) {
  struct Case {
    const char* name;
    LONG record;
    const char* plain;
    const char* html;
    bool matches, skipped;
    std::string bold, plainText, htmlText;
  };
  const std::string fp(kFilterHeadingPlain), fh(kFilterHeadingHtml), sp(kSkipHeadingPlain),
      sh(kSkipHeadingHtml);
  const char* plain = "Dear <%[name]%>";
  const char* html = "<p><%[name]%></p>";
  // Fires for records 2 and 3. It is appended after the greeting, so the expected text shows that
  // a skipped record still displays what was merged before SKIP.
  const char* skipIfVip = "<%IF [vip] = \"yes\" THEN SKIP END IF%>";
  const std::string plainSkip = std::string("Dear <%[name]%>") + skipIfVip;
  const std::string htmlSkip = std::string("<p><%[name]%></p>") + skipIfVip;
  // The bold heading holds one heading, and SKIP's wins. For Dan, who misses the filter and is
  // skipped, the bold line is SKIP's, the filter's heading moves in front of the plain text, and
  // the HTML gets both with the filter's first. For Bob, who only misses the filter, the bold line
  // is the filter's and the plain text stays bare.
  const Case cases[] = {
      {"matches", 0, plain, html, true, false, "", "Dear Ann", "<p>Ann</p>"},
      {"filter miss", 1, plain, html, false, false, fp, "Dear Bob", fh + "<p>Bob</p>"},
      {"SKIP in the HTML body only", 2, plain, htmlSkip.c_str(), true, true, sp, "Dear Cid", sh + "<p>Cid</p>"},
      {"SKIP in the plain body only", 2, plainSkip.c_str(), html, true, true, sp, "Dear Cid", sh + "<p>Cid</p>"},
      {"filter miss and SKIP", 3, plain, htmlSkip.c_str(), false, true, sp, fp + "Dear Dan",
       fh + sh + "<p>Dan</p>"},
  };
  Set(&IKvProject::put_Filter, kOsloFilter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(&IKvProject::put_PlainText, c.plain);
    Set(&IKvProject::put_HtmlText, c.html);
    At(c.record);
    RenderResult r = Run();
    ASSERT_EQ(r.state, State::Rendered) << (r.error ? r.error->description : "");
    EXPECT_EQ(r.matches, c.matches);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(r.boldHeading, c.bold);
    EXPECT_EQ(r.plainText, c.plainText);
    EXPECT_EQ(HtmlBody(r), c.htmlText);
    EXPECT_TRUE(r.clearSyntax);
    EXPECT_TRUE(r.navigationEnabled);
    EXPECT_TRUE(r.skipBoxEnabled);
  }
  // Without a filter every record matches and the skip box is off.
  Set(&IKvProject::put_Filter, "");
  Set(&IKvProject::put_PlainText, plain);
  // Bob missed the filter above, so a match here comes from the empty filter alone. The HTML body
  // still holds the SKIP of the last case, but Bob's vip is "no" and it does not fire.
  At(1);
  RenderResult r = Run();
  EXPECT_TRUE(r.matches);
  EXPECT_EQ(r.boldHeading, "");
  EXPECT_FALSE(r.skipBoxEnabled);
}

TEST_F(Render, AttachmentsAndContentIds) {
  const std::string logo = File("logo one.png", "png1");
  const std::string logo10 = File("logo10.png", "png10");
  // This file is not created, so its attachment has to be listed as Failed while the record as a
  // whole still renders.
  const std::string missing = (dir_ / "missing.png").string();
  Set(&IKvProject::put_PlainText, "Hi<%ATTACH \"" + logo + "\" CID \"img1\"%>");
  // A second attachment with img1 does not change the mapping; img10 is an
  // identifier of its own.
  Set(&IKvProject::put_HtmlText, "<img src=\"cid:img1\"><img src='cid:img10'><%ATTACH \"" + missing +
                                     "\" CID \"img1\"%><%ATTACH \"" + logo10 +
                                     "\" CID \"img10\"%><img src=cid:img1><a href=\"cid:img\">x</a>");
  RenderResult r = Run();
  ASSERT_EQ(r.state, State::Rendered) << (r.error ? r.error->description : "");
  ASSERT_EQ(r.attachments.size(), 3u);
  // The plain body's attachments come before the HTML body's, and within a body they follow the
  // order of the ATTACH tags.
  struct Row {
    std::string path;
    std::string_view status, source;
  } want[] = {{logo, "Success", "Plain"}, {missing, "Failed", "HTML"}, {logo10, "Success", "HTML"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.attachments[i].path, want[i].path) << i;
    EXPECT_EQ(r.attachments[i].Status(), want[i].status) << i;
    EXPECT_EQ(r.attachments[i].source, want[i].source) << i;
  }
  // The address is replaced inside double quotes, single quotes and no quotes alike. img1 keeps
  // pointing at the plain body's file although the HTML body attaches another under that name, and
  // "cid:img" belongs to no attachment and stays as written.
  EXPECT_EQ(HtmlBody(r), "<img src=\"" + FileUri(logo) + "\"><img src='" + FileUri(logo10) + "'><img src=" +
                             FileUri(logo) + "><a href=\"cid:img\">x</a>");
  EXPECT_NE(FileUri(logo).find("logo%20one.png"), std::string::npos);

  // The file lives alone in a private folder and is replaced per record.
  struct stat st {};
  // The mask drops the file type bits and leaves the permissions: the merged message is readable
  // and writable by its owner alone, and the folder can be entered by the owner alone.
  ASSERT_EQ(::stat(r.htmlPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::filesystem::path folder = std::filesystem::path(r.htmlPath).parent_path();
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::filesystem::path(r.htmlPath).filename(), std::string(kHtmlFileName));
  EXPECT_NE(folder, std::filesystem::temp_directory_path());
  Set(&IKvProject::put_HtmlText, "<p><%[name]%></p>");
  At(1);
  RenderResult again = Run();
  EXPECT_EQ(again.htmlPath, r.htmlPath);
  // The second record overwrites the file at the same path; nothing of Ann's page may remain in
  // front of or behind Bob's.
  EXPECT_EQ(HtmlBody(again), "<p>Bob</p>");
  // Each renderer has its own folder, removed with it.
  std::optional<PreviewRenderer> other(std::in_place, EngineParser, nullptr);
  RenderResult o = other->Render(project_.get(), manager_.get(), {}, false);
  EXPECT_NE(o.htmlPath, r.htmlPath);
  ASSERT_TRUE(std::filesystem::exists(o.htmlPath));
  // Destroying the renderer here, while its result `o` lives on, leaves the path at hand to check
  // that the folder went with it.
  other.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(o.htmlPath).parent_path()));
}

// Errors stop the rendering, name their source and count from 1.
TEST_F(Render, ErrorsWithSourceAndPosition) {
  struct Case {
    const char* name;
    const char* language;
    std::string filter, plain, html;
    std::string source;
    // Merge errors point at the opening delimiter: in "<p><%[nope]%></p>" three characters precede
    // it, so the column is 4, and CR LF counts as one line break. In "cd<%[nope]%>" it is column
    // 3. The script error is placed on the character right after "<%", which is also column 3
    // although the tag starts its line.
    long line, column;
  } cases[] = {
      {"merge error in the HTML body", "KvMailer", "", "Dear <%[name]%>", "<p>a</p>\r\n<p><%[nope]%></p>", "HTML",
       2, 4},
      {"merge error in the plain body", "KvMailer", "", "x\n<%[]%>", "<p>ok</p>", "plain", 2, 1},
      {"filter error", "KvMailer", "ab\ncd<%[nope]%>", "Dear", "<p>ok</p>", "filter", 2, 3},
      {"script error in the HTML body", "JavaScript", "", "Dear", "<% var ok = 1 %>\n\n<% nosuch.thing %>",
       "HTML", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good record first, so that a stale page would show.
    Set(&IKvProject::put_ScriptLanguage, "KvMailer");
    Set(&IKvProject::put_Filter, "");
    Set(&IKvProject::put_PlainText, "ok<%ATTACH \"x.pdf\"%>");
    Set(&IKvProject::put_HtmlText, "<p>ok</p>");
    // This result has text, an attachment and a file, which are the things the failing render has
    // to come back without.
    ASSERT_EQ(Run().state, State::Rendered);

    // The language changes only after the good record, whose ATTACH tag is KvMailer script. For
    // the same reason the JavaScript case gets no ATTACH tag below.
    Set(&IKvProject::put_ScriptLanguage, c.language);
    Set(&IKvProject::put_Filter, c.filter);
    // An attachment that an earlier part of the record listed goes too.
    Set(&IKvProject::put_PlainText,
        c.plain + (std::string(c.language) == "KvMailer" ? "<%ATTACH \"y.pdf\"%>" : ""));
    Set(&IKvProject::put_HtmlText, c.html);
    RenderResult r = Run();
    ASSERT_EQ(r.state, State::Failed);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.error->description.empty());
    EXPECT_EQ(r.error->source, c.source);
    EXPECT_EQ(r.error->line, c.line) << r.error->description;
    EXPECT_EQ(r.error->column, c.column) << r.error->description;
    // A failed record shows no partial content. In the first case the plain body is valid by
    // itself, and its text is still dropped because the HTML body failed.
    EXPECT_EQ(r.plainText, "");
    EXPECT_EQ(r.boldHeading, "");
    EXPECT_TRUE(r.attachments.empty());
    EXPECT_EQ(r.htmlPath, "");  // the web view goes to an empty page
    EXPECT_TRUE(r.clearSyntax);
  }
  Set(&IKvProject::put_ScriptLanguage, "KvMailer");
}

// The properties bar's values for the previewed record: the recipient
// field's text, the merged name and subject through the charset check; a
// template that fails shows the parsing error and the other is still merged.
TEST_F(Render, MergedHeaderForThePropertiesBar) {
  At(2);
  // Upper case makes it visible which values went through the check: name and subject come back in
  // capitals, while the address keeps its small letters. The cast to unsigned char is needed
  // because toupper is undefined for negative values other than EOF.
  const auto upper = [](const std::string& text) {
    CharsetOutcome o;
    o.text = text;
    for (char& c : o.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return o;
  };
  struct Case {
    const char* name;
    std::string field, receiptName, subject;
    // No value means that no recipient field is set, which is different from a field whose text is
    // empty.
    std::optional<std::string> address;
    std::string mergedName, mergedSubject;
  } cases[] = {
      {"both merged", "mail", "<%[name]%> of <%[city]%>", "Hi <%[name]%>", "cid@example.test", "CID OF OSLO",
       "HI CID"},
      {"name fails, subject merged", "mail", "<%[nope]%>", "Hi <%[name]%>", "cid@example.test",
       std::string(kParsingError), "HI CID"},
      {"subject fails, no recipient field", "", "<%[name]%>", "x <%[]%>", std::nullopt, "CID",
       std::string(kParsingError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(&IKvProject::put_ReceiptDbField, c.field);
    Set(&IKvProject::put_ReceiptName, c.receiptName);
    Set(&IKvProject::put_Subject, c.subject);
    // A fresh header for each case, so a value left from the previous one cannot satisfy the
    // checks.
    MergedHeader h;
    ASSERT_EQ(MergeHeader(project_.get(), EngineParser, upper, &h), S_OK);
    EXPECT_EQ(h.address, c.address);
    EXPECT_EQ(h.name, c.mergedName);
    EXPECT_EQ(h.subject, c.mergedSubject);
  }
  // A recipient field the data source does not have is the engine's error.
  Set(&IKvProject::put_ReceiptDbField, "nosuch");
  MergedHeader h;
  // A template that fails to merge still returned S_OK above, with the parsing error as its text;
  // an unknown field fails the call itself.
  EXPECT_TRUE(FAILED(MergeHeader(project_.get(), EngineParser, nullptr, &h)));
  kv::TakeErrorDescription();
}

TEST_F(Render, CharsetConflictsGoToTheSyntaxPage) {
  // Stands in for the application's check: ASCII fits, anything else comes
  // back as "?".
  PreviewRenderer renderer(EngineParser, [](const std::string& text) {
    CharsetOutcome o;
    for (unsigned char c : text) {
      if (c < 0x80) {
        o.text += static_cast<char>(c);
      } else {
        o.fits = false;
        // Continuation bytes of UTF-8 have 10 as their top two bits and add nothing, so a
        // character gives one "?" however many bytes it has: C3 B6 in the city's name becomes a
        // single mark, "K?ln".
        if ((c & 0xC0) != 0x80) o.text += '?';
      }
    }
    if (!o.fits) o.detected = "Unicode (UTF-8)";
    return o;
  });
  kv::text::SetAnsiCharsetForTesting("UTF-8");
  Set(&IKvProject::put_PlainText, "K\xC3\xB6ln <%[name]%>");
  Set(&IKvProject::put_HtmlText, "<p>\xC3\xA9t\xC3\xA9</p>");
  // The replaced text and the syntax lines are the same in both rounds. What depends on sending is
  // that the syntax page is not brought forward and that navigation is off.
  for (bool sending : {false, true}) {
    RenderResult r = renderer.Render(project_.get(), manager_.get(), {}, sending);
    ASSERT_EQ(r.state, State::Rendered);
    EXPECT_EQ(r.plainText, "K?ln Ann");
    EXPECT_EQ(HtmlBody(r), "<p>?t?</p>");
    // The plain body reports before the HTML body, and each message is followed by its own
    // separator line.
    EXPECT_EQ(r.syntaxLines, (std::vector<std::string>{
                                 "Message character set conflict (plain), detected encoding: Unicode (UTF-8)", "--",
                                 "Message character set conflict (HTML), detected encoding: Unicode (UTF-8)", "--"}));
    EXPECT_TRUE(r.charsetWarning);
    EXPECT_EQ(r.activateSyntaxPage, !sending);
    EXPECT_EQ(r.navigationEnabled, !sending);
  }
  Set(&IKvProject::put_PlainText, "plain");
  Set(&IKvProject::put_HtmlText, "");
  RenderResult r = renderer.Render(project_.get(), manager_.get(), {}, false);
  EXPECT_TRUE(r.syntaxLines.empty());
  EXPECT_FALSE(r.activateSyntaxPage);
  // Read raw, because HtmlBody would cut a policy away and hide it. WithLocalOnlyPolicy returns
  // text even for an empty string, so the renderer must not apply it to an empty body.
  EXPECT_EQ(ReadFile(r.htmlPath), "");  // an empty body leaves an empty file
}

TEST_F(Render, HtmlFileIsUtf8AndSaysSoFirst) {
  // Whatever the locale's character set, the file holds UTF-8 and declares
  // it before the message's own (wrong) declaration.
  Set(&IKvProject::put_HtmlText,
      "<!DOCTYPE html><html><head><meta charset=\"iso-8859-1\"></head>"
      "<p>Dear Zo\xC3\xAB <%[name]%>, bienvenue \xC3\xA0 <%[city]%></p></html>");
  for (const char* ansi : {"UTF-8", "WINDOWS-1252"}) {
    SCOPED_TRACE(ansi);
    kv::text::SetAnsiCharsetForTesting(ansi);
    RenderResult r = Run();
    ASSERT_EQ(r.state, State::Rendered);
    const std::string html = ReadFile(r.htmlPath);
    // A search with rfind from position 0 can match only at the very start, so this is a
    // starts-with test. It reads the whole file because the position of the declaration is the
    // point here.
    EXPECT_EQ(html.rfind("<!DOCTYPE html><meta charset=\"utf-8\">", 0), 0u) << html;
    // The bytes C3 AB and C3 A0 must arrive unchanged under both character sets; a conversion to
    // WINDOWS-1252 would turn each pair into one byte.
    EXPECT_NE(html.find("<p>Dear Zo\xC3\xAB Ann, bienvenue \xC3\xA0 Oslo</p>"), std::string::npos) << html;
  }
  // The setting outlives this test, so the loop's last value is not left in place for the tests
  // that follow.
  kv::text::SetAnsiCharsetForTesting("");
}

TEST_F(Render, WrapSettingShapesOnlyThePlainBody) {
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron";
  Set(&IKvProject::put_PlainText, words);
  Set(&IKvProject::put_HtmlText, words);
  RenderOptions narrow;
  // The text is one line of 80 characters without a break, so a limit of 30 has to introduce at
  // least one. The HTML body holds the same words and must come back without any.
  narrow.wrapTextAt = 30;
  RenderResult r = renderer_.Render(project_.get(), manager_.get(), narrow, false);
  ASSERT_EQ(r.state, State::Rendered);
  EXPECT_NE(r.plainText.find('\n'), std::string::npos) << r.plainText;
  EXPECT_EQ(HtmlBody(r), words);
}

TEST_F(Render, NothingToRenderWithoutACurrentRecord) {
  Set(&IKvProject::put_PlainText, "Dear <%[name]%>");
  ASSERT_EQ(provider_->MoveLast(), S_OK);
  // Stepping past the last record leaves the source open but without a current record, which is a
  // different state from a closed source.
  ASSERT_EQ(provider_->MoveNext(), S_OK);  // EOF
  RenderResult r = Run();
  EXPECT_EQ(r.state, State::Empty);
  EXPECT_FALSE(r.clearSyntax);
  EXPECT_EQ(r.htmlPath, "");
  // At EOF the buttons can still lead back to a record, so they stay enabled; only closing the
  // source below turns them off.
  EXPECT_TRUE(r.navigationEnabled);
  provider_->CloseDb();
  r = Run();
  EXPECT_EQ(r.state, State::Empty);
  EXPECT_FALSE(r.navigationEnabled);
  EXPECT_FALSE(r.skipBoxEnabled);
}

TEST(LinkContentIds, WholeIdentifiersOnly) {
  // "img1" is the beginning of "img10", so a replacement by prefix would turn cid:img10 into the
  // first file's address followed by a stray 0.
  const std::vector<ContentLink> links = {{"img1", "/p/a.png"}, {"img10", "/p/b.png"}, {"a@b.c", "/p/c d.png"}};
  struct Case {
    std::string html, want;
  } cases[] = {
      {"<img src=\"cid:img1\">", "<img src=\"file:///p/a.png\">"},
      {"<img src=\"cid:img10\">", "<img src=\"file:///p/b.png\">"},
      {"cid:img1 cid:img10 cid:img1", "file:///p/a.png file:///p/b.png file:///p/a.png"},
      {"cid:img100 cid:img1x cid:img1.x", "cid:img100 cid:img1x cid:img1.x"},
      {"cid:a@b.c'", "file:///p/c%20d.png'"},
      {"cid:", "cid:"},
      {"CID:img1 cid:img", "CID:img1 cid:img"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkContentIds(c.html, links), c.want) << c.html;
  // A path that could end the attribute is encoded.
  EXPECT_EQ(FileUri("/tmp/a\"b<c>.png"), "file:///tmp/a%22b%3Cc%3E.png");
}

TEST(LocalOnlyPolicy, StandsFirstButAfterADoctype) {
  // An empty page gives the policy alone, so the expectations below are built from it and do not
  // repeat its wording.
  const std::string policy = WithLocalOnlyPolicy("");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("script-src"), std::string::npos);  // scripts fall under default-src 'none'
  EXPECT_EQ(WithLocalOnlyPolicy("<p>x</p>"), policy + "<p>x</p>");
  // Markup in front of a doctype makes a browser ignore the doctype and fall back to quirks mode,
  // so the policy goes right behind it. The next check shows that leading spaces and small letters
  // do not hide the doctype.
  EXPECT_EQ(WithLocalOnlyPolicy("<!DOCTYPE html>\n<html>"), "<!DOCTYPE html>" + policy + "\n<html>");
  EXPECT_EQ(WithLocalOnlyPolicy("  <!doctype html><p>"), "  <!doctype html>" + policy + "<p>");
}

TEST(PreviewAddress, OnlyThePreviewFileAndTheEmptyPage) {
  const std::string preview = FileUri("/tmp/kv preview/kvqurl.htm");
  struct Case {
    const char* url;
    // The decoded path decides: %6b is "k", so that address names the preview file, and a plain
    // space equals %20. The case of the scheme, a fragment and a query do not matter. A longer
    // file name, the folder alone or a host in front makes it a different address.
    bool allowed;
  } cases[] = {
      {"file:///tmp/kv%20preview/kvqurl.htm", true},
      {"FILE:///tmp/kv%20preview/kvqurl.htm", true},
      {"file:///tmp/kv preview/kvqurl.htm", true},
      {"file:///tmp/kv%20preview/%6bvqurl.htm", true},
      {"file:///tmp/kv%20preview/kvqurl.htm#part2", true},
      {"file:///tmp/kv%20preview/kvqurl.htm?q=1", true},
      {"about:blank", true},
      {"http://127.0.0.1:8080/x", false},
      {"https://example.test/kvqurl.htm", false},
      {"file:///tmp/kv%20preview/kvqurl.html", false},
      {"file:///tmp/kv%20preview/", false},
      {"file:///etc/passwd", false},
      {"file://example.test/tmp/kv%20preview/kvqurl.htm", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"about:srcdoc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPreviewAddress(c.url, preview), c.allowed) << c.url;
  // Before the first record: the empty page only.
  EXPECT_TRUE(IsPreviewAddress("about:blank", ""));
  EXPECT_FALSE(IsPreviewAddress("file:///", ""));
  // Equal strings are not enough: a preview address without a path matches nothing.
  EXPECT_FALSE(IsPreviewAddress("file://", "file://"));
}

// ---- navigation -------------------------------------------------------------

class Navigation : public CsvProject {
 protected:
  // The tests of this fixture work on four records, at positions 0 to 3 and shown to the user as 1
  // to 4.
  void SetUp() override {
    CsvProject::SetUp();
    OpenCsv(kRows);
  }
};

// The record number and count the page shows, read through the library;
// without a provider nothing is made up.
TEST_F(Navigation, RecordPositionAndCount) {
  ASSERT_EQ(provider_->put_AbsolutePosition(2), S_OK);
  EXPECT_EQ(RecordPosition(provider_.get()), std::optional<long>(2));
  EXPECT_EQ(RecordPosition(project_.get()), std::optional<long>(2));
  EXPECT_EQ(RecordCount(provider_.get()), 4);
  // The casts choose the overload, since a bare nullptr would fit both. A missing position is
  // nullopt and not 0, because 0 is the first record; for the count, 0 is a plain answer.
  EXPECT_EQ(RecordPosition(static_cast<IKvDataProvider*>(nullptr)), std::nullopt);
  EXPECT_EQ(RecordPosition(static_cast<IKvProject*>(nullptr)), std::nullopt);
  EXPECT_EQ(RecordCount(nullptr), 0);
}

TEST_F(Navigation, ButtonsAndGoTo) {
  struct Case {
    const char* name;
    LONG from;
    std::function<NavOutcome(IKvDataProvider*)> action;
    bool render;
    // `shown` counts from 1 and `at` from 0: typing 4 shows 4 and puts the cursor on 3. A refused
    // move shows the number of the record it stayed on.
    long shown;
    LONG at;
  };
  auto go = [](const char* t) { return [t](IKvDataProvider* p) { return GoTo(p, t); }; };
  auto button = [](NavButton b) { return [b](IKvDataProvider* p) { return Navigate(p, b); }; };
  // Refusals share one range check: "abc" reads as 0, which is below the first record, and the
  // huge number is cut to LONG_MAX, which is above the count of 4. "1x" reads as 1 and is
  // accepted.
  const Case cases[] = {
      {"go 0", 1, go("0"), false, 2, 1},
      {"go negative", 1, go("-3"), false, 2, 1},
      {"go above the count", 1, go("5"), false, 2, 1},
      {"go garbage", 1, go("abc"), false, 2, 1},
      {"go huge", 1, go("99999999999999999999"), false, 2, 1},
      {"go last", 1, go(" 4"), true, 4, 3},
      {"go first", 3, go("1x"), true, 1, 0},
      {"next on the last", 3, button(NavButton::Next), false, 4, 3},
      {"next", 1, button(NavButton::Next), true, 3, 2},
      {"previous on the first", 0, button(NavButton::Previous), false, 1, 0},
      {"previous", 2, button(NavButton::Previous), true, 2, 1},
      {"first", 2, button(NavButton::First), true, 1, 0},
      {"last", 0, button(NavButton::Last), true, 4, 3},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(provider_->put_AbsolutePosition(c.from), S_OK) << c.name;
    NavOutcome o = c.action(provider_.get());
    // A move that is refused is not a failure: the result is S_OK and only `render` tells that the
    // page stays as it is.
    EXPECT_EQ(o.hr, S_OK) << c.name;
    EXPECT_EQ(o.render, c.render) << c.name;
    EXPECT_EQ(o.shown, c.shown) << c.name;
    // Next on the last record must leave the cursor on 3 and not at EOF, where there would be
    // nothing to show.
    EXPECT_EQ(Position(), c.at) << c.name;
  }
}

TEST(RecordNumber, ReadAsTheCLibraryReadsIntegers) {
  struct Case {
    const char* typed;
    // Leading white space and one sign are taken, then digits up to the first other character. "-
    // 1" gives 0 because a space follows the sign, and numbers out of range stop at LONG_MAX or
    // LONG_MIN.
    long want;
  } cases[] = {{"12", 12},  {" \t7", 7},  {"+3", 3},    {"-2", -2},       {"4abc", 4},
               {"abc", 0},  {"", 0},      {"- 1", 0},   {"99999999999999999999", LONG_MAX},
               {"-99999999999999999999", LONG_MIN}};
  for (const Case& c : cases) EXPECT_EQ(ParseRecordNumber(c.typed), c.want) << c.typed;
}

TEST_F(Navigation, SearchButtonsAndTheirOutcome) {
  struct Case {
    NavButton button;
    bool forward;
    // -1 jumps to the first record, 1 to the last, and 0 steps off the current one. Last searches
    // backward, so it finds the last match: with the Oslo filter it would examine Dan at 3, then
    // stop on Cid at 2.
    int start;
  } cases[] = {{NavButton::First, true, -1},
               {NavButton::Next, true, 0},
               {NavButton::Previous, false, 0},
               {NavButton::Last, false, 1}};
  for (const Case& c : cases) {
    SearchParams p = SearchFor(c.button);
    EXPECT_EQ(p.forward, c.forward);
    EXPECT_EQ(p.start, c.start);
  }
  // Nothing found: back on the saved record, not rendered.
  ASSERT_EQ(provider_->MoveLast(), S_OK);
  // A forward search that matches nothing ends at EOF like this.
  ASSERT_EQ(provider_->MoveNext(), S_OK);
  // A result equal to the saved position means that no other record was found. The cursor has to
  // be brought back from EOF to 2, which is shown as 3.
  NavOutcome o = FinishSearch(provider_.get(), 2, 2);
  EXPECT_FALSE(o.render);
  EXPECT_EQ(o.shown, 3);
  EXPECT_EQ(Position(), 2);
  // Found elsewhere: rendered where the search stopped.
  o = FinishSearch(provider_.get(), 0, 2);
  // The cursor still stands on 2 from the step before, as it would after a search that matched
  // there. The saved position 0 differs from the result, and that is what calls for rendering.
  EXPECT_TRUE(o.render);
  EXPECT_EQ(o.shown, 3);
}

// ---- Send This Message -------------------------------------------------------

class RecordingHost final : public SendThisHost {
 public:
  // The defaults describe a run that succeeds, so each case below changes a single answer.
  bool open = true, confirm = true, sending = false, configured = true;
  HRESULT storeHr = S_OK, sendHr = S_OK;
  std::optional<std::string> typed = "test@example.test";
  std::vector<std::string> steps;

  bool ProjectOpen() override { return open; }
  bool Confirm(std::string_view text) override {
    // A question with any other text is logged as "confirm?", which no case expects.
    steps.push_back(text == kSendThisQuestion ? "confirm" : "confirm?");
    return confirm;
  }
  bool IsSending() override { return sending; }
  void ShowProgress() override { steps.push_back("progress"); }
  HRESULT StoreMessage() override {
    steps.push_back("store");
    return storeHr;
  }
  std::string ReplyToEmail() override { return "reply@example.test"; }
  std::optional<std::string> AskRecipient(const std::string& initial) override {
    steps.push_back("ask " + initial);
    // No value stands for a dialog that was closed without an address.
    return typed;
  }
  bool ConfigureSingleMessage() override {
    steps.push_back("configure");
    return configured;
  }
  HRESULT SetTestEmail(const std::string& address) override {
    steps.push_back("to " + address);
    return S_OK;
  }
  HRESULT SendMail(bool testRun) override {
    // The two kinds of run are logged under different names, because this message must go out as a
    // real send although its address is set through SetTestEmail.
    steps.push_back(testRun ? "test run" : "send");
    return sendHr;
  }
  void ShowError(std::string_view text) override { steps.push_back("error " + std::string(text)); }
};

TEST(SendThisMessage, Decisions) {
  using O = SendThisOutcome;
  struct Case {
    const char* name;
    std::function<void(RecordingHost&)> setup;
    O want;
    // The whole list is compared, so a call too many or out of order fails as well as one left
    // out.
    std::vector<std::string> steps;
  };
  const std::string ask = "ask reply@example.test";
  // The order carries the rules. A run in progress is noticed after the question but before
  // anything is stored. A failed store ends with its error before an address is asked for. The
  // client is configured before the typed address is set, and nothing is sent when configuring
  // fails.
  const Case cases[] = {
      {"no project", [](RecordingHost& h) { h.open = false; }, O::NoProject, {}},
      {"question cancelled", [](RecordingHost& h) { h.confirm = false; }, O::Cancelled, {"confirm"}},
      {"while sending", [](RecordingHost& h) { h.sending = true; }, O::ProgressShown, {"confirm", "progress"}},
      {"closed without Go", [](RecordingHost& h) { h.typed.reset(); }, O::NotSent, {"confirm", "store", ask}},
      {"sent to the typed address", [](RecordingHost&) {}, O::Sent,
       {"confirm", "store", ask, "configure", "to test@example.test", "send"}},
      {"client not configured", [](RecordingHost& h) { h.configured = false; }, O::NotConfigured,
       {"confirm", "store", ask, "configure"}},
      {"store failed", [](RecordingHost& h) { h.storeHr = E_FAIL; }, O::Failed,
       {"confirm", "store", "error " + kv::Utf16ToUtf8(kv::mailer::document::EngineErrorText(E_FAIL))}},
  };
  for (const Case& c : cases) {
    RecordingHost h;
    c.setup(h);
    EXPECT_EQ(RunSendThisMessage(h), c.want) << c.name;
    EXPECT_EQ(h.steps, c.steps) << c.name;
  }
  // The validity rule is passed in, so a simple test for "@" is enough here. An accepted address
  // gives no value and a refused one gives the text to show; an empty address is refused like any
  // other.
  auto valid = [](std::string_view a) { return a.find('@') != std::string_view::npos; };
  EXPECT_EQ(CheckSendToAddress("ann@example.test", valid), std::nullopt);
  EXPECT_EQ(CheckSendToAddress("ann", valid), kInvalidAddressText);
  EXPECT_EQ(CheckSendToAddress("", valid), kInvalidAddressText);
}

}  // namespace
}  // namespace kv::mailer::preview
