// The online help: pages named topic + ".html" under a base address
// (General\HelpURL, machine-wide; built in: the "help" folder beside the
// program), opened with the desktop's browser through xdg-open.
#pragma once
#include <optional>
#include <string>

#include "shared/machine_settings.h"

namespace kv::shared {

// Help topics by their identifier.
namespace help {
inline constexpr int kIndex = 62000;
inline constexpr int kCsvDb = 62001;
inline constexpr int kFieldTypes = 62002;
inline constexpr int kFilters = 62003;
inline constexpr int kQuickStart = 62004;
inline constexpr int kAttachingFiles = 62005;
inline constexpr int kOdbcDb = 62006;
inline constexpr int kConditionals = 62007;
inline constexpr int kRelayCfg = 62008;
inline constexpr int kUndeliveredMessages = 62009;
inline constexpr int kDatabases = 62010;
inline constexpr int kAccessDb = 62011;
inline constexpr int kExcelDb = 62012;
inline constexpr int kOptions = 62013;
inline constexpr int kPop3ServerLogon = 62014;
inline constexpr int kMergeInfo = 62015;
inline constexpr int kMergeInfoGeneral = 62016;
}  // namespace help

// The topic text of an identifier; nullopt for an unknown one.
std::optional<std::string> HelpTopic(int topicId);

struct HelpOptions {
  std::string fallbackTopic = "index";  // for an unknown identifier
  bool alwaysAppendHtml = false;        // else only when the topic holds no ".html"
};
// The mailer's, the scheduler's and the relay configuration program's.
HelpOptions MailerHelpOptions();
HelpOptions SchedulerHelpOptions();
HelpOptions RelayConfigHelpOptions();

// The built-in base: file:// URL of the "help" folder beside the program.
std::string BuiltInHelpBase();
// HelpURL, or the built-in base when it is missing, empty or too long.
std::string HelpBase(const CMachineSettings& machine = CMachineSettings());
// base + topic (+ ".html").
std::string HelpPageUrl(const std::string& base, int topicId, const HelpOptions& options);

// Opens the page; false with "Unable to display help: " and the reason in
// *message when it could not be opened.
bool ShowHelpPage(int topicId, const HelpOptions& options, std::string* message,
                  const CMachineSettings& machine = CMachineSettings());
// The pages open in the user's own browser, which this program neither owns
// nor closes: nothing to do when the program ends.
void CloseHelpViewer();

}  // namespace kv::shared
