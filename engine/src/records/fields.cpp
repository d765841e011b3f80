/*
 * Holds the columns of the current record as COM objects that scripts can read and set, and fills
 * them from transfer records. The collection takes a record through Load, where a command byte
 * tells it to define, fill, blank, add, remove or rename fields, and it passes the work on to the
 * field objects. The field list has to come before values, because a values record carries only
 * texts in column order. Each object guards its state with its own mutex; the collection locks its
 * own first and a field's second.
 */
#include "engine/src/records/fields.h"

namespace kv::engine {

namespace {

constexpr DispName kFieldNames[] = {
    {u"Value", dispid::KvField::Value},
    {u"Name", dispid::KvField::Name},
    {u"Type", dispid::KvField::Type},
    {u"Text", dispid::KvField::Text},
};
constexpr DispName kFieldsNames[] = {
    {u"_NewEnum", dispid::KvFields::NewEnum},
    {u"Item", dispid::KvFields::Item},
    {u"Count", dispid::KvFields::Count},
};

// Raising inside EngineMethod turns the error into a returned HRESULT, so the accessors can call
// this without an EngineMethod of their own. It touches no field state and may run while the
// field's mutex is held.
HRESULT NoRecord() {
  return EngineMethod([] { RaiseEngineError(E_FAIL, msg::DpNoCurrentRecord); });
}

}  // namespace

VARTYPE MapFieldType(uint16_t type) {
  switch (type) {
    case 129: case 130: case 201: case 202: case 203:  // char, wchar, long varchar, varwchar, long varwchar
      return VT_BSTR;
    case 133: case 134: case 135:  // date, time, timestamp
      return VT_DATE;
    // Other numbers pass unchanged, since ADO and VARIANT share them for the simple types: 3 is a
    // 32-bit integer in both.
    default:
      return type;
  }
}

// ---- KvField ----------------------------------------------------------

void KvFieldImpl::Define(const Bstr& name, uint16_t type) {
  std::lock_guard lock(mutex_);
  name_ = name;
  type_ = MapFieldType(type);
  // A value already held is carried over when it converts to the new type and otherwise stays as
  // it was. noRecord_ is left alone, so a new field stays unreadable until SetText.
  Variant v;
  if (SUCCEEDED(VariantChangeType(&v, value_, 0, type_))) value_ = std::move(v);
}

void KvFieldImpl::SetText(const Bstr& text) {
  Variant t = Variant::Str(text);
  Variant v;
  HRESULT hr = VariantChangeType(&v, t, 0, type_);
  // A text such as "36526.5" is then read as a double. The date type counts days, so the .5
  // becomes noon of day 36526.
  if (hr == DISP_E_TYPEMISMATCH && type_ == VT_DATE) {
    // A date column may hold the serial number as text.
    double d;
    if (SUCCEEDED(VarR8FromStr(t.bstrVal.view(), LOCALE_USER_DEFAULT, 0, &d)))
      hr = VariantChangeType(&v, Variant::R8(d), 0, VT_DATE);
  }
  std::lock_guard lock(mutex_);
  // Text that does not convert is kept as a string, so value_ can hold another type than type_:
  // "n/a" in a VT_I4 field stays "n/a".
  value_ = SUCCEEDED(hr) ? std::move(v) : std::move(t);
  noRecord_ = false;
  // Loaded text does not count as an edit, so ValuePut reports only a put_Value made after it.
  valuePut_ = false;
}

void KvFieldImpl::SetNoRecord() {
  std::lock_guard lock(mutex_);
  // The old value stays in value_, but get_Value, put_Value and get_Text refuse until the next
  // SetText clears the flag. Name and type stay readable.
  noRecord_ = true;
  valuePut_ = false;
}

bool KvFieldImpl::ValuePut() {
  std::lock_guard lock(mutex_);
  return valuePut_;
}

void KvFieldImpl::Rename(const Bstr& name) {
  std::lock_guard lock(mutex_);
  name_ = name;
}

HRESULT KvFieldImpl::get_Value(Variant* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (noRecord_) return NoRecord();
  *out = value_;
  return S_OK;
}

HRESULT KvFieldImpl::put_Value(const Variant& v) {
  std::lock_guard lock(mutex_);
  if (noRecord_) return NoRecord();
  valuePut_ = true;
  // The value is stored as given and then replaced by its converted form if there is one. In a
  // VT_I4 field the string "12" becomes the number 12 and "abc" stays a string; both return S_OK
  // and count as put.
  value_ = v;
  if (v.vt != type_) {
    Variant c;
    if (SUCCEEDED(VariantChangeType(&c, v, 0, type_))) value_ = std::move(c);
  }
  return S_OK;
}

HRESULT KvFieldImpl::get_Name(Bstr* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = name_;
  return S_OK;
}

HRESULT KvFieldImpl::get_Type(VARTYPE* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = type_;
  return S_OK;
}

HRESULT KvFieldImpl::put_Type(VARTYPE t) {
  std::lock_guard lock(mutex_);
  return EngineMethod([&] {
    // The conversion goes into a temporary, so a refused type leaves both value_ and type_ as they
    // were.
    Variant c;
    HRESULT hr = VariantChangeType(&c, value_, 0, t);
    if (FAILED(hr)) RaiseEngineErrorText(hr, OLE_E_CANTCONVERT, kv::SystemMessageText(OLE_E_CANTCONVERT).empty()
                                                                    ? u"Not able to convert object"
                                                                    : kv::SystemMessageText(OLE_E_CANTCONVERT));
    value_ = std::move(c);
    type_ = t;
  });
}

HRESULT KvFieldImpl::get_Text(Bstr* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (noRecord_) return NoRecord();
  HRESULT hr;
  if (value_.vt == VT_CY) {
    // -1 asks for the locale's number of decimals, and each -2 for its setting on leading zeros,
    // parentheses and grouping.
    hr = VarFormatCurrency(value_, -1, -2, -2, -2, 0, out);
  } else if (value_.vt == VT_BSTR) {
    *out = value_.bstrVal;
    out->mutable_str();
    hr = S_OK;
  } else {
    Variant s;
    hr = VariantChangeType(&s, value_, 0, VT_BSTR);
    if (SUCCEEDED(hr)) *out = std::move(s.bstrVal);
  }
  // A failed conversion returns its code alone, unlike the no-record case above, which raises an
  // error.
  return FAILED(hr) ? WithoutErrorObject(hr) : S_OK;
}

HRESULT KvFieldImpl::Load(IStream* stream) {
  return EngineMethod([&] {
    TransferReader r(stream);
    // The first byte picks the command: 0 is name and type, 1 text, 2 no record, 3 a new name.
    // Each payload is read in full before the field changes, so a short record leaves the field as
    // it was.
    uint8_t cmd;
    if (!r.U8(&cmd)) RaiseBadRecord();
    Bstr s;
    uint16_t type = 0;
    switch (cmd) {
      case 0:
        if (!r.Str(&s) || !r.U16(&type)) break;
        Define(s, type);
        return;
      case 1:
        if (!r.Str(&s)) break;
        SetText(s);
        return;
      case 2:
        SetNoRecord();
        return;
      case 3:
        if (!r.Str(&s)) break;
        Rename(s);
        return;
      default:
        break;
    }
    // The successful commands have returned by now; an unknown command or a payload that ended
    // early gets here.
    RaiseBadRecord();
  });
}

HRESULT KvFieldImpl::InitNew() {
  std::lock_guard lock(mutex_);
  name_ = Bstr();
  type_ = 0;
  value_ = Variant();
  noRecord_ = true;
  return S_OK;
}

HRESULT KvFieldImpl::GetIDsOfNames(const std::u16string& name, DISPID* id) { return FindDispName(kFieldNames, name, id); }

namespace {

using com::DispCall;
using com::kDispAny;
using com::kDispGet;
constexpr uint8_t kAnyCount = com::kDispAnyCount;

// A put's value is its last argument; a read-only property answers a put as
// a get.
constexpr com::DispMember<KvFieldImpl> kFieldMembers[] = {
    {dispid::KvField::Value, DISPATCH_PROPERTYPUT, 1, kAnyCount,
     [](KvFieldImpl& f, DispCall& c) { return f.put_Value(c.At(c.Count() - 1)); }},
    {dispid::KvField::Value, kDispAny, 0, kAnyCount,
     [](KvFieldImpl& f, DispCall& c) { return f.get_Value(&c.Result()); }},
    {dispid::KvField::Name, kDispAny, 0, kAnyCount,
     [](KvFieldImpl& f, DispCall& c) {
       Bstr b;
       HRESULT hr = f.get_Name(&b);
       return c.SetStr(hr, std::move(b));
     }},
    {dispid::KvField::Type, DISPATCH_PROPERTYPUT, 1, kAnyCount,
     [](KvFieldImpl& f, DispCall& c) {
       // The argument must convert to a number before put_Type runs; otherwise the conversion's
       // status is the result and the field is untouched.
       LONG t = c.Long(c.Count() - 1);
       return FAILED(c.Status()) ? c.Status() : f.put_Type(static_cast<VARTYPE>(t));
     }},
    {dispid::KvField::Type, kDispAny, 0, kAnyCount,
     [](KvFieldImpl& f, DispCall& c) {
       VARTYPE t = 0;
       HRESULT hr = f.get_Type(&t);
       return c.SetI2(hr, static_cast<int16_t>(t));
     }},
    {dispid::KvField::Text, kDispGet, 0, kAnyCount,
     [](KvFieldImpl& f, DispCall& c) {
       Bstr b;
       HRESULT hr = f.get_Text(&b);
       return c.SetStr(hr, std::move(b));
     }},
};

}  // namespace

HRESULT KvFieldImpl::Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) {
  return com::InvokeMember(kFieldMembers, *this, id, flags, args, result);
}

// ---- KvFields ---------------------------------------------------------

ComPtr<KvFieldImpl> KvFieldsImpl::Find(std::u16string_view name) {
  // Callers hold mutex_, which is not recursive, so it must not be locked again here. The map's
  // keys are upper-cased too, so a name matches in any case.
  std::u16string up = UpperName(name);
  auto it = byName_.find(up);
  return it == byName_.end() ? nullptr : it->second;
}

HRESULT KvFieldsImpl::get__NewEnum(IUnknown** out) {
  if (!out) return E_POINTER;
  std::vector<Variant> items;
  {
    // The lock covers only the copying. Walking the map gives the fields by upper-cased name, not
    // by position: for columns Name and City, City comes first.
    std::lock_guard lock(mutex_);
    items.reserve(byName_.size());
    for (auto& [name, f] : byName_) items.push_back(Variant::Dispatch(f.get()));
  }
  return VariantEnum::Make(std::move(items), out);
}

HRESULT KvFieldsImpl::get_Item(const Variant& index, IKvField** out) {
  return EngineMethod([&] {
    if (!out) RaiseEngineError(E_POINTER, E_POINTER);
    *out = nullptr;
    std::lock_guard lock(mutex_);
    ComPtr<KvFieldImpl> f;
    // A string is taken as a name even when it holds digits: "2" looks for a field called 2. Other
    // types are converted to a 1-based position, so 1 gives order_[0]. Zero, negative and too
    // large positions leave f null and end as field not found.
    if (index.vt == VT_BSTR) {
      f = Find(index.bstrVal.view());
    } else {
      Variant i;
      HRESULT hr = VariantChangeType(&i, index, 0, VT_I4);
      if (FAILED(hr)) RaiseEngineError(hr, hr);
      if (i.lVal >= 1 && static_cast<size_t>(i.lVal) <= order_.size()) f = order_[static_cast<size_t>(i.lVal - 1)];
    }
    if (!f) RaiseEngineError(E_FAIL, msg::DpFieldNotFound);
    *out = f.Detach();
  });
}

HRESULT KvFieldsImpl::get_Count(LONG* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = static_cast<LONG>(byName_.size());
  return S_OK;
}

// Carries out one record while Load holds mutex_. If a field list or a values record breaks off,
// the columns handled before that point keep their changes.
void KvFieldsImpl::LoadRecord(TransferReader& r) {
  auto bad = []() { RaiseBadRecord(); };
  uint8_t cmd;
  if (!r.U8(&cmd)) bad();
  switch (cmd) {
    case 0: {  // field list
      uint32_t n;
      if (!r.Count(&n)) bad();
      for (uint32_t k = 0; k < n; ++k) {
        Bstr name;
        uint16_t type;
        if (!r.Str(&name) || !r.U16(&type)) bad();
        std::u16string up = UpperName(name.view());
        // For columns Name, City and NAME the third finds the first field, so columns_ gets three
        // entries and order_ and byName_ two. The type given with the repeat is read to keep the
        // stream in step and then dropped.
        ComPtr<KvFieldImpl> f = Find(up);
        if (!f) {
          // A name given again (ignoring case) feeds the first field of that
          // name, so that Count, positions and the columns agree.
          f = KvFieldImpl::Create();
          f->Define(name, type);
          byName_.emplace(up, f);
          order_.push_back(f);
        }
        // The key is moved only here, after the map has copied it.
        columns_.push_back({std::move(up), f});
      }
      return;
    }
    case 1: {  // values, one per column
      // The record has no count or names, so its texts must follow columns_ in number and order.
      // Where two columns feed one field, the later text wins.
      for (auto& c : columns_) {
        Bstr text;
        if (!r.Str(&text)) bad();
        c.field->SetText(text);
      }
      return;
    }
    case 2:
      for (auto& f : order_) f->SetNoRecord();
      return;
    case 3: {  // add field
      Bstr name;
      if (!r.Str(&name)) bad();
      std::u16string up = UpperName(name.view());
      if (Find(up)) return;  // the type stays unread
      uint16_t type;
      if (!r.U16(&type)) bad();
      auto f = KvFieldImpl::Create();
      f->Define(name, type);
      byName_.emplace(up, f);
      order_.push_back(f);
      columns_.push_back({std::move(up), f});
      return;
    }
    case 4: {  // remove field
      Bstr name;
      if (!r.Str(&name)) bad();
      std::u16string up = UpperName(name.view());
      auto it = byName_.find(up);
      if (it == byName_.end()) return;
      // byName_ keeps the field alive while the other two containers drop it, so its entry goes
      // last. Every column that feeds the field goes too, and later values records must then carry
      // no text for them.
      KvFieldImpl* f = it->second.get();
      std::erase_if(columns_, [&](const Column& c) { return c.field.get() == f; });
      std::erase_if(order_, [&](const ComPtr<KvFieldImpl>& p) { return p.get() == f; });
      byName_.erase(it);
      return;
    }
    case 5: {  // rename field
      // The position is read only to reach the names behind it; the field is looked up by its old
      // name.
      uint32_t pos;
      Bstr oldName, newName;
      if (!r.U32(&pos) || !r.Str(&oldName) || !r.Str(&newName)) bad();
      std::u16string oldUp = UpperName(oldName.view()), newUp = UpperName(newName.view());
      auto it = byName_.find(oldUp);
      if (it == byName_.end()) return;
      ComPtr<KvFieldImpl> f = it->second;
      // A change of case only, such as city to City, keeps the key and needs just the new display
      // name. In other cases a name already taken is refused before anything changes.
      if (newUp != oldUp) {
        if (byName_.count(newUp)) {
          RaiseEngineErrorText(E_FAIL, msg::DpTitle,
                               u"The field " + oldName.str() + u" cannot be renamed to " + newName.str() +
                                   u": a field of that name already exists");
        }
        // The erase makes the iterator invalid, so f holds its own reference. The field keeps its
        // place in order_, and so its position for get_Item.
        byName_.erase(it);
        byName_.emplace(newUp, f);
        for (auto& c : columns_)
          if (c.field == f) c.upper = newUp;
      }
      f->Rename(newName);
      return;
    }
    default:
      bad();
  }
}

HRESULT KvFieldsImpl::Load(IStream* stream) {
  return EngineMethod([&] {
    std::lock_guard lock(mutex_);
    TransferReader r(stream);
    LoadRecord(r);
  });
}

HRESULT KvFieldsImpl::InitNew() {
  std::lock_guard lock(mutex_);
  // Without this step a new field list would add to the old columns. Fields that a caller still
  // holds live on by that reference but get no more values.
  columns_.clear();
  order_.clear();
  byName_.clear();
  return S_OK;
}

HRESULT KvFieldsImpl::GetIDsOfNames(const std::u16string& name, DISPID* id) {
  return FindDispName(kFieldsNames, name, id);
}

namespace {

// The collection answers gets (and calls) only.
constexpr com::DispMember<KvFieldsImpl> kFieldsMembers[] = {
    {dispid::KvFields::NewEnum, kDispGet, 0, kAnyCount,
     [](KvFieldsImpl& f, DispCall& c) {
       IUnknown* e = nullptr;
       HRESULT hr = f.get__NewEnum(&e);
       return c.SetUnknown(hr, e);
     }},
    {dispid::KvFields::Item, kDispGet, 1, 1,
     [](KvFieldsImpl& f, DispCall& c) {
       IKvField* item = nullptr;
       HRESULT hr = f.get_Item(c.At(0), &item);
       return c.SetDispatch(hr, item);
     }},
    {dispid::KvFields::Count, kDispGet, 0, kAnyCount,
     [](KvFieldsImpl& f, DispCall& c) {
       LONG n = 0;
       HRESULT hr = f.get_Count(&n);
       return c.SetI4(hr, n);
     }},
};

}  // namespace

HRESULT KvFieldsImpl::Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) {
  return com::InvokeMember(kFieldsMembers, *this, id, flags, args, result);
}

}  // namespace kv::engine

KV_ENGINE_CLASS(KvField, kv::engine::KvFieldImpl);
KV_ENGINE_CLASS(KvFields, kv::engine::KvFieldsImpl);
