// The mailer's program options without any window: the three pages of the
// options sheet (Send Options, Startup Options, Mail Options) and the two
// dialogs the Send Options page opens (Remote SMTP Server Settings, Proxy
// Settings). Each holds its fields as the controls show them (numbers as
// the text typed), loads them from the shared sending settings, validates
// them and writes them back.
//
// When values land:
// - a page writes on the sheet's OK, and only when it was shown at least
//   once (`OptionsSheet` keeps track);
// - each dialog writes at once on its own OK, whatever becomes of the sheet.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/com/types.h"
#include "shared/sending_settings.h"

namespace kv::mailer::options {

// An integer field's bounds; the spin control and the validation use the
// same ones.
struct IntRange {
  long lo;
  long hi;
};

inline constexpr IntRange kWrapRange{30, 130};
inline constexpr IntRange kTimeoutRange{10, 600};
// The time-out field only has to hold a whole number that the setting can
// store: one outside its spin range is written all the same.
inline constexpr IntRange kTimeoutStoredRange{0, 4294967295L};
inline constexpr IntRange kThreadsRange{1, 20};
inline constexpr IntRange kSmtpPortRange{1, 65535};
// The sending run reads a retry count above 10 as 1, so the dialog offers
// no more than the run uses.
inline constexpr IntRange kRetriesRange{1, 10};
inline constexpr IntRange kIntervalRange{0, 360000};
inline constexpr IntRange kProxyPortRange{0, 65535};

inline constexpr long kDefaultWrap = 70;

// The fields that validate.
enum class Field { WrapWidth, Timeout, Threads, SmtpPort, Retries, Interval, ProxyPort };

struct FieldError {
  Field field;
  std::string message;  // "Please enter an integer between 30 and 130."
};

// A whole number as the user typed it: blanks around it and one sign
// allowed; nullopt for anything else (or a number too large to hold).
std::optional<long> ParseInteger(std::string_view text);
// "Please enter an integer between %1 and %2." with the bounds.
std::string IntegerRangeMessage(const IntRange& range);
inline constexpr const char* kNotAnIntegerMessage = "Please enter an integer.";
// The field's value when it holds an integer within `range`; the message
// for the user otherwise.
std::optional<FieldError> ValidateInteger(Field field, std::string_view text, const IntRange& range,
                                          long* value = nullptr);

// The outcome of an OK: either a field that failed (nothing written) or a
// write that did not land (its reason), or success.
struct SaveResult {
  std::optional<FieldError> invalid;
  std::string error;
  bool ok() const { return !invalid && error.empty(); }
};

// Send Options.
struct SendOptionsPage {
  bool localServer = true;
  std::string host = shared::kLocalRelayHost;
  bool autoWrap = true;
  std::string wrapWidth = "70";
  bool concatLines = false;
  std::string timeout = "60";
  std::string threads = "10";
  // "Settings..." keeps the state the page opened with until a server
  // button is chosen.
  bool settingsButtonEnabled = true;

  static SendOptionsPage Load(const shared::SharedSettings& s);

  void ChooseLocalServer();
  void ChooseRemoteServer();
  bool HostFieldEnabled() const { return !localServer; }
  // The wrap width with its spin control and labels, and the concatenation
  // box.
  bool WrapControlsEnabled() const { return autoWrap; }
  // Leaving the wrap field: a number below the range becomes its lowest
  // value, one above it its highest.
  void LeaveWrapField();

  std::optional<FieldError> Validate() const;
  // The host the page stands for: "localhost" with the local server.
  std::string EffectiveHost() const { return localServer ? shared::kLocalRelayHost : host; }
  SaveResult Save(shared::SharedSettings& s) const;
};

// Startup Options.
struct StartupOptionsPage {
  bool skipWizard = false;
  bool dontCheckExtension = false;

  static StartupOptionsPage Load(const shared::SharedSettings& s);
  SaveResult Save(shared::SharedSettings& s) const;
};

// Mail Options.
struct MailOptionsPage {
  bool checkEmailOnSend = false;  // kept, no behaviour
  bool disableDuplicates = false;
  std::string logDir;

  // An empty LogDir shows the program folder followed by "logs".
  static MailOptionsPage Load(const shared::SharedSettings& s, const std::string& programDir);
  // Where the folder picker starts: the field, else the stored LogDir, else
  // the default folder.
  std::string BrowseStartFolder(const shared::SharedSettings& s, const std::string& programDir) const;
  // One trailing "/" is dropped from the folder before it is written.
  SaveResult Save(shared::SharedSettings& s) const;
};

// Remote SMTP Server Settings.
struct RemoteServerDialog {
  std::string interval = "60";
  std::string retries = "3";
  std::string port = "25";
  bool authenticate = false;
  bool pop3 = false;  // the method: POP3 login before sending, else ESMTP
  std::string login;
  std::string password;

  ~RemoteServerDialog();

  // Reads the stored values and the credentials stored for `hostText`; with
  // authentication off the login and password stay empty (the pair is only
  // kept aside). A stored pair that cannot be opened leaves them empty and,
  // with authentication on, adds a warning.
  static RemoteServerDialog Load(const shared::SharedSettings& s, const std::string& hostText,
                                 std::vector<std::string>* warnings = nullptr);
  // The check box. Turned on with the login and the password both empty,
  // they show the pair stored for the host text, so that authentication
  // turned off and on again does not lose it to an empty pair.
  void SetAuthenticate(bool on);
  // The method buttons, the login and the password.
  bool CredentialsEnabled() const { return authenticate; }
  DWORD AuthTypeValue() const;

  std::optional<FieldError> Validate() const;
  // OK: validates, writes ResendInterval, SendRetries, SmtpPort and
  // AuthType, and with authentication on stores the login and password
  // for `hostText`. With authentication off the stored credentials stay
  // as they were.
  SaveResult Commit(shared::SharedSettings& s, const std::string& hostText);

 private:
  // The pair stored for the host text when the dialog opened.
  std::string storedLogin_;
  std::string storedPassword_;
};

// The proxy types, as the sending engine numbers them.
enum ProxyKind : int { kProxyNone = 0, kProxySocks4 = 1, kProxySocks4a = 2, kProxySocks5 = 3, kProxyHttp11 = 4 };

// Proxy Settings.
struct ProxyDialog {
  int type = kProxyNone;
  std::string host;
  std::string port = "0";
  bool authenticate = false;
  std::string user;
  std::string password;

  ~ProxyDialog();

  // Reads the stored values (the password through the protected form) and
  // applies the stored type as if its button were chosen.
  static ProxyDialog Load(const shared::CMachineSettings& m);
  // A type button: the port follows the usual port of the proxy kind (0 or
  // 80 becomes 1080 for SOCKS, 0 or 1080 becomes 80 for HTTP), and the
  // kinds without authentication switch it off.
  void SelectType(int proxyType);
  bool AddressEnabled() const { return type != kProxyNone; }
  bool AuthenticationEnabled() const { return type == kProxySocks5 || type == kProxyHttp11; }

  std::optional<FieldError> Validate() const;
  // OK: writes ProxyType, ProxyHost, ProxyPort, ProxyUser and the password
  // (protected); user and password are written empty when authentication
  // is off.
  SaveResult Commit(shared::CMachineSettings& m);
};

enum class OptionsPage { Send, Startup, Mail };

// The sheet: its pages, which of them were shown, and the two dialogs of
// the Send Options page.
class OptionsSheet {
 public:
  OptionsSheet(shared::SharedSettings settings, std::string programDir);

  SendOptionsPage send;
  StartupOptionsPage startup;
  MailOptionsPage mail;

  // The page became the current one.
  void Show(OptionsPage page);
  bool WasShown(OptionsPage page) const;
  // Before moving to another page or OK: the current page's fields.
  std::optional<FieldError> ValidatePage(OptionsPage page) const;
  // OK: every shown page validated, then written; pages never shown keep
  // their stored values.
  SaveResult Ok();

  // "Settings...": the Send Options fields first (a failure keeps the
  // dialog closed), then the dialog for the host text the page shows.
  std::optional<FieldError> BeforeRemoteServer() const { return send.Validate(); }
  RemoteServerDialog OpenRemoteServer(std::vector<std::string>* warnings = nullptr) const;
  SaveResult CommitRemoteServer(RemoteServerDialog& dialog);
  ProxyDialog OpenProxy() const;
  SaveResult CommitProxy(ProxyDialog& dialog);

  shared::SharedSettings& settings() { return settings_; }

 private:
  shared::SharedSettings settings_;
  std::string programDir_;
  bool shown_[3] = {false, false, false};
};

}  // namespace kv::mailer::options
