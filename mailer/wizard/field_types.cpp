/*
 * Sorts the engine's field types into a few classes for display and turns a changed choice back
 * into a VARTYPE to write. ReadFieldTypes fills rows that hold the class as read and its name;
 * ApplyFieldTypes later compares the two and writes where they differ. The class must therefore
 * keep the value it had when read, while the name may change.
 */
#include "mailer/wizard/field_types.h"

#include "platform/com/dispatch.h"
#include "platform/com/errtext.h"

namespace kv::mailer::wizard {

int TypeIndexFor(VARTYPE vt) {
  switch (vt) {
    case 8: return kTypeString;
    case 2: case 3: case 4: case 5: case 14: case 16: case 17: case 18: case 19: case 22: case 23:
      return kTypeNumeric;
    case 7: return kTypeDate;
    case 6: return kTypeCurrency;
    default: return kTypeOther;
  }
}

std::u16string_view TypeNameFor(int index) {
  // The range check comes before the cast, so a negative index gives the name for other types and
  // not a huge subscript.
  if (index >= 0 && index < static_cast<int>(kChoosableTypes.size())) return kChoosableTypes[static_cast<size_t>(index)];
  return kOtherTypeName;
}

std::optional<VARTYPE> VartypeToWrite(std::u16string_view name, int index) {
  // Runs parallel to kChoosableTypes and to the TypeIndex values, so all three must keep one
  // order. "Numeric" on a row read as class 0 matches at i = 1 and gives 5; on a row read as class
  // 1 it gives nullopt.
  static constexpr VARTYPE kWritten[] = {8, 5, 7, 6};
  for (size_t i = 0; i < kChoosableTypes.size(); ++i)
    if (name == kChoosableTypes[i]) {
      if (static_cast<int>(i) == index) return std::nullopt;
      return kWritten[i];
    }
  return std::nullopt;
}

HRESULT ReadFieldTypes(IKvDataProvider* provider, std::vector<FieldTypeRow>* rows) {
  rows->clear();
  IKvFields* raw = nullptr;
  HRESULT hr = provider->get_Fields(&raw);
  if (FAILED(hr)) return hr;
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  LONG count = 0;
  if (FAILED(hr = fields->get_Count(&count))) return hr;
  // Items count from 1. A failure part way returns at once and leaves the rows read so far in the
  // list.
  for (LONG i = 1; i <= count; ++i) {
    IKvField* f = nullptr;
    if (FAILED(hr = fields->get_Item(Variant::I4(i), &f))) return hr;
    auto field = ComPtr<IKvField>::Adopt(f);
    Bstr name;
    VARTYPE vt = 0;
    if (FAILED(hr = field->get_Name(&name)) || FAILED(hr = field->get_Type(&vt))) return hr;
    const int index = TypeIndexFor(vt);
    rows->push_back({name.str(), index, std::u16string(TypeNameFor(index))});
  }
  return S_OK;
}

bool TypesEditable(int32_t dbType) { return dbType == dtDXl || dbType == dtCsv; }

ApplyResult ApplyFieldTypes(IKvDataProvider* provider, const std::vector<FieldTypeRow>& rows) {
  ApplyResult r;
  ComPtr<IKvFields> fields;
  for (const auto& row : rows) {
    const std::optional<VARTYPE> vt = VartypeToWrite(row.typeName, row.index);
    if (!vt) continue;
    HRESULT hr = S_OK;
    // The collection is fetched at the first changed row and reused after that, so a list without
    // changes makes no engine call.
    if (!fields) {
      IKvFields* raw = nullptr;
      hr = provider->get_Fields(&raw);
      if (SUCCEEDED(hr)) fields = ComPtr<IKvFields>::Adopt(raw);
    }
    ComPtr<IKvField> field;
    if (SUCCEEDED(hr)) {
      IKvField* f = nullptr;
      hr = fields->get_Item(Variant::Str(Bstr(row.name)), &f);
      if (SUCCEEDED(hr)) field = ComPtr<IKvField>::Adopt(f);
    }
    if (SUCCEEDED(hr)) hr = field->put_Type(*vt);
    if (FAILED(hr)) {
      // The engine's own description names no field; the user is told what
      // a failed conversion means instead.
      const bool described = !kv::TakeErrorDescription().empty();
      r.ok = false;
      r.message = described ? std::u16string(kConvertFailedText) : kv::SystemMessageText(hr);
      if (r.message.empty()) r.message = u"Unspecified error.";
      return r;
    }
    ++r.written;
  }
  return r;
}

}  // namespace kv::mailer::wizard
