// Engine objects for the editing tests: a data provider over a CSV file
// written for the test, and the built-in language's parser.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/KvEngineInProcess.h"

namespace kv::mailer::editing::test {

// The process id separates test programs running at the same time, and the counter separates calls
// within one. The first call in process 4711 may give /tmp/editing_4711_0_data.csv. The result of
// mkdir is ignored because the directory usually exists.
inline std::string ScratchPath(const std::string& name) {
  static std::atomic<int> seq{0};
  const char* tmp = std::getenv("KV_TEST_TMP");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  mkdir(dir.c_str(), 0755);
  return dir + "/editing_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" + name;
}

// Binary mode keeps \r\n as written, and the stream's destructor closes the file, so it is
// complete when the function returns.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A provider opened on a new CSV file holding `bytes`.
inline ComPtr<IKvDataProvider> OpenCsv(const std::string& bytes, std::string* path = nullptr, bool header = true) {
  std::string p = ScratchPath("data.csv");
  WriteFile(p, bytes);
  if (path) *path = p;
  ComPtr<IKvDataProvider> provider;
  EXPECT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &provider), S_OK);
  // The header setting goes in before OpenDb, so that it is in place when the file is opened.
  provider->put_FirstRowHeader(header ? VARIANT_TRUE : VARIANT_FALSE);
  EXPECT_EQ(provider->OpenDb(Bstr::FromUtf8(p), dtCsv), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  return provider;
}

inline ComPtr<IKvParser> NewParser() {
  ComPtr<IKvParser> parser;
  EXPECT_EQ(kv::engine::CreateEngineObject(CLSID_KvParser, &parser), S_OK);
  return parser;
}

inline ComPtr<IKvScriptPlugin> BuiltInPlugin() {
  ComPtr<IKvScriptPlugin> plugin;
  // The plug-in is another interface of the parser object. Its own reference keeps that object
  // alive after the temporary parser pointer is gone.
  EXPECT_EQ(NewParser().As(&plugin), S_OK);
  return plugin;
}

}  // namespace kv::mailer::editing::test
