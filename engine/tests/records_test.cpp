// Record collections filled through transfer records.
#include <gtest/gtest.h>

#include "engine/KvEngineLib.h"
#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "engine/src/records/transfer.h"
#include "platform/variant/oleaut.h"

using namespace kv::engine;
using kv::variant::ScopedUserLocale;

namespace {

// Returns a value, so it cannot use ASSERT_EQ, which needs a void function. If creation fails, the
// failure is recorded and the caller gets an empty pointer.
template <class T>
ComPtr<T> Make(const CLSID& clsid) {
  ComPtr<T> p;
  EXPECT_EQ(CreateEngineObject(clsid, &p), S_OK);
  return p;
}

// Feeds a transfer record to an object through its IPersistStreamInit interface. The result is
// handed back unchecked, because many tests expect the load to fail.
template <class T>
HRESULT Load(const ComPtr<T>& obj, const TransferWriter& w) {
  return obj.template As<IPersistStreamInit>()->Load(w.ToStream().get());
}

struct Col {
  const char16_t* name;
  uint16_t type;
};

// Builds a collection from a layout record: command byte 0, the number of columns, then a name and
// a type number for each. There is no current record yet, so reading a value fails until Values is
// called.
ComPtr<IKvFields> FieldsWith(std::initializer_list<Col> cols) {
  auto f = Make<IKvFields>(CLSID_KvFields);
  f.As<IPersistStreamInit>()->InitNew();
  TransferWriter w;
  w.U8(0).U32(static_cast<uint32_t>(cols.size()));
  for (auto& c : cols) w.Str(std::u16string_view(c.name)).U16(c.type);
  EXPECT_EQ(Load(f, w), S_OK);
  return f;
}

// Sends a values record: command byte 1, then the texts in column order. No count is sent, so the
// caller has to supply one text for each column the collection expects. A null pointer stands for
// a missing string.
HRESULT Values(const ComPtr<IKvFields>& f, std::initializer_list<const char16_t*> texts) {
  TransferWriter w;
  w.U8(1);
  for (auto* t : texts) {
    if (t) w.Str(std::u16string_view(t));
    else w.MissingStr();
  }
  return Load(f, w);
}

// Adopt takes over the reference that get_Item handed out and adds none of its own, so the count
// stays balanced. A failed lookup gives an empty pointer.
ComPtr<IKvField> Item(const ComPtr<IKvFields>& f, const Variant& index) {
  IKvField* p = nullptr;
  EXPECT_EQ(f->get_Item(index, &p), S_OK);
  return ComPtr<IKvField>::Adopt(p);
}

std::u16string Name(const ComPtr<IKvField>& f) {
  Bstr b;
  f->get_Name(&b);
  return b.str();
}

std::u16string Text(const ComPtr<IKvField>& f) {
  Bstr b;
  EXPECT_EQ(f->get_Text(&b), S_OK);
  return b.str();
}

std::string TakeError() { return kv::Utf16ToUtf8(kv::TakeErrorDescription()); }

Variant S(const char16_t* s) { return Variant::Str(std::u16string(s)); }

// Covers three ways to reach a field. Positions start at 1 and follow the order of the columns,
// while enumeration follows the names.
TEST(KvFields, LookupByNameIgnoringCaseByPositionAndInNameOrder) {
  auto f = FieldsWith({{u"City", VT_BSTR}, {u"Name", VT_BSTR}, {u"age", VT_R8}});
  // Comparing the pointers shows that both spellings reach the same field object, not two copies.
  EXPECT_EQ(Item(f, S(u"NAME")).get(), Item(f, S(u"name")).get());
  EXPECT_EQ(Name(Item(f, Variant::I4(1))), u"City");
  // A position may arrive as a floating-point number, as it can from a script; 3.0 is the third
  // column.
  EXPECT_EQ(Name(Item(f, Variant::R8(3))), u"age");
  LONG n = 0;
  ASSERT_EQ(f->get_Count(&n), S_OK);
  EXPECT_EQ(n, 3);

  IUnknown* u = nullptr;
  ASSERT_EQ(f->get__NewEnum(&u), S_OK);
  auto e = ComPtr<IUnknown>::Adopt(u).As<IEnumVARIANT>();
  ASSERT_TRUE(e);
  std::vector<std::u16string> names;
  Variant v;
  while (e->Next(1, &v, nullptr) == S_OK) names.push_back(Name(ComPtr<IUnknown>(v.punkVal).As<IKvField>()));
  // The order ignores case. Comparing character codes would put "age" last, because lower-case
  // letters come after capitals.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"age", u"City", u"Name"}));

  // An unknown name, and the two positions just outside the valid range of 1 to 3.
  for (const Variant& bad : {S(u"Street"), Variant::I4(0), Variant::I4(4)}) {
    IKvField* p = nullptr;
    EXPECT_EQ(f->get_Item(bad, &p), E_FAIL);
    EXPECT_EQ(TakeError(), "Field cannot be found in the collection corresponding to the requested name or ordinal");
  }
  IKvField* p = nullptr;
  // There is no field "x" either, so this also shows that the null pointer is noticed before the
  // lookup.
  EXPECT_EQ(f->get_Item(S(u"x"), nullptr), E_POINTER);
  EXPECT_EQ(TakeError(), "Invalid pointer");
  // An error variant is neither a name nor a number, which is reported as a wrong type and not as
  // a field that was not found.
  EXPECT_EQ(f->get_Item(Variant::Error(0), &p), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(TakeError(), "Type mismatch.");
}

// Two columns whose names differ in case alone share one field. The values record still carries a
// text for each of the three columns, so "first" is stored and then overwritten by "second".
TEST(KvFields, ANameGivenTwiceIsOneFieldWithTheLaterColumnsValue) {
  auto f = FieldsWith({{u"Name", VT_BSTR}, {u"NAME", VT_R8}, {u"City", VT_BSTR}});
  LONG n = 0;
  f->get_Count(&n);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(Values(f, {u"first", u"second", u"Paris"}), S_OK);
  auto name = Item(f, S(u"name"));
  EXPECT_EQ(Text(name), u"second");
  EXPECT_EQ(Name(name), u"Name");  // the first spelling is kept
  // The repeated column takes no position of its own, so City is the second field although it was
  // the third column.
  EXPECT_EQ(Name(Item(f, Variant::I4(2))), u"City");
  EXPECT_EQ(Text(Item(f, S(u"City"))), u"Paris");
}

TEST(KvFields, NoCurrentRecordFailsReadsUntilValuesArrive) {
  auto f = FieldsWith({{u"A", VT_BSTR}});
  // Taken before any values arrive, and used to the end of the test, to show that a field held by
  // a caller stays attached to its collection.
  auto a = Item(f, S(u"A"));
  Variant v;
  Bstr b;
  EXPECT_EQ(a->get_Value(&v), E_FAIL);
  const std::string noRecord =
      "Either BOF or EOF is True, or the current record has been deleted; the operation requested by the "
      "application requires a current record";
  EXPECT_EQ(TakeError(), noRecord);
  EXPECT_EQ(a->get_Text(&b), E_FAIL);
  EXPECT_EQ(TakeError(), noRecord);
  ASSERT_EQ(Values(f, {u"x"}), S_OK);
  EXPECT_EQ(Text(a), u"x");
  // The same object keeps following the records.
  ASSERT_EQ(Values(f, {u"y"}), S_OK);
  EXPECT_EQ(Text(a), u"y");
  // Command byte 2 takes the current record away. Reads and writes then fail on the field that
  // worked a moment before.
  ASSERT_EQ(Load(f, TransferWriter().U8(2)), S_OK);
  EXPECT_EQ(a->get_Text(&b), E_FAIL);
  EXPECT_EQ(a->put_Value(S(u"z")), E_FAIL);
  // Takes the description left by the failed put, so that it is not still there when a later test
  // checks that no error is set.
  kv::TakeErrorDescription();
}

// Each case loads one text into a field of the given type under a locale, then checks the variant
// type and the text read back. A text that cannot be converted stays a string, and the load still
// succeeds.
TEST(KvFields, ValuesAreConvertedToTheFieldType) {
  struct Case {
    const char* locale;
    uint16_t type;
    const char16_t* text;
    VARTYPE wantVt;
    const char16_t* wantText;
  } cases[] = {
      {"en_US", 7, u"1/2/2003", VT_DATE, u"1/2/2003"},
      {"de_DE", 7, u"02.01.2003", VT_DATE, u"02.01.2003"},
      {"en_US", 7, u"37986", VT_DATE, u"12/31/2003"},
      {"en_US", 7, u"not a date", VT_BSTR, u"not a date"},
      {"en_US", 135, u"1/2/2003 6:00 PM", VT_DATE, u"1/2/2003 6:00:00 PM"},  // timestamp
      {"en_US", 202, u"text", VT_BSTR, u"text"},                             // varwchar
      {"en_US", 5, u"1,234.5", VT_R8, u"1234.5"},
      {"de_DE", 5, u"1.234,5", VT_R8, u"1234,5"},
      {"en_US", 5, u"abc", VT_BSTR, u"abc"},
      {"en_US", 3, u"42", VT_I4, u"42"},
      {"en_US", 11, u"True", VT_BOOL, u"True"},
      {"en_US", 6, u"1234.5", VT_CY, u"$1,234.50"},
      {"de_DE", 6, u"1234,5", VT_CY, u"1.234,50 \u20AC"},
      {"en_US", 200, u"kept", VT_BSTR, u"kept"},  // varchar keeps its number and the text
      {"en_US", 131, u"12.5", VT_BSTR, u"12.5"},  // numeric: no variant type, stays text
      {"en_US", 5, nullptr, VT_BSTR, u""},        // a missing string
  };
  for (const auto& c : cases) {
    // Has to be in force for both the load and the reads, because the same text means different
    // things: "1.234,5" is 1234.5 in German style, and it is written back as "1234,5".
    ScopedUserLocale loc(c.locale);
    auto f = FieldsWith({{u"F", c.type}});
    ASSERT_EQ(Values(f, {c.text}), S_OK);
    auto fld = Item(f, S(u"F"));
    Variant v;
    ASSERT_EQ(fld->get_Value(&v), S_OK);
    EXPECT_EQ(v.vt, c.wantVt) << c.locale << " type " << c.type;
    EXPECT_EQ(Text(fld), c.wantText) << c.locale << " type " << c.type;
  }
  ScopedUserLocale loc("en_US");
  auto f = FieldsWith({{u"D", 7}});
  Values(f, {u"37986"});
  Variant v;
  Item(f, S(u"D"))->get_Value(&v);
  // A plain number in a date column is taken as a day count, so "37986" becomes the date value
  // 37986.0, shown above as 12/31/2003.
  EXPECT_EQ(v.date, 37986.0);
  VARTYPE t;
  // The type reported is the variant type, not the number the column was sent with: 133 comes back
  // as VT_DATE.
  Item(FieldsWith({{u"X", 133}}), S(u"X"))->get_Type(&t);
  EXPECT_EQ(t, VT_DATE);
}

// Putting a value converts it to the field's type where it can. Changing the type converts the
// value already there, and is refused when that cannot be done.
TEST(KvField, PutValueTypeAndNullText) {
  ScopedUserLocale loc("en_US");
  auto f = FieldsWith({{u"N", VT_R8}, {u"S", VT_BSTR}});
  ASSERT_EQ(Values(f, {u"1.5", u"abc"}), S_OK);
  auto n = Item(f, S(u"N"));
  ASSERT_EQ(n->put_Value(S(u"2.5")), S_OK);
  Variant v;
  n->get_Value(&v);
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 2.5);
  ASSERT_EQ(n->put_Value(S(u"zz")), S_OK);  // kept as put
  n->get_Value(&v);
  EXPECT_EQ(v.vt, VT_BSTR);

  auto s = Item(f, S(u"S"));
  // "abc" is no number, so the change to VT_R8 fails and the field keeps its old type. With "7" in
  // it, the change to VT_I4 below goes through.
  EXPECT_EQ(s->put_Type(VT_R8), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(TakeError(), "Not able to convert object");
  VARTYPE t;
  s->get_Type(&t);
  EXPECT_EQ(t, VT_BSTR);
  ASSERT_EQ(s->put_Value(S(u"7")), S_OK);
  ASSERT_EQ(s->put_Type(VT_I4), S_OK);
  s->get_Value(&v);
  EXPECT_EQ(v.vt, VT_I4);

  // A null value has no text; the failure carries no error object.
  ASSERT_EQ(s->put_Value(Variant::Null()), S_OK);
  Bstr b;
  EXPECT_EQ(s->get_Text(&b), DISP_E_TYPEMISMATCH);
  // The earlier error was taken above, so an error object found here would have been left by
  // get_Text itself.
  EXPECT_FALSE(kv::HasErrorInfo());
  EXPECT_EQ(s->get_Text(nullptr), E_POINTER);
}

// Works through command bytes 3 (add), 4 (remove) and 5 (rename). Each step builds on the fields
// left by the one before, so their order matters.
TEST(KvFields, AddRemoveAndRenameRecords) {
  auto f = FieldsWith({{u"A", VT_BSTR}, {u"B", VT_BSTR}});
  // Add: a new field; an existing name (any case) changes nothing.
  ASSERT_EQ(Load(f, TransferWriter().U8(3).Str(std::u16string_view(u"C")).U16(VT_BSTR)), S_OK);
  // This record ends after the name and sends no type. It is accepted, and the count stays at 3
  // because "a" matches A.
  ASSERT_EQ(Load(f, TransferWriter().U8(3).Str(std::u16string_view(u"a"))), S_OK);
  LONG n;
  f->get_Count(&n);
  EXPECT_EQ(n, 3);
  ASSERT_EQ(Values(f, {u"1", u"2", u"3"}), S_OK);
  EXPECT_EQ(Text(Item(f, S(u"c"))), u"3");
  // Remove B: the values record then has two texts.
  ASSERT_EQ(Load(f, TransferWriter().U8(4).Str(std::u16string_view(u"b"))), S_OK);
  // Removal closes the gap: C moves from position 3 to 2, so "x" goes to A and "z" to C.
  ASSERT_EQ(Values(f, {u"x", u"z"}), S_OK);
  EXPECT_EQ(Text(Item(f, Variant::I4(2))), u"z");
  // Rename C to Dee.
  ASSERT_EQ(Load(f, TransferWriter().U8(5).U32(1).Str(std::u16string_view(u"C")).Str(std::u16string_view(u"Dee"))),
            S_OK);
  auto d = Item(f, S(u"DEE"));
  EXPECT_EQ(Name(d), u"Dee");
  IKvField* p = nullptr;
  EXPECT_EQ(f->get_Item(S(u"C"), &p), E_FAIL);
  kv::TakeErrorDescription();
  // Renaming onto another field's name is refused and changes nothing.
  EXPECT_EQ(Load(f, TransferWriter().U8(5).U32(0).Str(std::u16string_view(u"A")).Str(std::u16string_view(u"dee"))),
            E_FAIL);
  EXPECT_EQ(TakeError(), "The field A cannot be renamed to dee: a field of that name already exists");
  EXPECT_EQ(Name(Item(f, S(u"A"))), u"A");
  // An unknown old name changes nothing.
  EXPECT_EQ(Load(f, TransferWriter().U8(5).U32(0).Str(std::u16string_view(u"Q")).Str(std::u16string_view(u"R"))),
            S_OK);
  f->get_Count(&n);
  EXPECT_EQ(n, 2);
}

// The record below is valid as a whole, so each shorter piece of it must be refused, wherever the
// cut falls.
TEST(TransferRecords, TruncatedOrMalformedRecordsAreRefused) {
  TransferWriter full;
  full.U8(0).U32(2).Str(std::u16string_view(u"Name")).U16(8).Str(std::u16string_view(u"City")).U16(8);
  const auto& bytes = full.bytes();
  // Starts at 0, the empty stream, and stops one byte short of the full record, which would load.
  for (size_t len = 0; len < bytes.size(); ++len) {
    auto f = Make<IKvFields>(CLSID_KvFields);
    auto s = kv::MemoryStream::Create();
    s->Write(bytes.data(), static_cast<ULONG>(len), nullptr);
    // Writing leaves the position at the end, so the stream is rewound; otherwise each load would
    // find no data and the length would not matter.
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(f.As<IPersistStreamInit>()->Load(s.get()), kBadTransferRecord) << len;
    kv::TakeErrorDescription();
  }
  // Each of these breaks one rule. A string length counts bytes and has to be even: 3 is refused
  // although three bytes follow. 0x7FFFFFFE is even, so that one fails because the bytes are not
  // there. The count 0xFFFFFFFF has no columns behind it.
  struct Bad {
    const char* what;
    TransferWriter w;
  } bad[] = {
      {"unknown command", TransferWriter().U8(9)},
      {"odd string length", TransferWriter().U8(4).U32(3).U16(65).U8(0)},
      {"huge string", TransferWriter().U8(4).U32(0x7FFFFFFE)},
      {"huge count", TransferWriter().U8(0).U32(0xFFFFFFFF)},
  };
  for (auto& b : bad) {
    auto f = Make<IKvFields>(CLSID_KvFields);
    EXPECT_EQ(Load(f, b.w), kBadTransferRecord) << b.what;
    EXPECT_EQ(TakeError(), "The data is invalid.");
  }
}

// These records have no command byte, just a count and the strings. Load adds to what is there, 2
// and then 1 to make 3, and InitNew is what empties the collection.
TEST(StrColl, OneBasedItemsAndAppendingLoads) {
  auto c = Make<IStrColl>(CLSID_StrColl);
  ASSERT_EQ(Load(c, TransferWriter().U32(2).Str(std::u16string_view(u"IF")).Str(std::u16string_view(u"THEN"))), S_OK);
  ASSERT_EQ(Load(c, TransferWriter().U32(1).MissingStr()), S_OK);
  LONG n;
  c->get_Count(&n);
  EXPECT_EQ(n, 3);
  Bstr b;
  EXPECT_EQ(c->get_Item(0, &b), E_FAIL);
  EXPECT_EQ(c->get_Item(4, &b), E_FAIL);
  ASSERT_EQ(c->get_Item(2, &b), S_OK);
  EXPECT_EQ(b.str(), u"THEN");
  ASSERT_EQ(c->get_Item(n, &b), S_OK);
  // The missing string keeps its place in the collection and is read back as a null string, not as
  // an empty one.
  EXPECT_TRUE(b.IsNull());
  IUnknown* u = nullptr;
  ASSERT_EQ(c->get__NewEnum(&u), S_OK);
  auto e = ComPtr<IUnknown>::Adopt(u).As<IEnumVARIANT>();
  Variant items[4];
  ULONG got = 0;
  // Asking for 4 items when 3 are left gives S_FALSE, and the number delivered is in got. Callers
  // have to read got and not rely on the result alone.
  EXPECT_EQ(e->Next(4, items, &got), S_FALSE);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(items[0].vt, VT_BSTR);
  EXPECT_EQ(items[0].bstrVal.str(), u"IF");
  c.As<IPersistStreamInit>()->InitNew();
  c->get_Count(&n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(c->get_Count(nullptr), E_POINTER);
}

// The record holds two lists: named tables as pairs of name and range, then bare ranges. The
// ranges have no names of their own, so the collection makes them up, starting with UsedRange1.
TEST(XTables, DefinedNamesAndUsedRanges) {
  auto t = Make<IXTables>(CLSID_XTables);
  TransferWriter w;
  w.U32(2)
      .Str(std::u16string_view(u"Zeta"))
      .Str(std::u16string_view(u"Sheet1!$A$1:$D$20"))
      .Str(std::u16string_view(u"Alpha"))
      .Str(std::u16string_view(u"Sheet2!$A$1:$B$2"))
      .U32(1)
      .Str(std::u16string_view(u"Sheet1!$A$1:$C$9"));
  ASSERT_EQ(Load(t, w), S_OK);
  LONG n;
  t->get_Count(&n);
  EXPECT_EQ(n, 3);
  IXTable* p = nullptr;
  ASSERT_EQ(t->get_Item(S(u"UsedRange1"), &p), S_OK);
  auto used = ComPtr<IXTable>::Adopt(p);
  VARIANT_BOOL isRange;
  used->get_IsRange(&isRange);
  EXPECT_EQ(isRange, VARIANT_TRUE);
  Bstr range;
  used->get_Range(&range);
  EXPECT_EQ(range.str(), u"Sheet1!$A$1:$C$9");
  // Positions follow the record, so the first table is Zeta, while the enumeration below starts
  // with Alpha.
  ASSERT_EQ(t->get_Item(Variant::I4(1), &p), S_OK);
  auto first = ComPtr<IXTable>::Adopt(p);
  Bstr name;
  first->get_Name(&name);
  EXPECT_EQ(name.str(), u"Zeta");
  first->get_IsRange(&isRange);
  EXPECT_EQ(isRange, VARIANT_FALSE);
  // Names are exact.
  EXPECT_EQ(t->get_Item(S(u"zeta"), &p), DISP_E_PARAMNOTFOUND);
  // Three tables make 4 the first position out of range. Both failures come back as a bare code
  // with no error object, unlike a failed lookup in KvFields.
  EXPECT_EQ(t->get_Item(Variant::I4(4), &p), DISP_E_PARAMNOTFOUND);
  EXPECT_FALSE(kv::HasErrorInfo());
  // Enumeration in name order.
  IUnknown* u = nullptr;
  ASSERT_EQ(t->get__NewEnum(&u), S_OK);
  auto e = ComPtr<IUnknown>::Adopt(u).As<IEnumVARIANT>();
  std::vector<std::u16string> names;
  Variant v;
  while (e->Next(1, &v, nullptr) == S_OK) {
    Bstr b;
    ComPtr<IUnknown>(v.punkVal).As<IXTable>()->get_Name(&b);
    names.push_back(b.str());
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"UsedRange1", u"Zeta"}));
  // A table's own record.
  auto one = Make<IXTable>(CLSID_XTable);
  ASSERT_EQ(Load(one, TransferWriter().Str(std::u16string_view(u"N")).Str(std::u16string_view(u"R")).I16(1)), S_OK);
  one->get_IsRange(&isRange);
  EXPECT_EQ(isRange, VARIANT_FALSE);  // only -1 is true
}

// The record is a count followed by pairs of path and content identifier. Items are numbered from
// 1, so 0 and 3 both fail for a list of two.
TEST(KvAttachments, ListAndItems) {
  auto a = Make<IKvAttachments>(CLSID_KvAttachments);
  TransferWriter w;
  w.U32(2)
      .Str(std::u16string_view(u"c:\\a.pdf"))
      .Str(std::u16string_view(u"logo"))
      .Str(std::u16string_view(u"/tmp/b.txt"))
      .Str(std::u16string_view(u""));
  ASSERT_EQ(Load(a, w), S_OK);
  LONG n;
  a->get_Count(&n);
  EXPECT_EQ(n, 2);
  IKvAttachment* p = nullptr;
  ASSERT_EQ(a->get_Item(1, &p), S_OK);
  auto first = ComPtr<IKvAttachment>::Adopt(p);
  Bstr path, cid;
  first->get_Path(&path);
  first->get_ContentId(&cid);
  EXPECT_EQ(path.str(), u"c:\\a.pdf");
  EXPECT_EQ(cid.str(), u"logo");
  EXPECT_EQ(a->get_Item(3, &p), E_FAIL);
  EXPECT_EQ(a->get_Item(0, &p), E_FAIL);
  auto one = Make<IKvAttachment>(CLSID_KvAttachment);
  ASSERT_EQ(Load(one, TransferWriter().Str(std::u16string_view(u"p")).MissingStr()), S_OK);
  one->get_ContentId(&cid);
  // A missing content identifier is read back as null, so a caller can tell it from one sent as an
  // empty string.
  EXPECT_TRUE(cid.IsNull());
}

// Goes the way a script does: look up the member's number by name, ignoring case, then call Invoke
// with it. The field comes back as a dispatch object and is used in the same way.
TEST(KvFields, LateBoundItemAndValue) {
  auto f = FieldsWith({{u"Name", VT_BSTR}});
  Values(f, {u"Ann"});
  DISPID id;
  ASSERT_EQ(f->GetIDsOfNames(u"item", &id), S_OK);
  std::vector<Variant> args{S(u"NAME")};
  Variant r;
  ASSERT_EQ(f->Invoke(id, DISPATCH_PROPERTYGET, args, &r), S_OK);
  ASSERT_EQ(r.vt, VT_DISPATCH);
  auto disp = ComPtr<IUnknown>(r.punkVal).As<IDispatch>();
  ASSERT_EQ(disp->GetIDsOfNames(u"Text", &id), S_OK);
  std::vector<Variant> none;
  ASSERT_EQ(disp->Invoke(id, DISPATCH_PROPERTYGET, none, &r), S_OK);
  EXPECT_EQ(r.bstrVal.str(), u"Ann");
}

// Late-bound calls on a field and on the collection: get against put,
// argument counts, conversions, unknown identifiers.
TEST(KvFields, LateBoundCallChecks) {
  auto f = FieldsWith({{u"Name", VT_BSTR}});
  Values(f, {u"Ann"});
  std::vector<Variant> args{S(u"Name")};
  Variant r;
  // The identifiers are used directly here, without a lookup by name. Item answers to
  // DISPATCH_METHOD as well as to DISPATCH_PROPERTYGET.
  ASSERT_EQ(f->Invoke(dispid::KvFields::Item, DISPATCH_METHOD, args, &r), S_OK);
  ASSERT_EQ(r.vt, VT_DISPATCH);
  auto field = ComPtr<IUnknown>(r.punkVal).As<IDispatch>();
  namespace fd = dispid::KvField;
  namespace fs = dispid::KvFields;
  struct Case {
    IDispatch* target;
    DISPID id;
    WORD flags;
    std::vector<Variant> args;
    HRESULT want;
  };
  // Flags a member does not handle have one of two outcomes. A put to Name is answered as a get
  // and returns S_OK without renaming, whereas a put to Text, Item or Count is refused with
  // DISP_E_MEMBERNOTFOUND.
  const Case cases[] = {
      {field.get(), fd::Value, DISPATCH_PROPERTYPUT, {}, DISP_E_BADPARAMCOUNT},
      {field.get(), fd::Value, DISPATCH_PROPERTYPUTREF, {}, S_OK},  // answered as a get
      {field.get(), fd::Name, DISPATCH_PROPERTYPUT, {S(u"x")}, S_OK},  // read-only: answered as a get
      {field.get(), fd::Type, DISPATCH_PROPERTYPUT, {}, DISP_E_BADPARAMCOUNT},
      {field.get(), fd::Type, DISPATCH_PROPERTYPUT, {S(u"word")}, DISP_E_TYPEMISMATCH},
      {field.get(), fd::Text, DISPATCH_PROPERTYPUT, {S(u"x")}, DISP_E_MEMBERNOTFOUND},
      {field.get(), fd::Text, DISPATCH_METHOD, {}, S_OK},
      {field.get(), 99, DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND},
      {f.get(), fs::Item, DISPATCH_PROPERTYGET, {}, DISP_E_BADPARAMCOUNT},
      {f.get(), fs::Item, DISPATCH_PROPERTYGET, {S(u"Name"), S(u"Name")}, DISP_E_BADPARAMCOUNT},
      {f.get(), fs::Item, DISPATCH_PROPERTYPUT, {S(u"Name")}, DISP_E_MEMBERNOTFOUND},
      {f.get(), fs::Count, DISPATCH_PROPERTYPUT, {Variant::I4(1)}, DISP_E_MEMBERNOTFOUND},
      {f.get(), fs::Count, DISPATCH_PROPERTYGET, {Variant::I4(1)}, S_OK},  // a get ignores arguments
      {f.get(), 99, DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND},
  };
  for (const auto& c : cases) {
    // The table is const, so each call gets its own copy of the arguments.
    std::vector<Variant> a = c.args;
    Variant out;
    EXPECT_EQ(c.target->Invoke(c.id, c.flags, a, &out), c.want) << "id " << c.id << " flags " << c.flags;
  }
  // Values through put and get.
  std::vector<Variant> none;
  std::vector<Variant> value{S(u"Bob")};
  EXPECT_EQ(field->Invoke(fd::Value, DISPATCH_PROPERTYPUT, value, nullptr), S_OK);
  EXPECT_EQ(field->Invoke(fd::Text, DISPATCH_PROPERTYGET, none, &r), S_OK);
  EXPECT_EQ(r.bstrVal.str(), u"Bob");
  std::vector<Variant> type{Variant::I4(VT_I4)};
  EXPECT_EQ(field->Invoke(fd::Type, DISPATCH_PROPERTYPUT, type, nullptr), DISP_E_TYPEMISMATCH);  // "Bob" is no number
  EXPECT_EQ(field->Invoke(fd::Type, DISPATCH_PROPERTYGET, none, &r), S_OK);
  // The type number is returned as a 16-bit integer. It is still VT_BSTR, because the refused put
  // above changed nothing.
  EXPECT_EQ(r.vt, VT_I2);
  EXPECT_EQ(r.iVal, VT_BSTR);
  EXPECT_EQ(field->Invoke(fd::Name, DISPATCH_PROPERTYGET, none, &r), S_OK);
  // Also confirms that the put to Name in the table, which returned S_OK, left the name alone.
  EXPECT_EQ(r.bstrVal.str(), u"Name");
  EXPECT_EQ(f->Invoke(fs::Count, DISPATCH_METHOD, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 1);
  EXPECT_EQ(f->Invoke(fs::NewEnum, DISPATCH_PROPERTYGET, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_UNKNOWN);
  EXPECT_NE(r.punkVal, nullptr);
  // Puts a known value in the result, so the check after the failing call can tell whether it was
  // overwritten or cleared.
  r = Variant::I4(7);
  args = {S(u"Nobody")};
  EXPECT_EQ(f->Invoke(fs::Item, DISPATCH_PROPERTYGET, args, &r), E_FAIL);
  EXPECT_EQ(r.vt, VT_I4);  // a failed call leaves the result alone
  kv::TakeErrorDescription();
}

}  // namespace
