/*
 * Fills small lists of tables, strings and attachments from transfer records and hands them out by
 * position, by enumeration and, for tables, by name. Each Load reads a count and then that many
 * entries, adding to what is there, while InitNew empties the list. The single table and
 * attachment objects can also load themselves from a record of their own. Each object has its own
 * mutex, and the enumerators work on a snapshot taken under it, so a later Load does not disturb a
 * running loop.
 */
#include "engine/src/records/lists.h"

#include <cstdio>

namespace kv::engine {

namespace {
[[noreturn]] void Bad() { RaiseBadRecord(); }

// The string comes by reference and is copied only under the lock, so a Set in another thread
// cannot change it during the copy.
HRESULT CopyStr(std::mutex& m, const Bstr& s, Bstr* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(m);
  *out = s;
  return S_OK;
}
}  // namespace

// ---- XTable -------------------------------------------------------------

void XTableImpl::Set(const Bstr& name, const Bstr& range, bool isRange) {
  std::lock_guard lock(mutex_);
  name_ = name;
  range_ = range;
  isRange_ = isRange;
}

HRESULT XTableImpl::get_Name(Bstr* out) { return CopyStr(mutex_, name_, out); }
HRESULT XTableImpl::get_Range(Bstr* out) { return CopyStr(mutex_, range_, out); }
HRESULT XTableImpl::get_IsRange(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = ToVariantBool(isRange_);
  return S_OK;
}

HRESULT XTableImpl::Load(IStream* stream) {
  return EngineMethod([&] {
    TransferReader r(stream);
    Bstr name, range;
    int16_t flag;
    // All three parts are read before Set, so a short record leaves the table unchanged. Only -1,
    // the value of VARIANT_TRUE, marks a range; 1 would count as false.
    if (!r.Str(&name) || !r.Str(&range) || !r.I16(&flag)) Bad();
    Set(name, range, flag == -1);
  });
}

HRESULT XTableImpl::InitNew() {
  Set(Bstr(), Bstr(), false);
  return S_OK;
}

// ---- XTables ------------------------------------------------------------

void XTablesImpl::Add(const Bstr& name, const Bstr& range, bool isRange) {
  // A name given twice keeps its first table, so that Count and positions agree.
  if (byName_.count(name.str())) return;
  // Load already holds mutex_ here. Unlike field names, table names are compared with their case,
  // so Data and data are two tables.
  auto t = XTableImpl::Create();
  t->Set(name, range, isRange);
  byName_.emplace(name.str(), t);
  order_.push_back(t);
}

HRESULT XTablesImpl::Load(IStream* stream) {
  return EngineMethod([&] {
    std::lock_guard lock(mutex_);
    TransferReader r(stream);
    // The record holds two counted lists: tables with name and range, then bare ranges that are
    // named here. Entries are added as they are read, so those before a bad one stay.
    uint32_t n;
    if (!r.Count(&n)) Bad();
    for (uint32_t k = 0; k < n; ++k) {
      Bstr name, range;
      if (!r.Str(&name) || !r.Str(&range)) Bad();
      Add(name, range, false);
    }
    uint32_t m;
    if (!r.Count(&m)) Bad();
    for (uint32_t k = 1; k <= m; ++k) {
      Bstr range;
      if (!r.Str(&range)) Bad();
      // The first bare range becomes UsedRange1. The longest name takes 9 letters, 10 digits and
      // the closing zero, 20 of the 32 bytes. If a table already has the name, Add drops the
      // range, but its number is still used up.
      char name[32];
      std::snprintf(name, sizeof name, "UsedRange%u", static_cast<unsigned>(k));
      Add(Bstr::FromUtf8(name), range, true);
    }
  });
}

HRESULT XTablesImpl::InitNew() {
  std::lock_guard lock(mutex_);
  order_.clear();
  byName_.clear();
  return S_OK;
}

HRESULT XTablesImpl::get__NewEnum(IUnknown** out) {
  if (!out) return E_POINTER;
  std::vector<Variant> items;
  {
    std::lock_guard lock(mutex_);
    // The map sorts by name, so UsedRange10 comes before UsedRange2 here, while get_Item counts in
    // arrival order.
    for (auto& [name, t] : byName_) items.push_back(Variant::Dispatch(t.get()));
  }
  return VariantEnum::Make(std::move(items), out);
}

HRESULT XTablesImpl::get_Item(const Variant& index, IXTable** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  ComPtr<XTableImpl> t;
  // A string must match a name exactly, case included. Other types are converted to a 1-based
  // position, and one outside 1 to Count leaves t null.
  if (index.vt == VT_BSTR) {
    auto it = byName_.find(index.bstrVal.str());
    if (it != byName_.end()) t = it->second;
  } else {
    Variant i;
    HRESULT hr = VariantChangeType(&i, index, 0, VT_I4);
    if (FAILED(hr)) return WithoutErrorObject(hr);
    if (i.lVal >= 1 && static_cast<size_t>(i.lVal) <= order_.size()) t = order_[static_cast<size_t>(i.lVal - 1)];
  }
  // Failures here come back as a bare code with the error object cleared, where the field
  // collection raises an error.
  if (!t) return WithoutErrorObject(DISP_E_PARAMNOTFOUND);
  *out = t.Detach();
  return S_OK;
}

HRESULT XTablesImpl::get_Count(LONG* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = static_cast<LONG>(order_.size());
  return S_OK;
}

// ---- StrColl ------------------------------------------------------------

HRESULT StrCollImpl::Load(IStream* stream) {
  return EngineMethod([&] {
    std::lock_guard lock(mutex_);
    TransferReader r(stream);
    uint32_t n;
    if (!r.Count(&n)) Bad();
    for (uint32_t k = 0; k < n; ++k) {
      Bstr s;
      if (!r.Str(&s)) Bad();  // what was read before stays
      items_.push_back(std::move(s));
    }
  });
}

HRESULT StrCollImpl::InitNew() {
  std::lock_guard lock(mutex_);
  items_.clear();
  return S_OK;
}

HRESULT StrCollImpl::get__NewEnum(IUnknown** out) {
  if (!out) return E_POINTER;
  std::vector<Variant> items;
  {
    std::lock_guard lock(mutex_);
    for (auto& s : items_) items.push_back(Variant::Str(s));
  }
  return VariantEnum::Make(std::move(items), out);
}

HRESULT StrCollImpl::get_Item(LONG index, Bstr* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  // Positions run from 1 to Count: with three strings, 0 and 4 both fail. The test for less than 1
  // comes first because a negative index would turn into a huge number in the cast.
  if (index < 1 || static_cast<size_t>(index) > items_.size()) return WithoutErrorObject(E_FAIL);
  *out = items_[static_cast<size_t>(index - 1)];
  return S_OK;
}

HRESULT StrCollImpl::get_Count(LONG* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = static_cast<LONG>(items_.size());
  return S_OK;
}

// ---- KvAttachment(s) ----------------------------------------------------

void KvAttachmentImpl::Set(const Bstr& path, const Bstr& cid) {
  std::lock_guard lock(mutex_);
  path_ = path;
  cid_ = cid;
}
HRESULT KvAttachmentImpl::get_Path(Bstr* out) { return CopyStr(mutex_, path_, out); }
HRESULT KvAttachmentImpl::get_ContentId(Bstr* out) { return CopyStr(mutex_, cid_, out); }

HRESULT KvAttachmentImpl::Load(IStream* stream) {
  return EngineMethod([&] {
    TransferReader r(stream);
    Bstr path, cid;
    // Both strings are read before Set, so a short record leaves the old pair in place.
    if (!r.Str(&path) || !r.Str(&cid)) Bad();
    Set(path, cid);
  });
}

HRESULT KvAttachmentImpl::InitNew() {
  Set(Bstr(), Bstr());
  return S_OK;
}

HRESULT KvAttachmentsImpl::Load(IStream* stream) {
  return EngineMethod([&] {
    std::lock_guard lock(mutex_);
    TransferReader r(stream);
    uint32_t n;
    if (!r.Count(&n)) Bad();
    for (uint32_t k = 0; k < n; ++k) {
      Bstr path, cid;
      if (!r.Str(&path) || !r.Str(&cid)) Bad();
      // An attachment is created only once both its strings are read, so the list never holds a
      // half-filled one. Earlier entries stay if a later one is bad.
      auto a = KvAttachmentImpl::Create();
      a->Set(path, cid);
      items_.push_back(std::move(a));
    }
  });
}

HRESULT KvAttachmentsImpl::InitNew() {
  std::lock_guard lock(mutex_);
  items_.clear();
  return S_OK;
}

HRESULT KvAttachmentsImpl::get__NewEnum(IUnknown** out) {
  if (!out) return E_POINTER;
  std::vector<Variant> items;
  {
    std::lock_guard lock(mutex_);
    for (auto& a : items_) items.push_back(Variant::Dispatch(a.get()));
  }
  return VariantEnum::Make(std::move(items), out);
}

HRESULT KvAttachmentsImpl::get_Item(LONG index, IKvAttachment** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  // The temporary ComPtr below takes a reference of its own and Detach passes it to the caller, so
  // the item outlives an InitNew of the list.
  if (index < 1 || static_cast<size_t>(index) > items_.size()) return WithoutErrorObject(E_FAIL);
  *out = ComPtr<KvAttachmentImpl>(items_[static_cast<size_t>(index - 1)]).Detach();
  return S_OK;
}

HRESULT KvAttachmentsImpl::get_Count(LONG* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = static_cast<LONG>(items_.size());
  return S_OK;
}

}  // namespace kv::engine

KV_ENGINE_CLASS(XTable, kv::engine::XTableImpl);
KV_ENGINE_CLASS(XTables, kv::engine::XTablesImpl);
KV_ENGINE_CLASS(StrColl, kv::engine::StrCollImpl);
KV_ENGINE_CLASS(KvAttachment, kv::engine::KvAttachmentImpl);
KV_ENGINE_CLASS(KvAttachments, kv::engine::KvAttachmentsImpl);
