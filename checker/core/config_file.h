// The checker's configuration file (".cfg"): the Setup page's settings as a
// small XML document. The POP3 password is stored protected for the current
// user; a clear-text value written earlier still loads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checker/core/mailbox_check.h"

namespace kv::checker {

inline constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Load: true on success; on failure *error holds the message for the user
// and the settings keep their values.
bool LoadConfigFile(const std::string& path, CheckerSettings* settings, std::string* error);
// Save: written to a temporary file beside the target, flushed and renamed
// over it, so a failed save leaves the old file whole.
bool SaveConfigFile(const std::string& path, const CheckerSettings& settings, std::string* error);
// The file text that SaveConfigFile writes (without touching the disk).
bool ConfigFileText(const CheckerSettings& settings, std::string* text, std::string* error);

// The stored form of the password: protected, then Base64.
// A whole number in [min, max]: blanks and tabs around it, one sign, at most
// `maxDigits` digits; nothing else.
std::optional<int32_t> ParseWholeNumber(std::string_view text, int32_t min, int32_t max,
                                        size_t maxDigits = SIZE_MAX);

bool ProtectPassword(const std::string& password, std::string* stored, std::string* error);
// A stored value that decodes and unprotects gives the password; any other
// value is the password itself.
std::string ReadStoredPassword(const std::string& stored);

}  // namespace kv::checker
