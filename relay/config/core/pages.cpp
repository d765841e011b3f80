/*
 * Holds the logic behind the property pages apart from any window: Load turns stored values into
 * editable fields, and Save turns the fields back into values and writes them. The pages share no
 * state except the store, and each writes its own values. A refused write gives false and a
 * message made of a fixed text and the reason. The log's path, tail and clearing are handled by
 * free functions at the end.
 */
#include "relay/config/core/pages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "relay/server/relay_settings.h"
#include "shared/machine_settings.h"

namespace kv::relaycfg {

using kv::settings::DwordValue;
using kv::settings::StringValue;

namespace {

std::string WithReason(const char* text, LONG rc) { return std::string(text) + "\n\n" + kv::shared::SettingsErrorText(rc); }

// Leading digits of a field, saturating far above any DWORD.
uint64_t Digits(const std::string& text) {
  // Reading stops at the first character that is not a digit, so "12x" gives 12 and "" or "-5"
  // gives 0. The cap of 2^40 keeps the next step, and JoinInterval's products, within 64 bits.
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 40);
  }
  return v;
}

// The index of a value named "DNSName<n>" (n written as %d writes it).
std::optional<uint32_t> DnsNameIndex(const std::string& name) {
  static constexpr std::string_view kPrefix = "DNSName";
  if (name.size() <= kPrefix.size() || strncasecmp(name.c_str(), kPrefix.data(), kPrefix.size()) != 0)
    return std::nullopt;
  const std::string digits = name.substr(kPrefix.size());
  // UINT32_MAX has ten digits, so a longer number cannot fit. Leading zeros are turned down so
  // that DNSName01 does not count as index 1.
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const uint64_t v = Digits(digits);
  // Ten digits can still be too many: 4294967296 is rejected here. Digits does not cap a ten-digit
  // number, so the comparison sees the real value.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<std::string> NormalIpv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. It takes four
  // decimal parts, so "10.1" and host names give nullopt.
  const std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  char out[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, out, sizeof out);
  return std::string(out);
}

// ---- General ---------------------------------------------------------------

void GeneralPage::Load() {
  const auto values = store_.RelayValues();
  rootPath_ = FindText(values, "RootPath").value_or("");
  if (rootPath_.empty()) rootPath_ = kv::relay::RelayRoot("");
  servers_.clear();
  // The names are picked from the values present, so a huge count costs
  // nothing.
  const uint32_t count = FindNumber(values, "NumberDNSNames").value_or(0);
  std::map<uint32_t, std::string> byIndex;
  for (const auto& v : values) {
    const auto index = DnsNameIndex(v.name);
    // Names at or above the count are leftovers of a longer list. With a count of 3 and DNSName0,
    // DNSName2 and DNSName5 present, the list gets two entries, from 0 and 2; the gap closes.
    if (!index || *index >= count) continue;
    if (auto text = FindText({v}, v.name)) byIndex.emplace(*index, *text);
  }
  // The map orders by number, so index 10 follows 2 whatever order the store listed them in.
  for (auto& [i, s] : byIndex) servers_.push_back(std::move(s));
  modified_ = false;
}

GeneralPage::AddResult GeneralPage::Add(const std::string& text) {
  if (text.empty() || text == "0.0.0.0") return AddResult::Ignored;
  // The normal form is what gets compared and stored; entries that came from Load keep their
  // stored spelling.
  const auto address = NormalIpv4(text);
  if (!address) return AddResult::Invalid;
  if (*address == "0.0.0.0") return AddResult::Ignored;
  if (std::find(servers_.begin(), servers_.end(), *address) != servers_.end()) return AddResult::Duplicate;
  servers_.push_back(*address);
  modified_ = true;
  return AddResult::Added;
}

bool GeneralPage::Remove(size_t index) {
  if (index >= servers_.size()) return false;
  // Later servers move down by one, so a caller removing several by index has to start from the
  // highest.
  servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(index));
  modified_ = true;
  return true;
}

void GeneralPage::AddMissing(const std::vector<std::string>& list) {
  for (const auto& s : list) {
    // The search covers servers added earlier in this loop, so a repeat within `list` goes in
    // once.
    if (std::find(servers_.begin(), servers_.end(), s) == servers_.end()) servers_.push_back(s);
  }
  modified_ = true;
}

void GeneralPage::Replace(const std::vector<std::string>& list) {
  // An empty list changes nothing, so a lookup that found no servers cannot wipe the present ones.
  if (list.empty()) return;
  servers_ = list;
  modified_ = true;
}

bool GeneralPage::Save(std::string* message) {
  if (!modified_) return true;
  if (LONG rc = store_.CreateRelayKey(); rc != ERROR_SUCCESS) {
    if (message) *message = WithReason(kKeyNotAccessibleText, rc);
    return false;
  }
  std::vector<kv::settings::Value> values;
  values.push_back(DwordValue("NumberDNSNames", static_cast<DWORD>(servers_.size())));
  // Numbering starts at 0 without gaps. When the list shrinks from three to two, the old DNSName2
  // is not deleted; the count of 2, written in the same call, makes Load pass over it.
  for (size_t i = 0; i < servers_.size(); ++i) values.push_back(StringValue("DNSName" + std::to_string(i), servers_[i]));
  if (LONG rc = store_.WriteRelayValues(values); rc != ERROR_SUCCESS) {
    if (message) *message = WithReason(kCannotSetValueText, rc);
    return false;
  }
  // Cleared only after the write succeeded, so a refused Save can be tried again.
  modified_ = false;
  return true;
}

// ---- Failed Messages -------------------------------------------------------

IntervalFields SplitInterval(uint32_t r) {
  // Each field is the total in its unit less the part the larger units cover. 93784 seconds give 1
  // day, 26 - 24 = 2 hours and 1563 - 1560 = 3 minutes. The last 4 seconds are dropped, so saving
  // the fields gives 93780.
  return {std::to_string(r / 86400), std::to_string(r / 3600 - (r / 86400) * 24),
          std::to_string(r / 60 - (r / 3600) * 60)};
}

std::optional<uint32_t> JoinInterval(const IntervalFields& f) {
  // With all three fields empty there is no interval to write, and Save leaves the stored one
  // alone. A single filled field is enough; the others count as 0.
  if (f.days.empty() && f.hours.empty() && f.minutes.empty()) return std::nullopt;
  const uint64_t total = Digits(f.minutes) * 60 + Digits(f.hours) * 3600 + Digits(f.days) * 86400;
  // Fields are not held to their usual range: 90 minutes is 5400 seconds and loads again as 1 hour
  // 30. The sum is made in 64 bits and capped, as 49711 days already exceed UINT32_MAX.
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

std::string AttemptsText(uint32_t maxRetries) {
  return maxRetries == kUnlimitedRetries ? "0" : std::to_string(maxRetries);
}

uint32_t AttemptsValue(const std::string& text) {
  const uint64_t v = Digits(text);
  // Zero, an empty field and text without leading digits all mean unlimited, matching the "0" that
  // AttemptsText shows for it.
  return v == 0 || v > kUnlimitedRetries ? kUnlimitedRetries : static_cast<uint32_t>(v);
}

void FailedMessagesPage::Load() {
  const auto values = store_.RelayValues();
  const auto retries = FindNumber(values, "MaxRetries");
  attempts = retries ? AttemptsText(*retries) : "";
  const auto seconds = FindNumber(values, "RetryInterval");
  interval = seconds ? SplitInterval(*seconds) : IntervalFields{};
}

bool FailedMessagesPage::Save(std::string* message) {
  // Without the section nothing is written and the result is still true; unlike the General and
  // Server Log pages, this one does not create it.
  if (!store_.RelayKeyExists()) return true;
  std::vector<kv::settings::Value> values{DwordValue("MaxRetries", AttemptsValue(attempts))};
  if (auto seconds = JoinInterval(interval)) values.push_back(DwordValue("RetryInterval", *seconds));
  if (LONG rc = store_.WriteRelayValues(values); rc != ERROR_SUCCESS) {
    if (message) *message = WithReason(kCannotSetValueText, rc);
    return false;
  }
  return true;
}

// ---- Server Log --------------------------------------------------------------

void ServerLogPage::Load() {
  const uint32_t stored = FindNumber(store_.RelayValues(), "LogSizeInMB").value_or(kDefaultLogSize);
  enabled = stored > 0;
  // A stored 0 means the log is off, yet the size field gets the default so that it has a usable
  // number when the log is switched on.
  size = stored == 0 ? kDefaultLogSize : std::min(stored, kMaxLogSize);
}

bool ServerLogPage::Save(std::string* message) {
  if (LONG rc = store_.CreateRelayKey(); rc != ERROR_SUCCESS) {
    if (message) *message = WithReason(kKeyNotAccessibleText, rc);
    return false;
  }
  if (LONG rc = store_.WriteRelayValues({DwordValue("LogSizeInMB", StoredValue())}); rc != ERROR_SUCCESS) {
    if (message) *message = WithReason(kCannotSetValueText, rc);
    return false;
  }
  return true;
}

std::string RelayLogPath(const std::string& rootPath) {
  kv::relay::RelaySettings settings;
  settings.rootPath = rootPath;
  // The log path is built from a root that ends in a slash, so one is added where it is missing.
  if (settings.rootPath.empty() || settings.rootPath.back() != '/') settings.rootPath += '/';
  return settings.RelayLogPath();
}

std::optional<std::string> ReadLogTail(const std::string& path, size_t bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Only a regular file has a size from which the start of the tail can be worked out. An empty
  // file gives an empty text, not nullopt.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const bool cut = size > bytes;
  const off_t start = cut ? static_cast<off_t>(size - bytes) : 0;
  std::string text(cut ? bytes : static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    // A read may return less than asked, so the loop goes on from where it got to. Zero means the
    // file shrank after fstat; the resize below then drops the unread part. Lines appended
    // meanwhile are not included.
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (cut) {
    // A cut usually lands inside a line, so text up to the first line end goes: "ror\r\nnext\r\n"
    // becomes "next\r\n". Without a line end the piece is kept whole.
    if (const size_t crlf = text.find("\r\n"); crlf != std::string::npos) text.erase(0, crlf + 2);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool ClearLog(const std::string& path, std::string* error) {
  // Truncating empties the file in place instead of replacing it, so a process that has it open
  // keeps the same file. A missing log is created empty and counts as cleared.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace kv::relaycfg
