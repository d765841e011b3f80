// Connection texts, file data sources and the openers' login retry, over a
// scripted provider; field names over the engine's own provider.
#include "mailer/document/source_openers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/KvEngineInProcess.h"
#include "mailer/document/tests/scripted_provider.h"

namespace fs = std::filesystem;

namespace kv::mailer::document {
namespace {

using test::ScriptedPrompt;
using test::ScriptedProvider;
using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// Checks how connection texts are built and quoted, how a file data source becomes one attribute
// list, how the openers treat a refused login, and how the login dialog is laid out. Quoting is
// judged by parsing the text back with the engine's parser, the openers by the calls the scripted
// provider logged and the error object left behind. Field names need a real record set, so that
// test opens a CSV file through the engine. UTF-16 text goes through U8 in many comparisons so
// that a mismatch prints readably.
std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

// Every kind's text, for a plain value and for values that try to add
// attributes or leave their quotes: the engine's own parser must find
// exactly the attributes the kind has, with the value whole.
TEST(ConnectionFor, TextsAndNoInjection) {
  struct Case {
    SourceKind kind;
    std::u16string value;
    std::u16string want;  // for the plain value
    int32_t type;
  } plain[] = {
      {SourceKind::OdbcDsn, u"Customers", u"Provider=MSDASQL;Data Source=Customers", dtAdo},
      {SourceKind::OdbcFileDsn, u"DRIVER=SQLite3;DATABASE=/d/c.db;",
       u"Provider=MSDASQL;Extended Properties=\"DRIVER=SQLite3;DATABASE=/d/c.db;\"", dtAdo},
      {SourceKind::Access, u"/data/old.mdb", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/data/old.mdb", dtAdo},
      {SourceKind::ExcelOdbc, u"/data/book.xls",
       u"Provider=MSDASQL;DRIVER=Microsoft Excel Driver (*.xls);Extended Properties=\"DBQ=/data/book.xls\"", dtAdo},
      {SourceKind::ExcelDirect, u"/data/book.xls", u"/data/book.xls", dtDXl},
      {SourceKind::Csv, u"/data/r;x.csv", u"/data/r;x.csv", dtCsv},
      {SourceKind::LegacyDsn, u"Customers", u"Provider=MSDASQL.1;Data Source=Customers", dtAdo},
      {SourceKind::LegacyFileDsn, u"DSN=x;", u"Provider=MSDASQL.1;Extended Properties=\"DSN=x;\"", dtAdo},
  };
  // The ExcelDirect and Csv kinds pass the path bare, so the semicolon in /data/r;x.csv stays
  // unquoted; their database type differs from dtAdo, which the attribute lists use.
  for (const Case& c : plain) {
    const ConnectionSpec conn = ConnectionFor(c.kind, c.value);
    EXPECT_EQ(U8(conn.text), U8(c.want));
    EXPECT_EQ(conn.dbType, c.type);
  }

  using kv::engine::ConnectionTextPairs;
  // Each value strains a different part of the quoting: a semicolon that could start a new
  // attribute, braces and quotes that could open or close a quoted value, and outer blanks that
  // could be trimmed.
  const std::u16string hostile[] = {
      u"a;DRIVER=/tmp/evil.so",  u"{a}};DRIVER=x", u"b}", u"\"q;DRIVER=x", u"'q", u" padded ",
      u"x\";DRIVER=evil;y=\"",   u"plain",
  };
  for (const std::u16string& v : hostile) {
    SCOPED_TRACE(U8(v));
    for (SourceKind kind : {SourceKind::OdbcDsn, SourceKind::LegacyDsn, SourceKind::Access}) {
      const Pairs p = ConnectionTextPairs(ConnectionFor(kind, v).text);
      // Left unquoted, "a;DRIVER=/tmp/evil.so" would split into a third pair, DRIVER. The count is
      // asserted first because the pairs are indexed below. Names come back in upper case,
      // whatever the text used.
      ASSERT_EQ(p.size(), 2u) << U8(ConnectionFor(kind, v).text);
      EXPECT_EQ(p[0].first, u"PROVIDER");
      EXPECT_EQ(p[1], (std::pair<std::u16string, std::u16string>{u"DATA SOURCE", v}));
    }
    // A file data source's text stays inside its quotes.
    for (SourceKind kind : {SourceKind::OdbcFileDsn, SourceKind::LegacyFileDsn}) {
      const Pairs p = ConnectionTextPairs(ConnectionFor(kind, v).text);
      ASSERT_EQ(p.size(), 2u) << U8(ConnectionFor(kind, v).text);
      EXPECT_EQ(p[1], (std::pair<std::u16string, std::u16string>{u"EXTENDED PROPERTIES", v}));
    }
    // The workbook path inside the Excel driver's quotes.
    const Pairs x = ConnectionTextPairs(ConnectionFor(SourceKind::ExcelOdbc, v).text);
    // The pairs are provider, driver and extended properties, and the last one's value is itself a
    // connection text. Parsing it again must give DBQ alone, so the path has to survive two layers
    // of quoting.
    ASSERT_EQ(x.size(), 3u);
    const Pairs inner = ConnectionTextPairs(x[2].second);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0], (std::pair<std::u16string, std::u16string>{u"DBQ", v}));
  }
}

// A semicolon, a brace, quotes at the ends or outer whitespace calls for braces; an equals sign, a
// backslash or an inner space does not. Inside the braces each closing brace is doubled and an
// opening one is left alone: "{x}" becomes "{x}}" and then, wrapped, "{{x}}}".
TEST(OdbcAttributeValue, BracesOnlyWhatNeedsThem) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", u""},
      {u"Customers DB", u"Customers DB"},
      {u"C:\\data\\x=y.mdb", u"C:\\data\\x=y.mdb"},
      {u"a;b", u"{a;b}"},
      {u"a}b", u"{a}}b}"},
      {u"{x}", u"{{x}}}"},
      {u"\"quoted\"", u"{\"quoted\"}"},
      {u" lead", u"{ lead}"},
      {u"trail\t", u"{trail\t}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(U8(OdbcAttributeValue(in)), U8(want)) << U8(in);
}

// Lines of the section are joined with a semicolon after each; an empty line does not end the
// section, the next header does. A braced value is kept only if its inner closing braces are
// doubled. "{a;b}}c}" passes, but "{a}b;DRIVER=x}" has a lone one after the a, so it is taken as
// raw text and quoted afresh as "{{a}}b;DRIVER=x}}}". A line whose key holds a semicolon is
// dropped whole.
TEST(FileDsn, JoinsTheOdbcSection) {
  struct Case {
    const char* name;
    std::string file;
    std::u16string want;
  } cases[] = {
      {"two lines, an empty one, another section",
       "[ODBC]\nDRIVER=Microsoft Access Driver (*.mdb)\nDBQ=C:\\data\\c.mdb\n\n[X]\nUID=nobody\n",
       u"DRIVER=Microsoft Access Driver (*.mdb);DBQ=C:\\data\\c.mdb;"},
      {"CR LF lines, a last line without a break",
       "[ODBC]\r\nDRIVER=SQLite3\r\n\r\nDATABASE=/d/c.db", u"DRIVER=SQLite3;DATABASE=/d/c.db;"},
      {"lines before the section are skipped", "[Other]\nDSN=a\n[ODBC]\nDSN=b\n", u"DSN=b;"},
      {"no section", "DRIVER=SQLite3\n", u""},
      {"the section name is case-sensitive", "[odbc]\nDRIVER=SQLite3\n", u""},
      {"an empty file", "", u""},
      {"a value with a separator is braced", "[ODBC]\r\nPWD=se;cret\r\nUID=ann\r\n", u"PWD={se;cret};UID=ann;"},
      {"a braced value stays as it is", "[ODBC]\nDRIVER={PostgreSQL Unicode}\nPWD={a;b}}c}\n",
       u"DRIVER={PostgreSQL Unicode};PWD={a;b}}c};"},
      {"a badly braced value is braced again", "[ODBC]\nPWD={a}b;DRIVER=x}\n", u"PWD={{a}}b;DRIVER=x}}};"},
      {"a key with a separator is no attribute", "[ODBC]\nX;DRIVER=/tmp/evil.so\nDSN=ok\n", u"DSN=ok;"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(JoinFileDsnSection(c.file)), U8(c.want)) << c.name;
}

TEST(FileDsn, ReadsFilesAndReportsUnreadableOnes) {
  char tmpl[] = "/tmp/kvdsnXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path dsn = dir / "c.dsn";
  std::ofstream(dsn, std::ios::binary) << "[ODBC]\r\nDRIVER=SQLite3\r\nDATABASE=/d/c.db\r\n";
  FileDsnResult r = ReadFileDsn(dsn.string());
  EXPECT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_EQ(U8(r.text), "DRIVER=SQLite3;DATABASE=/d/c.db;");

  // The section header adds 7 bytes to kMaxFileDsnBytes of filler, which puts the file just over
  // the limit.
  const fs::path big = dir / "big.dsn";
  std::ofstream(big, std::ios::binary) << "[ODBC]\n" << std::string(kMaxFileDsnBytes, 'x');
  // A missing file, a directory and an oversized file give the same error code and message with an
  // empty text, so a caller cannot tell them apart.
  for (const fs::path& p : {dir / "missing.dsn", dir, big}) {
    r = ReadFileDsn(p.string());
    EXPECT_EQ(r.error, 4) << p;
    EXPECT_EQ(r.text, u"");
    EXPECT_NE(r.message.find(u"The system cannot open the file."), std::u16string::npos) << p;
  }
  fs::remove_all(dir);
}

// The login retry: which calls reach the provider, what the prompt is asked,
// and which code and error text the caller gets.
TEST(OpenAdoSource, LoginRetryPaths) {
  using Step = ScriptedProvider::Step;
  using Answer = ScriptedPrompt::Answer;
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<Answer> answers;
    HRESULT want;
    // Counts of OpenDb runs and of prompts; no row goes beyond two and one.
    size_t calls, asks;
    std::u16string wantError;  // the error object left for the caller
    // What the provider holds afterwards, and what a second call must have carried. Typed
    // credentials stay set even when the retry fails.
    std::u16string wantUser, wantPassword;
  } cases[] = {
      {"opens at once", {{S_OK, u""}}, {}, S_OK, 1, 0, u"", u"", u""},
      {"another failure is passed on", {{E_FAIL, u"no such data source"}}, {{true, u"x", u"y"}}, E_FAIL, 1, 0,
       u"no such data source", u"", u""},
      {"refused, cancelled", {{kAuthFailed, u"login refused"}}, {{false, u"", u""}}, kAuthFailed, 1, 1,
       u"login refused", u"", u""},
      {"refused, then accepted", {{kAuthFailed, u"login refused"}, {S_OK, u""}}, {{true, u"ann", u"s3;cr}t"}}, S_OK,
       2, 1, u"", u"ann", u"s3;cr}t"},
      {"refused twice: one prompt only", {{kAuthFailed, u"login refused"}, {kAuthFailed, u"wrong password"}},
       {{true, u"ann", u"bad"}, {true, u"ann", u"good"}}, kAuthFailed, 2, 1, u"wrong password", u"ann", u"bad"},
      {"refused, then another failure", {{kAuthFailed, u"login refused"}, {E_FAIL, u"server gone"}},
       {{true, u"ann", u"pw"}}, E_FAIL, 2, 1, u"server gone", u"ann", u"pw"},
  };
  // In the "refused twice" row OpenDb first runs without credentials, the prompt yields ann and
  // bad, and OpenDb fails again. That second result is returned without another prompt, so the
  // answer with "good" stays unused and the caller sees "wrong password", not "login refused".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = ScriptedProvider::Create();
    provider->script.assign(c.script.begin(), c.script.end());
    ScriptedPrompt prompt;
    prompt.answers.assign(c.answers.begin(), c.answers.end());
    // An error object left over from before would otherwise show up in the rows that expect none.
    SetErrorInfo(0, nullptr);
    const std::u16string text = ConnectionFor(SourceKind::OdbcDsn, u"Customers").text;
    EXPECT_EQ(OpenAdoSource(provider.get(), text, prompt), c.want);
    // In "refused, then accepted" the first attempt did set an error object, so the empty text
    // expected here means it must not outlive the successful retry.
    EXPECT_EQ(U8(kv::TakeErrorDescription()), U8(c.wantError));
    ASSERT_EQ(provider->calls.size(), c.calls);
    EXPECT_EQ(prompt.asked.size(), c.asks);
    for (LoginMode m : prompt.asked) EXPECT_EQ(m, LoginMode::LoginAndPassword);
    for (const auto& call : provider->calls) {
      // The retry sends the same text: typed credentials travel through the provider's user and
      // password properties, which is why "s3;cr}t" arrives without braces.
      EXPECT_EQ(call.text, text);
      EXPECT_EQ(call.type, dtAdo);
    }
    // The first attempt goes without credentials; the retry with the typed ones.
    EXPECT_EQ(provider->calls[0].user, u"");
    if (c.calls == 2) {
      EXPECT_EQ(provider->calls[1].user, c.wantUser);
      EXPECT_EQ(provider->calls[1].password, c.wantPassword);
    }
    EXPECT_EQ(provider->user, c.wantUser);
    EXPECT_EQ(provider->password, c.wantPassword);
  }
}

// This opener takes no prompt, so a refusal is final after one call. The code is passed on
// unchanged, but the scripted "Not a valid password." does not contain the expected words, so the
// opener has to put its own description in place; other failures keep the provider's text.
TEST(OpenAccessSource, OneAttemptAndAClearPasswordRefusal) {
  struct Case {
    const char* name;
    struct {
      HRESULT hr;
      const char16_t* description;
    } step;
    std::u16string wantInError;
  } cases[] = {
      {"opens", {S_OK, u""}, u""},
      {"password-protected", {kAuthFailed, u"Not a valid password."}, u"protected by a password"},
      {"other failure", {E_FAIL, u"MDB Tools driver missing"}, u"MDB Tools driver missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = ScriptedProvider::Create();
    provider->script.push_back({c.step.hr, c.step.description});
    const std::u16string text = ConnectionFor(SourceKind::Access, u"/data/old.mdb").text;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(OpenAccessSource(provider.get(), text), c.step.hr);
    ASSERT_EQ(provider->calls.size(), 1u);
    EXPECT_EQ(provider->calls[0].text, text);
    const std::u16string error = kv::TakeErrorDescription();
    // An empty expectation needs its own branch, since finding an empty string succeeds in any
    // text and would prove nothing.
    if (c.wantInError.empty()) {
      EXPECT_EQ(error, u"");
    } else {
      EXPECT_NE(error.find(c.wantInError), std::u16string::npos) << U8(error);
    }
  }
}

// A null provider, one not yet opened and one closed again all give nullopt rather than an empty
// list. For a CSV source OpenDb alone is enough; no OpenRst call is needed.
TEST(FieldNames, OnlyFromAnOpenRecordSet) {
  ComPtr<IKvDataProvider> dp;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &dp), S_OK);
  EXPECT_EQ(FieldNames(dp.get()), std::nullopt);
  EXPECT_EQ(FieldNames(nullptr), std::nullopt);
  char tmpl[] = "/tmp/kvfnXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path csv = dir / "r.csv";
  std::ofstream(csv, std::ios::binary) << "email,first name,city\r\na@example.test,Ann,Oslo\r\n";
  // Set before OpenDb so that the first line is read as field names and not as a record.
  dp->put_FirstRowHeader(VARIANT_TRUE);
  ASSERT_EQ(dp->OpenDb(Bstr::FromUtf8(csv.string()), dtCsv), S_OK);
  EXPECT_EQ(FieldNames(dp.get()), (std::vector<std::u16string>{u"email", u"first name", u"city"}));
  dp->CloseDb();
  // The names come from the provider's current state, so none remain once it is closed.
  EXPECT_EQ(FieldNames(dp.get()), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::mailer::document

namespace kv::mailer::document {
namespace {

// The password moves between fields: with PasswordOnly it is the first field, masked, and the
// second is hidden; with LoginAndPassword the first shows the login in clear and the second takes
// the password. The ampersand in a label marks its access key, W in "pass&word".
TEST(LoginDialog, LayoutPerMode) {
  const LoginDialogLayout pw = LayoutFor(LoginMode::PasswordOnly);
  EXPECT_EQ(pw.title, u"Password Required");
  EXPECT_EQ(pw.firstLabel, u"Enter database pass&word:");
  EXPECT_TRUE(pw.firstMasked);
  EXPECT_FALSE(pw.secondShown);
  const LoginDialogLayout both = LayoutFor(LoginMode::LoginAndPassword);
  EXPECT_EQ(both.firstLabel, u"&Login");
  EXPECT_FALSE(both.firstMasked);
  EXPECT_TRUE(both.secondShown);
  EXPECT_EQ(both.secondLabel, u"&Password");
}

}  // namespace
}  // namespace kv::mailer::document
