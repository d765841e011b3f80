#include "engine/src/project/connection_cipher.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/src/codec/base64.h"
#include "engine/src/codec/md5.h"
#include "platform/com/bstr.h"
#include "platform/settings/settings.h"

namespace kv::engine {

namespace {
// The text whose hash keys the cipher unless the setting names another one.
constexpr const char* kDefaultKeyText = "Korvo Mailer project connection";

// The base provider derives a 40-bit RC4 key: the first five bytes of the
// hash followed by eleven zero bytes of salt.
void DeriveKey(const std::string& keyText, uint8_t key[16]) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size());
  uint8_t digest[16];
  Md5Final(digest, &ctx);
  std::memset(key, 0, 16);
  std::memcpy(key, digest, 5);
}
}  // namespace

std::string ConnectionKeyText() {
  kv::settings::Key k;
  if (kv::settings::Key::Open(kv::settings::Hive::LocalMachine, "Software\\Korvo Software\\Korvo Mailer\\General",
                              false, &k) == ERROR_SUCCESS) {
    std::string text;
    if (k.QueryString("ConnectionKeyText", &text) == ERROR_SUCCESS && !text.empty()) return text;
  }
  return kDefaultKeyText;
}

void Rc4(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (size_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % keyLength]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  size_t i = 0, j = 0;
  for (size_t n = 0; n < length; ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[n] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

std::string ProtectConnectionText(const std::u16string& plain, const std::string& keyText) {
  std::vector<uint8_t> bytes;
  bytes.reserve((plain.size() + 1) * 2);
  for (char16_t c : plain) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  uint8_t key[16];
  DeriveKey(keyText, key);
  Rc4(key, sizeof key, bytes.data(), bytes.size());
  std::string out;
  AppendBase64(out, bytes.data(), bytes.size());
  return out;
}

std::u16string ReadConnectionText(const std::u16string& stored, const std::string& keyText) {
  const std::string narrow = kv::Utf16ToUtf8(stored);
  if (!IsBase64Text(narrow)) return stored;
  CBase64Codec codec;
  if (!codec.Decode(narrow.data(), static_cast<uint32_t>(narrow.size()))) return stored;
  // The codec counts a padded last group as three bytes: keep only the bytes
  // the characters really carry.
  size_t sextets = 0;
  for (char c : narrow)
    if (c != '=' && !codec.IsBlank(static_cast<uint8_t>(c))) ++sextets;
  const size_t length = std::min<size_t>(sextets * 3 / 4, codec.DecodedLength());
  std::vector<uint8_t> bytes(codec.GetDecoded(), codec.GetDecoded() + length);
  // A plain text can look like base64 (a DSN name of letters, say): only a
  // value that deciphers to a whole, zero-terminated UTF-16 text with no
  // other zero character is the protected form.
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return stored;
  uint8_t key[16];
  DeriveKey(keyText, key);
  Rc4(key, sizeof key, bytes.data(), bytes.size());
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) {
      if (i + 2 != bytes.size()) return stored;
      return text;
    }
    text.push_back(c);
  }
  return stored;  // no terminating zero
}

}  // namespace kv::engine
