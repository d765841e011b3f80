// What the editing windows read of the project through the library: the
// CSV source and its field names once the record set is open, the script
// language, the merge language's keywords; without a project, nothing.
#include <gtest/gtest.h>

#include "mailer/editing/project_reads.h"
#include "mailer/editing/tests/engine_support.h"
#include "platform/com/bstr.h"

namespace kv::mailer::editing::test {
namespace {

TEST(ProjectReads, CsvSourceFieldsLanguageAndKeywords) {
  kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
  ComPtr<IKvProject> project;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project), S_OK);
  EXPECT_FALSE(IsCsvProject(project.get()));
  ASSERT_EQ(project->CreateNew(Bstr(u"")), S_OK);
  ASSERT_EQ(project->put_ScriptLanguage(Bstr(u"KvMailer")), S_OK);
  EXPECT_EQ(ProjectLanguage(project.get()), u"KvMailer");
  auto provider = ProjectProvider(project.get());
  ASSERT_TRUE(provider);
  const std::string path = ScratchPath("people.csv");
  WriteFile(path, "Email,Name\r\nann@example.test,Ann\r\n");
  provider->put_FirstRowHeader(VARIANT_TRUE);
  ASSERT_EQ(provider->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
  EXPECT_TRUE(IsCsvProject(project.get()));
  EXPECT_TRUE(ProjectRecordSetOpen(project.get()));
  EXPECT_EQ(ProjectFieldNames(project.get()), (std::vector<std::u16string>{u"Email", u"Name"}));
  provider->CloseDb();
  EXPECT_FALSE(IsCsvProject(project.get()));
  EXPECT_FALSE(ProjectRecordSetOpen(project.get()));
  EXPECT_TRUE(ProjectFieldNames(project.get()).empty());
  project->Close();
  ::unlink(path.c_str());

  const std::u16string keywords = ParserKeywords(NewParser().get());
  EXPECT_NE(keywords.find(u"IF"), std::u16string::npos) << keywords.size();
}

TEST(ProjectReads, NoProjectReadsNothing) {
  EXPECT_FALSE(ProjectProvider(nullptr));
  EXPECT_FALSE(IsCsvProject(nullptr));
  EXPECT_FALSE(ProjectRecordSetOpen(nullptr));
  EXPECT_TRUE(ProjectFieldNames(nullptr).empty());
  EXPECT_EQ(ProjectLanguage(nullptr), u"");
  EXPECT_EQ(ParserKeywords(nullptr), u"");
}

}  // namespace
}  // namespace kv::mailer::editing::test
