// KvField and KvFields: the fields of the current record.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/records/common.h"

namespace kv::engine {

// The stored type of a field for a data source's type number: the ADO
// character types become strings and the ADO date types dates.
VARTYPE MapFieldType(uint16_t type);

// Engine-internal: whether a field's value was put since its record was
// loaded. A CSV source's Update writes back only those fields, so that every
// other cell keeps the text the file holds ("300.00" is not rewritten as
// the number's "300").
struct IKvFieldEdit : IUnknown {
  static constexpr IID iid = MakeGuid("{2C6E0B4D-5B1F-4D7A-9E0C-6A51C3D0F2B7}");
  virtual bool ValuePut() = 0;
};

class KvFieldImpl final : public ComObject<KvFieldImpl, IKvField, SupportErrorInfo<IKvField>,
                                           PersistStreamLoadOnly<>, IKvFieldEdit>,
                          public ModuleCounted {
 public:
  // IDispatch (scripts read fields by name).
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) override;
  // IKvField
  HRESULT get_Value(Variant* out) override;
  HRESULT put_Value(const Variant& v) override;
  HRESULT get_Name(Bstr* out) override;
  HRESULT get_Type(VARTYPE* out) override;
  HRESULT put_Type(VARTYPE v) override;
  HRESULT get_Text(Bstr* out) override;
  // IPersistStreamInit
  HRESULT Load(IStream* stream) override;
  HRESULT InitNew() override;

  // The record commands, for the owning collection.
  void Define(const Bstr& name, uint16_t type);
  void SetText(const Bstr& text);
  void SetNoRecord();
  void Rename(const Bstr& name);
  // IKvFieldEdit
  bool ValuePut() override;

 private:
  std::mutex mutex_;
  Bstr name_;
  VARTYPE type_ = 0;
  Variant value_;
  bool noRecord_ = true;
  bool valuePut_ = false;  // put_Value since the last load
};

class KvFieldsImpl final : public ComObject<KvFieldsImpl, IKvFields, SupportErrorInfo<IKvFields>,
                                            PersistStreamLoadOnly<>>,
                           public ModuleCounted {
 public:
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) override;
  HRESULT get__NewEnum(IUnknown** out) override;
  HRESULT get_Item(const Variant& index, IKvField** out) override;
  HRESULT get_Count(LONG* out) override;
  HRESULT Load(IStream* stream) override;
  HRESULT InitNew() override;

 private:
  struct Column {
    std::u16string upper;
    ComPtr<KvFieldImpl> field;
  };
  void LoadRecord(TransferReader& r);
  ComPtr<KvFieldImpl> Find(std::u16string_view name);

  std::mutex mutex_;
  // One entry per column of the source (a name given twice, ignoring case,
  // has two columns that feed one field).
  std::vector<Column> columns_;
  // The distinct fields in arrival order (positions for Item) and by
  // upper-cased name (lookup, enumeration order).
  std::vector<ComPtr<KvFieldImpl>> order_;
  std::map<std::u16string, ComPtr<KvFieldImpl>, std::less<>> byName_;
};

}  // namespace kv::engine
