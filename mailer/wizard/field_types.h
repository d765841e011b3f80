// The field types page: the field list of a source with each field's type
// class, and writing the types the user changed (CSV sources and workbooks
// read directly; the types of ODBC sources are the database's own).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"

namespace kv::mailer::wizard {

// Type classes, also the image index of a row.
enum TypeIndex : int { kTypeString = 0, kTypeNumeric = 1, kTypeDate = 2, kTypeCurrency = 3, kTypeOther = 4 };

// The names offered for choice, in this order.
inline constexpr std::array<std::u16string_view, 4> kChoosableTypes = {u"String", u"Numeric", u"Date", u"Currency"};
inline constexpr std::u16string_view kOtherTypeName = u"Other";

int TypeIndexFor(VARTYPE vt);
std::u16string_view TypeNameFor(int index);
// The VARTYPE written for `typeName` on a row whose type class was `index`
// when the list was filled; nullopt when nothing is to be written (the same
// class, or a name that is none of the four).
std::optional<VARTYPE> VartypeToWrite(std::u16string_view typeName, int index);

struct FieldTypeRow {
  std::u16string name;
  int index = kTypeOther;     // the class the field had when read
  std::u16string typeName;    // as shown, and as the user chose it
};

// The provider's fields with their types; a failed engine call leaves its
// error object.
HRESULT ReadFieldTypes(IKvDataProvider* provider, std::vector<FieldTypeRow>* rows);
// Whether the type column can be edited for a source of this kind.
bool TypesEditable(int32_t dbType);

inline constexpr std::u16string_view kConvertFailedText =
    u"Mailer can't convert all of the data in this field to the new type.   If the type is already something other "
    u"than string, change the type to string first, and then make sure all of the data in all rows is valid for the "
    u"new type before changing, so that you will not lose any data.";

struct ApplyResult {
  bool ok = true;
  std::u16string message;  // the failure's text
  size_t written = 0;
};
// Writes the changed types in row order and stops at the first failure;
// types written before it stay.
ApplyResult ApplyFieldTypes(IKvDataProvider* provider, const std::vector<FieldTypeRow>& rows);

}  // namespace kv::mailer::wizard
