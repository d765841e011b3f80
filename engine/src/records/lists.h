// XTable(s), StrColl and KvAttachment(s): read-only lists filled through
// transfer records.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/records/common.h"

namespace kv::engine {

// One table entry, usable alone through Load or as an item that XTablesImpl creates and fills.
class XTableImpl final : public ComObject<XTableImpl, NoLateBinding<IXTable>, SupportErrorInfo<IXTable>,
                                          PersistStreamLoadOnly<>>,
                         public ModuleCounted {
 public:
  HRESULT get_Name(Bstr* out) override;
  HRESULT get_Range(Bstr* out) override;
  HRESULT get_IsRange(VARIANT_BOOL* out) override;
  HRESULT Load(IStream* stream) override;
  HRESULT InitNew() override;
  // Takes the lock itself, so a caller must not hold this object's mutex_. Name, range and flag
  // change together under it.
  void Set(const Bstr& name, const Bstr& range, bool isRange);

 private:
  std::mutex mutex_;
  Bstr name_, range_;
  // True for the ranges that XTablesImpl names itself, or when a record of the table's own says
  // so.
  bool isRange_ = false;
};

class XTablesImpl final : public ComObject<XTablesImpl, NoLateBinding<IXTables>, SupportErrorInfo<IXTables>,
                                           PersistStreamLoadOnly<>>,
                          public ModuleCounted {
 public:
  HRESULT get__NewEnum(IUnknown** out) override;
  HRESULT get_Item(const Variant& index, IXTable** out) override;
  HRESULT get_Count(LONG* out) override;
  HRESULT Load(IStream* stream) override;
  HRESULT InitNew() override;

 private:
  // The caller must hold mutex_. A name already present is ignored, together with its range.
  void Add(const Bstr& name, const Bstr& range, bool isRange);
  std::mutex mutex_;
  // Both containers hold the same tables: this one in arrival order for positions, the map by
  // exact name for lookup and enumeration. Add and InitNew change them together, which keeps Count
  // right for both.
  std::vector<ComPtr<XTableImpl>> order_;
  std::map<std::u16string, ComPtr<XTableImpl>> byName_;
};

// A list of plain strings in which repeats and empty strings are kept, each with its own position.
class StrCollImpl final : public ComObject<StrCollImpl, NoLateBinding<IStrColl>, SupportErrorInfo<IStrColl>,
                                           PersistStreamLoadOnly<>>,
                          public ModuleCounted {
 public:
  HRESULT get__NewEnum(IUnknown** out) override;
  HRESULT get_Item(LONG index, Bstr* out) override;
  HRESULT get_Count(LONG* out) override;
  HRESULT Load(IStream* stream) override;
  HRESULT InitNew() override;

 private:
  std::mutex mutex_;
  std::vector<Bstr> items_;
};

class KvAttachmentImpl final : public ComObject<KvAttachmentImpl, NoLateBinding<IKvAttachment>,
                                                SupportErrorInfo<IKvAttachment>, PersistStreamLoadOnly<>>,
                               public ModuleCounted {
 public:
  HRESULT get_Path(Bstr* out) override;
  HRESULT get_ContentId(Bstr* out) override;
  HRESULT Load(IStream* stream) override;
  HRESULT InitNew() override;
  // Replaces path and content id under one lock; Load, InitNew and the owning list all store
  // through it.
  void Set(const Bstr& path, const Bstr& cid);

 private:
  std::mutex mutex_;
  Bstr path_, cid_;
};

class KvAttachmentsImpl final : public ComObject<KvAttachmentsImpl, NoLateBinding<IKvAttachments>,
                                                 SupportErrorInfo<IKvAttachments>, PersistStreamLoadOnly<>>,
                                public ModuleCounted {
 public:
  HRESULT get__NewEnum(IUnknown** out) override;
  HRESULT get_Item(LONG index, IKvAttachment** out) override;
  HRESULT get_Count(LONG* out) override;
  HRESULT Load(IStream* stream) override;
  HRESULT InitNew() override;

 private:
  std::mutex mutex_;
  // In record order. Each entry is a shared object, so a caller and the list can hold the same
  // attachment.
  std::vector<ComPtr<KvAttachmentImpl>> items_;
};

}  // namespace kv::engine
