/*
 * Callers get null, false or an empty text or list here instead of an engine error code.
 * ProjectProvider is the base for the CSV check, the field names and the record set state, each of
 * which fetches the provider afresh. The Session overloads at the end only unwrap
 * session.project() and forward to the IKvProject versions, so the handling of a null project
 * stays in one place.
 */
#include "mailer/editing/project_reads.h"

#include "mailer/document/source_openers.h"
#include "platform/com/bstr.h"

namespace kv::mailer {

ComPtr<IKvDataProvider> ProjectProvider(IKvProject* project) {
  ComPtr<IKvDataProvider> dp;
  if (!project || FAILED(project->get_DataProvider(dp.ReleaseAndGetAddressOf()))) return nullptr;
  return dp;
}

bool IsCsvProject(IKvProject* project) {
  VARIANT_BOOL open = VARIANT_FALSE;
  if (!project || FAILED(project->get_IsProjectOpen(&open)) || open != VARIANT_TRUE) return false;
  auto dp = ProjectProvider(project);
  int32_t type = 0;
  return dp && SUCCEEDED(dp->get_DatabaseType(&type)) && type == dtCsv;
}

std::vector<std::u16string> ProjectFieldNames(IKvProject* project) {
  auto dp = ProjectProvider(project);
  auto names = document::FieldNames(dp.get());
  return names ? std::move(*names) : std::vector<std::u16string>{};
}

bool ProjectRecordSetOpen(IKvProject* project) {
  auto provider = ProjectProvider(project);
  VARIANT_BOOL open = VARIANT_FALSE;
  return provider && SUCCEEDED(provider->get_IsRstOpen(&open)) && open != VARIANT_FALSE;
}

std::u16string ProjectLanguage(IKvProject* project) {
  Bstr language;
  if (project) project->get_ScriptLanguage(&language);
  return language.str();
}

std::u16string ParserKeywords(IKvParser* parser) {
  ComPtr<IStrColl> words;
  LONG count = 0;
  if (!parser || FAILED(parser->get_Keywords(words.ReleaseAndGetAddressOf())) || !words ||
      FAILED(words->get_Count(&count)))
    return {};
  std::u16string joined;
  // The collection counts from 1, so a count of 3 reads items 1, 2 and 3. An item that fails ends
  // the loop, and the words joined so far are still returned.
  for (LONG i = 1; i <= count; ++i) {
    Bstr w;
    if (FAILED(words->get_Item(i, &w))) break;
    if (!joined.empty()) joined += u'\n';
    joined += w.str();
  }
  return joined;
}

ComPtr<IKvDataProvider> ProjectProvider(const document::Session& session) { return ProjectProvider(session.project()); }

std::vector<std::u16string> ProjectFieldNames(const document::Session& session) {
  return ProjectFieldNames(session.project());
}

bool ProjectRecordSetOpen(const document::Session& session) { return ProjectRecordSetOpen(session.project()); }

std::u16string ProjectLanguage(const document::Session& session) { return ProjectLanguage(session.project()); }

}  // namespace kv::mailer
