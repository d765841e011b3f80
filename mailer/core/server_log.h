// The Server Log page: the local relay's list of messages it gave up on for
// the open project, read from RootPath/LOGS/<ProjectId>.csv.
//
// The project identifier comes from the project file, so it is accepted
// only in the form the engine writes (a GUID, 8-4-4-4-12 hexadecimal
// digits); anything else gives no path and no Server Log. The file is read
// without any lock, so the relay keeps appending while the page refreshes.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mailer/core/send_feedback.h"

namespace kv::mailer {

bool IsProjectGuid(const std::string& projectId);
// RootPath + "/LOGS/" + id + ".csv"; nullopt for an empty root or an id that
// is not a GUID.
std::optional<std::string> FailureFilePath(const std::string& rootPath, const std::string& projectId);

struct FailureFileLimits {
  size_t maxLineBytes = 4096;      // a longer line is cut there (the rest of it skipped)
  size_t maxLines = 100000;        // lines beyond are not shown (nor counted)
};

// The lines of the failure file; empty when it cannot be opened.
std::vector<std::string> ReadFailureFile(const std::string& path, const FailureFileLimits& limits = {});

struct ColouredLine {
  std::string text;
  LogColour colour;
};
// The page's whole content for these failure lines: heading, the lines, the
// count. Lines carry no time prefix.
std::vector<ColouredLine> ServerLogPage(const std::vector<std::string>& failures);

}  // namespace kv::mailer
