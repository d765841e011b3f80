// What the CSV editor, the filter dialog and the insert dialogs read of the
// project and the engine without a window: the project's data provider and
// whether it is a CSV file, its field names, the script language, and the
// merge language's keywords for the editor's colouring.
#pragma once
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/document/session.h"

namespace kv::mailer {

// The project's data provider (null when it has none).
ComPtr<IKvDataProvider> ProjectProvider(IKvProject* project);
// A project is open and its data source is a CSV file ("Edit data" shows).
bool IsCsvProject(IKvProject* project);
// The field names of the project's data source (empty while none is open).
std::vector<std::u16string> ProjectFieldNames(IKvProject* project);
// The project's record set is open.
bool ProjectRecordSetOpen(IKvProject* project);
// The project's script language ("" without a project).
std::u16string ProjectLanguage(IKvProject* project);
// The same reads of the session's project, for the windows: they hand the
// library the session, never its engine objects.
ComPtr<IKvDataProvider> ProjectProvider(const document::Session& session);
std::vector<std::u16string> ProjectFieldNames(const document::Session& session);
bool ProjectRecordSetOpen(const document::Session& session);
std::u16string ProjectLanguage(const document::Session& session);

// The merge language's keywords, one a line ("" when the parser has none).
std::u16string ParserKeywords(IKvParser* parser);

}  // namespace kv::mailer
