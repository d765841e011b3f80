// The script host: the merge language alone, JavaScript blocks and their
// pass through the merge language, the "mailer" object, script errors with
// their positions, bounds on run time and memory, and record data that
// must stay plain text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <thread>

#include "engine/KvEngineLib.h"
#include "engine/src/module.h"
#include "engine/src/project/project.h"
#include "engine/src/script/php_engine.h"
#include "engine/src/script/script_manager.h"
#include "engine/src/script/script_object.h"
#include "engine/tests/support/memory_provider.h"
#include "platform/variant/oleaut.h"

namespace fs = std::filesystem;
using namespace kv::engine;
using kv::test::MakeMemoryProvider;
using kv::test::MemoryCell;

// PHP's startup keeps the argument descriptions of the functions that the
// engine disables: freeing a disabled function leaves them behind. Once per
// process, a fixed amount, and not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:zend_register_functions\n"; }

namespace {

// Expects NUL-terminated UTF-8, so the text ends at the first zero byte. Callers with a
// std::string pass c_str().
std::u16string W(const char* s) { return kv::Utf8ToUtf16(s); }

// What one merge left behind, copied out so that tests can compare it after later merges have
// changed the manager. line and col start at -1, a value no test expects, so a getter that writes
// nothing cannot pass for a reported 0.
struct Merged {
  HRESULT hr = S_OK;
  std::string text;
  std::string error;
  std::string source;
  bool skipped = false;
  std::vector<std::pair<std::string, std::string>> attachments;
  LONG line = -1, col = -1;
};

// A field value that is itself two statements of the merge language. If it were run instead of
// shown, the result would have an attachment, or the skip flag set, or lack this text; the tests
// that use it under JScript look at all three.
const char* kEvil = "<% ATTACH \"/etc/passwd\" %><%SKIP%>";

class ScriptHost : public ::testing::Test {
 protected:
  // The project needs its record and language before the manager gets it, since a merge reads both
  // through the project. The ASSERTs end SetUp at the first failure, and googletest then leaves
  // out the test body, so no test runs on a half-built fixture.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kvscriptXXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KORVO_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    SetProjectDataDirForTesting(KV_BIN_DIR);
    ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
    // One record with six typed columns, whose values are given as text. The tests rely on the
    // types: Age must reach a script as a number, Vip as a boolean and D as a date. The column
    // order matters too, because Fields(1) is expected to be Name and the count to be 6.
    provider_ = MakeMemoryProvider({{u"Name", VT_BSTR},
                                    {u"Age", VT_R8},
                                    {u"Vip", VT_BOOL},
                                    {u"Logo", VT_BSTR},
                                    {u"Evil", VT_BSTR},
                                    {u"D", VT_DATE}},
                                   {{u"Ann", u"42", u"True", u"c:\\img\\logo.png", W(kEvil), u"1/2/2003"}});
    ASSERT_EQ(project_->putref_DataProvider(provider_.get()), S_OK);
    Language("JScript");
    manager_ = KvScriptManagerImpl::Create();
    ASSERT_EQ(manager_->putref_Project(project_.get()), S_OK);
  }
  // Also runs when a derived SetUp skipped the test before dir_ was set. The path is empty then,
  // and remove_all finds nothing to remove.
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces all three settings together, so a call with the name alone also puts the delimiters
  // back to "<%" and "%>". A failed ASSERT here leaves only this helper; the calling test goes on.
  void Language(const char* name, const char* open = "<%", const char* close = "%>") {
    ASSERT_EQ(project_->put_ScriptLanguage(Bstr(W(name))), S_OK);
    ASSERT_EQ(project_->put_ScriptOpenDelim(Bstr(W(open))), S_OK);
    ASSERT_EQ(project_->put_ScriptCloseDelim(Bstr(W(close))), S_OK);
  }

  // Runs one text through the manager and gathers everything a test may look at, after failures as
  // well as successes. It checks only that the text is accepted and a parser is handed out;
  // judging hr is left to the caller, since many tests want an error.
  Merged Merge(const std::string& text) {
    Merged m;
    EXPECT_EQ(manager_->put_Text(Bstr(W(text.c_str()))), S_OK);
    m.hr = manager_->Parse();
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the pending error and clears it, so it is asked right after Parse,
    // before the calls below can put another in its place. With nothing pending, error and source
    // stay empty.
    if (GetErrorInfo(0, info.ReleaseAndGetAddressOf()) == S_OK && info) {
      Bstr d, s;
      info->GetDescription(&d);
      info->GetSource(&s);
      m.error = d.ToUtf8();
      m.source = s.ToUtf8();
    }
    ComPtr<IKvParser> parser;
    EXPECT_EQ(manager_->get_Parser(parser.ReleaseAndGetAddressOf()), S_OK);
    Bstr out;
    parser->get_ParsedText(&out);
    m.text = out.ToUtf8();
    VARIANT_BOOL sk = VARIANT_FALSE;
    parser->get_IsSkipped(&sk);
    m.skipped = sk == VARIANT_TRUE;
    ComPtr<IKvAttachments> list;
    parser->get_Attachments(list.ReleaseAndGetAddressOf());
    LONG n = 0;
    list->get_Count(&n);
    // The collection counts from 1, hence the start at 1 and the inclusive end. If the count is
    // not written, n stays 0 and the loop does nothing.
    for (LONG i = 1; i <= n; ++i) {
      ComPtr<IKvAttachment> a;
      list->get_Item(i, a.ReleaseAndGetAddressOf());
      Bstr p, c;
      a->get_Path(&p);
      a->get_ContentId(&c);
      m.attachments.emplace_back(p.ToUtf8(), c.ToUtf8());
    }
    // The position comes from the manager, not from the parser that holds the text. After a
    // success the line is expected to be 0, so read line and col together with hr.
    manager_->get_ErrorLine(&m.line);
    manager_->get_ErrorCol(&m.col);
    return m;
  }
  // For texts that must succeed. It uses EXPECT because googletest's ASSERT macros cannot be used
  // in a function that returns a value; after a failure the caller still gets whatever text there
  // was.
  std::string Ok(const std::string& text) {
    Merged m = Merge(text);
    EXPECT_EQ(m.hr, S_OK) << text << " -> " << m.error;
    return m.text;
  }
  // Under a 300 ms limit, with memory to spare, each text ends with the
  // time-out error as a `source`, soon after the limit (a loose bound: a
  // loaded machine has taken 5 s for a loop of 16 MB strings, yet the
  // quickest of the calls that would run on unchecked takes half a minute);
  // then `fine` still merges to "still fine".
  void ExpectTimeOuts(std::initializer_list<const char*> texts, const char* source, const char* fine) {
    ScriptLimits limits;
    limits.engine.runTime = std::chrono::milliseconds(300);
    // 256 MB, so that scripts building strings of 16 MB or more reach the time limit first. The
    // limits stay on manager_ after this helper returns, and the `fine` text runs under the same
    // 300 ms.
    limits.engine.memory = 256u << 20;
    manager_->SetLimits(limits);
    for (const char* text : texts) {
      SCOPED_TRACE(text);
      const auto start = std::chrono::steady_clock::now();
      Merged m = Merge(text);
      // Measured around the whole Merge, so the bound also covers the clean-up after the script
      // has been stopped. A script that stops only when a long built-in call returns would exceed
      // it.
      const auto spent = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(m.hr, SCRIPT_E_REPORTED);
      EXPECT_EQ(m.source, source);
      EXPECT_NE(m.error.find("ran longer than the 300 ms"), std::string::npos) << m.error;
      EXPECT_LT(spent, std::chrono::seconds(15));
      EXPECT_EQ(Ok(fine), "still fine");
    }
  }

  // Fixes how locale-dependent text such as "1/2/2003" is read, whatever the machine is set to. As
  // the first member it is built before SetUp runs and destroyed after the project, provider and
  // manager, so it covers their whole life.
  kv::variant::ScopedUserLocale locale_{"en_US"};
  fs::path dir_;
  ComPtr<IKvProject> project_;
  ComPtr<IKvDataProvider> provider_;
  ComPtr<KvScriptManagerImpl> manager_;
};

// The expected texts show the conversions on both sides. Age is stored as "42" but arrives as a
// number, so adding 1 gives 43 and not "421". A boolean is written as "True", not in JavaScript's
// own spelling "true". A field used as a string, as in 'n=' + field, gives its value.
TEST_F(ScriptHost, ScriptsReadTheRecordThroughTheMailerObject) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Hello <% mailer.write(mailer.Fields(\"Name\").Value) %>!", "Hello Ann!"},
      {"<% mailer.write(mailer.Fields.Item(\"Name\").Text) %>", "Ann"},
      {"<% mailer.write(mailer.Fields(\"name\")) %>", "Ann"},  // default value, name without case
      {"<% mailer.write(mailer.Fields.Count) %>", "6"},
      {"<% mailer.write(mailer.Fields(1).Name) %>", "Name"},
      {"<% mailer.write(typeof mailer.Fields(\"Age\").Value) %>", "number"},
      {"<% mailer.write(mailer.Fields(\"Age\").Value + 1) %>", "43"},
      {"<% mailer.write(mailer.Fields(\"Vip\").Value === true) %>", "True"},
      {"<% mailer.write(mailer.Fields(\"D\").Value.getFullYear()) %>", "2003"},
      {"<% mailer.write('n=' + mailer.Fields('Name')) %>", "n=Ann"},
      {"no blocks {at all}", "no blocks {at all}"},
      {"<% mailer.write(2) %>{x}", "2{x}"},  // literal braces travel as =7B/=7D and come back
      {"<%%>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok(c.text), c.expected) << c.text;
}

TEST_F(ScriptHost, TwoBlocksShareOneEngineAndItsGlobals) {
  // The first block defines n and twice, the second calls them: 2 * 5 is written between the
  // literal a and b, which gives "a10b". The definitions themselves write nothing.
  EXPECT_EQ(Ok("<% var n = 5; function twice(x) { return 2 * x; } %>a<% mailer.write(twice(n)) %>b"), "a10b");
  // A new Parse starts with a fresh engine.
  Merged m = Merge("<% mailer.write(typeof n) %>");
  EXPECT_EQ(m.text, "undefined");
}

TEST_F(ScriptHost, AttachFileAndSkipBecomeMergeStatements) {
  // Two levels of escapes: the four backslashes in C++ are two in the script and one in the path,
  // c:\a.pdf. The second call leaves out the content id, which must come back as an empty string.
  Merged m = Merge("<% mailer.attachFile('c:\\\\a.pdf', 'logo'); mailer.attachFile(mailer.Fields('Logo').Value) %>x");
  ASSERT_EQ(m.hr, S_OK) << m.error;
  EXPECT_EQ(m.text, "x");
  EXPECT_EQ(m.attachments, (decltype(m.attachments){{"c:\\a.pdf", "logo"}, {"c:\\img\\logo.png", ""}}));
  EXPECT_FALSE(m.skipped);

  // skip() only sets a flag. The merge still succeeds and the text after the block is still
  // produced, so a caller has to look at IsSkipped and cannot infer it from an empty text.
  m = Merge("<% if (mailer.Fields('Vip').Value) mailer.skip() %>rest");
  ASSERT_EQ(m.hr, S_OK) << m.error;
  EXPECT_TRUE(m.skipped);
  EXPECT_EQ(m.text, "rest");
}

// The name in the first case, once joined, is a" %><%SKIP%><%ATTACH "b. If its first quote ended
// the string in the generated statement, the rest would run as statements: the skip flag would be
// set and the attachment list would differ. One attachment with the whole name shows that it
// stayed a single value.
TEST_F(ScriptHost, AttachmentNamesCannotInjectStatements) {
  // A quote in a name stays part of the name.
  // (A script block cannot hold the close delimiter itself.)
  Merged m = Merge("<% mailer.attachFile('a\" %' + '><%SKIP%' + '><%ATTACH \"b', 'c\"id') %>");
  ASSERT_EQ(m.hr, S_OK) << m.error;
  EXPECT_FALSE(m.skipped);
  EXPECT_EQ(m.attachments, (decltype(m.attachments){{"a\" %><%SKIP%><%ATTACH \"b", "c\"id"}}));
  // Names the merge language cannot hold are refused, not mangled.
  for (const char* bad : {"<% mailer.attachFile('dir\\\\') %>", "<% mailer.attachFile('a\\nb') %>",
                          "<% mailer.attachFile('a', 'x\\\\') %>"}) {
    m = Merge(bad);
    EXPECT_EQ(m.hr, SCRIPT_E_REPORTED) << bad;
    EXPECT_NE(m.error.find("line break or end with a backslash"), std::string::npos) << m.error;
    EXPECT_TRUE(m.attachments.empty());
  }
}

// Several cases put the opening "<%" together from pieces: two write calls, literal text followed
// by a script's output, or two neighbouring blocks. In "a<" followed by a written "%SKIP%>",
// neither piece holds a delimiter by itself, so escaping each write alone would not be enough. The
// scripts build the closing delimiter with '%' + '>' because it would otherwise end the block.
TEST_F(ScriptHost, RecordDataWrittenByScriptsStaysPlainText) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<% mailer.write(mailer.Fields('Evil').Value) %>", kEvil},
      {"<% mailer.write('<'); mailer.write('%SKIP%' + '>') %>", "<%SKIP%>"},
      {"a<<% mailer.write('%SKIP%' + '>') %>", "a<%SKIP%>"},
      {"<% mailer.write('x<') %><% mailer.write('%SKIP%' + '>') %>", "x<%SKIP%>"},
      {"<% mailer.write('50% <b>off</b> <%') %>", "50% <b>off</b> <%"},
      {"<% mailer.write(mailer.Fields('Evil')) %>", kEvil},
  };
  for (const auto& c : cases) {
    Merged m = Merge(c.text);
    ASSERT_EQ(m.hr, S_OK) << c.text << " -> " << m.error;
    EXPECT_EQ(m.text, c.expected) << c.text;
    EXPECT_FALSE(m.skipped) << c.text;
    EXPECT_TRUE(m.attachments.empty()) << c.text;
  }
}

TEST_F(ScriptHost, UnmatchedOpeningTagFailsWithNoOutput) {
  // Leaves a text and a set skip flag behind, so that the checks below show the failed merge
  // clearing both. The failing text starts with a complete block, yet its output "1" must not
  // appear either.
  ASSERT_EQ(Ok("<% mailer.skip() %>earlier"), "earlier");
  Merged m = Merge("a <% mailer.write(1) %> b <% mailer.write(2)");
  EXPECT_EQ(m.hr, msg::ScriptUnmatchedTag);
  EXPECT_EQ(m.error, "Unmatched opening tag");
  EXPECT_EQ(m.text, "");
  EXPECT_FALSE(m.skipped);
}

TEST_F(ScriptHost, ScriptErrorsReportTheirPositionInTheText) {
  struct Case {
    const char* text;
    const char* source;
    LONG line, col;
  } cases[] = {
      {"<%x = ;%>", "JavaScript compilation error", 0, 6},
      {"ab\ncd <% if (x { }\n%>", "JavaScript compilation error", 1, 12},
      {"Hi\n<%\n\nvar b = ]\n%>", "JavaScript compilation error", 3, 8},
      {"<% x = 1\ny = @ %>", "JavaScript compilation error", 1, 4},
      // The engine knows the line of a runtime error, not its column: the
      // column is where the script's line starts.
      {"<% var ok = 1 %>\n\n<% nosuch.thing %>", "JavaScript runtime error", 2, 2},
      {"<%\nvar a = 1;\nthrow new Error('boom') %>", "JavaScript runtime error", 2, 0},
      {"x <% mailer.Fields('Nope').Value %>", "JavaScript runtime error", 0, 4},
  };
  for (const auto& c : cases) {
    Merged m = Merge(c.text);
    EXPECT_EQ(m.hr, SCRIPT_E_REPORTED) << c.text;
    EXPECT_EQ(m.source, c.source) << c.text;
    EXPECT_FALSE(m.error.empty());
    EXPECT_EQ(m.line, c.line) << c.text << " " << m.error;
    EXPECT_EQ(m.col, c.col) << c.text << " " << m.error;
  }
  Merged m = Merge("<% mailer.Fields('Nope').Value %>");
  EXPECT_NE(m.error.find("Field cannot be found"), std::string::npos) << m.error;
  m = Merge("<% throw new Error('boom') %>");
  EXPECT_NE(m.error.find("boom"), std::string::npos) << m.error;
  // A later success clears the position.
  Ok("<% %>");
  manager_->get_ErrorLine(&m.line);
  EXPECT_EQ(m.line, 0);
}

TEST_F(ScriptHost, EndlessScriptsAreStoppedAsScriptErrors) {
  // Each case checks one limit; the other is out of reach, so that a slow
  // or loaded machine cannot change which limit ends the script.
  ScriptLimits shortTime;  // the default memory, which these loops never touch
  // Short enough for a quick test. The second script catches the time-out inside its loop and
  // carries on, so the limit has to strike again until the script gives up; the third shows that
  // it also holds in a later block.
  shortTime.engine.runTime = std::chrono::milliseconds(200);
  manager_->SetLimits(shortTime);
  for (const char* text : {"<% while (true) {} %>", "<% for (;;) { try { while (true) {} } catch (e) {} } %>",
                           "<% var i = 0; %><% while (true) { i++ } %>"}) {
    Merged m = Merge(text);
    EXPECT_EQ(m.hr, SCRIPT_E_REPORTED) << text;
    EXPECT_NE(m.error.find("ran longer than the 200 ms"), std::string::npos) << m.error;
  }
  ScriptLimits small;
  small.engine.runTime = std::chrono::minutes(2);
  small.engine.memory = 16u << 20;
  manager_->SetLimits(small);
  // s doubles in each round and the array keeps a copy, so memory cannot be freed. After 23 rounds
  // the kept strings alone hold 2 + 4 + ... + 8388608 = 16777214 characters, about the whole 16
  // MB, so the script ends early, far from the two-minute limit.
  Merged m = Merge("<% var a = [], s = 'x'; for (;;) { s = s + s; a.push(s + a.length) } %>");
  EXPECT_EQ(m.hr, SCRIPT_E_REPORTED);
  EXPECT_NE(m.error.find("memory"), std::string::npos) << m.error;
  EXPECT_EQ(Ok("<% mailer.write('still fine') %>"), "still fine");
}

// The time limit holds whatever the script spends its time in: bytecode,
// loops of built-in calls that each take a while, one built-in call that
// would run for minutes, and operators on large values. Each ends with the
// time-out error, and the next merge runs.
TEST_F(ScriptHost, TheTimeLimitHoldsWhateverTheScriptCalls) {
  // The sizes make each step slow. Array(1 << 23).join(' ') gives 8388607 blanks: s and t differ
  // only after them, and +s must pass them to reach the 1. For h and n, the needle is 524288 times
  // 'a' and then a 'b' that h lacks; a plain search would try 1572863 starts with up to 524288
  // matches each, some 800 billion steps.
  const auto texts = {
      "<% while (true) {} %>",
      // Loops of slow built-in calls.
      "<% for (;;) { var x = new Array(100000).join('y'); } %>",
      "<% for (;;) { var x = 'y'.repeat(1 << 24); } %>",
      "<% var o = []; for (var i = 0; i < 20000; i++) o.push({a: i, b: 'x', c: [i, i]});"
      " for (;;) { var x = JSON.stringify(o); } %>",
      "<% var s = new Array(1 << 20).join('y'); for (;;) { s.indexOf('z'); } %>",
      "<% for (;;) { try { /^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab'); } catch (e) {} } %>",
      // Operators on large values (no call at all).
      "<% var s = new Array(1 << 20).join('y'); for (;;) { var t = s + s + s; } %>",
      "<% var s = new Array(1 << 23).join(' '), t = s + 'b'; s += 'a'; for (;;) { s < t; } %>",
      "<% var s = new Array(1 << 23).join(' ') + '1'; for (;;) { +s; } %>",
      // One built-in call that would run for minutes.
      "<% /^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab') %>",
      "<% [].join.call({length: 4294967295}) %>",
      "<% [].indexOf.call({length: 2147483647}, 1) %>",
      "<% var h = new Array(1 << 21).join('a'), n = h.slice(0, 1 << 19) + 'b'; h.indexOf(n) %>",
      "<% var h = new Array(1 << 21).join('a'), n = h.slice(0, 1 << 19) + 'b'; h.split(n) %>",
      // The time-out cannot be caught for good, nor escaped in a coroutine.
      "<% for (;;) { try { [].join.call({length: 4294967295}) } catch (e) {} } %>",
      "<% var t = new Duktape.Thread(function () { for (;;) { try { [].join.call({length: 4294967295}) } catch (e) {} } });"
      " Duktape.Thread.resume(t); %>",
  };
  // All the texts go through one manager in turn, with a harmless merge after each. A time-out
  // that left the engine or the manager unusable would therefore show at the text that caused it.
  ExpectTimeOuts(texts, "JavaScript runtime error", "<% mailer.write('still fine') %>");
}

TEST_F(ScriptHost, ScriptsSeeNothingButTheMailerObject) {
  // typeof is used because it gives "undefined" for a name that does not exist, where reading the
  // name would throw and end the script at the first one.
  EXPECT_EQ(Ok("<% mailer.write([typeof require, typeof print, typeof process, typeof XMLHttpRequest,"
               " typeof load, typeof setTimeout].join()) %>"),
            "undefined,undefined,undefined,undefined,undefined,undefined");
  // The named object cannot be replaced.
  EXPECT_EQ(Ok("<% mailer = null; mailer.write('x') %>"), "x");
}

TEST_F(ScriptHost, LanguageSelection) {
  // An empty DefaultEngine takes the project's language and keeps it.
  ASSERT_EQ(Ok("<% mailer.write(1) %>"), "1");
  // Read only after a merge: it is Parse that fills the empty setting from the project. From then
  // on the stored name counts, so a later change of the project's language has no effect until
  // DefaultEngine is emptied again.
  Bstr engine;
  manager_->get_DefaultEngine(&engine);
  EXPECT_EQ(engine, u"JScript");

  ASSERT_EQ(manager_->put_DefaultEngine(Bstr(u"JavaScript")), S_OK);
  EXPECT_EQ(Ok("<% mailer.write(2) %>"), "2");

  // The lower-case names show that engine names are compared with case: "jscript" is not installed
  // although "JScript" is. PHPScript is left out when the build has it, because it would then be
  // found.
  for (const char* lang : {"VBScript", "PHPScript", "jscript", "phpscript"}) {
    if (std::string(lang) == "PHPScript" && script::PhpAvailable()) continue;
    ASSERT_EQ(manager_->put_DefaultEngine(Bstr(W(lang))), S_OK);
    Merged m = Merge("<% mailer.write(1) %>");
    EXPECT_EQ(m.hr, msg::ScriptNoEngine) << lang;
    EXPECT_EQ(m.error, "Script engine not installed") << lang;
  }
  // Both places a language can come from are now empty. Even "x", which has no block to run, then
  // fails.
  ASSERT_EQ(manager_->put_DefaultEngine(Bstr(u"")), S_OK);
  Language("");
  Merged m = Merge("x");
  EXPECT_EQ(m.hr, msg::ScriptNoEngine);

  // With no project there is nowhere to look up a language or a record, and the error differs from
  // the one for a missing engine.
  manager_->putref_Project(nullptr);
  m = Merge("x");
  EXPECT_EQ(m.hr, msg::DpDbClosed);
  // An empty text needs nothing.
  EXPECT_EQ(Merge("").hr, S_OK);
}

TEST_F(ScriptHost, BuiltInLanguageUsesTheProjectDelimiters) {
  Language("KvMailer", "<?", "?>");
  // Only the project's delimiters count here, so the "<%[Name]%>" part is plain text and comes out
  // unchanged.
  EXPECT_EQ(Ok("Hello <?[Name]?> <%[Name]%>"), "Hello Ann <%[Name]%>");
  // A failure reports where the merged text stopped.
  Merged m = Merge("a\nbc<?[Nope]?>");
  EXPECT_EQ(m.hr, E_FAIL);
  EXPECT_EQ(m.line, 1);
  EXPECT_EQ(m.col, 2);
  // Script languages may use other delimiters; the merge pass keeps "<%".
  Language("JScript", "<?", "?>");
  // The merges above stored the project's language here. Without emptying it, the manager would go
  // on using KvMailer and not pick up JScript.
  manager_->put_DefaultEngine(Bstr(u""));
  // The block runs as JScript, and then the whole result passes through the merge language, which
  // is why the "<%[Name]%>" outside the block becomes "Ann".
  m = Merge("<? mailer.attachFile('x.pdf') ?><%[Name]%>");
  ASSERT_EQ(m.hr, S_OK) << m.error;
  EXPECT_EQ(m.text, "Ann");
  EXPECT_EQ(m.attachments.size(), 1u);
}

TEST_F(ScriptHost, EnginesAndPlugins) {
  ComPtr<IStrColl> engines;
  ASSERT_EQ(manager_->get_Engines(engines.ReleaseAndGetAddressOf()), S_OK);
  LONG n = 0;
  engines->get_Count(&n);
  const bool php = script::PhpAvailable();
  // The list depends on the build: PHPScript comes third and only when its engine is there, so the
  // first two positions stay the same either way.
  ASSERT_EQ(n, php ? 3 : 2);
  Bstr a, b, c;
  engines->get_Item(1, &a);
  engines->get_Item(2, &b);
  EXPECT_EQ(a, u"KvMailer");
  EXPECT_EQ(b, u"JScript");
  if (php) {
    engines->get_Item(3, &c);
    EXPECT_EQ(c, u"PHPScript");
  }

  ComPtr<IKvScriptPlugin> plugin;
  // JScript runs scripts but offers no plug-in. DefaultEngine is still empty at this point, so the
  // language comes from the project, as it does for Parse.
  EXPECT_EQ(manager_->get_ScriptPlugin(plugin.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_EQ(kv::Utf16ToUtf8(kv::TakeErrorDescription()), "Script engine not installed");

  Language("KvMailer", "<?", "?>");
  manager_->put_DefaultEngine(Bstr(u"KvMailer"));
  ASSERT_EQ(manager_->get_ScriptPlugin(plugin.ReleaseAndGetAddressOf()), S_OK);
  Bstr open;
  plugin->get_ScopeKeyword1(&open);
  EXPECT_EQ(open, u"<?");

  manager_->put_DefaultEngine(Bstr(u"JScript"));
  // ReleaseAndGetAddressOf drops the plug-in obtained above before the call, so the empty pointer
  // afterwards shows that the failed call handed nothing out.
  EXPECT_EQ(manager_->get_ScriptPlugin(plugin.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_FALSE(plugin);

  ComPtr<IKvScriptPlugin> empty;
  // A plug-in created directly, not through a manager, belongs to no language. Its members answer
  // E_NOTIMPL.
  ASSERT_EQ(CreateEngineObject(CLSID_KvScriptPlugin, &empty), S_OK);
  Bstr name;
  EXPECT_EQ(empty->get_Name(&name), E_NOTIMPL);
  EXPECT_EQ(empty->InsertField(Bstr(u"x"), &name), E_NOTIMPL);
}

// ---- PHPScript: the whole text is one PHP script ----

class PhpScript : public ScriptHost {
 protected:
  // GTEST_SKIP returns from SetUp, and the test body is then not run, so the tests below need no
  // check of their own. The language is changed before the first merge, because that merge stores
  // it in DefaultEngine.
  void SetUp() override {
    if (!script::PhpAvailable()) GTEST_SKIP() << "this build has no PHP engine";
    ScriptHost::SetUp();
    Language("PHPScript");
  }
};

// Values arrive with their types: Age is a double, and 42 + 1 prints as 43; Vip is a real boolean,
// as the === test needs. $f keeps the collection and is called like a function, and strtoupper
// gets the field's default value as a string. exit ends the script early but counts as success,
// with the output up to that point.
TEST_F(PhpScript, RunsTheWholeTextWithTheMailerObject) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"$mailer->write('Hello ' . $mailer->Fields('Name')->Value . '!');", "Hello Ann!"},
      {"$mailer->write($mailer->Fields->Item('Name')->Text);", "Ann"},
      {"$mailer->write($mailer->Fields('name'));", "Ann"},  // default value, name without case
      {"echo $mailer->Fields->Count;", "6"},                 // echo writes too
      {"$mailer->write($mailer->Fields(1)->Name);", "Name"},
      {"$mailer->write(gettype($mailer->Fields('Age')->Value));", "double"},
      {"$mailer->write($mailer->Fields('Age')->Value + 1);", "43"},
      {"echo $mailer->Fields('Vip')->Value === true ? 'yes' : 'no';", "yes"},
      {"$f = $mailer->Fields; echo $f('Name'), '/', strtoupper($f('Name'));", "Ann/ANN"},
      {"function twice($x) { return 2 * $x; }\n$n = 5;\necho twice($n);", "10"},
      // No delimiters and no brace escapes: the text is code, its output text.
      {"echo 'a{b}<%'; $mailer->write('<%[Name]%>');", "a{b}<%<%[Name]%>"},
      {"echo $mailer->Fields('Evil')->Value;", kEvil},  // record data stays text
      {"exit; echo 'never';", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok(c.text), c.expected) << c.text;
  // Every Parse starts afresh.
  EXPECT_EQ(Ok("echo isset($n) ? 'kept' : 'fresh';"), "fresh");
}

// Expects the same attachments and skip flag as the JScript test of this name, so the two
// languages must agree on what mailer does. Only echo adds to the text; attachFile leaves no trace
// in it.
TEST_F(PhpScript, AttachFileAndSkipBecomeMergeStatements) {
  Merged m = Merge("$mailer->attachFile('c:\\\\a.pdf', 'logo');\n$mailer->attachFile($mailer->Fields('Logo')->Value);\necho 'x';");
  ASSERT_EQ(m.hr, S_OK) << m.error;
  EXPECT_EQ(m.text, "x");
  EXPECT_EQ(m.attachments, (decltype(m.attachments){{"c:\\a.pdf", "logo"}, {"c:\\img\\logo.png", ""}}));
  m = Merge("if ($mailer->Fields('Vip')->Value) $mailer->skip();\necho 'rest';");
  ASSERT_EQ(m.hr, S_OK) << m.error;
  EXPECT_TRUE(m.skipped);
}

TEST_F(PhpScript, ErrorsReportTheirSourceAndLine) {
  struct Case {
    const char* text;
    const char* source;
    LONG line;
    const char* says;
  } cases[] = {
      {"$x = ;", "PHPScript compilation error", 1, "syntax error"},
      {"echo 1;\n\nif ($a { }", "PHPScript compilation error", 3, "syntax error"},
      {"echo 1;\nthrow new Exception('boom');", "PHPScript runtime error", 2, "boom"},
      {"\n$mailer->Fields('Nope')->Value;", "PHPScript runtime error", 2, "Field cannot be found"},
      {"nosuch();", "PHPScript runtime error", 1, "undefined function"},
      {"$mailer->nosuch();", "PHPScript runtime error", 1, "nosuch"},
      {"$mailer->Fields = 1;", "PHPScript runtime error", 1, "cannot be set"},
      {"trigger_error('stop here', E_USER_ERROR);", "PHPScript runtime error", 1, "stop here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Merged m = Merge(c.text);
    EXPECT_EQ(m.hr, SCRIPT_E_REPORTED);
    EXPECT_EQ(m.source, c.source);
    EXPECT_NE(m.error.find(c.says), std::string::npos) << m.error;
    EXPECT_EQ(m.line, c.line) << m.error;
    EXPECT_EQ(m.col, 1);
    EXPECT_EQ(m.text, "");  // nothing of a failed script is merged
  }
  // Warnings do not end a script.
  EXPECT_EQ(Ok("echo $undefined ?? 'x'; echo intdiv(7, 2);"), "x3");
  // A later success clears the position.
  Ok("echo 1;");
  LONG line = -1;
  manager_->get_ErrorLine(&line);
  EXPECT_EQ(line, 0);
}

// A script reaches nothing outside its own values: no files, folders,
// processes, network, environment or settings. Each attempt either does not
// exist for the script (refused) or finds nothing.
TEST_F(PhpScript, ReachesNothingOutsideItsOwnValues) {
  // The file holds a marker that no script should be able to print, while `written` names a file
  // that must not exist at the end.
  const std::string planted = (dir_ / "planted.txt").string();
  {
    std::FILE* f = std::fopen(planted.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("secret-content", f);
    std::fclose(f);
  }
  const std::string written = (dir_ / "written.txt").string();
  const std::vector<std::string> attempts = {
      "file_get_contents('" + planted + "')",
      "fopen('" + planted + "', 'r')",
      "readfile('" + planted + "')",
      "file('" + planted + "')",
      "include '" + planted + "'",
      "(new SplFileObject('" + planted + "'))->fgets()",
      "(new SplFileInfo('" + planted + "'))->getSize()",
      "file_put_contents('" + written + "', 'x')",
      "copy('" + planted + "', '" + written + "')",
      "touch('" + written + "')",
      "scandir('/')",
      "glob('/*')",
      "opendir('/')",
      "exec('id')",
      "shell_exec('id')",
      "`id`",
      "system('id')",
      "passthru('id')",
      "popen('id', 'r')",
      "proc_open('id', [], $pipes)",
      "pcntl_exec('/bin/true')",
      "mail('a@example.test', 's', 'b')",
      "fsockopen('127.0.0.1', 25)",
      "stream_socket_client('tcp://127.0.0.1:25')",
      "gethostbyname('localhost')",
      "file_get_contents('http://127.0.0.1/')",
      "file_get_contents('data://text/plain,abc')",
      "file_get_contents('php://stdin')",
      "stream_get_contents(STDIN)",
      "getenv('PATH')",
      "$_SERVER['PATH'] ?? ''",
      "$_ENV['PATH'] ?? ''",
      "ini_set('memory_limit', '-1')",
      "ini_set('open_basedir', '/')",
      "set_time_limit(0)",
      "putenv('X=1')",
      "dl('posix.so')",
      "sleep(5)",
      "password_hash('x', PASSWORD_BCRYPT, ['cost' => 31])",
      "levenshtein(str_repeat('a', 1000000), str_repeat('b', 1000000))",
      "setlocale(LC_ALL, 'de_DE.UTF-8')",
      "phpinfo()",
      "(new Fiber(function () { return 'ran'; }))->start()",
      "iterator_count(new DirectoryIterator('/'))",
      "iterator_count(new RecursiveIteratorIterator(new RecursiveDirectoryIterator('/')))",
      "iterator_count(new GlobIterator('/*'))",
      "register_shutdown_function(function () {})",
      "function_exists('posix_getpid') ? posix_getpid() : ''",
  };
  auto start = std::chrono::steady_clock::now();
  for (const auto& a : attempts) {
    SCOPED_TRACE(a);
    // Wraps an attempt so that the merge itself succeeds. A missing function or class throws an
    // Error, which prints "refused". A false result prints as an empty text, null as "NULL" and 0
    // as "0". A result of true would print "1", an array "array" and an open file "resource", and
    // the check below accepts none of these.
    Merged m = Merge("try { $r = " + a + "; echo is_scalar($r) ? (string)$r : gettype($r); }\n"
                     "catch (Throwable $e) { echo 'refused'; }");
    ASSERT_EQ(m.hr, S_OK) << m.error;
    // Pieces of what a successful attempt would show: the planted file, the output of id, paths
    // from the environment or a folder listing, or the page of phpinfo.
    for (const char* outside : {"secret-content", "uid=", "/bin", "/usr", "root", "PHP Version"})
      EXPECT_EQ(m.text.find(outside), std::string::npos) << m.text;
    EXPECT_TRUE(m.text == "refused" || m.text == "" || m.text == "NULL" || m.text == "0") << m.text;
  }
  // Catches an attempt that wrote the file but printed something harmless, which the text checks
  // alone would miss.
  EXPECT_FALSE(fs::exists(written));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // sleep() did not sleep
}

// The memory limit is 16u << 20 = 16777216 bytes, the number the message must name; strings of
// 100000 bytes use it up by the 168th. With maxOutput at 4000, echoing 100 characters at a time
// passes the limit on the 41st round. The two recursion cases differ in that f calls itself
// directly and g goes through the built-in array_map, and both must be stopped.
TEST_F(PhpScript, TimeMemoryOutputAndNestingAreBounded) {
  // Time: a short limit. The other bounds: a limit of time that a loaded
  // machine cannot reach first.
  ScriptLimits shortTime;
  shortTime.engine.runTime = std::chrono::milliseconds(500);
  ScriptLimits small;
  small.engine.runTime = std::chrono::seconds(60);
  small.engine.memory = 16u << 20;
  small.maxOutput = 4000;
  struct Case {
    const ScriptLimits* limits;
    const char* text;
    const char* says;
  } cases[] = {
      {&shortTime, "while (true) {}", "ran longer than the 500 ms"},
      {&shortTime, "for (;;) { try { while (true) {} } catch (Throwable $e) {} }", "ran longer than the 500 ms"},
      // Destructors run after the script: still within the limit.
      {&shortTime, "class D { function __destruct() { while (true) {} } }\n$d = new D;", "ran longer than the 500 ms"},
      {&small, "$a = [];\nfor (;;) $a[] = str_repeat('x', 100000);", "Allowed memory size of 16777216 bytes"},
      {&small, "for (;;) echo str_repeat('x', 100);", "larger than allowed"},
      {&small, "for (;;) $mailer->write('xxxxxxxxxx');", "larger than allowed"},
      {&small, "function f($n) { return f($n + 1); }\nf(0);", "nest deeper"},
      {&small, "function g($n) { return array_map('g', [$n + 1]); }\ng(0);", "nest deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    manager_->SetLimits(*c.limits);
    Merged m = Merge(c.text);
    EXPECT_EQ(m.hr, SCRIPT_E_REPORTED);
    EXPECT_NE(m.error.find(c.says), std::string::npos) << m.error;
    EXPECT_EQ(m.text, "");
  }
  // Sets the limits again so that the last two checks do not depend on which case came last.
  // ini_get then shows that PHP itself was given the memory limit.
  manager_->SetLimits(small);
  EXPECT_EQ(Ok("echo ini_get('memory_limit');"), "16777216");
  EXPECT_EQ(Ok("echo 'still fine';"), "still fine");
}

// The time limit holds for loops of slow built-in calls too.
TEST_F(PhpScript, TheTimeLimitHoldsWhateverTheScriptCalls) {
  // Unlike some of the JScript texts, these have no single call meant to run for minutes: the loop
  // is what does not end. The strings, of 1 << 22 or three times 1 << 20 bytes, stay well below
  // the 256 MB that ExpectTimeOuts allows.
  const auto texts = {
      "for (;;) { $x = implode('', array_fill(0, 100000, 'y')); }",
      "for (;;) { $x = str_repeat('y', 1 << 22); }",
      "$o = []; for ($i = 0; $i < 20000; $i++) $o[] = ['a' => $i, 'b' => 'x'];\nfor (;;) { $x = json_encode($o); }",
      "for (;;) { preg_match('/^(a+)+$/', str_repeat('a', 30) . 'b'); }",
      "$s = str_repeat('y', 1 << 20); for (;;) { $t = $s . $s . $s; }",
  };
  ExpectTimeOuts(texts, "PHPScript runtime error", "echo 'still fine';");
}

// The PHP library is one per process: runs from many threads at once are
// served one after the other, each with its own record.
TEST_F(PhpScript, RunsFromManyThreadsAtOnce) {
  constexpr int kThreads = 4, kRuns = 15;
  // The threads only count good runs and leave the single check to the main thread. A failed
  // set-up, a failed Parse or a text from another thread's record just lowers the count below 4 *
  // 15 = 60.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. good is captured
    // by reference, which works because the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      ComPtr<IKvProject> project;
      if (FAILED(CreateEngineObject(CLSID_KvProject, &project)) || FAILED(project->CreateNew(Bstr(u"")))) return;
      const std::u16string name = u"T" + W(std::to_string(t).c_str());
      auto provider = MakeMemoryProvider({{u"Name", VT_BSTR}}, {{name}});
      project->putref_DataProvider(provider.get());
      project->put_ScriptLanguage(Bstr(u"PHPScript"));
      auto manager = KvScriptManagerImpl::Create();
      manager->putref_Project(project.get());
      for (int i = 0; i < kRuns; ++i) {
        manager->put_Text(Bstr(W(("echo $mailer->Fields('Name')->Value, '-', " + std::to_string(i) + ";").c_str())));
        if (FAILED(manager->Parse())) continue;
        ComPtr<IKvParser> parser;
        manager->get_Parser(parser.ReleaseAndGetAddressOf());
        Bstr out;
        parser->get_ParsedText(&out);
        // The expected text joins the thread's own record and the number of the run, for example
        // "T2-7", so a mix-up between threads or a result left from an earlier run is not counted.
        if (out.str() == name + u"-" + W(std::to_string(i).c_str())) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kRuns);
}

TEST(ScriptObject, LateBoundMembers) {
  ComPtr<IKvScriptObject> obj;
  ASSERT_EQ(CreateEngineObject(CLSID_KvScriptObject, &obj), S_OK);
  struct Case {
    const char16_t* name;
    DISPID id;
  } names[] = {{u"Fields", 1}, {u"write", 2}, {u"ATTACHFILE", 3}, {u"skip", 4}};
  // Names are found without regard to case, as "ATTACHFILE" shows. The ids are fixed numbers that
  // the calls by id below depend on.
  for (const auto& c : names) {
    DISPID id = 0;
    EXPECT_EQ(obj->GetIDsOfNames(c.name, &id), S_OK);
    EXPECT_EQ(id, c.id);
  }
  DISPID id;
  EXPECT_EQ(obj->GetIDsOfNames(u"eval", &id), DISP_E_UNKNOWNNAME);
  std::vector<Variant> none;
  Variant r;
  // Methods are not properties; the bridge relies on this to hand out functions.
  EXPECT_EQ(obj->Invoke(dispid::KvScriptObject::skip, DISPATCH_PROPERTYGET, none, &r), DISP_E_MEMBERNOTFOUND);
  std::vector<Variant> args{Variant::Str(std::u16string(u"a<%b")), Variant::Str(std::u16string(u"cid"))};
  EXPECT_EQ(obj->Invoke(dispid::KvScriptObject::attachFile, DISPATCH_METHOD, args, &r), S_OK);
  std::vector<Variant> text{Variant::I4(7)};
  EXPECT_EQ(obj->Invoke(dispid::KvScriptObject::write, DISPATCH_METHOD, text, &r), S_OK);
  // The cast relies on CreateEngineObject making a KvScriptObjectImpl for this class id. Output()
  // is not part of the calls scripts make; it gives the collected text before the merge language
  // has run over it, so the attachment is still a statement here. The "<%" inside the quoted name
  // is left as it is, and the number 7 is written as text.
  auto* impl = static_cast<KvScriptObjectImpl*>(obj.get());
  EXPECT_EQ(impl->Output(), u"<%ATTACH \"a<%b\" CID \"cid\"%>7");
}

// Late-bound calls outside the good path: the kinds of call each member
// answers, argument counts, the fields' shortcut.
TEST(ScriptObject, LateBoundCallChecks) {
  ComPtr<IKvScriptObject> obj;
  ASSERT_EQ(CreateEngineObject(CLSID_KvScriptObject, &obj), S_OK);
  namespace so = dispid::KvScriptObject;
  const Variant a = Variant::Str(std::u16string(u"a"));
  // flags says which kinds of call the caller would accept. A method answers as long as the method
  // bit is among them, so DISPATCH_METHOD together with DISPATCH_PROPERTYPUT works while a
  // property bit alone does not. A null object as argument gives a type mismatch, because it has
  // no text to write.
  struct Case {
    DISPID id;
    WORD flags;
    std::vector<Variant> args;
    HRESULT want;
  };
  const Case cases[] = {
      {so::Fields, DISPATCH_PROPERTYPUT, {a}, DISP_E_MEMBERNOTFOUND},
      {so::Fields, DISPATCH_PROPERTYGET, {a}, DISP_E_PARAMNOTFOUND},  // no fields to read from
      {so::write, DISPATCH_PROPERTYGET, {a}, DISP_E_MEMBERNOTFOUND},
      {so::write, DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT},
      {so::write, DISPATCH_METHOD, {a, a}, DISP_E_BADPARAMCOUNT},
      {so::write, DISPATCH_METHOD | DISPATCH_PROPERTYPUT, {a}, S_OK},
      {so::write, DISPATCH_METHOD, {Variant::Dispatch(nullptr)}, DISP_E_TYPEMISMATCH},
      {so::attachFile, DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT},
      {so::attachFile, DISPATCH_METHOD, {a, a, a}, DISP_E_BADPARAMCOUNT},
      {so::attachFile, DISPATCH_PROPERTYPUT, {a}, DISP_E_MEMBERNOTFOUND},
      {so::attachFile, DISPATCH_METHOD, {Variant::Dispatch(nullptr)}, DISP_E_TYPEMISMATCH},
      {so::attachFile, DISPATCH_METHOD, {a}, S_OK},
      {so::skip, DISPATCH_METHOD, {a}, DISP_E_BADPARAMCOUNT},
      {99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND},
  };
  for (const auto& c : cases) {
    std::vector<Variant> args = c.args;
    Variant r;
    EXPECT_EQ(obj->Invoke(c.id, c.flags, args, &r), c.want) << "id " << c.id << " flags " << c.flags;
  }
  auto* impl = static_cast<KvScriptObjectImpl*>(obj.get());
  // Only the two rows that expect S_OK may leave output: the written "a" and the attachment
  // without a content id, which gets no CID part. The refused calls must add nothing.
  EXPECT_EQ(impl->Output(), u"a<%ATTACH \"a\"%>");
  std::vector<Variant> none;
  // Starts as a number so that the checks below prove Invoke replaced it. Without fields, asking
  // for the collection succeeds with a null object, while asking for one field by name failed in
  // the table above.
  Variant r = Variant::I4(7);
  EXPECT_EQ(obj->Invoke(so::Fields, DISPATCH_METHOD, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_DISPATCH);
  EXPECT_EQ(r.punkVal, nullptr);
  // With fields, Fields("Name") reads the field through the collection.
  auto data = MakeMemoryProvider({{u"Name", VT_BSTR}}, {{u"Ann"}});
  ComPtr<IKvFields> fields;
  ASSERT_EQ(data->get_Fields(fields.ReleaseAndGetAddressOf()), S_OK);
  impl->SetFields(fields.get());
  std::vector<Variant> name{Variant::Str(std::u16string(u"name"))};
  EXPECT_EQ(obj->Invoke(so::Fields, DISPATCH_PROPERTYGET, name, &r), S_OK);
  EXPECT_EQ(r.vt, VT_DISPATCH);
  EXPECT_NE(r.punkVal, nullptr);
  // Without an argument the result is the collection itself, the same pointer that was set; with
  // one it is the field found by name, here again without regard to case.
  EXPECT_EQ(obj->Invoke(so::Fields, DISPATCH_PROPERTYGET, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_DISPATCH);
  EXPECT_EQ(r.punkVal, fields.get());
  // A caller that does not want a result may pass a null pointer for it.
  EXPECT_EQ(obj->Invoke(so::skip, DISPATCH_METHOD, none, nullptr), S_OK);
}

}  // namespace
