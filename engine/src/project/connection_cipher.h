// Protection of the connection text a project file stores: the UTF-16LE
// characters and their terminating zero are enciphered with RC4 under a key
// derived from an MD5 hash of the key text, then base64-encoded.
#pragma once
#include <string>

namespace kv::engine {

// The key text: the machine-wide setting General\ConnectionKeyText under
// Software\Korvo Software\Korvo Mailer, or the engine's default text.
std::string ConnectionKeyText();

// Protected form of `plain` (base64 text).
std::string ProtectConnectionText(const std::u16string& plain, const std::string& keyText);
// The connection text a stored value stands for: a value that is not the
// protected form of a text is taken as it stands.
std::u16string ReadConnectionText(const std::u16string& stored, const std::string& keyText);

// RC4 over `data` in place.
void Rc4(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length);

}  // namespace kv::engine
