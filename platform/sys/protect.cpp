// Data protection: libsodium secretbox (XSalsa20-Poly1305) under a random key
// kept in a 0600 file. Sealed layout: version byte, 24-byte nonce, then the
// ciphertext with its 16-byte MAC.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/settings/settings.h"
#include "platform/sys/file_write.h"
#include "platform/sys/sys.h"
#include "platform/sys/sys_internal.h"

namespace kv::sys {
namespace {

// Seals byte vectors with a symmetric key and opens them again. Protect and Unprotect both get the
// key through GetKey, which checks the settings folder and then reads the key file for the given
// scope. Only Protect may create a missing folder or key. Nothing is cached, so each call reads
// the key file again. The helpers write to their error pointer unchecked, so the two public
// functions pass a local string and copy it out only when the caller wants it.
constexpr uint8_t kVersion = 1;
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr size_t kHeader = 1 + kNonceBytes;
// 1 + 24 + 16 = 41 bytes, which is the size of sealed empty data.
constexpr size_t kMinSealed = kHeader + crypto_secretbox_MACBYTES;
static_assert(kKeyBytes == 32 && kNonceBytes == 24);

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Wipes the key when it goes out of scope.
struct Key {
  std::array<uint8_t, kKeyBytes> bytes{};
  // Unlike a plain memset before destruction, sodium_memzero is not optimised away.
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The user's settings folder (shared with the settings store).
// The key files live in the settings folder, so they follow it wherever the
// settings store is pointed.
std::string SettingsFolder() { return kv::settings::SettingsDir(); }

std::string KeyPath(ProtectScope scope) {
  return SettingsFolder() + (scope == ProtectScope::User ? "/user.key" : "/machine.key");
}

enum class Load { Ok, Missing, Failed };

// Missing means ENOENT alone and leaves *error untouched; a symbolic link at the path fails
// because of O_NOFOLLOW.
Load ReadKey(const std::string& path, Key* key, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Load::Missing;
    *error = Errno("cannot open key file " + path, errno);
    return Load::Failed;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyBytes);
  size_t got = 0;
  // A read may return fewer bytes than asked; reaching the end before 32 bytes counts as damage.
  while (ok && got < kKeyBytes) {
    const ssize_t n = read(fd, key->bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) {
    *error = "key file " + path + " is damaged";
    return Load::Failed;
  }
  return Load::Ok;
}

// Makes a new key file, whole under its name or not at all; when another
// process made it first, its key is the one used.
bool CreateKey(const std::string& path, std::string* error) {
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  const int e = CreateFileOnce(
      path, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()), 0600);
  if (e == 0 || e == EEXIST) return true;
  *error = Errno("cannot create key file " + path, e);
  return false;
}

// Without `create` a missing key is an error, since a newly made one could not open data sealed
// earlier.
bool GetKey(ProtectScope scope, bool create, Key* key, std::string* error) {
  // Must come before any other libsodium use; it returns 1 when already initialised, so only
  // negative values are failures.
  if (sodium_init() < 0) {
    *error = "the crypto library cannot start";
    return false;
  }
  const std::string dir = SettingsFolder();
  const std::string path = KeyPath(scope);
  if (create) {
    if (!detail::PrivateDir(dir, error)) return false;
  } else if (!detail::CheckPrivateDir(dir, error)) {
    return false;
  }
  switch (ReadKey(path, key, error)) {
    case Load::Ok:
      return true;
    case Load::Failed:
      return false;
    case Load::Missing:
      break;
  }
  if (!create) {
    *error = "no protection key (" + path + ")";
    return false;
  }
  if (!CreateKey(path, error)) return false;
  // Read back from the file because CreateKey also succeeds on EEXIST, when the stored key differs
  // from the one it generated.
  if (ReadKey(path, key, error) != Load::Ok) {
    if (error->empty()) *error = "cannot read key file " + path;
    return false;
  }
  return true;
}

}  // namespace

// Checks only length and version byte, so unrelated data can pass; the MAC check in Unprotect
// decides.
bool LooksProtected(const std::vector<uint8_t>& data) {
  return data.size() >= kMinSealed && data[0] == kVersion;
}

bool Protect(const std::vector<uint8_t>& plain, ProtectScope scope, std::vector<uint8_t>* out,
             std::string* error) {
  std::string why;
  Key key;
  if (!GetKey(scope, true, &key, &why)) {
    SetError(error, why);
    return false;
  }
  // For 10 plain bytes this is 51: version at 0, nonce at 1 to 24, MAC at 25 to 40, ciphertext
  // from 41.
  std::vector<uint8_t> sealed(kHeader + crypto_secretbox_MACBYTES + plain.size());
  sealed[0] = kVersion;
  // A nonce must not repeat under one key; 24 random bytes make that negligible without keeping a
  // counter.
  randombytes_buf(sealed.data() + 1, kNonceBytes);
  crypto_secretbox_easy(sealed.data() + kHeader, plain.data(), plain.size(), sealed.data() + 1, key.bytes.data());
  *out = std::move(sealed);
  return true;
}

bool Unprotect(const std::vector<uint8_t>& sealed, ProtectScope scope, std::vector<uint8_t>* out,
               std::string* error) {
  if (!LooksProtected(sealed)) {
    SetError(error, "the data is not protected data");
    return false;
  }
  std::string why;
  Key key;
  if (!GetKey(scope, false, &key, &why)) {
    SetError(error, why);
    return false;
  }
  // LooksProtected has ensured at least 41 bytes, so this cannot wrap around.
  std::vector<uint8_t> plain(sealed.size() - kMinSealed);
  // The length passed includes the MAC; on failure *out keeps its old contents.
  if (crypto_secretbox_open_easy(plain.data(), sealed.data() + kHeader, sealed.size() - kHeader, sealed.data() + 1,
                                 key.bytes.data()) != 0) {
    sodium_memzero(plain.data(), plain.size());
    SetError(error, "the protected data is damaged or was protected with another key");
    return false;
  }
  *out = std::move(plain);
  return true;
}

}  // namespace kv::sys
