#include "shared/smtp_client_config.h"

#include <stdio.h>
#include <string.h>

#include <limits>

#include "platform/net/pop3.h"
#include "shared/smtp_credentials.h"

namespace kv::shared {
namespace {

// A stored number as one of the engine's 16-bit properties: values that do
// not fit are held at the largest one rather than wrapped into another value.
int16_t ToI2(DWORD v) {
  return static_cast<int16_t>(v > 32767u ? 32767u : v);
}
int32_t ToI4(DWORD v) {
  return static_cast<int32_t>(v > 0x7FFFFFFFu ? 0x7FFFFFFFu : v);
}
// A port travels in the 16-bit property as its bit pattern.
int16_t PortI2(uint16_t port) { return static_cast<int16_t>(port); }
int16_t PortI2(DWORD v, uint16_t outOfRange) {
  return PortI2(v <= 65535u ? static_cast<uint16_t>(v) : outOfRange);
}

struct Wiped {
  std::string& s;
  ~Wiped() {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
  }
};

}  // namespace

bool Pop3LoginBeforeSend::Login(const std::string& host, const std::string& user, const std::string& password) {
  kv::net::CPop3Connection pop3;
  pop3.SetTimeout(timeout_);
  if (!pop3.Connect(host, user, password, port_)) return false;
  pop3.Quit();
  return true;
}

std::string ProjectBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return TitleWithoutExtension(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string TitleWithoutExtension(const std::string& title) {
  const size_t dot = title.rfind('.');
  if (dot == std::string::npos || dot == 0 || title.find('/', dot) != std::string::npos) return title;
  return title.substr(0, dot);
}

namespace {

// The mailer's sequence, or the scheduler's (`run` set).
ConfigureResult Configure(ISmtpClientSettingsTarget& client, const SendingProject& project, bool singleMessage,
                          const ScheduledRun* run, ConfigureEnvironment& env) {
  using namespace setting;
  ConfigureResult result;
  const SharedSettings& s = env.settings;
  // Runs one put; the first refusal ends the configuration.
  auto put = [&](const char* property, HRESULT hr) {
    if (SUCCEEDED(hr)) return true;
    result.status = ConfigureStatus::ClientRefused;
    result.hr = hr;
    result.refusedProperty = property;
    return false;
  };

  // 1. Host.
  const std::string host = s.Text(HostName);
  if (!put("HostName", client.put_HostName(host))) return result;

  // 2. Authentication. Credentials go to the client only for the host text
  // they were stored under and only when the mode uses them; every other
  // case clears what an earlier run may have left in the client.
  std::string user, password;
  Wiped wipeUser{user}, wipePassword{password};
  bool smtpAuth = false;
  if (host != kLocalRelayHost) {
    const DWORD auth = s.Number(AuthType);
    if (auth != kAuthNone) {
      std::string error;
      const CredentialsStatus st = LoadSmtpCredentials(s.machine(), host, &user, &password, &error);
      if (st == CredentialsStatus::Unreadable) result.warnings.push_back(error);
      if (st == CredentialsStatus::Loaded && !user.empty() && !password.empty()) {
        if (auth == kAuthSmtp) {
          smtpAuth = true;
        } else if (auth == kAuthPop3BeforeSmtp && env.pop3) {
          result.pop3 = env.pop3->Login(host, user, password) ? Pop3LoginOutcome::LoggedIn : Pop3LoginOutcome::Failed;
        }
      }
    }
  }
  if (!put("User", client.put_User(smtpAuth ? user : std::string()))) return result;
  if (!put("Password", client.put_Password(smtpAuth ? password : std::string()))) return result;

  // 3. The local relay.
  if (host == kLocalRelayHost) {
    std::string message;
    if (env.relay && env.relay->EnsureRelayRunning(&message) == 0) {
      result.status = ConfigureStatus::RelayNotConfigured;
      result.message = message;
      return result;
    }
    if (env.relay) result.relayStart = env.relay->TakeRelayStart();
  }

  // 4.-7. Message shaping.
  if (!put("DisableDuplicates", client.put_DisableDuplicates(s.Number(DisableDuplicates) == 1))) return result;
  if (!put("ConcatLines", client.put_ConcatLines(s.Number(ConcatLines) == 1))) return result;
  if (!put("WrapText", client.put_WrapText(ToI2(s.Number(WrapTextAt))))) return result;
  if (!put("Charset", client.put_Charset(project.charset))) return result;
  if (!put("EncodeHeaders", client.put_EncodeHeaders(project.encodeHeaders))) return result;

  // 8. Threads and record scope.
  int64_t n = 1;
  if (singleMessage) {
    if (!put("ProcessAllRecords", client.put_ProcessAllRecords(false))) return result;
  } else {
    n = BoundedThreadCount(s.Number(ThreadCount));
    if (n >= project.recordCount) n = project.recordCount;
    // The relay's inbound limit caps the threads; compared unsigned, so a
    // record count the provider could not tell (negative) gives the limit.
    // A MaxIn of 0 stands for the limit the relay really applies, not for
    // a run without threads.
    const DWORD cap = RelayInboundLimit(s.Number(MaxIn));
    if (static_cast<uint32_t>(static_cast<int32_t>(n)) >= cap) n = cap;
    if (!put("ProcessAllRecords", client.put_ProcessAllRecords(true))) return result;
  }
  if (!put("ThreadCount", client.put_ThreadCount(static_cast<int16_t>(n)))) return result;

  // 9.-10. The scheduler leaves the time-out as the client holds it.
  if (!put("ThreadPriority", client.put_ThreadPriority(ToI4(s.Number(ThreadPriority))))) return result;
  if (!run && !put("Timeout", client.put_Timeout(ToI2(s.Number(ConnectionTimeout))))) return result;

  // 11. Remote host or relay, by the host the client holds now.
  std::string clientHost;
  if (!put("HostName", client.get_HostName(&clientHost))) return result;
  if (run) {
    // The scheduler: retries, their delay and the server's port for a remote
    // host, as the mailer sends; one pass for the relay, which does its own
    // retries; its port is the relay's ListenPort, the port the relay really
    // listens on.
    if (clientHost != kLocalRelayHost) {
      if (!put("RetryCount", client.put_RetryCount(static_cast<int16_t>(BoundedSendRetries(s.Number(SendRetries))))) ||
          !put("ResendDelay", client.put_ResendDelay(ToI4(s.Number(ResendInterval)))) ||
          !put("SmtpPort", client.put_SmtpPort(PortI2(s.Number(SmtpPort), 0))))
        return result;
    } else if (!put("RetryCount", client.put_RetryCount(1)) ||
               !put("SmtpPort", client.put_SmtpPort(PortI2(BoundedListenPort(s.Number(ListenPort)))))) {
      return result;
    }
  } else if (clientHost != kLocalRelayHost) {
    std::string proxyPwd = ReadProxyPassword(s.machine());
    Wiped wipeProxy{proxyPwd};
    if (!put("RetryCount", client.put_RetryCount(static_cast<int16_t>(BoundedSendRetries(s.Number(SendRetries))))) ||
        !put("ResendDelay", client.put_ResendDelay(ToI4(s.Number(ResendInterval)))) ||
        !put("SmtpPort", client.put_SmtpPort(PortI2(s.Number(SmtpPort), 0))) ||
        !put("ProxyType", client.put_ProxyType(ToI4(s.Number(ProxyType)))) ||
        !put("ProxyPort", client.put_ProxyPort(PortI2(s.Number(ProxyPort), 0))) ||
        !put("ProxyHost", client.put_ProxyHost(s.Text(ProxyHost))) ||
        !put("ProxyUser", client.put_ProxyUser(s.Text(ProxyUser))) ||
        !put("ProxyPwd", client.put_ProxyPwd(proxyPwd)))
      return result;
  } else {
    // The relay listens on its ListenPort (25 unless set otherwise).
    if (!put("RetryCount", client.put_RetryCount(1)) ||
        !put("SmtpPort", client.put_SmtpPort(PortI2(BoundedListenPort(s.Number(ListenPort))))))
      return result;
  }

  // 12. Results file: the mailer's is named after the document, the
  // scheduler's after the project file and the attempt.
  std::string dir = s.Text(LogDir);
  if (dir.empty()) dir = DefaultLogDir(env.programDir);
  if (dir.back() != '/') dir += '/';
  if (run) {
    char attempt[16];
    snprintf(attempt, sizeof attempt, "_%06u", run->attempt);
    result.logFile = dir + ProjectBaseName(run->projectFile) + attempt + "_results.csv";
  } else {
    result.logFile = dir + TitleWithoutExtension(project.title) + "_results.csv";
  }
  if (!put("LogFile", client.put_LogFile(result.logFile))) return result;
  return result;
}

}  // namespace

ConfigureResult ConfigureSmtpClient(ISmtpClientSettingsTarget& client, const SendingProject& project,
                                    bool singleMessage, ConfigureEnvironment& env) {
  return Configure(client, project, singleMessage, nullptr, env);
}

ConfigureResult ConfigureScheduledRun(ISmtpClientSettingsTarget& client, const SendingProject& project,
                                      const ScheduledRun& run, ConfigureEnvironment& env) {
  return Configure(client, project, false, &run, env);
}

}  // namespace kv::shared
