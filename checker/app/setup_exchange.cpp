/*
 * Moves the Setup page's settings between the controls and the record, and derives from that
 * record the one a run uses. ToRecord parses the interval before it touches anything else, and
 * FromRecord writes the same nine fields back. RunSettings then splits the server text into host
 * and port on a copy. The rest describes the file dialogs, completes chosen file names and words
 * the About text.
 */
#include "checker/app/setup_exchange.h"

#include "checker/core/config_file.h"

#include <climits>
#include <cstdio>

namespace kv::checker::app {

// The bounds are the full 32-bit range, so a negative interval is accepted here.
std::optional<int32_t> ParseInterval(std::string_view s) { return ParseWholeNumber(s, INT32_MIN, INT32_MAX); }

bool ToRecord(ISetupFields& f, CheckerSettings* r) {
  std::optional<int32_t> interval = ParseInterval(f.Get(Field::Interval));
  if (!interval) {
    r->interval = 0;
    f.Beep();
    f.Focus(Field::Interval);
    return false;
  }
  r->interval = *interval;
  r->exclusionListFile = f.Get(Field::ExclusionList);
  r->logFile = f.Get(Field::LogFile);
  r->server = f.Get(Field::Server);
  r->login = f.Get(Field::Login);
  r->password = f.Get(Field::Password);
  r->unsubscribeWords = f.Get(Field::UnsubscribeWords);
  // Any text other than "1", even an empty one, counts as off.
  r->removeAllMessages = f.Get(Field::RemoveAll) == "1";
  r->bouncedWords = f.Get(Field::BouncedWords);
  return true;
}

void FromRecord(const CheckerSettings& r, ISetupFields& f) {
  f.Set(Field::Interval, std::to_string(r.interval));
  f.Set(Field::ExclusionList, r.exclusionListFile);
  f.Set(Field::LogFile, r.logFile);
  f.Set(Field::Server, r.server);
  f.Set(Field::Login, r.login);
  f.Set(Field::Password, r.password);
  f.Set(Field::UnsubscribeWords, r.unsubscribeWords);
  f.Set(Field::RemoveAll, r.removeAllMessages ? "1" : "0");
  f.Set(Field::BouncedWords, r.bouncedWords);
}

void SplitServer(const std::string& text, std::string* host, uint16_t* port) {
  *host = text;
  *port = 110;
  // "pop:995" gives host "pop" and port 995. "::1" has a second colon, so it stays whole as the
  // host on port 110, as does ":995", which has no host.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || text.find(':', colon + 1) != std::string::npos) return;
  std::string_view digits = std::string_view(text).substr(colon + 1);
  // Five digits reach 99999 at most, so v cannot overflow before the range check below.
  if (digits.empty() || digits.size() > 5) return;
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return;
  *host = text.substr(0, colon);
  *port = static_cast<uint16_t>(v);
}

CheckerSettings RunSettings(const CheckerSettings& record) {
  CheckerSettings s = record;
  // Only the copy is split; the record keeps the server text as typed, port included.
  SplitServer(record.server, &s.server, &s.port);
  return s;
}

FileDialogSpec DialogSpec(FileDialog which) {
  static constexpr const char* kConfigFilter = "Configuration files (*.cfg)|*.cfg|All files (*.*)|*";
  switch (which) {
    case FileDialog::OpenConfig: return {false, "", "cfg", kConfigFilter};
    case FileDialog::SaveConfig:
    case FileDialog::SaveConfigAs: return {true, "", "cfg", kConfigFilter};
    case FileDialog::ExclusionList: return {true, "exlist", "csv", "CSV files (*.csv)|*.csv|All files (*.*)|*"};
    case FileDialog::LogFile: return {true, "ravelin", "log", "Log files (*.log)|*.log|All files (*.*)|*"};
  }
  return {false, "", "", ""};
}

}  // namespace kv::checker::app

#include <ctime>

namespace kv::checker::app {

std::string WithDefaultExtension(const std::string& path, const char* ext) {
  if (path.empty() || ext == nullptr || *ext == '\0') return path;
  size_t slash = path.rfind('/');
  // Only the part after the last slash is searched, so a dot in a folder name does not count:
  // "/a.d/list" with "csv" becomes "/a.d/list.csv".
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name.find('.') != std::string_view::npos) return path;
  return path + "." + ext;
}

std::string AboutVersionText(int64_t lastWriteTime) {
  std::time_t t = static_cast<std::time_t>(lastWriteTime);
  std::tm tm{};
  if (lastWriteTime <= 0 || localtime_r(&t, &tm) == nullptr) return "Version 3.0";
  char buf[64];
  // tm_mon counts from 0 and tm_year from 1900, so 0 prints as 01 and 100 as 2000.
  std::snprintf(buf, sizeof buf, "Version %i.%i\nDate: %02i/%02i/%4i", 3, 0, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900);
  return buf;
}

}  // namespace kv::checker::app
