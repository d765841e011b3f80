/*
 * Carries the colours and find settings between the editor's structures and the current user's
 * settings store. Paths and texts are UTF-16 in the editor and are converted to UTF-8 for the
 * store. Each call opens or creates its own key, so a FindStore holds nothing but its path.
 */
#include "editor/core/store.h"

#include "platform/com/bstr.h"
#include "platform/settings/settings.h"

namespace kv::edit {

namespace st = kv::settings;

void LoadColors(std::u16string_view registryPath, ColorScheme* colors) {
  st::Key key;
  if (st::Key::Open(st::Hive::CurrentUser, kv::Utf16ToUtf8(registryPath), false, &key) != ERROR_SUCCESS) return;
  std::vector<uint8_t> bytes;
  if (key.QueryBinary("Colors", &bytes) != ERROR_SUCCESS) return;
  // The target is written only after a full decode, so the caller must fill it with defaults
  // beforehand.
  if (auto c = DecodeColors(bytes)) *colors = *c;
}

void SaveColors(std::u16string_view registryPath, const ColorScheme& colors) {
  st::Key key;
  if (st::Key::Create(st::Hive::CurrentUser, kv::Utf16ToUtf8(registryPath), &key) != ERROR_SUCCESS) return;
  key.SetBinary("Colors", EncodeColors(colors));
}

FindStore::FindStore(std::u16string_view registryPath) {
  // An empty path stays empty; with the suffix added, Available would report it as usable.
  if (!registryPath.empty()) path_ = kv::Utf16ToUtf8(registryPath) + "\\Find";
}

FindOptions FindStore::LoadOptions() const {
  FindOptions opt;
  st::Key key;
  if (!Available() || st::Key::Open(st::Hive::CurrentUser, path_, false, &key) != ERROR_SUCCESS) return opt;
  opt.wholeWord = key.GetDword("Word", 0) != 0;
  opt.matchCase = key.GetDword("Case", 0) != 0;
  opt.down = key.GetDword("Direction", 1) != 0;
  return opt;
}

std::u16string FindStore::LoadText(const char* name) const {
  st::Key key;
  if (!Available() || st::Key::Open(st::Hive::CurrentUser, path_, false, &key) != ERROR_SUCCESS) return {};
  std::string v;
  // A failed read and a stored empty text look the same to the caller.
  if (key.QueryString(name, &v) != ERROR_SUCCESS) return {};
  return kv::Utf8ToUtf16(v);
}

void FindStore::SaveText(const char* name, std::u16string_view value) {
  st::Key key;
  if (!Available() || st::Key::Create(st::Hive::CurrentUser, path_, &key) != ERROR_SUCCESS) return;
  key.SetString(name, kv::Utf16ToUtf8(value));
}

void FindStore::SaveOptions(const FindOptions& opt, bool direction) {
  st::Key key;
  if (!Available() || st::Key::Create(st::Hive::CurrentUser, path_, &key) != ERROR_SUCCESS) return;
  key.SetDword("Word", opt.wholeWord ? 1 : 0);
  key.SetDword("Case", opt.matchCase ? 1 : 0);
  // When `direction` is false the stored direction is kept, whatever opt.down holds.
  if (direction) key.SetDword("Direction", opt.down ? 1 : 0);
}

}  // namespace kv::edit
