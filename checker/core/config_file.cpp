/*
 * Turns the checker's settings into a small XML document and back. Loading reads a bounded amount
 * of text, parses it and looks up one element after another; an element that is not found leaves
 * its setting as it was. Saving builds the full text in memory before the target is replaced, so a
 * password that cannot be protected ends the save with the disk untouched. The two password
 * functions must agree on the Base64 variant and the user scope, or stored passwords no longer
 * load.
 */
#include "checker/core/config_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "checker/core/simple_xml.h"
#include "platform/sys/file_write.h"
#include "platform/sys/sys.h"

namespace kv::checker {
namespace {

constexpr const char* kUnableToOpen = "Unable to open file %s";  // 61403
constexpr const char* kParseError = "Error parsing configuration file, check syntax and try again.\r\nFile: %s";  // 61404
constexpr const char* kUnableToSave = "Unable to save file %s";  // 61405
constexpr const char* kUnknownError = "Unknown error";           // 62000

// An oversized file still returns true, with *tooLarge set, so that the caller reports a parse
// error and not a failed open.
bool ReadFileText(const std::string& path, std::string* text, bool* tooLarge) {
  *tooLarge = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A directory can be opened for reading, so the file type needs its own test.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    // Tested after each block, so the text passes the limit by at most one buffer.
    if (text->size() > CSimpleXml::kMaxText) {
      *tooLarge = true;
      break;
    }
  }
  close(fd);
  return true;
}

// A 16-bit signed whole number, as the interval is stored.
bool ParseInt16(std::string_view s, int32_t* out) {
  // Six digits leave room for leading zeros: "000024" gives 24, "0000024" is refused for its
  // length and "40000" for its range.
  const std::optional<int32_t> v = ParseWholeNumber(s, -32768, 32767, 6);
  if (!v) return false;
  *out = *v;
  return true;
}

}  // namespace

std::optional<int32_t> ParseWholeNumber(std::string_view s, int32_t min, int32_t max, size_t maxDigits) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone and does not count towards maxDigits; a lone "-" is empty by now and
  // is refused.
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The bound is 2147483648, one above INT32_MAX, so that "-2147483648" gets through; the same
    // digits without the sign fail the range test below. Leaving the loop here also keeps v from
    // overflowing on a long run of digits.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < min || v > max) return std::nullopt;
  return static_cast<int32_t>(v);
}

bool ProtectPassword(const std::string& password, std::string* stored, std::string* error) {
  std::vector<uint8_t> sealed;
  if (!kv::sys::Protect(std::vector<uint8_t>(password.begin(), password.end()), kv::sys::ProtectScope::User,
                        &sealed, error))
    return false;
  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing zero byte: three sealed bytes take five characters, of
  // which four are text. The zero must not end up in the file.
  b64.resize(std::strlen(b64.c_str()));
  *stored = std::move(b64);
  return true;
}

std::string ReadStoredPassword(const std::string& stored) {
  if (stored.empty()) return stored;
  std::vector<uint8_t> bin(stored.size());
  size_t len = 0;
  // With no end pointer passed, libsodium fails unless the whole value is Base64, so "pass word!"
  // comes back as it is. The output buffer suffices because decoding never lengthens the data.
  if (sodium_base642bin(bin.data(), bin.size(), stored.data(), stored.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return stored;
  bin.resize(len);
  std::vector<uint8_t> plain;
  // Clear text such as "abcd" is also valid Base64, so decoding alone proves nothing; only a
  // successful unprotect does.
  if (!kv::sys::Unprotect(bin, kv::sys::ProtectScope::User, &plain)) return stored;
  return std::string(plain.begin(), plain.end());
}

bool LoadConfigFile(const std::string& path, CheckerSettings* settings, std::string* error) {
  std::string text;
  bool tooLarge = false;
  if (!ReadFileText(path, &text, &tooLarge)) {
    *error = FormatText(kUnableToOpen, {path});
    return false;
  }
  CSimpleXml xml;
  // The size flag is tested first, so text that was cut off never reaches the parser.
  if (tooLarge || !xml.ParseText(std::move(text))) {
    *error = FormatText(kParseError, {path});
    return false;
  }
  if (xml.FindChild("general")) {
    int32_t interval = 0;
    // An interval that does not parse keeps the earlier value, whereas the flag below is always
    // set: whatever is not "1", "yes" or "true", in any letter case, turns it off.
    if (ParseInt16(xml.ChildAttribute("interval"), &interval)) settings->interval = interval;
    std::string remove = ToLower(xml.ChildAttribute("remove_all_messages"));
    settings->removeAllMessages = remove == "1" || remove == "yes" || remove == "true";
  }
  if (xml.FindChild("exclusion_list_file")) settings->exclusionListFile = StripComments(xml.ChildText());
  if (xml.FindChild("log_file")) settings->logFile = StripComments(xml.ChildText());
  if (xml.FindChild("pop3")) {
    // The three lookups below are made inside pop3; LeaveChild has to follow before the word
    // lists, which ConfigFileText writes beside pop3, can be found.
    xml.EnterChild();
    if (xml.FindChild("server")) settings->server = StripComments(xml.ChildText());
    if (xml.FindChild("login")) settings->login = StripComments(xml.ChildText());
    if (xml.FindChild("pwd")) settings->password = ReadStoredPassword(StripComments(xml.ChildText()));
    xml.LeaveChild();
  }
  if (xml.FindChild("unsubscribe_words")) settings->unsubscribeWords = std::string(Trim(StripComments(xml.ChildText())));
  if (xml.FindChild("bounced_words")) settings->bouncedWords = std::string(Trim(StripComments(xml.ChildText())));
  return true;
}

bool ConfigFileText(const CheckerSettings& settings, std::string* text, std::string* error) {
  std::string pwd;
  std::string why;
  if (!ProtectPassword(settings.password, &pwd, &why)) {
    *error = kUnknownError;
    if (!why.empty()) *error += " (" + why + ")";
    return false;
  }
  CSimpleXml xml;
  xml.AddRoot("config");
  xml.AddChild("general");
  xml.SetChildAttribute("interval", std::to_string(settings.interval));
  xml.SetChildAttribute("remove_all_messages", settings.removeAllMessages ? "1" : "0");
  xml.AddChild("exclusion_list_file", settings.exclusionListFile);
  xml.AddChild("log_file", settings.logFile);
  xml.AddChild("pop3");
  xml.EnterChild();
  xml.AddChild("server", settings.server);
  xml.AddChild("login", settings.login);
  xml.AddChild("pwd", pwd);
  xml.LeaveChild();
  xml.AddChild("unsubscribe_words", settings.unsubscribeWords);
  xml.AddChild("bounced_words", settings.bouncedWords);
  *text = std::string(kXmlDeclaration) + "\r\n" + xml.DocumentText();
  return true;
}

bool SaveConfigFile(const std::string& path, const CheckerSettings& settings, std::string* error) {
  std::string text;
  if (!ConfigFileText(settings, &text, error)) return false;
  // Both failures after this point share one message form, for example "Unable to save file a.cfg
  // (Permission denied)".
  auto fail = [&](const std::string& why) {
    *error = FormatText(kUnableToSave, {path}) + (why.empty() ? "" : " (" + why + ")");
    return false;
  };
  if (path.empty()) return fail("no file name");
  // The file holds the mailbox login: it stays private to the user.
  sys::ReplaceOptions options;
  options.mode = 0600;
  options.keepMode = false;
  if (int e = sys::ReplaceFile(path, text, options); e != 0) return fail(std::strerror(e));
  return true;
}

}  // namespace kv::checker
