// Start-up decisions: the engine objects from the program's folder, the
// command line, the ODBC and Access-driver checks, the settings written and
// read at start, the start-up choice, the association check, and the
// hand-off decision.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mailer/core/checks.h"
#include "mailer/core/shell_association.h"
#include "mailer/core/startup.h"
#include "mailer/core/texts.h"
#include "mailer/tests/support.h"
#include "platform/com/bstr.h"
#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::mailer {
namespace {

using kv::shared::SharedSettings;
namespace setting = kv::shared::setting;

// The engine comes up in two steps. CreateEngine fills project and client and links them, then
// CreateScriptManager adds scripts to the same EngineObjects. Both get_Project calls must give the
// very pointer held in o.project, since a second project object would leave the client or the
// scripts working on other data.
TEST(Engine, CreatedFromTheProgramFolderAndConnected) {
  kv::shared::test::SettingsSandbox sandbox;
  EngineObjects o;
  const EngineResult r = CreateEngine(KV_BIN_DIR, &o);
  ASSERT_EQ(r.status, EngineStatus::Ok) << r.message;
  ASSERT_TRUE(o.project && o.client);
  ComPtr<IKvProject> linked;
  // ReleaseAndGetAddressOf drops the reference held before handing out the address, so the same
  // variable can take the scripts' project further down without leaking the client's.
  ASSERT_EQ(o.client->get_Project(linked.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(linked.get(), o.project.get());
  ASSERT_EQ(CreateScriptManager(&o).status, EngineStatus::Ok);
  ASSERT_EQ(o.scripts->get_Project(linked.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(linked.get(), o.project.get());
  // Released once at exit; a second release (the destructor's) is harmless.
  o.Release();
  EXPECT_FALSE(o.project || o.client || o.scripts);
  o.Release();
}

TEST(Engine, MissingEngineLibraryStopsWithTheFixedMessage) {
  kv::shared::test::SettingsSandbox sandbox;  // nothing registered here
  // An existing but empty folder stands in for the program's folder, so the failure comes from the
  // library not being found there. The status and the whole text are compared, line break
  // included, so a reworded message fails here.
  const std::string empty = test::ScratchDir("noengine");
  EngineObjects o;
  const EngineResult r = CreateEngine(empty, &o);
  EXPECT_EQ(r.status, EngineStatus::ProjectFailed);
  EXPECT_EQ(r.message, "Korvo Mailer unable to initialize mailer engine.\nProgram stopped.");
  std::filesystem::remove_all(empty);
}

// The first argument that is neither empty nor a switch becomes the path. A switch counts as
// ignored wherever it stands, while a second path or an empty argument is dropped without being
// counted: "a.kvq", "b.kvq" gives a.kvq and 0 ignored, and "", "-x" gives no path and 1 ignored.
TEST(CommandLineTest, PathAndIgnoredSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    size_t ignored;
  } cases[] = {
      {{}, "", 0},
      {{"/home/u/Mailing 1.kvq"}, "/home/u/Mailing 1.kvq", 0},
      {{"--Embedding", "a.kvq"}, "a.kvq", 1},
      {{"a.kvq", "b.kvq"}, "a.kvq", 0},
      {{"", "-x"}, "", 1},
  };
  for (const Case& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.path, c.path);
    EXPECT_EQ(cl.ignored.size(), c.ignored);
  }
}

TEST(Checks, OdbcLibraryLoadsAndFrees) {
  OdbcLibrary odbc;
  EXPECT_TRUE(odbc.Load());
  EXPECT_TRUE(odbc.loaded());
  odbc.Free();
  EXPECT_FALSE(odbc.loaded());
  // A failed load is reported by the return value. It is tried after Free, so no library loaded
  // earlier can answer for the missing one.
  EXPECT_FALSE(odbc.Load("libno-such-odbc.so.9"));
}

// A Driver or Driver64 value naming libmdbodbc is enough under any section name, with a full path,
// a version suffix or spaces around the equals sign. A commented-out section header does not
// count, nor does the library's name in a Description line.
TEST(Checks, AccessDriverFoundByNameOrLibrary) {
  struct Case {
    const char* ini;
    bool found;
  } cases[] = {
      {"", false},
      {"[SQLite3]\nDriver=libsqlite3odbc.so\n", false},
      {"[MDBTools]\nDescription=MDBTools Driver\nDriver=libmdbodbc.so\n", true},
      {"[Access]\nDriver = /usr/lib/x86_64-linux-gnu/odbc/libmdbodbc.so\n", true},
      {"[Access]\nDriver64=/usr/lib/libmdbodbc.so.1\n", true},
      {"# [MDBTools] commented\n[PostgreSQL]\nDriver=psqlodbcw.so\n", false},
      {"[PostgreSQL]\nDescription=not libmdbodbc\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IniHasAccessDriver(c.ini), c.found) << c.ini;

  // CheckAccessDriver takes no path, so ODBCSYSINI leads it to the scratch folder. The same folder
  // is checked first without odbcinst.ini and then with it, which shows that a missing file means
  // no driver and that the answer is not kept from the first call.
  const std::string dir = test::ScratchDir("odbcinst");
  ::setenv("ODBCSYSINI", dir.c_str(), 1);
  EXPECT_EQ(OdbcinstIniPath(), dir + "/odbcinst.ini");
  EXPECT_FALSE(CheckAccessDriver());  // no file
  std::ofstream(dir + "/odbcinst.ini") << "[MDBTools]\nDriver=libmdbodbc.so\n";
  EXPECT_TRUE(CheckAccessDriver());
  ::unsetenv("ODBCSYSINI");
  std::filesystem::remove_all(dir);
}

// The steps build on each other in one settings store: defaults first, then an empty host name,
// then full values that are applied to a real engine client. Moving a write up changes what the
// checks after it see.
TEST(Settings, ExePathFirstRunAndServerSettings) {
  kv::shared::test::SettingsSandbox sandbox;
  SharedSettings s;
  ASSERT_TRUE(WriteExePath(s, "/Opt/Korvo/KvMailer"));
  EXPECT_EQ(s.Text(setting::ExePath), "/Opt/Korvo/KvMailer");  // the real path, case kept

  // The notice depends on whether HostName is present, not on its value. ReadServerSettings fills
  // in "localhost" for an absent name, so its result cannot be used to tell whether the user has
  // chosen a server.
  EXPECT_TRUE(FirstRunNoticeDue(s));
  ServerSettings server = ReadServerSettings(s);
  EXPECT_EQ(server.hostName, "localhost");
  EXPECT_EQ(server.lastDir, "");
  EXPECT_EQ(server.rootPath, kv::sys::UserDataDir() + "/relay/") << "the relay's home without RootPath";

  ASSERT_TRUE(s.WriteText(setting::HostName, ""));
  EXPECT_FALSE(FirstRunNoticeDue(s));  // present, even empty
  ASSERT_TRUE(s.WriteText(setting::HostName, "smtp.example.test"));
  const std::string last = test::ScratchDir("lastdir");
  ASSERT_TRUE(s.WriteText(setting::LastDir, last));
  ASSERT_TRUE(s.WriteText(setting::RootPath, "/var/spool/korvo"));
  server = ReadServerSettings(s);
  EXPECT_EQ(server.hostName, "smtp.example.test");
  // The root path is given a closing slash when the stored one has none: "/var/spool/korvo" is
  // read as "/var/spool/korvo/". Code that appends a file name to it relies on that.
  EXPECT_EQ(server.rootPath, "/var/spool/korvo/");

  EngineObjects o;
  ASSERT_EQ(CreateEngine(KV_BIN_DIR, &o).status, EngineStatus::Ok);
  // ApplyServerSettings changes the current folder, which belongs to the whole process. The old
  // one is kept here and restored at the end, so that tests run later in this process do not start
  // in the scratch folder.
  char before[PATH_MAX];
  ASSERT_TRUE(::getcwd(before, sizeof before));
  ApplyServerSettings(server, o.client.get());
  Bstr host;
  o.client->get_HostName(&host);
  EXPECT_EQ(host, u"smtp.example.test");
  char now[PATH_MAX];
  ASSERT_TRUE(::getcwd(now, sizeof now));
  // Both sides are made canonical because getcwd gives a path with symbolic links resolved, while
  // the scratch folder's name may still contain one.
  EXPECT_EQ(std::filesystem::canonical(now), std::filesystem::canonical(last));
  // A last folder that went away leaves the current folder alone.
  server.lastDir = last + "/gone";
  // With a null client only the folder part is exercised; the host name has nowhere to go.
  ApplyServerSettings(server, nullptr);
  ASSERT_TRUE(::getcwd(now, sizeof now));
  EXPECT_EQ(std::filesystem::canonical(now), std::filesystem::canonical(last));
  // This has to come before the scratch folder is removed, or the process would be left in a
  // deleted folder and getcwd would fail from then on.
  ASSERT_EQ(::chdir(before), 0);
  o.Release();
  std::filesystem::remove_all(last);
}

TEST(Settings, FirstRunNoticeButtons) {
  kv::shared::test::SettingsSandbox sandbox;
  SharedSettings s;
  test::ScriptedPrompter p;
  ServerSetupLogic logic(s, p);
  // An empty host is refused with one warning and nothing is stored, which is why the notice is
  // still due below. UseInternal has no such case: it writes "localhost" over whatever remote name
  // was there.
  EXPECT_FALSE(logic.UseRemote(""));
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].text, "Host name is empty");
  EXPECT_EQ(p.messages[0].icon, MsgIcon::Warning);
  EXPECT_TRUE(FirstRunNoticeDue(s));  // nothing written: the notice comes again
  EXPECT_TRUE(logic.UseRemote("mail.example.test"));
  EXPECT_EQ(s.Text(setting::HostName), "mail.example.test");
  EXPECT_TRUE(logic.UseInternal());
  EXPECT_EQ(s.Text(setting::HostName), "localhost");
  EXPECT_EQ(ServerSetupLogic::RelayConfigPath("/opt/kv"), "/opt/kv/RelayCfg");
}

// A path on the command line wins and no question is asked, though wizardSkipped still reports the
// stored setting. Without a path, any non-zero SkipWizard, such as 7, suppresses the question.
// Cancelling the file dialog ends like the skip button: a new project with wizardSkipped true.
TEST(StartupChoiceTest, DecisionTable) {
  kv::shared::test::SettingsSandbox sandbox;
  SharedSettings s;
  struct Case {
    const char* name;
    std::string path;
    DWORD skip;
    StartupAnswer answer;
    std::optional<std::string> file;
    ShellCommand command;
    std::string outPath;
    bool skipped;
    bool asked;
  } cases[] = {
      {"path, no skip", "/p/a.kvq", 0, StartupAnswer::CreateNew, {}, ShellCommand::FileOpen, "/p/a.kvq", false, false},
      {"path, skip", "/p/a.kvq", 1, StartupAnswer::CreateNew, {}, ShellCommand::FileOpen, "/p/a.kvq", true, false},
      {"skip set", "", 7, StartupAnswer::CreateNew, {}, ShellCommand::FileNew, "", true, false},
      {"create", "", 0, StartupAnswer::CreateNew, {}, ShellCommand::FileNew, "", false, true},
      {"open chosen", "", 0, StartupAnswer::OpenExisting, "/q/b.kvq", ShellCommand::FileOpen, "/q/b.kvq", false, true},
      {"open cancelled", "", 0, StartupAnswer::OpenExisting, {}, ShellCommand::FileNew, "", true, true},
      {"skip button", "", 0, StartupAnswer::Skip, {}, ShellCommand::FileNew, "", true, true},
  };
  for (const Case& c : cases) {
    // The cases share one store, so the number is written for each of them, zero included;
    // otherwise a case would start with the value the one before it left.
    ASSERT_TRUE(s.WriteNumber(setting::SkipWizard, c.skip));
    test::ScriptedPrompter p;
    p.startupAnswer = c.answer;
    // A case without a file queues no answer, and the prompter's file dialog then counts as
    // cancelled.
    if (c.file) p.fileAnswers.push_back(c.file);
    const StartupChoice r = RunStartupChoice(c.path, s, p);
    EXPECT_EQ(r.command, c.command) << c.name;
    EXPECT_EQ(r.path, c.outPath) << c.name;
    EXPECT_EQ(r.wizardSkipped, c.skipped) << c.name;
    EXPECT_EQ(p.startupAsked, c.asked ? 1 : 0) << c.name;
    if (c.answer == StartupAnswer::OpenExisting && c.asked) {
      ASSERT_EQ(p.fileQuestions.size(), 1u);
      EXPECT_TRUE(p.fileQuestions[0].open);
      EXPECT_EQ(p.fileQuestions[0].filter, "Korvo Mailer Files (*.kvq)|*.kvq|All files (*.*)|*.*||");
    }
  }
}

// Keeps the association in memory, so the decision can be tested without touching the desktop.
// SetDefaultHandler changes the owner that DefaultHandler returns, which lets a test read the
// outcome from owner alone.
class FakeShell final : public IShellAssociation {
 public:
  std::string owner;
  std::vector<std::string> setTo;
  int registered = 0;
  std::string DefaultHandler() override { return owner; }
  bool SetDefaultHandler(const std::string& id) override {
    setTo.push_back(id);
    owner = id;
    return true;
  }
  bool RegisterForUser(const std::string&) override {
    ++registered;
    return true;
  }
};

// In the answer pair the first value claims the file type and the second stops later checks; they
// act independently, so {true, true} both takes the type and stores 1. The "check off" row carries
// a yes on purpose: the owner staying "other.desktop" shows that the answer was never used.
TEST(Association, DecisionTable) {
  kv::shared::test::SettingsSandbox sandbox;
  SharedSettings s;
  struct Case {
    const char* name;
    DWORD dontCheck;
    std::string owner;
    AssociateAnswer answer;
    bool asked;
    std::string finalOwner;
    DWORD storedDontCheck;
  } cases[] = {
      {"check off", 1, "other.desktop", {true, false}, false, "other.desktop", 1},
      {"no owner: claimed quietly", 0, "", {}, false, kDesktopId, 0},
      {"ours already", 0, kDesktopId, {}, false, kDesktopId, 0},
      {"other, yes", 0, "other.desktop", {true, false}, true, kDesktopId, 0},
      {"other, no", 0, "other.desktop", {false, false}, true, "other.desktop", 0},
      {"other, no, never again", 0, "other.desktop", {false, true}, true, "other.desktop", 1},
      {"other, yes, never again", 0, "other.desktop", {true, true}, true, kDesktopId, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.WriteNumber(setting::DontCheckExtension, c.dontCheck));
    FakeShell shell;
    shell.owner = c.owner;
    test::ScriptedPrompter p;
    p.associateAnswer = c.answer;
    CheckFileAssociation(s, shell, p, "/opt/kv/KvMailer");
    EXPECT_EQ(p.associateAsked, c.asked ? 1 : 0) << c.name;
    EXPECT_EQ(shell.owner, c.finalOwner) << c.name;
    // Registration happens once in every row, even with the check switched off or the claim
    // declined. Only the default handler depends on the answer.
    EXPECT_EQ(shell.registered, 1) << c.name;
    EXPECT_EQ(s.Number(setting::DontCheckExtension), c.storedDontCheck) << c.name;
  }
}

TEST(Association, DesktopEntryQuotesTheProgramPath) {
  const std::string entry = DesktopEntry("/opt/My \"Korvo\"/KvMailer");
  // A quote in the path is escaped twice, once for the quoted Exec argument and once for the
  // desktop file's string value. Without the C++ escapes the file holds two backslashes before
  // each inner quote: reading the value turns them into one, and that one then protects the quote.
  EXPECT_NE(entry.find("Exec=\"/opt/My \\\\\"Korvo\\\\\"/KvMailer\" %f\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=application/x-kvmailer-project;\n"), std::string::npos);
  EXPECT_NE(MimePackageXml().find("<glob pattern=\"*.kvq\"/>"), std::string::npos);
}

// The installed type and entry are the ones the program registers.
TEST(Association, InstalledFilesMatchTheRegisteredOnes) {
  // The comparison is byte for byte, so a change to MimePackageXml needs the same change in the
  // data file, whitespace included. A data file that cannot be opened reads as empty text and
  // fails too.
  std::ifstream xml(std::string(KV_SOURCE_DIR) + "/mailer/data/korvo-mailer.xml");
  std::stringstream text;
  text << xml.rdbuf();
  EXPECT_EQ(text.str(), MimePackageXml());
}

// The real registration through xdg-mime, in private XDG folders.
TEST(Association, XdgRegistrationForTheUser) {
  // The data and config folders point into the scratch folder, and XDG_DATA_DIRS at one that does
  // not exist, so no handler installed on the machine can show up as the default. With the desktop
  // variables unset, xdg-mime takes its generic way instead of calling a particular desktop's
  // tools.
  const std::string dir = test::ScratchDir("xdg");
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir + "/none").c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("DESKTOP_SESSION");
  ::unsetenv("KDE_FULL_SESSION");
  ::unsetenv("GNOME_DESKTOP_SESSION_ID");
  XdgShellAssociation shell;
  EXPECT_EQ(shell.DefaultHandler(), "");
  ASSERT_TRUE(shell.RegisterForUser("/opt/kv/KvMailer"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/applications/korvo-mailer.desktop"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/mime/packages/korvo-mailer.xml"));
  // update-mime-database compiled the type: the glob is known.
  std::ifstream globs(dir + "/data/mime/globs2");
  std::stringstream g;
  g << globs.rdbuf();
  // A globs2 line begins with a weight, then the type and the pattern. Searching for the last two
  // parts keeps the check independent of the weight.
  EXPECT_NE(g.str().find("application/x-kvmailer-project:*.kvq"), std::string::npos) << g.str();
  ASSERT_TRUE(shell.SetDefaultHandler(kDesktopId));
  EXPECT_EQ(shell.DefaultHandler(), kDesktopId);
  // Unchanged files are not written again.
  const auto stamp = std::filesystem::last_write_time(dir + "/data/mime/packages/korvo-mailer.xml");
  ASSERT_TRUE(shell.RegisterForUser("/opt/kv/KvMailer"));
  // The time is compared because the content would be the same after a rewrite and could not show
  // one.
  EXPECT_EQ(std::filesystem::last_write_time(dir + "/data/mime/packages/korvo-mailer.xml"), stamp);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  std::filesystem::remove_all(dir);
}

// Without a path the second argument makes no difference and the window is only raised. With a
// path it decides between opening the file and dropping the request.
TEST(Handoff, DecisionTable) {
  EXPECT_EQ(DecideHandoff("", false), HandoffAction::RaiseOnly);
  EXPECT_EQ(DecideHandoff("", true), HandoffAction::RaiseOnly);
  EXPECT_EQ(DecideHandoff("/p/a.kvq", false), HandoffAction::Open);
  EXPECT_EQ(DecideHandoff("/p/a.kvq", true), HandoffAction::Drop);
}

}  // namespace
}  // namespace kv::mailer
