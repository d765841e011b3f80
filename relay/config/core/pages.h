// What the property sheet's four pages hold and do, without windows: the
// General page's DNS list, the Failed Messages page's attempts and retry
// interval, the Server Log page's size limit and log file, the Statistics
// page's counts. The windows only bind their controls to these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/config/core/config_store.h"

namespace kv::relaycfg {

inline constexpr const char* kKeyNotAccessibleText = "Registry key is not accessible";
inline constexpr const char* kCannotSetValueText = "Cannot set a value";
inline constexpr const char* kDuplicateServerText =
    "This item is already part of the list, please use another address";
inline constexpr const char* kInvalidAddressText = "This is not a valid IP address";

// A dotted IPv4 address in its plain form ("010.1.1.1" is refused, as
// inet_pton refuses it); nullopt for anything else.
std::optional<std::string> NormalIpv4(std::string_view text);

// ---- General ---------------------------------------------------------------

class GeneralPage {
 public:
  explicit GeneralPage(ConfigStore& store) : store_(store) {}

  // RootPath (the relay's folder in the user's data folder when it is not
  // set, as the relay itself takes it) and the DNS list: NumberDNSNames
  // entries DNSName0 onward, in index order, missing ones skipped. Not
  // modified afterwards.
  void Load();
  const std::string& rootPath() const { return rootPath_; }
  const std::vector<std::string>& servers() const { return servers_; }
  bool modified() const { return modified_; }

  enum class AddResult { Ignored, Invalid, Duplicate, Added };
  // Adds an address: empty or "0.0.0.0" is ignored; anything but an IPv4
  // address is refused; one already listed is a duplicate.
  AddResult Add(const std::string& text);
  bool Remove(size_t index);
  // The check window's Add: every server of `list` the list lacks.
  void AddMissing(const std::vector<std::string>& list);
  // The check window's Replace: the list becomes `list` (not when empty).
  void Replace(const std::vector<std::string>& list);

  // Writes NumberDNSNames and DNSName0 onward in one go when the list was
  // changed. False with the message to show when the section cannot be
  // created or the values cannot be written; nothing is written then.
  bool Save(std::string* message);

 private:
  ConfigStore& store_;
  std::string rootPath_;
  std::vector<std::string> servers_;
  bool modified_ = false;
};

// ---- Failed Messages -------------------------------------------------------

// MaxRetries that stands for "0 for unlimited".
inline constexpr uint32_t kUnlimitedRetries = 268435455;

struct IntervalFields {
  std::string days, hours, minutes;
  bool operator==(const IntervalFields&) const = default;
};

// Seconds shown as whole days, hours and minutes (leftover seconds dropped).
IntervalFields SplitInterval(uint32_t seconds);
// The fields back in seconds (an empty field counts 0; the sum stops at the
// largest DWORD); nullopt when all three are empty, so that nothing is
// written rather than an interval of zero.
std::optional<uint32_t> JoinInterval(const IntervalFields& fields);
// MaxRetries as the page shows it: 268435455 shows as "0".
std::string AttemptsText(uint32_t maxRetries);
// The page's text as MaxRetries: 0 or empty gives 268435455; anything larger
// than 268435455 means unlimited as well.
uint32_t AttemptsValue(const std::string& text);

class FailedMessagesPage {
 public:
  explicit FailedMessagesPage(ConfigStore& store) : store_(store) {}
  // A missing value leaves its fields empty.
  void Load();
  // Writes MaxRetries and RetryInterval when the section exists (else
  // nothing, and true). False with the message when the write is refused.
  bool Save(std::string* message);

  std::string attempts;
  IntervalFields interval;

 private:
  ConfigStore& store_;
};

// ---- Server Log --------------------------------------------------------------

inline constexpr uint32_t kDefaultLogSize = 10;  // MB
inline constexpr uint32_t kMaxLogSize = 100;
inline constexpr size_t kLogTailBytes = 4096;

class ServerLogPage {
 public:
  explicit ServerLogPage(ConfigStore& store) : store_(store) {}
  // LogSizeInMB (10 when missing): above 0 the log is on. The size field
  // shows 1 to 100; a stored 0 shows the default for when the log is
  // switched on again.
  void Load();
  uint32_t StoredValue() const { return enabled ? size : 0; }
  // Writes LogSizeInMB (0 when the log is off). False with the message when
  // the write is refused.
  bool Save(std::string* message);

  bool enabled = true;
  uint32_t size = kDefaultLogSize;

 private:
  ConfigStore& store_;
};

// The relay log in the relay's root folder.
std::string RelayLogPath(const std::string& rootPath);
// The end of a log for the view: its last `bytes` bytes, starting after the
// first line break within them when the file is longer (the first line is
// cut), with CR LF turned into LF. nullopt when it cannot be read.
std::optional<std::string> ReadLogTail(const std::string& path, size_t bytes = kLogTailBytes);
// Empties the log (creates it when missing).
bool ClearLog(const std::string& path, std::string* error);

}  // namespace kv::relaycfg
