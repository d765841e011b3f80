// Loading, registering and creating the control for its tests, with the
// settings store in a scratch folder of the test's own.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "editor/KvEditLib.h"

namespace kv::edit::test {

inline std::string MakeScratchDir(const std::string& name) {
  const char* tmp = getenv("KV_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / (name + "." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("KORVO_SETTINGS_DIR", dir.c_str(), 1);
  return dir.string();
}

// One folder per test process, emptied when it is first made.
inline std::string ScratchSettingsDir(const std::string& name) {
  static const std::string dir = MakeScratchDir(name);
  return dir;
}
inline std::string LibraryFile() { return std::string(KV_BIN_DIR) + "/libkvedit.so"; }

// Registers the library (once) and creates a control by its ProgID.
inline ComPtr<IKvTextEdit> CreateControl() {
  static bool registered = [] {
    std::string err;
    auto reg = reinterpret_cast<DllRegisterServerFn>(kv::LoadLibrarySymbol(LibraryFile(), "DllRegisterServer", &err));
    EXPECT_TRUE(reg) << err;
    return reg && reg() == S_OK;
  }();
  EXPECT_TRUE(registered);
  ComPtr<IKvTextEdit> edit;
  EXPECT_EQ(kv::CreateInstance(u"Kvedit.KvTextEdit", &edit), S_OK);
  return edit;
}

// An event sink that counts OnChange.
struct ChangeSink final : ComObject<ChangeSink, IDispatch> {
  int changes = 0;
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, WORD, std::vector<Variant>&, Variant*) override {
    if (id == dispid::KvTextEditEvents::OnChange) ++changes;
    return S_OK;
  }
};

}  // namespace kv::edit::test
