#include "relay/server/relay_process.h"

#include <filesystem>

#include "platform/sys/sys.h"
#include "relay/server/delivery.h"
#include "relay/server/disk_queue_store.h"
#include "relay/server/relay_log.h"
#include "relay/server/relay_settings.h"
#include "relay/server/smtp_server.h"
#include "shared/relay_start_report.h"

namespace kv::relay {

int RunRelay(const RelayProcessOptions& options) {
  auto tell = [&](const std::string& text) {
    if (options.errors) *options.errors << text << std::endl;
  };
  auto started = [&](const char* outcome) {
    if (options.started) options.started(outcome);
  };

  kv::sys::NamedMutex mutex;
  std::string error;
  if (!mutex.TryLock(kRelayMutexName, &error)) {
    if (!error.empty()) {
      tell("SMTP Server Error: " + error);
      return 1;
    }
    started(kv::shared::relay_report::kAlreadyRunning);
    return 0;  // another relay runs
  }

  RelaySettings settings;
  auto source = MachineSettingsSource();
  // Why the relay cannot start goes to whoever started it and, where the
  // home it has read can be written, to its log (when the log is on).
  auto fail = [&](const std::string& text) {
    tell("SMTP Server Error: " + text);
    RelayLog(settings.RelayLogPath(), settings.logSizeInMB).Write(text);
    return 1;
  };
  if (ReadRelaySettings(*source, options.programDir, &settings) != 0) return fail(kNotConfiguredText);

  // The home folder in the user's data folder is made on first start.
  std::error_code made;
  std::filesystem::create_directories(settings.rootPath, made);
  if (made) tell("SMTP Server Error: cannot create " + settings.rootPath + ": " + made.message());

  // The named mutex lives in the session's runtime folder, so a relay
  // started from another session (cron, su, a login without
  // XDG_RUNTIME_DIR) does not see it. The lock on a file in the home is seen
  // by every relay that would work on this queue; it is taken before the
  // queue is touched.
  kv::sys::NamedMutex homeLock;
  std::string lockError;
  if (!homeLock.TryLockFile(settings.HomeLockPath(), &lockError)) {
    if (!lockError.empty()) return fail(lockError);
    const std::string text = std::string(kAnotherRelayOnTheQueueText) + settings.rootPath;
    tell("SMTP Server: " + text);
    RelayLog(settings.RelayLogPath(), settings.logSizeInMB).Write(text);
    started(kv::shared::relay_report::kServed);
    return 0;
  }

  RelayLog log(settings.RelayLogPath(), settings.logSizeInMB);
  if (auto v = source->Number("AllowRemoteClients"); v && *v != 0)
    log.Write("AllowRemoteClients is no longer read: remote clients are admitted by PermittedNetworks (" +
              settings.permittedNetworks + ")");
  DiskQueueStore store(settings.rootPath, settings.retryInterval, SystemSeconds, log.Writer());
  store.DiscardIncomplete();

  SmtpRelayServer server(settings, store, log.Writer());
  auto active = [&] { return server.ActiveConnections(); };

  // Without the listener (port taken) the relay still delivers what is
  // queued, and tells whoever started it so once it runs.
  const bool listening = server.Start(&error) == 0;
  if (!listening) {
    const std::string text = "cannot listen on port " + std::to_string(settings.listenPort) + ": " + error;
    tell("SMTP Server Error: " + text);
    log.Write(text);
  }

  kv::sys::NamedEventOwner busy;
  if (busy.Create(kRelayBusyEventName, &error)) busy.Reset();  // set by the first trim
  auto setBusy = [&](bool b) {
    if (b)
      busy.Reset();
    else
      busy.Set();
  };
  log.Trim(active, setBusy);
  started(listening ? kv::shared::relay_report::kRunning : kv::shared::relay_report::kNoListener);

  // The delivery dispatcher works over the same store and trims the log
  // whenever nothing is due.
  DeliveryDispatcher dispatcher(settings, store, log.Writer(), [&] { log.Trim(active, setBusy); });
  dispatcher.start();

  if (options.waitForStop) options.waitForStop();

  dispatcher.stop();
  server.Stop();
  log.Trim(active, setBusy);
  busy.Close();
  homeLock.Unlock();
  mutex.Unlock();
  return 0;
}

}  // namespace kv::relay
