// The user name and password for SMTP authentication with a remote server,
// kept machine-wide in RemoteSMTP\Id as one binary value.
//
// Stored form: the protected data (user scope) of
//   host text, NUL, user name, LF, password
// so the pair opens only for the user who stored it and is handed out only for
// the host text it was stored under (exact, case-sensitive). Values written by
// earlier versions (user name, LF, password, NUL, enciphered with RC4 under a
// key derived from the MD5 hash of the host text) are still read; the next
// store replaces them by the protected form.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "shared/machine_settings.h"

namespace kv::shared {

enum class CredentialsStatus {
  Loaded,      // a pair for this host text was found and split
  NotStored,   // no value, or an empty one
  OtherHost,   // the value does not hold a pair for this host text
  Unreadable,  // the protected value could not be opened (message in *error)
};

// Outputs are written only with Loaded; otherwise they keep what the caller
// put in.
CredentialsStatus LoadSmtpCredentials(const CMachineSettings& machine, const std::string& hostText,
                                      std::string* user, std::string* password, std::string* error = nullptr);
// False with a message for the user when nothing was stored.
bool StoreSmtpCredentials(CMachineSettings& machine, const std::string& hostText, const std::string& user,
                          const std::string& password, std::string* error);

// With the machine-wide settings of the mailer.
CredentialsStatus LoadSmtpCredentials(const std::string& hostText, std::string* user, std::string* password,
                                      std::string* error = nullptr);
bool StoreSmtpCredentials(const std::string& hostText, const std::string& user, const std::string& password,
                          std::string* error);

// The earlier stored form, for reading old values: RC4 over `data` in place
// with the 40-bit key the base cryptographic provider derives from the MD5
// hash of the host text's ANSI bytes (five hash bytes and eleven zero bytes of
// salt). Enciphering and deciphering are the same operation.
void LegacyCredentialsCipher(const std::string& hostText, std::vector<uint8_t>* data);

}  // namespace kv::shared
