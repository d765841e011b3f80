// The options sheet's pages and dialogs over a private settings store: what
// they show for stored values, what OK writes, what validation refuses.
#include "platform/sys/user_data.h"
#include "mailer/options/options_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "shared/smtp_credentials.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::mailer::options {
namespace {

using shared::SharedSetting;
using shared::SharedSettings;
namespace st = shared::setting;

using Value = std::variant<DWORD, std::string>;
// One setting to place in the store before a test loads a page. The alternative held in value, a
// number or a text, picks the writer in Store, so it has to match the setting's own type.
struct Stored {
  SharedSetting setting;
  Value value;
};

// Writes the values in the order given. ASSERT_TRUE needs a void function and leaves only that
// function: after a failed write the remaining values are skipped and the failure is recorded, but
// the calling test goes on.
void Store(SharedSettings& s, const std::vector<Stored>& values) {
  for (const auto& v : values) {
    std::string error;
    if (std::holds_alternative<DWORD>(v.value))
      ASSERT_TRUE(s.WriteNumber(v.setting, std::get<DWORD>(v.value), &error)) << error;
    else
      ASSERT_TRUE(s.WriteText(v.setting, std::get<std::string>(v.value), &error)) << error;
  }
}

// The stored value as text ("<none>" when missing), so tables can name it.
std::string Read(const SharedSettings& s, const SharedSetting& v) {
  // The setting's root picks the store: machine settings are read through GetValue, GetInt and
  // GetString, the others through the GetProfile calls of the user store.
  const bool machine = v.root == shared::SettingRoot::Machine;
  if (machine) {
    auto raw = s.machine().GetValue(v.section, v.name);
    if (!raw) return "<none>";
  }
  if (v.type == shared::SettingType::Dword) {
    // A default that the tables do not store, so getting it back means the value is missing. 0
    // would not do, since 0 is a real stored value here, for instance WrapTextAt with wrapping
    // off.
    const DWORD missing = 0xDEADBEEF;
    const DWORD n = machine ? s.machine().GetInt(v.section, v.name, missing)
                            : s.user().GetProfileInt(v.section, v.name, missing);
    return n == missing ? "<none>" : std::to_string(n);
  }
  const std::string missing = "<none>";
  return machine ? s.machine().GetString(v.section, v.name, missing)
                 : s.user().GetProfileString(v.section, v.name, missing);
}

// Gives each test a fresh private store. Tests that need one store per table row build a second
// sandbox and a second SharedSettings inside the loop.
class OptionsTest : public ::testing::Test {
 protected:
  // Must stay declared before s_: members are built in this order and destroyed in reverse, so s_
  // is created with the sandbox in place and is gone before the sandbox is.
  shared::test::SettingsSandbox sandbox_;
  SharedSettings s_;
};

// Covers how Load turns stored values, and missing or unusable ones, into what the page shows. An
// unusable number is replaced on the page by its default and does not make Load fail.
TEST_F(OptionsTest, SendOptionsShowStoredValues) {
  struct Case {
    const char* name;
    std::vector<Stored> stored;
    // The expected server choice. The host field must be enabled exactly when this is false, so
    // the table has no column for that.
    bool local;
    const char* host;
    bool autoWrap;
    // Numbers are compared as text because the page holds what its edit fields show; parsing waits
    // until validation.
    const char* wrap;
    bool concat;
    const char* timeout;
    const char* threads;
  };
  // WrapTextAt carries two facts: 0 means wrapping is off, another number is the width. So 0 shows
  // the box cleared with 70 in the field, while 29 and 200, outside 30 to 130, also show 70 but
  // leave wrapping on. A stored ConcatLines of 1 shows only with wrapping on. Thread counts 0 and
  // 25 fall outside 1 to 20 and show 10. The host is compared by case, so LOCALHOST counts as a
  // remote name.
  const Case cases[] = {
      {"nothing stored", {}, true, "localhost", true, "70", false, "60", "10"},
      {"wrapping off shows 70 and no concatenation",
       {{st::WrapTextAt, 0u}, {st::ConcatLines, 1u}}, true, "localhost", false, "70", false, "60", "10"},
      {"wrap width kept", {{st::WrapTextAt, 45u}, {st::ConcatLines, 1u}}, true, "localhost", true, "45", true, "60",
       "10"},
      {"wrap width outside the range shows 70", {{st::WrapTextAt, 200u}}, true, "localhost", true, "70", false, "60",
       "10"},
      {"wrap width below the range shows 70", {{st::WrapTextAt, 29u}}, true, "localhost", true, "70", false, "60",
       "10"},
      {"capital LOCALHOST selects the remote server", {{st::HostName, std::string("LOCALHOST")}}, false, "LOCALHOST",
       true, "70", false, "60", "10"},
      {"remote host", {{st::HostName, std::string("smtp.example.test")}}, false, "smtp.example.test", true, "70",
       false, "60", "10"},
      {"time-out and threads", {{st::ConnectionTimeout, 120u}, {st::ThreadCount, 5u}}, true, "localhost", true, "70",
       false, "120", "5"},
      {"no threads shows 10", {{st::ThreadCount, 0u}}, true, "localhost", true, "70", false, "60", "10"},
      {"too many threads shows 10", {{st::ThreadCount, 25u}}, true, "localhost", true, "70", false, "60", "10"},
  };
  for (const auto& c : cases) {
    // A store for this row alone, so a value stored by one row cannot show up in the next. It has
    // to come before s, as in the fixture.
    shared::test::SettingsSandbox sandbox;
    SharedSettings s;
    Store(s, c.stored);
    const SendOptionsPage p = SendOptionsPage::Load(s);
    EXPECT_EQ(p.localServer, c.local) << c.name;
    EXPECT_EQ(p.host, c.host) << c.name;
    EXPECT_EQ(p.HostFieldEnabled(), !c.local) << c.name;
    EXPECT_EQ(p.autoWrap, c.autoWrap) << c.name;
    EXPECT_EQ(p.WrapControlsEnabled(), c.autoWrap) << c.name;
    EXPECT_EQ(p.wrapWidth, c.wrap) << c.name;
    EXPECT_EQ(p.concatLines, c.concat) << c.name;
    EXPECT_EQ(p.timeout, c.timeout) << c.name;
    EXPECT_EQ(p.threads, c.threads) << c.name;
  }
}

// Each row starts from an empty store, changes the loaded page as a user would, saves it and then
// reads the store itself, not the page.
TEST_F(OptionsTest, SendOptionsWriteOnOk) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Everything a
    // row changes goes through the page it is handed.
    void (*edit)(SendOptionsPage&);
    // Holds just the settings a row is about; what Save does to others is not checked by that row.
    std::map<std::string, std::string> want;  // "HostName" -> value
  };
  const Case cases[] = {
      {"local server writes localhost whatever the host field holds",
       [](SendOptionsPage& p) {
         // The remote name is typed first and the local server chosen after it, so a Save that
         // simply copied the typed text would fail this row.
         p.host = "smtp.example.test";
         p.ChooseLocalServer();
       },
       {{"HostName", "localhost"}}},
      {"remote server writes the host field",
       [](SendOptionsPage& p) {
         // Needed because an empty store loads as the local server. Without this choice Save would
         // write localhost and the typed host would be lost.
         p.ChooseRemoteServer();
         p.host = "smtp.example.test";
       },
       {{"HostName", "smtp.example.test"}}},
      {"capital LOCALHOST is written back unchanged",
       [](SendOptionsPage& p) {
         // The remote choice is explicit, so the text must go out as typed. Folding its case would
         // turn it into localhost, which Load takes for the local server.
         p.ChooseRemoteServer();
         p.host = "LOCALHOST";
       },
       {{"HostName", "LOCALHOST"}}},
      {"wrapping off writes 0 and no concatenation",
       [](SendOptionsPage& p) {
         // The width 99 is valid and the concatenation box is ticked, yet both settings must come
         // out as 0, because with wrapping off neither field counts.
         p.autoWrap = false;
         p.wrapWidth = "99";
         p.concatLines = true;
       },
       {{"WrapTextAt", "0"}, {"ConcatLines", "0"}}},
      {"wrapping on writes the width and the concatenation",
       [](SendOptionsPage& p) {
         // The blanks around the number are dropped on the way to the store: " 99 " is written as
         // the number 99.
         p.wrapWidth = " 99 ";
         p.concatLines = true;
       },
       {{"WrapTextAt", "99"}, {"ConcatLines", "1"}}},
      {"time-out and threads", [](SendOptionsPage& p) {
         // 20 is the highest thread count validation accepts. 600 is the top of the time-out's
         // spin range, which limits the spin control but not the typed value, as the two rows
         // after this one show.
         p.timeout = "600";
         p.threads = "20";
       },
       {{"ConnectionTimeout", "600"}, {"ThreadCount", "20"}}},
      {"time-out outside the spin range", [](SendOptionsPage& p) { p.timeout = "5"; }, {{"ConnectionTimeout", "5"}}},
      {"time-out far above the spin range", [](SendOptionsPage& p) { p.timeout = " 3600 "; },
       {{"ConnectionTimeout", "3600"}}},
  };
  // Translates the names used in the rows into settings. A row that names a setting not listed
  // here makes at() throw, so a new name has to be added in both places.
  const std::map<std::string, SharedSetting> names = {{"HostName", st::HostName},
                                                      {"WrapTextAt", st::WrapTextAt},
                                                      {"ConcatLines", st::ConcatLines},
                                                      {"ConnectionTimeout", st::ConnectionTimeout},
                                                      {"ThreadCount", st::ThreadCount}};
  for (const auto& c : cases) {
    shared::test::SettingsSandbox sandbox;
    SharedSettings s;
    SendOptionsPage p = SendOptionsPage::Load(s);
    c.edit(p);
    const SaveResult r = p.Save(s);
    // An ASSERT, so the first row whose save fails ends the test and the rows after it do not run.
    // The error text is printed with the row's name.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error;
    for (const auto& [name, want] : c.want) EXPECT_EQ(Read(s, names.at(name)), want) << c.name << ": " << name;
  }
}

// Width and on/off state share one setting, so switching wrapping off costs the user the width: 50
// is overwritten by 0, and the next Load has nothing but 0 to go by and shows 70.
TEST_F(OptionsTest, WrappingOffThenOnAgainShows70) {
  Store(s_, {{st::WrapTextAt, 50u}});
  SendOptionsPage p = SendOptionsPage::Load(s_);
  p.autoWrap = false;
  ASSERT_TRUE(p.Save(s_).ok());
  EXPECT_EQ(Read(s_, st::WrapTextAt), "0");
  const SendOptionsPage again = SendOptionsPage::Load(s_);
  EXPECT_FALSE(again.autoWrap);
  EXPECT_EQ(again.wrapWidth, "70");
}

// Checks Validate and Save side by side: both must give the same verdict, and a refused page must
// leave the store empty even where the other fields are good.
TEST_F(OptionsTest, ValidationRefusesAndWritesNothing) {
  struct Case {
    const char* name;
    void (*edit)(SendOptionsPage&);
    std::optional<Field> field;  // nullopt: valid
    // Two messages tell two faults apart. Text that does not parse gets "Please enter an
    // integer.", a parsed number outside the limits gets the range. So 4294967296 for the time-out
    // names the range, while 99999999999999999999 threads does not fit the parser's type and
    // counts as no integer at all.
    const char* message;
  };
  // GCC 12 at -O3 takes the assignment of a one-character literal in these
  // lambdas for an overlapping copy (GCC bug 105329, a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const Case cases[] = {
      {"wrap below", [](SendOptionsPage& p) { p.wrapWidth = "29"; }, Field::WrapWidth,
       "Please enter an integer between 30 and 130."},
      {"wrap above", [](SendOptionsPage& p) { p.wrapWidth = "131"; }, Field::WrapWidth,
       "Please enter an integer between 30 and 130."},
      {"wrap not a number", [](SendOptionsPage& p) { p.wrapWidth = "7x"; }, Field::WrapWidth,
       "Please enter an integer."},
      {"wrap empty", [](SendOptionsPage& p) { p.wrapWidth = ""; }, Field::WrapWidth, "Please enter an integer."},
      {"wrap ignored while wrapping is off",
       [](SendOptionsPage& p) {
         // 5 is below the lowest width of 30, but the field is not checked while wrapping is off,
         // so the page is valid as a whole.
         p.autoWrap = false;
         p.wrapWidth = "5";
       },
       std::nullopt, ""},
      // Outside the spin range the time-out is still a whole number.
      {"time-out below the spin", [](SendOptionsPage& p) { p.timeout = "9"; }, std::nullopt, ""},
      {"time-out above the spin", [](SendOptionsPage& p) { p.timeout = "601"; }, std::nullopt, ""},
      {"time-out zero", [](SendOptionsPage& p) { p.timeout = "0"; }, std::nullopt, ""},
      {"time-out negative", [](SendOptionsPage& p) { p.timeout = "-60"; }, Field::Timeout,
       "Please enter an integer between 0 and 4294967295."},
      {"time-out beyond the setting", [](SendOptionsPage& p) { p.timeout = "4294967296"; }, Field::Timeout,
       "Please enter an integer between 0 and 4294967295."},
      {"time-out not a number", [](SendOptionsPage& p) { p.timeout = "1.5"; }, Field::Timeout,
       "Please enter an integer."},
      {"threads zero", [](SendOptionsPage& p) { p.threads = "0"; }, Field::Threads,
       "Please enter an integer between 1 and 20."},
      {"threads above", [](SendOptionsPage& p) { p.threads = "21"; }, Field::Threads,
       "Please enter an integer between 1 and 20."},
      {"threads huge", [](SendOptionsPage& p) { p.threads = "99999999999999999999"; }, Field::Threads,
       "Please enter an integer."},
      {"bounds themselves", [](SendOptionsPage& p) {
         // 30 is the lowest width, 10 the lowest spin value of the time-out, and "+1" is the
         // lowest thread count written with a sign, which the parser accepts.
         p.wrapWidth = "30";
         p.timeout = "10";
         p.threads = "+1";
       },
       std::nullopt, ""},
  };
#pragma GCC diagnostic pop
  for (const auto& c : cases) {
    shared::test::SettingsSandbox sandbox;
    SharedSettings s;
    SendOptionsPage p = SendOptionsPage::Load(s);
    p.ChooseRemoteServer();
    p.host = "smtp.example.test";
    c.edit(p);
    const auto e = p.Validate();
    // Called even when Validate has found a fault: Save has to do its own checking and not count
    // on the caller to have asked first.
    const SaveResult r = p.Save(s);
    if (!c.field) {
      // e is empty when this passes. The message after << is evaluated only on failure, when e
      // does hold a value, so the dereference is valid.
      EXPECT_FALSE(e) << c.name << ": " << e->message;
      EXPECT_TRUE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->field, *c.field) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
    // Has to be an ASSERT, since the next line dereferences r.invalid.
    ASSERT_TRUE(r.invalid) << c.name;
    EXPECT_EQ(r.invalid->message, c.message) << c.name;
    EXPECT_EQ(Read(s, st::HostName), "<none>") << c.name << ": nothing written";
  }
}

// Leaving the field pulls a number to the nearer end of 30 to 130: 5 becomes 30 and 500 becomes
// 130. Text that is no number, such as "abc", is left standing, so validation can still refuse it
// on OK.
TEST_F(OptionsTest, LeavingTheWrapFieldClampsToTheRange) {
  const std::pair<const char*, const char*> cases[] = {
      {"5", "30"}, {"29", "30"}, {"30", "30"}, {"77", "77"}, {"130", "130"}, {"500", "130"}, {"abc", "abc"}};
  for (const auto& [typed, shown] : cases) {
    // A page built without Load is enough, because the clamping works on the field text and needs
    // no store.
    SendOptionsPage p;
    p.wrapWidth = typed;
    p.LeaveWrapField();
    EXPECT_EQ(p.wrapWidth, shown) << typed;
  }
}

// The button's state is a stored flag, unlike HostFieldEnabled, which follows the server choice.
// After Load the local server is selected and the button is still enabled; it changes only when
// one of the Choose calls runs, even one that repeats the present choice.
TEST_F(OptionsTest, SettingsButtonKeepsItsStateUntilAServerIsChosen) {
  SendOptionsPage p = SendOptionsPage::Load(s_);
  ASSERT_TRUE(p.localServer);
  EXPECT_TRUE(p.settingsButtonEnabled);
  p.ChooseLocalServer();
  EXPECT_FALSE(p.settingsButtonEnabled);
  EXPECT_FALSE(p.HostFieldEnabled());
  p.ChooseRemoteServer();
  EXPECT_TRUE(p.settingsButtonEnabled);
  EXPECT_TRUE(p.HostFieldEnabled());
}

TEST_F(OptionsTest, StartupAndMailPagesRoundTrip) {
  // 7 stands for any number other than 0: it loads as a ticked box and is written back as 1, which
  // the first Read below confirms.
  Store(s_, {{st::SkipWizard, 7u}, {st::CheckEmailOnSend, 1u}});
  StartupOptionsPage startup = StartupOptionsPage::Load(s_);
  EXPECT_TRUE(startup.skipWizard);
  EXPECT_FALSE(startup.dontCheckExtension);
  startup.dontCheckExtension = true;
  ASSERT_TRUE(startup.Save(s_).ok());
  EXPECT_EQ(Read(s_, st::SkipWizard), "1");
  EXPECT_EQ(Read(s_, st::DontCheckExtension), "1");

  MailOptionsPage mail = MailOptionsPage::Load(s_, "/opt/kv");
  // With no folder stored the default lies under the user's data folder, although Load was given
  // /opt/kv.
  EXPECT_EQ(mail.logDir, kv::sys::UserDataDir() + "/logs");
  EXPECT_TRUE(mail.checkEmailOnSend);
  EXPECT_FALSE(mail.disableDuplicates);
  // Exactly one trailing slash is removed on saving. A double slash therefore keeps one, and "/"
  // stays whole, as removing its only character would leave an empty path.
  const std::pair<const char*, const char*> folders[] = {
      {"/var/mail/logs/", "/var/mail/logs"}, {"/var/mail/logs//", "/var/mail/logs/"}, {"/srv", "/srv"}, {"/", "/"}};
  for (const auto& [typed, stored] : folders) {
    mail.logDir = typed;
    mail.disableDuplicates = true;
    ASSERT_TRUE(mail.Save(s_).ok());
    EXPECT_EQ(Read(s_, st::LogDir), stored) << typed;
    EXPECT_EQ(Read(s_, st::DisableDuplicates), "1");
  }
  // The folder picker starts at the field, then the stored folder, then the
  // default one.
  mail.logDir = "/typed";
  EXPECT_EQ(mail.BrowseStartFolder(s_, "/opt/kv"), "/typed");
  mail.logDir.clear();
  // Relies on the last row of the folders table having stored "/". Reordering or extending that
  // table changes what is expected here.
  EXPECT_EQ(mail.BrowseStartFolder(s_, "/opt/kv"), "/");
  ASSERT_TRUE(s_.WriteText(st::LogDir, ""));
  // An empty stored text counts as no folder, the same as a missing value, so the search falls
  // through to the default.
  EXPECT_EQ(mail.BrowseStartFolder(s_, "/opt/kv"), kv::sys::UserDataDir() + "/logs");
}

// Show both opens a page and marks it for OK. Edits to a page that was not shown are dropped, even
// though its object can be changed through the sheet.
TEST_F(OptionsTest, SheetWritesOnlyShownPagesAndNothingWithoutOk) {
  Store(s_, {{st::SkipWizard, 1u}, {st::ThreadCount, 4u}});
  {
    // Cancelled: nothing lands.
    OptionsSheet sheet(s_, "/opt/kv");
    sheet.Show(OptionsPage::Send);
    // The sheet goes out of scope at the closing brace without a call to Ok, which is how the test
    // plays Cancel.
    sheet.send.threads = "12";
    sheet.startup.skipWizard = false;
  }
  EXPECT_EQ(Read(s_, st::ThreadCount), "4");

  // A new sheet that loads the stored values afresh, so nothing typed into the cancelled one
  // carries over.
  OptionsSheet sheet(s_, "/opt/kv");
  sheet.Show(OptionsPage::Send);
  sheet.send.threads = "12";
  sheet.startup.skipWizard = false;  // the page was never shown
  sheet.mail.logDir = "/elsewhere";  // nor this one
  // Saves the Send page alone. ThreadCount turns from 4 to 12, while SkipWizard keeps its 1 and
  // LogDir remains missing.
  ASSERT_TRUE(sheet.Ok().ok());
  EXPECT_EQ(Read(s_, st::ThreadCount), "12");
  EXPECT_EQ(Read(s_, st::SkipWizard), "1");
  EXPECT_EQ(Read(s_, st::LogDir), "<none>");

  // A shown page with a bad field stops OK before anything is written.
  OptionsSheet bad(s_, "/opt/kv");
  // The good page is shown ahead of the bad one on purpose. If Ok validated and saved page by
  // page, the Mail page's folder would be stored before the time-out "5s" was refused; all shown
  // pages have to pass before the first is saved.
  bad.Show(OptionsPage::Mail);
  bad.Show(OptionsPage::Send);
  bad.mail.logDir = "/elsewhere";
  bad.send.timeout = "5s";
  const SaveResult r = bad.Ok();
  ASSERT_TRUE(r.invalid);
  EXPECT_EQ(r.invalid->field, Field::Timeout);
  EXPECT_EQ(Read(s_, st::LogDir), "<none>");
}

// First the defaults from an empty store, then how AuthType and the host text together decide
// whether a stored login and password are shown.
TEST_F(OptionsTest, RemoteServerDialogDefaultsAndStoredValues) {
  RemoteServerDialog d = RemoteServerDialog::Load(s_, "smtp.example.test");
  EXPECT_EQ(d.interval, "60");
  EXPECT_EQ(d.retries, "3");
  EXPECT_EQ(d.port, "25");
  EXPECT_FALSE(d.authenticate);
  EXPECT_FALSE(d.CredentialsEnabled());

  std::string error;
  // The pair is stored for one host text. Load must be given that same text to get it back.
  ASSERT_TRUE(shared::StoreSmtpCredentials(s_.machine(), "smtp.example.test", "ann", "secret", &error)) << error;
  struct Case {
    // 0 is no authentication, 1 logs in over SMTP and 2 uses the POP3 method. The dialog splits
    // this number into two flags: 2 sets both authenticate and pop3.
    DWORD authType;
    bool authenticate, pop3;
    const char* login;
    const char* password;
  };
  const Case cases[] = {
      {0, false, false, "", ""},  // credentials stored, authentication off: not shown
      {1, true, false, "ann", "secret"},
      {2, true, true, "ann", "secret"},
  };
  for (const auto& c : cases) {
    // Overwrites AuthType alone in the same store, so the pair is present in all three rows and
    // the empty fields in the first come from the 0.
    ASSERT_TRUE(s_.WriteNumber(st::AuthType, c.authType));
    const RemoteServerDialog r = RemoteServerDialog::Load(s_, "smtp.example.test");
    EXPECT_EQ(r.authenticate, c.authenticate) << c.authType;
    EXPECT_EQ(r.pop3, c.pop3) << c.authType;
    EXPECT_EQ(r.login, c.login) << c.authType;
    EXPECT_EQ(r.password, c.password) << c.authType;
  }
  // Stored under another host text: not handed out.
  const RemoteServerDialog other = RemoteServerDialog::Load(s_, "SMTP.example.test");
  // AuthType is still 2 from the last row, so authentication is on and the empty fields are due to
  // the host. The texts differ only in case, and that is enough to keep the pair back.
  EXPECT_EQ(other.login, "");
  EXPECT_EQ(other.password, "");
}

// Follows one sheet through three openings of the dialog, SMTP login, POP3 and authentication off.
// Each commit writes at once, and Ok is not called on the sheet at any point.
TEST_F(OptionsTest, RemoteServerDialogWritesOnItsOwnOk) {
  OptionsSheet sheet(s_, "/opt/kv");
  sheet.Show(OptionsPage::Send);
  sheet.send.ChooseRemoteServer();
  sheet.send.host = "smtp.example.test";
  // A result that holds something would mean the dialog must not open yet. The host is filled in
  // before this is asked.
  ASSERT_FALSE(sheet.BeforeRemoteServer());
  // The dialog takes its host from the page field, not from the store: HostName has not been
  // written, and the checks below still find the pair under smtp.example.test.
  RemoteServerDialog d = sheet.OpenRemoteServer();
  d.port = "587";
  d.retries = "5";
  d.interval = "0";
  d.authenticate = true;
  d.pop3 = false;
  d.login = "ann";
  d.password = "secret";
  const SaveResult r = sheet.CommitRemoteServer(d);
  ASSERT_TRUE(r.ok()) << r.error;
  // CommitRemoteServer works on the caller's own dialog object and empties its password, so d
  // cannot be committed again without the password being filled in anew.
  EXPECT_TRUE(d.password.empty()) << "the dialog lets go of the password";
  // The sheet is cancelled: the dialog's values stay written.
  EXPECT_EQ(Read(s_, st::SmtpPort), "587");
  EXPECT_EQ(Read(s_, st::SendRetries), "5");
  EXPECT_EQ(Read(s_, st::ResendInterval), "0");
  EXPECT_EQ(Read(s_, st::AuthType), "1");
  // The host belongs to the Send page and waits for the sheet's OK, so here the pair is stored for
  // a host that is itself not stored.
  EXPECT_EQ(Read(s_, st::HostName), "<none>");
  std::string user, password;
  ASSERT_EQ(shared::LoadSmtpCredentials(s_.machine(), "smtp.example.test", &user, &password),
            shared::CredentialsStatus::Loaded);
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(password, "secret");
  // Never in the clear in the settings files.
  std::vector<uint8_t> id;
  ASSERT_TRUE(s_.machine().GetBinary("RemoteSMTP", "Id", &id));
  // Searches the stored bytes for the password as one unbroken run. LoadSmtpCredentials has just
  // returned it from the same store, so it is there in another form.
  EXPECT_EQ(std::string(id.begin(), id.end()).find("secret"), std::string::npos);

  // POP3 method.
  RemoteServerDialog pop = sheet.OpenRemoteServer();
  // The second opening reads back what the first commit stored, so login and password are already
  // filled and only the method has to change.
  EXPECT_EQ(pop.login, "ann");
  pop.pop3 = true;
  ASSERT_TRUE(sheet.CommitRemoteServer(pop).ok());
  EXPECT_EQ(Read(s_, st::AuthType), "2");

  // Authentication off: AuthType 0, and the stored pair stays as it was,
  // byte for byte.
  ASSERT_TRUE(s_.machine().GetBinary("RemoteSMTP", "Id", &id));
  // id was read again just above because the POP3 commit also had authentication on; the
  // comparison must start from the bytes that commit left.
  RemoteServerDialog off = sheet.OpenRemoteServer();
  off.authenticate = false;
  ASSERT_TRUE(sheet.CommitRemoteServer(off).ok());
  EXPECT_EQ(Read(s_, st::AuthType), "0");
  std::vector<uint8_t> kept;
  ASSERT_TRUE(s_.machine().GetBinary("RemoteSMTP", "Id", &kept));
  // Comparing bytes is stricter than comparing the loaded pair, since storing the same pair again
  // in a different form would fail here too.
  EXPECT_EQ(kept, id);
  ASSERT_EQ(shared::LoadSmtpCredentials(s_.machine(), "smtp.example.test", &user, &password),
            shared::CredentialsStatus::Loaded);
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(password, "secret");
}

// The paths of the dialog and the sheet that do not store a pair leave the
// stored one as it was: authentication turned off (again), Cancel, and a
// host changed on the Send Options page.
TEST_F(OptionsTest, StoredCredentialsOutliveEveryPathThatDoesNotStoreAPair) {
  ASSERT_TRUE(s_.WriteText(st::HostName, "smtp.example.test"));
  // With authentication on, the dialog opens with the stored pair in its fields, so the paths
  // below start from a filled dialog.
  ASSERT_TRUE(s_.WriteNumber(st::AuthType, shared::kAuthSmtp));
  std::string error;
  ASSERT_TRUE(shared::StoreSmtpCredentials(s_.machine(), "smtp.example.test", "ann", "secret", &error)) << error;
  std::vector<uint8_t> id;
  ASSERT_TRUE(s_.machine().GetBinary("RemoteSMTP", "Id", &id));
  // The paths share one store and run in this order, so later ones start from what earlier ones
  // left: AuthType is 0 after the first. An ASSERT inside a lambda ends that path only.
  const std::function<void(OptionsSheet&)> paths[] = {
      [](OptionsSheet& sheet) {  // authentication off, twice
        // The second round is the harder one. AuthType is 0 by then, so the dialog opens with
        // empty fields, and committing it must not put that empty pair over the stored one.
        for (int i = 0; i < 2; ++i) {
          RemoteServerDialog d = sheet.OpenRemoteServer();
          d.authenticate = false;
          ASSERT_TRUE(sheet.CommitRemoteServer(d).ok());
        }
      },
      [](OptionsSheet& sheet) {  // the dialog cancelled, then the sheet
        // The changed dialog is simply dropped without a commit, and the sheet then ends without
        // Ok.
        RemoteServerDialog d = sheet.OpenRemoteServer();
        d.authenticate = false;
        d.login.clear();
        d.password.clear();
      },
      [](OptionsSheet& sheet) {  // another host, sheet OK
        // HostName is stored with the new host, while the pair remains filed under the old one. It
        // is neither moved nor deleted.
        sheet.send.host = "relay.example.test";
        ASSERT_TRUE(sheet.Ok().ok());
      },
  };
  for (const auto& path : paths) {
    OptionsSheet sheet(s_, "/opt/kv");
    sheet.Show(OptionsPage::Send);
    path(sheet);
    std::vector<uint8_t> now;
    ASSERT_TRUE(s_.machine().GetBinary("RemoteSMTP", "Id", &now));
    EXPECT_EQ(now, id);
  }
}

// Authentication turned off and on again: the dialog opens with empty
// fields (AuthType 0), and the check box shows the kept pair again, so OK
// does not store an empty one over it. What the user typed is never
// replaced, and a pair stored for another host text is not shown.
TEST_F(OptionsTest, AuthenticationOnAgainShowsTheKeptPair) {
  ASSERT_TRUE(s_.WriteNumber(st::AuthType, shared::kAuthSmtp));
  std::string error;
  ASSERT_TRUE(shared::StoreSmtpCredentials(s_.machine(), "smtp.example.test", "ann", "secret", &error)) << error;
  OptionsSheet sheet(s_, "/opt/kv");
  sheet.Show(OptionsPage::Send);
  sheet.send.ChooseRemoteServer();
  sheet.send.host = "smtp.example.test";
  RemoteServerDialog off = sheet.OpenRemoteServer();
  // Goes through the check box handler, which may also change the login and password fields. The
  // earlier tests assign the flag directly.
  off.SetAuthenticate(false);
  ASSERT_TRUE(sheet.CommitRemoteServer(off).ok());
  EXPECT_EQ(Read(s_, st::AuthType), "0");

  RemoteServerDialog on = sheet.OpenRemoteServer();
  EXPECT_EQ(on.login, "");
  EXPECT_EQ(on.password, "");
  // Ticking the box fetches the pair kept for the dialog's host, because both fields are empty.
  // Without this fetch the commit below would store an empty login and password.
  on.SetAuthenticate(true);
  EXPECT_EQ(on.login, "ann");
  EXPECT_EQ(on.password, "secret");
  ASSERT_TRUE(sheet.CommitRemoteServer(on).ok());
  EXPECT_EQ(Read(s_, st::AuthType), "1");
  std::string user, password;
  ASSERT_EQ(shared::LoadSmtpCredentials(s_.machine(), "smtp.example.test", &user, &password),
            shared::CredentialsStatus::Loaded);
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(password, "secret");

  // Typed fields stay what was typed, through off and on again.
  RemoteServerDialog typed = sheet.OpenRemoteServer();
  // AuthType is 1 again, so this dialog opened with ann and secret. Replacing them shows that off
  // and on keeps the typed text and does not fetch the stored pair over it.
  typed.login = "bob";
  typed.password = "pw";
  typed.SetAuthenticate(false);
  typed.SetAuthenticate(true);
  EXPECT_EQ(typed.login, "bob");
  EXPECT_EQ(typed.password, "pw");

  // Another host text: nothing to show.
  ASSERT_TRUE(s_.WriteNumber(st::AuthType, shared::kAuthNone));
  sheet.send.host = "relay.example.test";
  // AuthType was just set back to 0, because the commit above had left it at 1. The dialog thus
  // opens with the box cleared, and ticking it is a real change.
  RemoteServerDialog other = sheet.OpenRemoteServer();
  other.SetAuthenticate(true);
  EXPECT_EQ(other.login, "");
  EXPECT_EQ(other.password, "");
}

// Checks the limits of the three number fields at both ends and one step beyond: port 1 to 65535,
// retries 1 to 10, interval 0 to 360000.
TEST_F(OptionsTest, RemoteServerDialogValidation) {
  struct Case {
    const char* port;
    const char* retries;
    const char* interval;
    std::optional<Field> field;
    const char* message;
  };
  const Case cases[] = {
      {"25", "3", "60", std::nullopt, ""},
      {"1", "1", "0", std::nullopt, ""},
      {"65535", "10", "360000", std::nullopt, ""},
      {"0", "3", "60", Field::SmtpPort, "Please enter an integer between 1 and 65535."},
      {"65536", "3", "60", Field::SmtpPort, "Please enter an integer between 1 and 65535."},
      {"25", "0", "60", Field::Retries, "Please enter an integer between 1 and 10."},
      {"25", "11", "60", Field::Retries, "Please enter an integer between 1 and 10."},
      {"25", "3", "-1", Field::Interval, "Please enter an integer between 0 and 360000."},
      {"25", "3", "360001", Field::Interval, "Please enter an integer between 0 and 360000."},
      {"twenty", "3", "60", Field::SmtpPort, "Please enter an integer."},
  };
  for (const auto& c : cases) {
    shared::test::SettingsSandbox sandbox;
    SharedSettings s;
    RemoteServerDialog d = RemoteServerDialog::Load(s, "smtp.example.test");
    d.port = c.port;
    d.retries = c.retries;
    d.interval = c.interval;
    // Commits the dialog directly with a host, without a sheet. Authentication is off in an empty
    // store, so no login is needed for a row to be valid.
    const SaveResult r = d.Commit(s, "smtp.example.test");
    if (!c.field) {
      EXPECT_TRUE(r.ok()) << c.port << " " << c.retries << " " << c.interval;
      continue;
    }
    ASSERT_TRUE(r.invalid) << c.port << " " << c.retries << " " << c.interval;
    EXPECT_EQ(r.invalid->field, *c.field);
    EXPECT_EQ(r.invalid->message, c.message);
    // Port is a good probe because it is valid in the rows where retries or interval is wrong:
    // finding 25 here would mean it was written before all fields had been checked.
    EXPECT_EQ(Read(s, st::SmtpPort), "<none>") << "nothing written";
  }
  // The spin control offers what the validation accepts.
  EXPECT_EQ(kRetriesRange.lo, 1);
  // BoundedSendRetries must return the dialog's highest count unchanged. If the run capped it
  // lower, say at 5 for a dialog limit of 10, users could pick values that have no effect.
  EXPECT_EQ(shared::BoundedSendRetries(static_cast<DWORD>(kRetriesRange.hi)), static_cast<DWORD>(kRetriesRange.hi))
      << "the run uses every retry count the dialog offers";
}

// Choosing a type replaces the port only if it is "0" or the default of the other protocol family.
// SOCKS turns 0 and 80 into 1080, HTTP turns 0 and 1080 into 80. A port the user chose, such as
// 3128, and even the text "x" are kept.
TEST_F(OptionsTest, ProxyTypeButtonsSwitchPortAndAuthentication) {
  struct Case {
    int type;
    const char* portBefore;
    bool authBefore;
    const char* portAfter;
    // None, SOCKS 4 and SOCKS 4a clear the authentication box. SOCKS 5 and HTTP leave it as it was
    // and do not tick it by themselves.
    bool authAfter;
    bool address, auth;
  };
  const Case cases[] = {
      {kProxyNone, "1080", true, "1080", false, false, false},
      {kProxySocks4, "0", true, "1080", false, true, false},
      {kProxySocks4, "80", false, "1080", false, true, false},
      {kProxySocks4a, "8080", true, "8080", false, true, false},
      {kProxySocks5, "80", true, "1080", true, true, true},
      {kProxySocks5, "0", false, "1080", false, true, true},
      {kProxySocks5, "3128", true, "3128", true, true, true},
      {kProxyHttp11, "1080", true, "80", true, true, true},
      {kProxyHttp11, "0", false, "80", false, true, true},
      {kProxyHttp11, "3128", true, "3128", true, true, true},
      {kProxyHttp11, "x", true, "x", true, true, true},
  };
  for (const auto& c : cases) {
    ProxyDialog d;
    d.port = c.portBefore;
    d.authenticate = c.authBefore;
    d.SelectType(c.type);
    EXPECT_EQ(d.port, c.portAfter) << c.type << " " << c.portBefore;
    EXPECT_EQ(d.authenticate, c.authAfter) << c.type << " " << c.portBefore;
    EXPECT_EQ(d.AddressEnabled(), c.address) << c.type;
    EXPECT_EQ(d.AuthenticationEnabled(), c.auth) << c.type;
  }
}

TEST_F(OptionsTest, ProxyDialogLoadsAndWrites) {
  ProxyDialog d = ProxyDialog::Load(s_.machine());
  EXPECT_EQ(d.type, kProxyNone);
  EXPECT_EQ(d.host, "");
  EXPECT_EQ(d.port, "0");
  EXPECT_FALSE(d.authenticate);

  // The port is never typed in this test: the 1080 found in the store later comes from this call,
  // which replaces the loaded "0".
  d.SelectType(kProxySocks5);
  d.host = "proxy.example.test";
  d.authenticate = true;
  d.user = "pat";
  d.password = "pa55";
  ASSERT_TRUE(d.Commit(s_.machine()).ok());
  // As with the server dialog, a successful commit empties the password held by the dialog object.
  EXPECT_TRUE(d.password.empty());
  EXPECT_EQ(Read(s_, st::ProxyType), "3");
  EXPECT_EQ(Read(s_, st::ProxyHost), "proxy.example.test");
  EXPECT_EQ(Read(s_, st::ProxyPort), "1080");
  EXPECT_EQ(Read(s_, st::ProxyUser), "pat");
  auto raw = s_.machine().GetValue("RemoteSMTP", "ProxyPwd");
  ASSERT_TRUE(raw);
  // The password is stored as binary and without its plain bytes, so readers have to go through
  // ReadProxyPassword to get the text back.
  EXPECT_EQ(raw->type, kv::settings::REG_BINARY);
  EXPECT_EQ(std::string(raw->bytes.begin(), raw->bytes.end()).find("pa55"), std::string::npos);
  EXPECT_EQ(shared::ReadProxyPassword(s_.machine()), "pa55");

  ProxyDialog again = ProxyDialog::Load(s_.machine());
  EXPECT_EQ(again.type, kProxySocks5);
  EXPECT_TRUE(again.authenticate);
  EXPECT_EQ(again.user, "pat");
  EXPECT_EQ(again.password, "pa55");

  // Authentication off writes user and password empty.
  again.authenticate = false;
  ASSERT_TRUE(again.Commit(s_.machine()).ok());
  EXPECT_EQ(Read(s_, st::ProxyUser), "");
  EXPECT_EQ(shared::ReadProxyPassword(s_.machine()), "");

  // SOCKS 4 stored with a user: the type's button turns authentication off.
  ASSERT_TRUE(s_.machine().WriteInt("RemoteSMTP", "ProxyType", 1));
  ASSERT_TRUE(s_.machine().WriteString("RemoteSMTP", "ProxyUser", "pat"));
  ASSERT_TRUE(s_.machine().WriteString("RemoteSMTP", "ProxyPwd", "clear"));  // written in clear earlier
  // Type 1 is SOCKS 4. The stored user would suggest authentication, but the type rules it out, so
  // the box loads cleared.
  ProxyDialog socks4 = ProxyDialog::Load(s_.machine());
  EXPECT_EQ(socks4.type, kProxySocks4);
  EXPECT_FALSE(socks4.authenticate);
  // A password stored as a plain string, not as binary, is still read and shown as it stands.
  EXPECT_EQ(socks4.password, "clear");

  // A port that is not a number, or too large, is refused.
  for (const char* port : {"", "65536", "http"}) {
    // Loaded anew for each port, so the port text is the one thing wrong with the dialog. 65536 is
    // one above the highest port.
    ProxyDialog bad = ProxyDialog::Load(s_.machine());
    bad.port = port;
    const SaveResult r = bad.Commit(s_.machine());
    ASSERT_TRUE(r.invalid) << port;
    EXPECT_EQ(r.invalid->field, Field::ProxyPort);
  }
  EXPECT_EQ(Read(s_, st::ProxyType), "1");
}

TEST(ParseInteger, Table) {
  // The whole text must be one decimal number. Blanks around it and a single sign are allowed;
  // blanks inside, a hexadecimal prefix, a fraction, a sign alone or a number too large for long
  // give no value, not a partly read one.
  const std::pair<const char*, std::optional<long>> cases[] = {
      {"0", 0}, {"42", 42}, {" 42 ", 42}, {"+7", 7}, {"-7", -7}, {"", std::nullopt}, {" ", std::nullopt},
      {"-", std::nullopt}, {"4 2", std::nullopt}, {"0x10", std::nullopt}, {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseInteger(text), want) << '"' << text << '"';
}

}  // namespace
}  // namespace kv::mailer::options
