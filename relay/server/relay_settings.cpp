/*
 * Turns the stored section into one RelaySettings value, starting from the struct's defaults and
 * overwriting only what reads back usable. ReadRelaySettings pulls values by name through a
 * SettingsSource, so Open must succeed before Number or Text is asked. Missing DNS entries are
 * gathered as error bits while reading goes on, whereas a missing section ends it at once.
 */
#include "relay/server/relay_settings.h"

#include "platform/settings/settings.h"
#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"

namespace kv::relay {
namespace {

// Longer strings count as missing rather than being cut, so an overlong DNSName also ends the
// server list.
constexpr size_t kMaxText = 256;

class MachineSource final : public SettingsSource {
 public:
  bool Open() override {
    return kv::settings::Key::Open(kv::settings::Hive::LocalMachine, kSmtpServerKey, false, &key_) ==
           ERROR_SUCCESS;
  }
  std::optional<uint32_t> Number(const std::string& name) const override {
    kv::settings::Value v;
    if (key_.QueryValue(name, &v) != ERROR_SUCCESS) return std::nullopt;
    if (v.type == kv::settings::REG_DWORD) return v.dword;
    // Lowest byte first: DD 09 00 00 gives 0x09DD, which is 2525.
    if (v.bytes.size() >= 4)
      return uint32_t(v.bytes[0]) | uint32_t(v.bytes[1]) << 8 | uint32_t(v.bytes[2]) << 16 |
             uint32_t(v.bytes[3]) << 24;
    return std::nullopt;
  }
  std::optional<std::string> Text(const std::string& name) const override {
    std::string s;
    if (key_.QueryString(name, &s) != ERROR_SUCCESS || s.size() > kMaxText) return std::nullopt;
    return s;
  }

 private:
  kv::settings::Key key_;
};

// An empty path would become "/", so RelayRoot tests for empty before calling this.
std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

}  // namespace

std::string MailerLogDir(const std::string&) {
  // The mailer's per-user profile (the shared sending settings' General
  // section).
  std::string dir;
  kv::settings::Key key;
  if (kv::settings::Key::Open(kv::settings::Hive::CurrentUser, "Software\\Korvo Software\\Korvo Mailer\\General",
                              false, &key) == ERROR_SUCCESS)
    key.QueryString("LogDir", &dir);
  // `dir` is also empty when the key cannot be opened, so both cases end in the default.
  return dir.empty() ? kv::sys::UserDataDir() + "/logs" : dir;
}

std::string RelayRoot(const std::string& rootPathSetting) {
  if (!rootPathSetting.empty()) return WithSlash(rootPathSetting);
  return kv::sys::UserDataDir() + "/relay/";
}

std::unique_ptr<SettingsSource> MachineSettingsSource() { return std::make_unique<MachineSource>(); }

uint32_t ReadRelaySettings(SettingsSource& src, const std::string& programDir, RelaySettings* out) {
  RelaySettings s;
  s.resultsFolder = kv::sys::UserDataDir() + "/logs";
  // Captures by value because the function outlives this call; each call reads the user's folder
  // afresh.
  s.mailerLogDir = [programDir] { return MailerLogDir(programDir); };
  // rootPath is still empty and logSizeInMB still 0 on this path, so a log built from the result
  // is off.
  if (!src.Open()) {
    *out = std::move(s);
    return kSettingsKeyMissing;
  }
  uint32_t bits = 0;
  auto num = [&](const char* name, uint32_t* field) {
    if (auto v = src.Number(name)) *field = *v;
  };
  // The range is checked before narrowing: 65561 cast to 16 bits would pass as port 25.
  auto port = [&](const char* name, uint16_t* field) {
    if (auto v = src.Number(name); v && *v >= 1 && *v <= 65535) *field = static_cast<uint16_t>(*v);
  };
  num("MaxIn", &s.maxIn);
  num("MaxOut", &s.maxOut);
  num("MaxRetries", &s.maxRetries);
  num("RetryInterval", &s.retryInterval);
  num("LogSizeInMB", &s.logSizeInMB);
  if (s.logSizeInMB > 100) s.logSizeInMB = 100;

  s.rootPath = RelayRoot(src.Text("RootPath").value_or(""));

  // With a count of 3 but only DNSName0 and DNSName1 stored, two servers are kept and the result
  // carries 0x20.
  if (auto n = src.Number("NumberDNSNames")) {
    // The count comes from a file anybody with write access edits; a huge
    // count must not make us allocate for it.
    for (uint32_t i = 0; i < *n; ++i) {
      auto name = src.Text("DNSName" + std::to_string(i));
      if (!name) {
        bits |= kDnsNameMissing;
        break;
      }
      s.dnsServers.push_back(*name);
    }
  } else {
    bits |= kDnsCountMissing;
  }

  if (auto a = src.Text("ListenAddress"); a && !a->empty()) s.listenAddress = *a;
  port("ListenPort", &s.listenPort);
  port("DeliveryPort", &s.deliveryPort);
  port("DnsPort", &s.dnsPort);
  // Text made only of separators, such as ", ;", names no network and leaves the default in place.
  if (auto v = src.Text("PermittedNetworks"); v && v->find_first_not_of(", ;\t\r\n") != std::string::npos)
    s.permittedNetworks = *v;
  // Trailing slashes are then dropped, "/srv/out//" becoming "/srv/out", while a lone "/" stays.
  if (auto f = src.Text("ResultsFolder"); f && !f->empty()) s.resultsFolder = *f;
  while (s.resultsFolder.size() > 1 && s.resultsFolder.back() == '/') s.resultsFolder.pop_back();
  if (auto v = src.Number("MaxMessageSize"); v && *v > 0) s.maxMessageSize = *v;
  if (auto v = src.Number("MaxRecipients"); v && *v > 0) s.maxRecipients = *v;
  if (auto v = src.Number("MaxTransactionSize"); v && *v > 0) s.maxTransactionSize = *v;
  // Goes through `num` because 0 is a valid choice here, unlike for the limits around it.
  num("MinFreeSpaceInMB", &s.minFreeSpaceInMB);
  if (auto v = src.Number("DataTimeout"); v && *v > 0) s.dataTimeout = *v;
  if (auto v = src.Number("SessionTimeout"); v && *v > 0) s.sessionTimeout = *v;
  *out = std::move(s);
  return bits;
}

}  // namespace kv::relay
