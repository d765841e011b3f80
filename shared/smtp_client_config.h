// ConfigureSmtpClient: copies the sending settings into the sending engine's
// client right before every run.
//
// The client is reached through ISmtpClientSettingsTarget, the properties
// this routine sets, so the routine is the same for the engine's client and
// for a recording one. The relay start and the POP3 login before sending are
// behind interfaces too.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/types.h"
#include "shared/relay_starter.h"
#include "shared/sending_settings.h"

namespace kv::shared {

// The client properties that the configuration sets, with the engine's
// types. A put that fails returns the failure and leaves the client's error
// object describing it.
class ISmtpClientSettingsTarget {
 public:
  virtual ~ISmtpClientSettingsTarget() = default;
  virtual HRESULT put_HostName(const std::string& v) = 0;
  virtual HRESULT get_HostName(std::string* out) = 0;
  virtual HRESULT put_User(const std::string& v) = 0;
  virtual HRESULT put_Password(const std::string& v) = 0;
  virtual HRESULT put_DisableDuplicates(bool v) = 0;
  virtual HRESULT put_ConcatLines(bool v) = 0;
  virtual HRESULT put_WrapText(int16_t v) = 0;
  virtual HRESULT put_Charset(const std::string& v) = 0;
  virtual HRESULT put_EncodeHeaders(bool v) = 0;
  virtual HRESULT put_ProcessAllRecords(bool v) = 0;
  virtual HRESULT put_ThreadCount(int16_t v) = 0;
  virtual HRESULT put_ThreadPriority(int32_t v) = 0;
  virtual HRESULT put_Timeout(int16_t v) = 0;
  virtual HRESULT put_RetryCount(int16_t v) = 0;
  virtual HRESULT put_ResendDelay(int32_t v) = 0;
  virtual HRESULT put_SmtpPort(int16_t v) = 0;
  virtual HRESULT put_ProxyType(int32_t v) = 0;
  virtual HRESULT put_ProxyHost(const std::string& v) = 0;
  virtual HRESULT put_ProxyPort(int16_t v) = 0;
  virtual HRESULT put_ProxyUser(const std::string& v) = 0;
  virtual HRESULT put_ProxyPwd(const std::string& v) = 0;
  virtual HRESULT put_LogFile(const std::string& v) = 0;
};

// The POP3 login before sending: connect, USER/PASS, QUIT on success. Its
// outcome is never reported; the result is for tests and logs.
class IPop3LoginBeforeSend {
 public:
  virtual ~IPop3LoginBeforeSend() = default;
  virtual bool Login(const std::string& host, const std::string& user, const std::string& password) = 0;
};

// Through the platform's POP3 connection.
class Pop3LoginBeforeSend final : public IPop3LoginBeforeSend {
 public:
  explicit Pop3LoginBeforeSend(uint16_t port = 110,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
      : port_(port), timeout_(timeout) {}
  bool Login(const std::string& host, const std::string& user, const std::string& password) override;

 private:
  uint16_t port_;
  std::chrono::milliseconds timeout_;
};

// What the configuration takes from the open project.
struct SendingProject {
  std::string charset;
  bool encodeHeaders = true;
  int32_t recordCount = 0;  // the data provider's RecordCount (negative: unknown)
  std::string title;        // the document's title, e.g. "Mailing 1.kvq"
};

struct ConfigureEnvironment {
  IRelayStarter* relay = nullptr;         // required for "localhost"
  IPop3LoginBeforeSend* pop3 = nullptr;   // required for AuthType 2
  std::string programDir;                 // anchors the default results folder
  SharedSettings settings;
};

// What became of the POP3 login before sending.
enum class Pop3LoginOutcome {
  NotTried,  // not asked for, or no stored pair for the host
  LoggedIn,
  Failed,    // no connection or the server refused the pair
};

enum class ConfigureStatus {
  Ready,               // the run may start
  RelayNotConfigured,  // the relay configuration program was started instead
  ClientRefused,       // a property put failed: the client's error object says why
};

struct ConfigureResult {
  ConfigureStatus status = ConfigureStatus::Ready;
  HRESULT hr = S_OK;                  // with ClientRefused
  std::string refusedProperty;        // with ClientRefused
  std::string message;                // with RelayNotConfigured: text to show, when any
  std::vector<std::string> warnings;  // to show, the run goes on (credentials unreadable)
  Pop3LoginOutcome pop3 = Pop3LoginOutcome::NotTried;
  std::string logFile;                // the results file given to the client
  // With Ready: the local relay was just started. The caller follows it
  // (RelayStartWatch::Poll, from a timer where a window waits) before it
  // starts the send, and does not start the send when it failed.
  std::shared_ptr<RelayStartWatch> relayStart;
  bool ok() const { return status == ConfigureStatus::Ready; }
};

ConfigureResult ConfigureSmtpClient(ISmtpClientSettingsTarget& client, const SendingProject& project,
                                    bool singleMessage, ConfigureEnvironment& env);

// The scheduler's run of one task: the same table, its own sequence. It
// leaves the connection time-out, the proxy settings and a remote host's port
// as the client holds them, keeps the resend delay for the local relay, always
// sends every record, and names the results file after the project file and
// the task's attempt count: <LogDir>/<base>_<attempt, 6 digits>_results.csv.
struct ScheduledRun {
  std::string projectFile;  // full path of the task's project file
  uint32_t attempt = 0;     // the task's attempt count, this run included
};
ConfigureResult ConfigureScheduledRun(ISmtpClientSettingsTarget& client, const SendingProject& project,
                                      const ScheduledRun& run, ConfigureEnvironment& env);

// "Mailing 1.kvq" -> "Mailing 1".
std::string TitleWithoutExtension(const std::string& title);
// "/mail/News.kvq" -> "News".
std::string ProjectBaseName(const std::string& path);

}  // namespace kv::shared
