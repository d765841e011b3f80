// The relay's settings: the SMTPServer section of the machine-wide settings,
// read once at start. Numbers are DWORDs; strings are limited to 256 bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::relay {

// HKEY_LOCAL_MACHINE path of the section.
inline constexpr const char* kSmtpServerKey = "Software\\Korvo Software\\Korvo Mailer\\SMTPServer";

// Error bits of ReadRelaySettings; any bit set means the relay cannot run.
inline constexpr uint32_t kSettingsKeyMissing = 0x01;
inline constexpr uint32_t kRootPathMissing = 0x02;
inline constexpr uint32_t kDnsCountMissing = 0x10;
inline constexpr uint32_t kDnsNameMissing = 0x20;

struct RelaySettings {
  uint32_t maxIn = 255;          // inbound connections at once (see ListenerMaxConnections)
  uint32_t maxOut = 255;         // deliveries at once
  uint32_t maxRetries = 255;     // failed attempts before a message is given up
  uint32_t retryInterval = 60;   // seconds from a failed attempt to the next
  uint32_t logSizeInMB = 0;      // 0: relay log off; at most 100
  std::string rootPath;          // ends with '/': queue folder, relay log, LOGS
  std::vector<std::string> dnsServers;

  // Linux additions; ports default to the standard ones, tests use high ports.
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 25;
  uint16_t deliveryPort = 25;
  uint16_t dnsPort = 53;
  // Only loopback clients may hand over mail unless this is set: an open
  // relay would send anybody's mail.
  bool allowRemoteClients = false;
  // Results files named by a message's X-Log header must lie under this folder.
  std::string resultsFolder;
  uint32_t maxMessageSize = 50u * 1024 * 1024;  // bytes of one message
  uint32_t maxRecipients = 1000;                // recipients of one message

  // The listener accepts 1 to 32000 connections at once and uses 20 for any
  // other value.
  uint32_t ListenerMaxConnections() const { return maxIn >= 1 && maxIn <= 32000 ? maxIn : 20; }
  std::string QueueDir() const { return rootPath + "Que/"; }
  std::string RelayLogPath() const { return rootPath + "RelaySrv.log"; }
  std::string FailureDir() const { return rootPath + "LOGS/"; }
};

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
// `programDir` stands in for an empty RootPath and anchors the default
// results folder.
uint32_t ReadRelaySettings(SettingsSource& src, const std::string& programDir, RelaySettings* out);

}  // namespace kv::relay
