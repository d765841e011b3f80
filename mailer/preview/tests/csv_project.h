// A project over a small CSV file made by the test, with the application's
// script manager bound to it, in a private folder removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/KvEngineInProcess.h"
#include "engine/KvEngineLib.h"
#include "mailer/preview/preview.h"

namespace kv::mailer::preview::test {

inline HRESULT EngineParser(ComPtr<IKvParser>* out) { return kv::engine::CreateEngineObject(CLSID_KvParser, out); }

class CsvProject : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvpreviewtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("KORVO_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
    project_->put_ScriptLanguage(Bstr(u"KvMailer"));
    project_->put_ScriptOpenDelim(Bstr(u"<%"));
    project_->put_ScriptCloseDelim(Bstr(u"%>"));
    ASSERT_EQ(project_->get_DataProvider(provider_.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvScriptManager, &manager_), S_OK);
    ASSERT_EQ(manager_->putref_Project(project_.get()), S_OK);
  }
  void TearDown() override {
    if (provider_) provider_->CloseDb();
    if (project_) project_->Close();
    std::filesystem::remove_all(dir_);
  }

  // Opens `rows` (a header line and records, lines ending in CR LF) as the
  // project's source; the cursor is on the first record.
  void OpenCsv(const std::string& rows) {
    const auto csv = dir_ / "recipients.csv";
    std::ofstream(csv, std::ios::binary) << rows;
    provider_->put_FirstRowHeader(VARIANT_TRUE);
    ASSERT_EQ(provider_->OpenDb(Bstr::FromUtf8(csv.string()), dtCsv), S_OK);
  }
  void Set(HRESULT (IKvProject::*put)(const Bstr&), const std::string& v) {
    ASSERT_EQ((project_.get()->*put)(Bstr::FromUtf8(v)), S_OK);
  }
  LONG Position() {
    LONG p = -9;
    provider_->get_AbsolutePosition(&p);
    return p;
  }
  std::string File(const std::string& name, const std::string& bytes = "x") {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  std::filesystem::path dir_;
  ComPtr<IKvProject> project_;
  ComPtr<IKvDataProvider> provider_;
  ComPtr<IKvScriptManager> manager_;
};

}  // namespace kv::mailer::preview::test
