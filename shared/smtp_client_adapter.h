// ISmtpClientSettingsTarget over the sending engine's client interface
// (IKvSmtpClient, or anything with its members): texts go over as UTF-16,
// booleans as VARIANT_TRUE / VARIANT_FALSE. The client is borrowed, not
// owned.
#pragma once
#include "platform/com/bstr.h"
#include "platform/com/types.h"
#include "shared/smtp_client_config.h"

namespace kv::shared {

// Each setter is one forwarding call to the client, and its HRESULT comes back unchanged, which
// lets Configure in smtp_client_config.cpp stop at the first refusal. Calls are bound at compile
// time, so the client needs only members that fit, not a common base class. Numbers pass through
// untouched, because Configure has already bounded them. The only state is the client pointer, so
// the client must outlive the adapter.
template <class Client>
class SmtpClientAdapter final : public ISmtpClientSettingsTarget {
 public:
  explicit SmtpClientAdapter(Client* client) : c_(client) {}

  // The temporary Bstr lives until the full call expression ends, so the text stays valid while
  // the client's setter runs.
  HRESULT put_HostName(const std::string& v) override { return c_->put_HostName(B(v)); }
  // On failure *out keeps its old value, so the HRESULT must be checked before the text is used.
  HRESULT get_HostName(std::string* out) override {
    Bstr b;
    const HRESULT hr = c_->get_HostName(&b);
    if (SUCCEEDED(hr)) *out = kv::Utf16ToUtf8(b.str());
    return hr;
  }
  HRESULT put_User(const std::string& v) override { return c_->put_User(B(v)); }
  HRESULT put_Password(const std::string& v) override { return c_->put_Password(B(v)); }
  HRESULT put_DisableDuplicates(bool v) override { return c_->put_DisableDuplicates(VB(v)); }
  HRESULT put_ConcatLines(bool v) override { return c_->put_ConcatLines(VB(v)); }
  HRESULT put_WrapText(int16_t v) override { return c_->put_WrapText(v); }
  HRESULT put_Charset(const std::string& v) override { return c_->put_Charset(B(v)); }
  HRESULT put_EncodeHeaders(bool v) override { return c_->put_EncodeHeaders(VB(v)); }
  HRESULT put_ProcessAllRecords(bool v) override { return c_->put_ProcessAllRecords(VB(v)); }
  HRESULT put_ThreadCount(int16_t v) override { return c_->put_ThreadCount(v); }
  HRESULT put_ThreadPriority(int32_t v) override { return c_->put_ThreadPriority(v); }
  HRESULT put_Timeout(int16_t v) override { return c_->put_Timeout(v); }
  HRESULT put_RetryCount(int16_t v) override { return c_->put_RetryCount(v); }
  HRESULT put_ResendDelay(int32_t v) override { return c_->put_ResendDelay(v); }
  // The port arrives as a 16-bit pattern: Configure passes port 40000 as -25536.
  HRESULT put_SmtpPort(int16_t v) override { return c_->put_SmtpPort(v); }
  HRESULT put_ProxyType(int32_t v) override { return c_->put_ProxyType(v); }
  HRESULT put_ProxyHost(const std::string& v) override { return c_->put_ProxyHost(B(v)); }
  HRESULT put_ProxyPort(int16_t v) override { return c_->put_ProxyPort(v); }
  HRESULT put_ProxyUser(const std::string& v) override { return c_->put_ProxyUser(B(v)); }
  HRESULT put_ProxyPwd(const std::string& v) override { return c_->put_ProxyPwd(B(v)); }
  HRESULT put_LogFile(const std::string& v) override { return c_->put_LogFile(B(v)); }

 private:
  static Bstr B(const std::string& s) { return Bstr(kv::Utf8ToUtf16(s)); }
  // VARIANT_TRUE is -1, not 1, so a plain cast from bool would give a different value.
  static VARIANT_BOOL VB(bool v) { return v ? VARIANT_TRUE : VARIANT_FALSE; }
  Client* c_;
};

}  // namespace kv::shared
