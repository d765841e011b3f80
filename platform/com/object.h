// The ComObject template: implements QueryInterface/AddRef/Release for a
// class that lists the interfaces it answers.
#pragma once
#include <atomic>
#include <type_traits>
#include <utility>

#include "platform/com/dispatch.h"

// Implements IUnknown for `Derived`, which lists the interfaces it answers.
// IUnknown answers with the first interface; IDispatch with the first listed
// interface that derives from it. A Derived that defines
//   static std::atomic<long>& ModuleObjects();
// has its live objects counted there (for DllCanUnloadNow), and one that
// defines HRESULT QueryExtra(REFIID, void**) answers further IIDs.
template <class Derived, class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  ComObject() {
    if constexpr (requires { Derived::ModuleObjects(); }) Derived::ModuleObjects()++;
  }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IUnknown::iid) {
      *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
    } else if (!Find<First, Rest...>(riid, ppv)) {
      if constexpr (requires(Derived* d) { d->QueryExtra(riid, ppv); }) {
        HRESULT hr = static_cast<Derived*>(this)->QueryExtra(riid, ppv);
        if (FAILED(hr) || !*ppv) return E_NOINTERFACE;
        return S_OK;  // QueryExtra hands out its own reference
      }
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }
  ULONG RefCount() const { return refs_; }

  // Creates an object holding one reference for the returned pointer.
  template <class... Args>
  static ComPtr<Derived> Create(Args&&... args) {
    auto* p = new Derived(std::forward<Args>(args)...);
    return ComPtr<Derived>::Adopt(static_cast<Derived*>(p->AddRefSelf()));
  }

 protected:
  ~ComObject() override {
    if constexpr (requires { Derived::ModuleObjects(); }) Derived::ModuleObjects()--;
  }

 private:
  ComObject* AddRefSelf() {
    AddRef();
    return this;
  }
  template <class I, class... More>
  bool Find(REFIID riid, void** ppv) {
    if (riid == I::iid) {
      *ppv = static_cast<I*>(this);
      return true;
    }
    if constexpr (std::is_base_of_v<IDispatch, I> && !std::is_same_v<IDispatch, I>) {
      if (riid == IDispatch::iid) {
        *ppv = static_cast<IDispatch*>(static_cast<I*>(this));
        return true;
      }
    }
    if constexpr (sizeof...(More) > 0) return Find<More...>(riid, ppv);
    return false;
  }

  std::atomic<ULONG> refs_{0};
};
