// Importing a legacy project archive into the application's project: the
// archive is read whole first, so a damaged file leaves the project closed
// instead of half-imported; then a new project gets the archive's members,
// the built-in language with "{" and "}" as its delimiters, the charset of
// the ANSI code page, and the archive's data source.
#pragma once
#include <optional>
#include <span>
#include <string>

#include "engine/KvEngineLib.h"
#include "mailer/document/legacy_archive.h"
#include "mailer/document/session.h"

namespace kv::mailer::document {

struct LegacyImportEnv {
  // Web charset name for the ANSI code page, from the application's
  // code-page table; nullopt leaves the project's charset as it is.
  std::optional<std::u16string> charset;
  LegacyLimits limits;
};

// The web charset name of the ANSI code page ("utf-8" here, normally).
std::optional<std::u16string> AnsiWebCharset();

struct ImportResult {
  enum class Status {
    Imported,        // project and data source
    ArchiveRefused,  // the archive could not be read: the project is closed
    ProjectFailed,   // the engine refused the new project or a member
    SourceFailed,    // the members are in the project, the data source is not open
  };
  Status status = Status::Imported;
  std::u16string message;  // for the user, with every status but Imported
  bool ok() const { return status == Status::Imported; }
};

// Converts a read archive into a new project on `project`.
ImportResult ImportLegacyProject(IKvProject* project, const LegacyProject& legacy, const LegacyImportEnv& env);

// Reads an archive file's bytes (magic included) and imports it.
ImportResult ImportLegacyArchive(IKvProject* project, std::span<const uint8_t> file, const LegacyImportEnv& env);

// The same from a path. The file is read up to what the limits allow.
ImportResult ImportLegacyFile(IKvProject* project, const std::string& path, const LegacyImportEnv& env);
// The same into the session's project.
ImportResult ImportLegacyFile(Session& session, const std::string& path, const LegacyImportEnv& env);

// The connection text of a legacy ODBC source ("DSN=name" or
// "FileDSN=path"); `fileDsnError` receives the reader's message when a file
// data source cannot be read. An unknown form gives an empty text.
std::u16string LegacyOdbcConnection(std::u16string_view source, std::u16string* fileDsnError);

}  // namespace kv::mailer::document
