/*
 * Turns a topic identifier into a page address and hands it to the desktop to open. ShowHelpPage
 * drives the path: HelpBase picks the stored or the built-in base, HelpPageUrl joins it to the
 * topic text or the fallback, and OpenDocument gets the result. Nothing is remembered between
 * calls.
 */
#include "shared/help_launcher.h"

#include "platform/sys/sys.h"
#include "platform/text/text.h"
#include "shared/sending_settings.h"

namespace kv::shared {
namespace {
// The settings field that holds the base address takes up to 260 bytes.
constexpr size_t kMaxHelpBase = 260;
}  // namespace

std::optional<std::string> HelpTopic(int topicId) {
  static const char* const kTopics[] = {
      "index",    "csv_db",   "fieldtypes", "filters",    "quickstart", "attaching_files",
      "odbc_db",  "conditionals", "relaycfg", "undeliv_msg", "databases", "access_db",
      "excel_db", "options",  "pop3_server_logon", "merge_info", "merge_info.html#general"};
  // The distance from kIndex is the array index, so kTopics must keep the order of the help
  // constants: 62008 - 62000 = 8 gives "relaycfg".
  const int i = topicId - help::kIndex;
  if (i < 0 || i >= static_cast<int>(std::size(kTopics))) return std::nullopt;
  return kTopics[i];
}

HelpOptions MailerHelpOptions() { return {}; }
HelpOptions SchedulerHelpOptions() { return {"scheduler", true}; }
HelpOptions RelayConfigHelpOptions() { return {"index", true}; }

std::string BuiltInHelpBase() {
  std::string dir = kv::sys::ExecutableDir();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return "file://" + dir + "help/";
}

std::string HelpBase(const CMachineSettings& machine) {
  std::string base = machine.GetString(setting::HelpURL.section, setting::HelpURL.name, "");
  // The longest stored base accepted is 259 bytes.
  if (base.empty() || base.size() >= kMaxHelpBase) return BuiltInHelpBase();
  return base;
}

std::string HelpPageUrl(const std::string& base, int topicId, const HelpOptions& options) {
  const std::string topic = HelpTopic(topicId).value_or(options.fallbackTopic);
  // No separator is added here, so the base has to bring its own trailing '/'.
  std::string url = base + topic;
  // "merge_info" gains the suffix; "merge_info.html#general" already names its page and gains it
  // only when the options force it.
  if (options.alwaysAppendHtml || kv::text::ToLowerAscii(topic).find(".html") == std::string::npos) url += ".html";
  return url;
}

bool ShowHelpPage(int topicId, const HelpOptions& options, std::string* message, const CMachineSettings& machine) {
  const std::string url = HelpPageUrl(HelpBase(machine), topicId, options);
  std::string why;
  if (kv::sys::OpenDocument(url, &why)) return true;
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  if (message) *message = "Unable to display help: " + why;
  return false;
}

void CloseHelpViewer() {}

}  // namespace kv::shared
