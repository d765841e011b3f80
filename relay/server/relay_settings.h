// The relay's settings: the SMTPServer section of the machine-wide settings,
// read once at start. Numbers are DWORDs; strings are limited to 256 bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/server/client_networks.h"
#include "relay/server/relay_log.h"

namespace kv::relay {

// HKEY_LOCAL_MACHINE path of the section.
inline constexpr const char* kSmtpServerKey = "Software\\Korvo Software\\Korvo Mailer\\SMTPServer";

// The relay's listening port when ListenPort is not set. The mailer's
// hand-over reads the same default (shared/sending_settings.h).
inline constexpr uint16_t kDefaultListenPort = 2525;

// The relay's home (queue, LOGS, its log), ending with '/': RootPath when it
// is set, else the relay folder in the user's data folder.
std::string RelayRoot(const std::string& rootPathSetting);

// Error bits of ReadRelaySettings; any bit set means the relay cannot run.
inline constexpr uint32_t kSettingsKeyMissing = 0x01;
inline constexpr uint32_t kDnsCountMissing = 0x10;
inline constexpr uint32_t kDnsNameMissing = 0x20;

struct RelaySettings {
  uint32_t maxIn = 255;          // inbound connections at once (see ListenerMaxConnections)
  uint32_t maxOut = 255;         // deliveries at once
  uint32_t maxRetries = 255;     // failed attempts before a message is given up
  uint32_t retryInterval = 60;   // seconds from a failed attempt to the next
  uint32_t logSizeInMB = 0;      // 0: relay log off; at most 100
  std::string rootPath;          // ends with '/': queue folder, relay log, LOGS (see RelayRoot)
  std::vector<std::string> dnsServers;

  // Values of this system beyond the ones above. Each is read from the same
  // section; a missing value (or one out of range) keeps the default.
  //
  // value               type    default              meaning
  // ListenAddress       string  "127.0.0.1"          address the listener binds ("" or
  //                                                  "0.0.0.0": every IPv4 address)
  // ListenPort          DWORD   2525                 1 to 65535 (the default is a port an
  //                                                  ordinary user may bind; a stored 25
  //                                                  is honoured where the user may bind it)
  // DeliveryPort        DWORD   25                   exchangers' port, 1 to 65535
  // DnsPort             DWORD   53                   DNS servers' port, 1 to 65535
  // PermittedNetworks   string  "127.0.0.0/8, ::1/128"
  //                                                  client networks that may hand over mail,
  //                                                  address/prefix entries separated by commas,
  //                                                  semicolons or spaces (at most 256 bytes;
  //                                                  empty: the default);
  //                                                  any other client gets 554 and is
  //                                                  disconnected. Entries that cannot be read
  //                                                  are logged at start and left out. Only
  //                                                  loopback clients may name a results file.
  // ResultsFolder       string  <user data folder>/logs
  //                                                  results files (X-Log) must lie below it,
  //                                                  or below the mailer's log folder (see
  //                                                  ResultsFolders)
  // MaxMessageSize      DWORD   52428800 (50 MB)     bytes of one message; 552 beyond (>0)
  // MaxRecipients       DWORD   1000                 recipients of one message; 452 beyond (>0)
  // MaxTransactionSize  DWORD   104857600 (100 MB)   message bytes x recipients of one message,
  //                                                  what it puts on disk; 552 beyond (>0)
  // MinFreeSpaceInMB    DWORD   100                  new mail gets 452 while the queue's file
  //                                                  system has less free space than this, or
  //                                                  would have after storing the message
  //                                                  (0: no floor)
  // DataTimeout         DWORD   300                  seconds from DATA to the final "." (>0)
  // SessionTimeout      DWORD   600                  seconds a connection may last (>0)
  // Besides these, every command line and every message line must arrive
  // within 30 seconds (the time-out of the listener).
  //
  // AllowRemoteClients, read by earlier versions, is no longer read: remote
  // clients are admitted only through PermittedNetworks.
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = kDefaultListenPort;
  uint16_t deliveryPort = 25;
  uint16_t dnsPort = 53;
  std::string permittedNetworks = kDefaultPermittedNetworks;
  std::string resultsFolder;
  // The folder the mailer and the scheduler write their results files to
  // now (the user's General\LogDir); empty: only ResultsFolder counts.
  std::function<std::string()> mailerLogDir;
  uint32_t maxMessageSize = 50u * 1024 * 1024;
  uint32_t maxRecipients = 1000;
  uint32_t maxTransactionSize = 100u * 1024 * 1024;
  uint32_t minFreeSpaceInMB = 100;
  uint32_t dataTimeout = 300;
  uint32_t sessionTimeout = 600;

  // The listener accepts 1 to 32000 connections at once and uses 20 for any
  // other value.
  uint32_t ListenerMaxConnections() const { return maxIn >= 1 && maxIn <= 32000 ? maxIn : 20; }
  std::string QueueDir() const { return rootPath + "Que/"; }
  std::string RelayLogPath() const { return rootPath + "RelaySrv.log"; }
  std::string FailureDir() const { return rootPath + "LOGS/"; }
  // Locked by the relay that works on this home's queue, for as long as it runs.
  std::string HomeLockPath() const { return rootPath + "RelaySrv.lock"; }
  // The folders results files may lie in.
  ResultsFolders Results() const { return ResultsFolders(resultsFolder, mailerLogDir); }
};

// Reads the mailer's log folder from the current user's settings
// (General\LogDir); empty there means "logs" in the user's data folder, the
// mailer's default. `programDir` is no longer used.
std::string MailerLogDir(const std::string& programDir);

// Where the values come from: the settings store in the program, a table in
// tests.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual bool Open() = 0;  // false: the section does not exist
  // The value's four bytes (a DWORD, or the first four bytes of a binary
  // value); nullopt when missing or of another type.
  virtual std::optional<uint32_t> Number(const std::string& name) const = 0;
  // A string value; nullopt when missing, of another type or longer than
  // 256 bytes.
  virtual std::optional<std::string> Text(const std::string& name) const = 0;
};

// The SMTPServer section of the machine-wide settings store.
std::unique_ptr<SettingsSource> MachineSettingsSource();

// Reads every value; returns the error bits above (0 when complete). The
// values that were found are kept in *out even when bits are set.
// A missing or empty RootPath gives RelayRoot(""); the default results
// folder is "logs" in the user's data folder, where the mailer writes its
// results files by default. `programDir` is no longer used.
uint32_t ReadRelaySettings(SettingsSource& src, const std::string& programDir, RelaySettings* out);

}  // namespace kv::relay
