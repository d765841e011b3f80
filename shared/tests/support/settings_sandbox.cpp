/*
 * Gives a test its own settings and runtime folders by pointing two environment variables into a
 * fresh folder. The constructor saves the old values before it sets the new ones; the destructor
 * puts them back and then deletes the folder. The environment belongs to the whole process, so
 * sandboxes that overlap must end in reverse order.
 */
#include "shared/tests/support/settings_sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace kv::shared::test {
namespace {

// Copies the text, since a later setenv may invalidate getenv's pointer, and keeps an unset
// variable apart from an empty one.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void Restore(const char* name, const std::optional<std::string>& old) {
  if (old)
    setenv(name, old->c_str(), 1);
  else
    unsetenv(name);
}

}  // namespace

SettingsSandbox::SettingsSandbox() {
  std::string base = GetEnv("KV_TEST_TMP").value_or("/tmp");
  std::filesystem::create_directories(base);
  std::string templ = base + "/shared.XXXXXX";
  // mkdtemp writes the final name over the X's in place, so dir_ is taken from templ afterwards.
  if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed under " << base;
  dir_ = templ;
  std::filesystem::create_directories(settingsDir());
  std::filesystem::create_directories(runtimeDir());
  chmod(runtimeDir().c_str(), 0700);
  oldSettings_ = GetEnv("KORVO_SETTINGS_DIR");
  oldRuntime_ = GetEnv("KORVO_RUNTIME_DIR");
  setenv("KORVO_SETTINGS_DIR", settingsDir().c_str(), 1);
  setenv("KORVO_RUNTIME_DIR", runtimeDir().c_str(), 1);
}

SettingsSandbox::~SettingsSandbox() {
  Restore("KORVO_SETTINGS_DIR", oldSettings_);
  Restore("KORVO_RUNTIME_DIR", oldRuntime_);
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SettingsSandbox::UseSettingsDir(const std::string& path) { setenv("KORVO_SETTINGS_DIR", path.c_str(), 1); }

}  // namespace kv::shared::test
