// The send-only and do-not-send list paths of the next sends. They live
// only in the sending client for the rest of the program's run: the dialog
// reads them from the client, edits them (typed, browsed or cleared) and
// puts both back on Set; nothing is stored in the project or the settings.
// A path is not checked here: one that cannot be opened at send time gives
// an empty list, which restricts nothing.
#pragma once
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/types.h"

namespace kv::mailer::options {

// The two client properties the dialog uses.
class IListRestrictionsClient {
 public:
  virtual ~IListRestrictionsClient() = default;
  virtual HRESULT GetSendOnlyList(std::string* path) = 0;   // IncludeListFileName
  virtual HRESULT SetSendOnlyList(const std::string& path) = 0;
  virtual HRESULT GetDoNotSendList(std::string* path) = 0;  // ExcludeListFile
  virtual HRESULT SetDoNotSendList(const std::string& path) = 0;
};

// Over the sending engine's client interface (IKvSmtpClient, or anything
// with its members); the client is borrowed, not owned.
template <class Client>
class ListRestrictionsClientAdapter final : public IListRestrictionsClient {
 public:
  explicit ListRestrictionsClientAdapter(Client* client) : c_(client) {}
  HRESULT GetSendOnlyList(std::string* path) override { return Get(&Client::get_IncludeListFileName, path); }
  HRESULT SetSendOnlyList(const std::string& path) override {
    return c_->put_IncludeListFileName(Bstr(kv::Utf8ToUtf16(path)));
  }
  HRESULT GetDoNotSendList(std::string* path) override { return Get(&Client::get_ExcludeListFile, path); }
  HRESULT SetDoNotSendList(const std::string& path) override {
    return c_->put_ExcludeListFile(Bstr(kv::Utf8ToUtf16(path)));
  }

 private:
  template <class Getter>
  HRESULT Get(Getter getter, std::string* out) {
    Bstr b;
    const HRESULT hr = (c_->*getter)(&b);
    if (SUCCEEDED(hr)) *out = kv::Utf16ToUtf8(b.str());
    return hr;
  }
  Client* c_;
};

// The dialog's two fields.
struct ListRestrictions {
  std::string sendOnly;
  std::string doNotSend;

  // Fills the fields from the client; the failing call's result otherwise.
  static HRESULT Load(IListRestrictionsClient& client, ListRestrictions* out);
  void ClearSendOnly() { sendOnly.clear(); }
  void ClearDoNotSend() { doNotSend.clear(); }
  // Set: both paths into the client, as they stand.
  HRESULT Apply(IListRestrictionsClient& client) const;
};

// The file filter of the Browse buttons (and of results processing).
inline constexpr const char* kAddressListFileFilter = "Comma-delimited files (*.csv)|*.csv|All files (*.*)|*.*";

}  // namespace kv::mailer::options
