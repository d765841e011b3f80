/*
 * Moves both list paths between the sending client and the dialog's fields, stopping at the first
 * failure: Load then leaves `out` untouched, while Apply may already have set the send-only path.
 */
#include "mailer/options/list_restrictions.h"

namespace kv::mailer::options {

HRESULT ListRestrictions::Load(IListRestrictionsClient& client, ListRestrictions* out) {
  ListRestrictions r;
  HRESULT hr = client.GetSendOnlyList(&r.sendOnly);
  if (FAILED(hr)) return hr;
  hr = client.GetDoNotSendList(&r.doNotSend);
  if (FAILED(hr)) return hr;
  *out = std::move(r);
  return S_OK;
}

HRESULT ListRestrictions::Apply(IListRestrictionsClient& client) const {
  const HRESULT hr = client.SetSendOnlyList(sendOnly);
  if (FAILED(hr)) return hr;
  return client.SetDoNotSendList(doNotSend);
}

}  // namespace kv::mailer::options
