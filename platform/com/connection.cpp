/*
 * Keeps the sinks subscribed to one outgoing interface, and offers helpers that reach such a point
 * through a source's container. Advise files a sink under a new cookie, Unadvise removes it by
 * that cookie, and Sinks copies the list for firing. The mutex guards the list, the cookie counter
 * and the container pointer.
 */
#include "platform/com/connection.h"

#include <algorithm>

namespace kv {

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = sinkIid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  std::lock_guard lk(mu_);
  *out = container_;
  // The pointer is null once Detach has run.
  if (!container_) return E_UNEXPECTED;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  ComPtr<IUnknown> s;
  // Queried before locking, so no sink code runs under the mutex. The stored pointer may be either
  // interface, which firing code must allow for.
  if (FAILED(sink->QueryInterface(sinkIid_, s.ReleaseAndGetVoidAddress())) &&
      FAILED(sink->QueryInterface(IDispatch::iid, s.ReleaseAndGetVoidAddress())))
    return CONNECT_E_CANNOTCONNECT;
  std::lock_guard lk(mu_);
  *cookie = nextCookie_++;
  sinks_.push_back({*cookie, std::move(s)});
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  ComPtr<IUnknown> released;  // released outside the lock
  // Declared after `released`, so it unlocks first and the sink's last Release may call back in
  // here.
  std::lock_guard lk(mu_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const Entry& e) { return e.cookie == cookie; });
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  released = std::move(it->sink);
  sinks_.erase(it);
  return S_OK;
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::Sinks() const {
  std::lock_guard lk(mu_);
  std::vector<ComPtr<IUnknown>> r;
  r.reserve(sinks_.size());
  for (auto& e : sinks_) r.push_back(e.sink);
  return r;
}

void ConnectionPoint::Detach() {
  // Outlives the inner block, so the sinks are released after unlocking.
  std::vector<Entry> old;
  {
    std::lock_guard lk(mu_);
    container_ = nullptr;
    old.swap(sinks_);
  }
}

HRESULT AtlAdvise(IUnknown* source, IUnknown* sink, const IID& sourceIid, DWORD* cookie) {
  if (!source || !sink || !cookie) return E_POINTER;
  ComPtr<IConnectionPointContainer> cpc;
  HRESULT hr = source->QueryInterface(IConnectionPointContainer::iid, cpc.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  ComPtr<IConnectionPoint> cp;
  hr = cpc->FindConnectionPoint(sourceIid, cp.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  return cp->Advise(sink, cookie);
}

// Cookies count from 1 in each connection point, so the source and IID must be those given to
// AtlAdvise.
HRESULT AtlUnadvise(IUnknown* source, const IID& sourceIid, DWORD cookie) {
  if (!source) return E_POINTER;
  ComPtr<IConnectionPointContainer> cpc;
  HRESULT hr = source->QueryInterface(IConnectionPointContainer::iid, cpc.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  ComPtr<IConnectionPoint> cp;
  hr = cpc->FindConnectionPoint(sourceIid, cp.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  return cp->Unadvise(cookie);
}

}  // namespace kv
