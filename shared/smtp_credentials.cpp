/*
 * Keeps one SMTP user and password pair in the machine settings, tied to the host text it was
 * entered for. Storing joins host, user and password into one buffer, protects it and writes it as
 * a single binary value. Loading tries that protected form first and falls back to an earlier
 * form, where the host is not stored but supplies the cipher key. Either way a pair is handed out
 * only when the host matches or its key yields a well-formed pair.
 */
#include "shared/smtp_credentials.h"

#include <nettle/arcfour.h>
#include <nettle/md5.h>
#include <string.h>

#include <algorithm>

#include "platform/com/bstr.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"
#include "shared/sending_settings.h"

namespace kv::shared {
namespace {

// Wipes a buffer that held a secret when it goes out of scope.
template <class Buffer>
struct Wiped {
  Buffer& b;
  // Declare the guard after its buffer, so that it runs while the buffer still exists. It clears
  // only the bytes the buffer holds at that moment.
  ~Wiped() {
    if (!b.empty()) explicit_bzero(b.data(), b.size());
  }
};

std::string AnsiBytes(const std::string& utf8) { return kv::text::ToAnsi(kv::Utf8ToUtf16(utf8)); }
std::string FromAnsiBytes(const std::string& ansi) { return kv::Utf16ToUtf8(kv::text::FromAnsi(ansi)); }

// The earlier plain form: user, LF, password, one terminating NUL. Anything
// else (a NUL inside, none at the end, no LF) is what a key of another host
// text makes of the bytes, and is no pair.
bool SplitLegacy(const std::vector<uint8_t>& plain, std::string* user, std::string* password) {
  // The shortest accepted value is LF plus NUL, an empty user and password. The seven bytes of
  // "bob", LF, "pw", NUL give bob and pw.
  if (plain.size() < 2 || plain.back() != 0) return false;
  const auto end = plain.end() - 1;
  if (std::find(plain.begin(), end, uint8_t{0}) != end) return false;
  const auto lf = std::find(plain.begin(), end, uint8_t{'\n'});
  if (lf == end) return false;
  *user = FromAnsiBytes(std::string(plain.begin(), lf));
  *password = FromAnsiBytes(std::string(lf + 1, end));
  return true;
}

// host, NUL, user, LF, password.
enum class Split { Pair, OtherHost, Malformed };
Split SplitProtected(const std::vector<uint8_t>& plain, const std::string& hostText, std::string* user,
                     std::string* password) {
  const auto nul = std::find(plain.begin(), plain.end(), uint8_t{0});
  if (nul == plain.end()) return Split::Malformed;
  if (std::string(plain.begin(), nul) != hostText) return Split::OtherHost;
  // The first LF ends the user name, so later ones belong to the password.
  const auto lf = std::find(nul + 1, plain.end(), uint8_t{'\n'});
  if (lf == plain.end()) return Split::Malformed;
  *user = std::string(nul + 1, lf);
  *password = std::string(lf + 1, plain.end());
  return Split::Pair;
}

}  // namespace

// RC4 is its own inverse, so this one in-place call both encrypts and decrypts.
void LegacyCredentialsCipher(const std::string& hostText, std::vector<uint8_t>* data) {
  const std::string host = AnsiBytes(hostText);
  md5_ctx md5;
  md5_init(&md5);
  md5_update(&md5, host.size(), reinterpret_cast<const uint8_t*>(host.data()));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&md5, sizeof digest, digest);
  // The key is the first five digest bytes followed by eleven zeros. All sixteen bytes enter the
  // key setup, so a shorter length would give another keystream and stored values would no longer
  // decode.
  uint8_t key[16] = {};
  std::copy(digest, digest + 5, key);
  arcfour_ctx rc4;
  arcfour_set_key(&rc4, sizeof key, key);
  if (!data->empty()) arcfour_crypt(&rc4, data->size(), data->data(), data->data());
  explicit_bzero(&rc4, sizeof rc4);
  explicit_bzero(key, sizeof key);
  explicit_bzero(digest, sizeof digest);
}

// The user and password outputs are written only for Loaded, and the error text only for
// Unreadable; error may be null.
CredentialsStatus LoadSmtpCredentials(const CMachineSettings& machine, const std::string& hostText,
                                      std::string* user, std::string* password, std::string* error) {
  std::vector<uint8_t> stored;
  Wiped<std::vector<uint8_t>> wipeStored{stored};
  if (!machine.GetBinary(setting::CredentialsId.section, setting::CredentialsId.name, &stored) || stored.empty())
    return CredentialsStatus::NotStored;

  std::string u, p;
  Wiped<std::string> wipeU{u}, wipeP{p};
  std::string why;
  if (kv::sys::LooksProtected(stored)) {
    std::vector<uint8_t> plain;
    Wiped<std::vector<uint8_t>> wipePlain{plain};
    // The scope has to match the one StoreSmtpCredentials protects with.
    if (kv::sys::Unprotect(stored, kv::sys::ProtectScope::User, &plain, &why)) {
      switch (SplitProtected(plain, hostText, &u, &p)) {
        case Split::Pair:
          *user = u;
          *password = p;
          return CredentialsStatus::Loaded;
        case Split::OtherHost:
          return CredentialsStatus::OtherHost;
        case Split::Malformed:
          if (error) *error = "The stored SMTP credentials are damaged. Please enter them again.";
          return CredentialsStatus::Unreadable;
      }
    }
    // An earlier value may look like protected data by chance.
  }

  // The cipher overwrites its input, so it works on a copy.
  std::vector<uint8_t> plain = stored;
  Wiped<std::vector<uint8_t>> wipePlain{plain};
  LegacyCredentialsCipher(hostText, &plain);
  if (SplitLegacy(plain, &u, &p)) {
    *user = u;
    *password = p;
    return CredentialsStatus::Loaded;
  }
  // A reason is present only when the value looked protected but did not open. Without one, the
  // failed split is put down to a key from another host.
  if (!why.empty()) {
    if (error) *error = "The stored SMTP credentials cannot be read: " + why + ". Please enter them again.";
    return CredentialsStatus::Unreadable;
  }
  return CredentialsStatus::OtherHost;
}

bool StoreSmtpCredentials(CMachineSettings& machine, const std::string& hostText, const std::string& user,
                          const std::string& password, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "The SMTP credentials could not be stored: " + why;
    return false;
  };
  // NUL and LF are the separators, so neither may occur in a field that precedes them. The
  // password comes last and may hold both.
  if (hostText.find('\0') != std::string::npos || user.find('\0') != std::string::npos ||
      user.find('\n') != std::string::npos)
    return fail("the host name or the user name holds a character that cannot be stored");
  std::vector<uint8_t> plain;
  Wiped<std::vector<uint8_t>> wipePlain{plain};
  // Reserving the exact size keeps the inserts from reallocating, which would leave an unwiped
  // copy of the password in freed memory. Host "localhost", user "bob" and password "pw" need 9 +
  // 3 + 2 + 2 = 16 bytes.
  plain.reserve(hostText.size() + user.size() + password.size() + 2);
  plain.insert(plain.end(), hostText.begin(), hostText.end());
  plain.push_back(0);
  plain.insert(plain.end(), user.begin(), user.end());
  plain.push_back('\n');
  plain.insert(plain.end(), password.begin(), password.end());
  std::vector<uint8_t> sealed;
  std::string why;
  if (!kv::sys::Protect(plain, kv::sys::ProtectScope::User, &sealed, &why)) return fail(why);
  if (!machine.WriteBinary(setting::CredentialsId.section, setting::CredentialsId.name, sealed, &why))
    return fail(why);
  return true;
}

CredentialsStatus LoadSmtpCredentials(const std::string& hostText, std::string* user, std::string* password,
                                      std::string* error) {
  return LoadSmtpCredentials(CMachineSettings(), hostText, user, password, error);
}

bool StoreSmtpCredentials(const std::string& hostText, const std::string& user, const std::string& password,
                          std::string* error) {
  // The settings object needs a name here because the overload takes it by non-const reference.
  CMachineSettings machine;
  return StoreSmtpCredentials(machine, hostText, user, password, error);
}

}  // namespace kv::shared
