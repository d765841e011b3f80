// A connection point that keeps its sinks by cookie. The container that owns
// it answers FindConnectionPoint with it. Firing is done by the owner over a
// snapshot of the sinks, so a sink may Unadvise from inside an event.
#pragma once
#include <mutex>
#include <vector>

#include "platform/com/object.h"

namespace kv {

class ConnectionPoint final : public ComObject<ConnectionPoint, IConnectionPoint> {
 public:
  // `container` is not referenced (it owns this object); `sinkIid` is the
  // outgoing interface, sinks are queried for it or for IDispatch.
  ConnectionPoint(IConnectionPointContainer* container, const IID& sinkIid)
      : container_(container), sinkIid_(sinkIid) {}

  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

  // The sinks advised now, in the order they were advised.
  std::vector<ComPtr<IUnknown>> Sinks() const;
  // Called by the owner when it goes away.
  void Detach();

 private:
  struct Entry {
    DWORD cookie;
    ComPtr<IUnknown> sink;
  };
  mutable std::mutex mu_;
  IConnectionPointContainer* container_;
  IID sinkIid_;
  DWORD nextCookie_ = 1;
  std::vector<Entry> sinks_;
};

// Finds `sourceIid` on `source` and advises `sink`; gives the cookie.
HRESULT AtlAdvise(IUnknown* source, IUnknown* sink, const IID& sourceIid, DWORD* cookie);
HRESULT AtlUnadvise(IUnknown* source, const IID& sourceIid, DWORD cookie);

}  // namespace kv
