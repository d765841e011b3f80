/*
 * Moves the option values between the settings store and the text and flags that the dialogs edit.
 * Each page or dialog loads a snapshot, is changed in memory, and checks its number fields before
 * its first write, so a bad number leaves the store as it was. A write that fails ends its run,
 * and the values written before it are not rolled back. OptionsSheet owns the settings, saves just
 * the pages marked through Show, and passes the Send page's host text to the remote server dialog,
 * which loads and stores its login with it.
 */
#include "mailer/options/options_model.h"

#include <string.h>

#include <cerrno>
#include <cstdlib>

#include "shared/smtp_credentials.h"

namespace kv::mailer::options {
namespace {

using namespace shared::setting;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The bytes are overwritten before clear(), which would set the size to 0 and leave them in the
// buffer. explicit_bzero is used because a compiler may drop a plain memset on memory that is not
// read again.
void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Writes a run of values; the first failure is kept and ends the run.
struct Writer {
  shared::SharedSettings& s;
  // Empty means no failure so far; both methods test it before they write.
  std::string error;
  void Number(const shared::SharedSetting& v, DWORD n) {
    if (error.empty()) s.WriteNumber(v, n, &error);
  }
  void Text(const shared::SharedSetting& v, const std::string& t) {
    if (error.empty()) s.WriteText(v, t, &error);
  }
};

// The first failing field of a list, in order.
struct FieldCheck {
  Field field;
  // Points at the caller's string, which must outlive the check.
  const std::string* text;
  IntRange range;
};
std::optional<FieldError> FirstInvalid(std::initializer_list<FieldCheck> checks) {
  for (const auto& c : checks)
    if (auto e = ValidateInteger(c.field, *c.text, c.range)) return e;
  return std::nullopt;
}

// Call it only on text that has passed ValidateInteger: an empty optional must not be
// dereferenced, and a negative number would wrap to a huge DWORD.
DWORD Parsed(const std::string& text) { return static_cast<DWORD>(*ParseInteger(text)); }

}  // namespace

// Accepts blanks at both ends, one optional sign and then digits only: " +25 " gives 25, while "",
// "-", "2 5" and "25x" give nothing.
std::optional<long> ParseInteger(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  // The copy supplies the terminating zero that strtol needs and a string_view does not promise.
  std::string t(text.substr(b, e - b));
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  // strtol alone would stop at the first odd character and read "12ab" as 12.
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  const long v = std::strtol(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::string IntegerRangeMessage(const IntRange& range) {
  return "Please enter an integer between " + std::to_string(range.lo) + " and " + std::to_string(range.hi) + ".";
}

// Both bounds are inclusive. `value` may be null and is written only on success.
std::optional<FieldError> ValidateInteger(Field field, std::string_view text, const IntRange& range, long* value) {
  const auto v = ParseInteger(text);
  if (!v) return FieldError{field, kNotAnIntegerMessage};
  if (*v < range.lo || *v > range.hi) return FieldError{field, IntegerRangeMessage(range)};
  if (value) *value = *v;
  return std::nullopt;
}

// ---- Send Options ----------------------------------------------------------

SendOptionsPage SendOptionsPage::Load(const shared::SharedSettings& s) {
  SendOptionsPage p;
  // One stored number holds both the switch and the width: 0 means wrapping is off. A nonzero
  // width outside the range still shows wrapping as on, but with the default width.
  const DWORD w = s.Number(WrapTextAt);
  p.autoWrap = w != 0;
  const bool inRange = w >= static_cast<DWORD>(kWrapRange.lo) && w <= static_cast<DWORD>(kWrapRange.hi);
  p.wrapWidth = std::to_string(inRange ? static_cast<long>(w) : kDefaultWrap);
  p.concatLines = p.autoWrap && s.Number(ConcatLines) != 0;
  p.host = s.Text(HostName);
  p.localServer = p.host == shared::kLocalRelayHost;
  p.timeout = std::to_string(s.Number(ConnectionTimeout));
  p.threads = std::to_string(shared::BoundedThreadCount(s.Number(ThreadCount)));
  return p;
}

// The host text is left alone, so it is still there when the user goes back to the remote server.
void SendOptionsPage::ChooseLocalServer() {
  localServer = true;
  settingsButtonEnabled = false;
}

void SendOptionsPage::ChooseRemoteServer() {
  localServer = false;
  settingsButtonEnabled = true;
}

// Pulls a number outside the range to the nearer bound. Text that is no number stays as typed, for
// Validate to report.
void SendOptionsPage::LeaveWrapField() {
  const auto v = ParseInteger(wrapWidth);
  if (!v) return;
  if (*v < kWrapRange.lo) wrapWidth = std::to_string(kWrapRange.lo);
  if (*v > kWrapRange.hi) wrapWidth = std::to_string(kWrapRange.hi);
}

std::optional<FieldError> SendOptionsPage::Validate() const {
  // The wrap width counts only while wrapping is on; its field is disabled
  // otherwise.
  if (autoWrap)
    if (auto e = ValidateInteger(Field::WrapWidth, wrapWidth, kWrapRange)) return e;
  return FirstInvalid(
      {{Field::Timeout, &timeout, kTimeoutStoredRange}, {Field::Threads, &threads, kThreadsRange}});
}

SaveResult SendOptionsPage::Save(shared::SharedSettings& s) const {
  SaveResult r;
  // The assignment is meant: the optional tests true when it holds an error.
  if ((r.invalid = Validate())) return r;
  Writer w{s, {}};
  w.Text(HostName, EffectiveHost());
  // Parsed runs only with wrapping on, because Validate skips the width otherwise. Storing 0 for
  // "off" means the typed width is not kept.
  w.Number(WrapTextAt, autoWrap ? Parsed(wrapWidth) : 0);
  w.Number(ConcatLines, autoWrap && concatLines ? 1 : 0);
  w.Number(ConnectionTimeout, Parsed(timeout));
  w.Number(ThreadCount, Parsed(threads));
  r.error = w.error;
  return r;
}

// ---- Startup Options -------------------------------------------------------

StartupOptionsPage StartupOptionsPage::Load(const shared::SharedSettings& s) {
  return {s.Number(SkipWizard) != 0, s.Number(DontCheckExtension) != 0};
}

SaveResult StartupOptionsPage::Save(shared::SharedSettings& s) const {
  Writer w{s, {}};
  w.Number(SkipWizard, skipWizard ? 1 : 0);
  w.Number(DontCheckExtension, dontCheckExtension ? 1 : 0);
  return {std::nullopt, w.error};
}

// ---- Mail Options ----------------------------------------------------------

MailOptionsPage MailOptionsPage::Load(const shared::SharedSettings& s, const std::string& programDir) {
  MailOptionsPage p;
  p.checkEmailOnSend = s.Number(CheckEmailOnSend) != 0;
  p.disableDuplicates = s.Number(DisableDuplicates) != 0;
  p.logDir = s.Text(LogDir);
  // The default folder is shown as a real path, so a later Save writes that path out.
  if (p.logDir.empty()) p.logDir = shared::DefaultLogDir(programDir);
  return p;
}

// The field's current text wins, then the stored folder, then the default.
std::string MailOptionsPage::BrowseStartFolder(const shared::SharedSettings& s, const std::string& programDir) const {
  if (!logDir.empty()) return logDir;
  std::string stored = s.Text(LogDir);
  return stored.empty() ? shared::DefaultLogDir(programDir) : stored;
}

SaveResult MailOptionsPage::Save(shared::SharedSettings& s) const {
  Writer w{s, {}};
  w.Number(CheckEmailOnSend, checkEmailOnSend ? 1 : 0);
  w.Number(DisableDuplicates, disableDuplicates ? 1 : 0);
  // Only one slash is removed: "/var/log/" becomes "/var/log". An empty text is stored empty,
  // which Load turns into the default folder.
  std::string dir = logDir;
  // The root folder keeps its slash: without it the text would mean "use
  // the default folder".
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  w.Text(LogDir, dir);
  return {std::nullopt, w.error};
}

// ---- Remote SMTP Server Settings -------------------------------------------

RemoteServerDialog::~RemoteServerDialog() {
  Wipe(password);
  Wipe(storedPassword_);
}

RemoteServerDialog RemoteServerDialog::Load(const shared::SharedSettings& s, const std::string& hostText,
                                            std::vector<std::string>* warnings) {
  RemoteServerDialog d;
  const DWORD auth = s.Number(AuthType);
  d.interval = std::to_string(s.Number(ResendInterval));
  d.retries = std::to_string(s.Number(SendRetries));
  d.port = std::to_string(s.machine().GetInt(SmtpPort.section, SmtpPort.name, 25));
  d.pop3 = auth == shared::kAuthPop3BeforeSmtp;
  d.authenticate = auth != shared::kAuthNone;
  std::string error;
  // The pair is read even with authentication off, so that SetAuthenticate can offer it later; an
  // unreadable pair is reported only when authentication is on.
  const shared::CredentialsStatus st =
      shared::LoadSmtpCredentials(s.machine(), hostText, &d.storedLogin_, &d.storedPassword_, &error);
  if (d.authenticate) {
    if (st == shared::CredentialsStatus::Unreadable && warnings) warnings->push_back(error);
    d.login = d.storedLogin_;
    d.password = d.storedPassword_;
  }
  return d;
}

void RemoteServerDialog::SetAuthenticate(bool on) {
  authenticate = on;
  // Refills only when both fields are empty, so anything the user has typed is kept.
  if (on && login.empty() && password.empty()) {
    login = storedLogin_;
    password = storedPassword_;
  }
}

DWORD RemoteServerDialog::AuthTypeValue() const {
  if (!authenticate) return shared::kAuthNone;
  return pop3 ? shared::kAuthPop3BeforeSmtp : shared::kAuthSmtp;
}

std::optional<FieldError> RemoteServerDialog::Validate() const {
  return FirstInvalid({{Field::SmtpPort, &port, kSmtpPortRange},
                       {Field::Retries, &retries, kRetriesRange},
                       {Field::Interval, &interval, kIntervalRange}});
}

SaveResult RemoteServerDialog::Commit(shared::SharedSettings& s, const std::string& hostText) {
  SaveResult r;
  // Returning here leaves the passwords in place, so the user can correct the field and commit
  // again.
  if ((r.invalid = Validate())) return r;
  Writer w{s, {}};
  w.Number(ResendInterval, Parsed(interval));
  w.Number(SendRetries, Parsed(retries));
  w.Number(SmtpPort, Parsed(port));
  w.Number(AuthType, AuthTypeValue());
  // With authentication off the stored pair stays as it was (AuthType 0
  // keeps every run from using it): turning authentication on again shows
  // it (SetAuthenticate).
  if (w.error.empty() && authenticate)
    shared::StoreSmtpCredentials(s.machine(), hostText, login, password, &w.error);
  r.error = w.error;
  // The dialog is done with the password.
  Wipe(password);
  // Both copies are wiped whether or not the writes succeeded.
  Wipe(storedPassword_);
  return r;
}

// ---- Proxy Settings --------------------------------------------------------

ProxyDialog::~ProxyDialog() { Wipe(password); }

ProxyDialog ProxyDialog::Load(const shared::CMachineSettings& m) {
  ProxyDialog d;
  const DWORD type = m.GetInt(ProxyType.section, ProxyType.name, 0);
  d.host = m.GetString(ProxyHost.section, ProxyHost.name, "");
  d.port = std::to_string(m.GetInt(ProxyPort.section, ProxyPort.name, 0));
  d.user = m.GetString(ProxyUser.section, ProxyUser.name, "");
  d.password = shared::ReadProxyPassword(m);
  // No flag is stored for this: a user name means authentication is on. It is set before
  // SelectType, which clears it for types that do not use it.
  d.authenticate = !d.user.empty();
  // A type no button stands for is shown as no proxy.
  d.SelectType(type <= kProxyHttp11 ? static_cast<int>(type) : kProxyNone);
  return d;
}

// Replaces the port only if it is 0 or the other family's default: 80 becomes 1080 for SOCKS, 1080
// becomes 80 for HTTP, and 3128 stays. Load ends here too, so a stored port of 0 is shown as the
// default of its type.
void ProxyDialog::SelectType(int proxyType) {
  type = proxyType;
  const auto p = ParseInteger(port);
  switch (type) {
    case kProxySocks4:
    case kProxySocks4a:
      authenticate = false;
      [[fallthrough]];
    case kProxySocks5:
      if (p && (*p == 0 || *p == 80)) port = "1080";
      break;
    case kProxyHttp11:
      if (p && (*p == 0 || *p == 1080)) port = "80";
      break;
    default:
      // Without a proxy there is nothing to log in to; the port text is kept.
      authenticate = false;
      break;
  }
}

// The port is checked for each type, no proxy included, since Commit parses and writes it
// regardless.
std::optional<FieldError> ProxyDialog::Validate() const {
  return ValidateInteger(Field::ProxyPort, port, kProxyPortRange);
}

SaveResult ProxyDialog::Commit(shared::CMachineSettings& m) {
  SaveResult r;
  if ((r.invalid = Validate())) return r;
  if (!authenticate) {
    // The empty user name is what makes the next Load show authentication as off.
    user.clear();
    Wipe(password);
  }
  std::string& e = r.error;
  // The && chain stops at the first write that fails, leaving its reason in `e`.
  m.WriteInt(ProxyType.section, ProxyType.name, static_cast<DWORD>(type), &e) &&
      m.WriteString(ProxyHost.section, ProxyHost.name, host, &e) &&
      m.WriteInt(ProxyPort.section, ProxyPort.name, Parsed(port), &e) &&
      m.WriteString(ProxyUser.section, ProxyUser.name, user, &e) && shared::StoreProxyPassword(m, password, &e);
  Wipe(password);
  return r;
}

// ---- The sheet -------------------------------------------------------------

OptionsSheet::OptionsSheet(shared::SharedSettings settings, std::string programDir)
    : settings_(std::move(settings)), programDir_(std::move(programDir)) {
  // Reads the members, because the constructor's parameters have already been moved from.
  send = SendOptionsPage::Load(settings_);
  startup = StartupOptionsPage::Load(settings_);
  mail = MailOptionsPage::Load(settings_, programDir_);
}

void OptionsSheet::Show(OptionsPage page) { shown_[static_cast<int>(page)] = true; }

bool OptionsSheet::WasShown(OptionsPage page) const { return shown_[static_cast<int>(page)]; }

// Only the Send page has number fields; the other two cannot fail validation.
std::optional<FieldError> OptionsSheet::ValidatePage(OptionsPage page) const {
  return page == OptionsPage::Send ? send.Validate() : std::nullopt;
}

SaveResult OptionsSheet::Ok() {
  SaveResult r;
  // All shown pages are validated before any is saved, so an invalid field prevents every write.
  // After that, a page is saved only if the one before it succeeded.
  for (OptionsPage p : {OptionsPage::Send, OptionsPage::Startup, OptionsPage::Mail})
    if (WasShown(p) && (r.invalid = ValidatePage(p))) return r;
  if (WasShown(OptionsPage::Send)) r = send.Save(settings_);
  if (r.ok() && WasShown(OptionsPage::Startup)) r = startup.Save(settings_);
  if (r.ok() && WasShown(OptionsPage::Mail)) r = mail.Save(settings_);
  return r;
}

// Uses the host as it now stands on the Send page, which may differ from the stored one.
RemoteServerDialog OptionsSheet::OpenRemoteServer(std::vector<std::string>* warnings) const {
  return RemoteServerDialog::Load(settings_, send.host, warnings);
}

// Takes effect without waiting for Ok, so cancelling the sheet afterwards does not undo it.
SaveResult OptionsSheet::CommitRemoteServer(RemoteServerDialog& dialog) {
  return dialog.Commit(settings_, send.host);
}

ProxyDialog OptionsSheet::OpenProxy() const { return ProxyDialog::Load(settings_.machine()); }

SaveResult OptionsSheet::CommitProxy(ProxyDialog& dialog) { return dialog.Commit(settings_.machine()); }

}  // namespace kv::mailer::options
