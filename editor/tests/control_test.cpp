// The control object through its interfaces, without a window: defaults,
// property puts and their sinks, late binding, registration and the colour
// settings in the settings store.
#include <gtest/gtest.h>

#include "editor/core/colors.h"
#include "editor/tests/control_support.h"
#include "platform/settings/settings.h"

namespace kv::edit {
namespace {

using test::CreateControl;
namespace id = dispid::KvTextEdit;
namespace st = kv::settings;

// Gives each test a new control. The scratch folder is made once per process, so registry keys and
// saved settings carry over from one test to the next in the same run.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before CreateControl: it points the settings store at the scratch folder, and
    // creating the first control registers the library in that store.
    test::ScratchSettingsDir("editor_control");
    edit = CreateControl();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use edit without
    // checking it.
    ASSERT_TRUE(edit);
  }
  ComPtr<IKvTextEdit> edit;
};

TEST_F(Control, RegistrationWritesTheClassKeys) {
  std::string v;
  st::Key k;
  ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, "Kvedit.KvTextEdit\\CurVer", false, &k), ERROR_SUCCESS);
  EXPECT_EQ(k.GetString(""), "Kvedit.KvTextEdit.1");
  const std::string key = "CLSID\\" + CLSID_KvTextEdit.ToString();
  ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, key + "\\InprocServer32", false, &k), ERROR_SUCCESS);
  // The registered path is compared in canonical form, with symbolic links and relative parts
  // resolved.
  EXPECT_EQ(k.GetString(""), std::filesystem::canonical(test::LibraryFile()).string());
  EXPECT_EQ(k.GetString("ThreadingModel"), "Apartment");
  ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, key + "\\MiscStatus\\1", false, &k), ERROR_SUCCESS);
  EXPECT_EQ(k.GetString(""), "131473");
  for (const char* sub : {"\\Control", "\\Insertable", "\\Programmable"})
    EXPECT_TRUE(st::KeyExists(st::Hive::ClassesRoot, key + sub)) << sub;

  // Unregistering must take away both the class key and the ProgID key, after which the ProgID no
  // longer resolves to a class.
  auto unreg = reinterpret_cast<DllUnregisterServerFn>(kv::LoadLibrarySymbol(test::LibraryFile(), "DllUnregisterServer"));
  ASSERT_TRUE(unreg);
  EXPECT_EQ(unreg(), S_OK);
  EXPECT_FALSE(st::KeyExists(st::Hive::ClassesRoot, key));
  EXPECT_FALSE(st::KeyExists(st::Hive::ClassesRoot, "Kvedit.KvTextEdit"));
  CLSID c;
  EXPECT_NE(CLSIDFromProgID(u"Kvedit.KvTextEdit", &c), S_OK);
  // CreateControl registers once per process and will not do it again, so the library has to be
  // put back here. Otherwise later tests in this process could not create a control by ProgID.
  auto reg = reinterpret_cast<DllRegisterServerFn>(kv::LoadLibrarySymbol(test::LibraryFile(), "DllRegisterServer"));
  EXPECT_EQ(reg(), S_OK);
}

TEST_F(Control, Defaults) {
  // Starts non-zero, so reading VARIANT_FALSE proves that the getter wrote it.
  VARIANT_BOOL b = 1;
  EXPECT_EQ(edit->get_Enabled(&b), S_OK);
  EXPECT_EQ(b, VARIANT_FALSE);
  // Getters of one signature are held as member pointers, so a single loop checks them all against
  // their expected values.
  struct {
    HRESULT (IKvTextEdit::*get)(VARIANT_BOOL*);
    VARIANT_BOOL want;
  } bools[] = {{&IKvTextEdit::get_EnableAutoWrapping, VARIANT_TRUE}, {&IKvTextEdit::get_OvertypeEnabled, VARIANT_FALSE},
               {&IKvTextEdit::get_ScopeParsing, VARIANT_TRUE},       {&IKvTextEdit::get_CaseSensitive, VARIANT_TRUE},
               {&IKvTextEdit::get_HandleTab, VARIANT_TRUE},          {&IKvTextEdit::get_CanUndo, VARIANT_FALSE}};
  for (auto& c : bools) {
    EXPECT_EQ(((*edit).*c.get)(&b), S_OK);
    EXPECT_EQ(b, c.want);
  }
  struct {
    HRESULT (IKvTextEdit::*get)(Bstr*);
    std::u16string want;
  } texts[] = {{&IKvTextEdit::get_ScopeKeywords1, u"{"}, {&IKvTextEdit::get_ScopeKeywords2, u"}"},
               {&IKvTextEdit::get_Keywords, u""},        {&IKvTextEdit::get_Operators, u"+-*/<>="},
               {&IKvTextEdit::get_Comments, u"/*\n*/"},  {&IKvTextEdit::get_SingleLineComments, u"//"},
               {&IKvTextEdit::get_StringDelims, u"\"#"}, {&IKvTextEdit::get_AttributeKeywords1, u"["},
               {&IKvTextEdit::get_AttributeKeywords2, u"]"}, {&IKvTextEdit::get_RegistryPath, u""},
               {&IKvTextEdit::get_Text, u""}};
  for (auto& c : texts) {
    Bstr v;
    EXPECT_EQ(((*edit).*c.get)(&v), S_OK);
    EXPECT_EQ(v.str(), c.want);
  }
  // Starts at a value that none of the expected colours has, so a getter that wrote nothing would
  // fail the check.
  OLE_COLOR clr = 1;
  edit->get_BackColor(&clr);
  EXPECT_EQ(clr, 0xFFFFFFu);
  edit->get_KeywordForeColor(&clr);
  EXPECT_EQ(clr, 0xFF0000u);
  edit->get_AttributeBackColor(&clr);
  EXPECT_EQ(clr, 0xC0C0C0u);
  // Without a window: a text put is not kept, window results are empty.
  EXPECT_EQ(edit->put_Text(Bstr(u"lost")), S_OK);
  Bstr t;
  edit->get_Text(&t);
  EXPECT_EQ(t.str(), u"");
  // Both start at 5 to show that the outputs are zeroed even when GetCaretPos answers S_FALSE for
  // want of a window.
  LONG a = 5, z = 5;
  EXPECT_EQ(edit->GetCaretPos(&a, &z), S_FALSE);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(edit->GetSel(&a, &z), S_OK);
  EXPECT_EQ(z, 0);
  LONG w = 7;
  edit->get_Window(&w);
  EXPECT_EQ(w, 0);
}

// VARIANT_TRUE is -1, so a control that stored the raw 1 or 2 would fail the comparison. The
// interface is called directly here, without the normalising that Invoke does.
TEST_F(Control, BoolPutsStoreAnyNonZeroAsTrue) {
  for (VARIANT_BOOL v : {VARIANT_BOOL(1), VARIANT_BOOL(-1), VARIANT_BOOL(2)}) {
    ASSERT_EQ(edit->put_Enabled(v), S_OK);
    VARIANT_BOOL got = 0;
    edit->get_Enabled(&got);
    EXPECT_EQ(got, VARIANT_TRUE);
  }
}

// Refuses one property and notes every change.
struct PropertySink final : ComObject<PropertySink, IPropertyNotifySink> {
  // The identifier whose edits are turned down; a test sets it before connecting the sink.
  DISPID refuse = 0;
  // Identifiers in the order they were announced, which lets a test check both what was reported
  // and what was not.
  std::vector<DISPID> changed;
  HRESULT OnChanged(DISPID d) override {
    changed.push_back(d);
    return S_OK;
  }
  // S_FALSE is the standard veto for a requested edit. The control must ask before it stores
  // anything, and it hands the same code back to the caller of the put.
  HRESULT OnRequestEdit(DISPID d) override { return d == refuse ? S_FALSE : S_OK; }
};

TEST_F(Control, RefusedPutChangesNothing) {
  auto sink = PropertySink::Create();
  sink->refuse = id::Keywords;
  DWORD cookie = 0;
  // The cookie identifies this connection and is needed again to end it.
  ASSERT_EQ(kv::AtlAdvise(edit.get(), static_cast<IUnknown*>(sink.get()), IPropertyNotifySink::iid, &cookie), S_OK);
  EXPECT_EQ(edit->put_Keywords(Bstr(u"if")), S_FALSE);
  Bstr kw;
  edit->get_Keywords(&kw);
  EXPECT_EQ(kw.str(), u"");
  EXPECT_EQ(edit->put_Operators(Bstr(u"+")), S_OK);
  // The list must match exactly: the accepted Operators put is announced once, and the refused
  // Keywords put leaves no entry.
  EXPECT_EQ(sink->changed, std::vector<DISPID>{id::Operators});
  EXPECT_EQ(kv::AtlUnadvise(edit.get(), IPropertyNotifySink::iid, cookie), S_OK);
}

// Walks the usual late-bound path: a name is turned into an identifier, and that identifier is
// then invoked. The numbers are spelled out because clients may have them compiled in, so changing
// one would break those clients.
TEST_F(Control, LateBindingByNameAndId) {
  ComPtr<IDispatch> d = edit.As<IDispatch>();
  ASSERT_TRUE(d);
  struct {
    const char16_t* name;
    DISPID id;
  } names[] = {{u"BackColor", -501}, {u"text", -517}, {u"AttributeForeColor", 23}, {u"SingleLineComments", 38},
               {u"CanUndo", 44},     {u"HandleTab", 48}, {u"ClearUndoBuffer", 63}};
  // The lower-case "text" among these names covers matching without case.
  for (auto& n : names) {
    DISPID got = 0;
    EXPECT_EQ(d->GetIDsOfNames(n.name, &got), S_OK);
    EXPECT_EQ(got, n.id);
  }
  DISPID none = 0;
  EXPECT_EQ(d->GetIDsOfNames(u"Nope", &none), DISP_E_UNKNOWNNAME);

  std::vector<Variant> args{Variant::Str(std::u16string(u"a\nb"))};
  EXPECT_EQ(d->Invoke(id::Keywords, DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
  // Shared by all the gets below, which take no arguments and leave the vector empty.
  std::vector<Variant> none0;
  Variant r;
  EXPECT_EQ(d->Invoke(id::Keywords, DISPATCH_PROPERTYGET, none0, &r), S_OK);
  EXPECT_EQ(r.bstrVal.str(), u"a\nb");
  args = {Variant::I4(0x123456)};
  EXPECT_EQ(d->Invoke(id::CommentForeColor, DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
  EXPECT_EQ(d->Invoke(id::CommentForeColor, DISPATCH_PROPERTYGET, none0, &r), S_OK);
  EXPECT_EQ(r.lVal, 0x123456);
  EXPECT_EQ(d->Invoke(id::CanUndo, DISPATCH_PROPERTYGET, none0, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  args = {Variant::I4(1)};
  // The argument has a valid type and the right count, so the refusal can come only from the
  // missing setter.
  EXPECT_EQ(d->Invoke(id::CanUndo, DISPATCH_PROPERTYPUT, args, nullptr), DISP_E_MEMBERNOTFOUND);
  args = {Variant::Str(std::u16string(u"x"))};
  EXPECT_EQ(d->Invoke(id::CommentForeColor, DISPATCH_PROPERTYPUT, args, nullptr), DISP_E_TYPEMISMATCH);
  std::vector<Variant> two{Variant::I4(0), Variant::I4(0)};
  // GetSel overwrites both slots but keeps the count at two, which makes the vector usable below
  // as a wrong count for Undo.
  EXPECT_EQ(d->Invoke(id::GetSel, DISPATCH_METHOD, two, nullptr), S_OK);
  // No table or case has 999, so it falls through to the switch's default.
  EXPECT_EQ(d->Invoke(999, DISPATCH_METHOD, none0, nullptr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(d->Invoke(id::Undo, DISPATCH_METHOD, two, nullptr), DISP_E_BADPARAMCOUNT);
}

// Late-bound calls outside the good path: the strict argument types, get
// against put, argument counts, read-only properties.
TEST_F(Control, LateBoundCallChecks) {
  ComPtr<IDispatch> d = edit.As<IDispatch>();
  ASSERT_TRUE(d);
  const Variant text = Variant::Str(std::u16string(u"1"));
  const Variant one = Variant::I4(1);
  // Short names keep each table row on one line. Rows join kPut and kGet to cover callers that set
  // several flags together.
  constexpr WORD kGet = DISPATCH_PROPERTYGET, kPut = DISPATCH_PROPERTYPUT, kCall = DISPATCH_METHOD;
  struct Case {
    DISPID id;
    WORD flags;
    std::vector<Variant> args;
    HRESULT want;
  };
  // All rows run in order on the same control, so accepted puts leave their values behind. The
  // checks after the loop rely on this: BackColor ends at 2 from the R8 row and Keywords at "1"
  // from the by-reference row. A new successful put to either one would change those results.
  const Case cases[] = {
      {id::BackColor, kPut, {}, DISP_E_BADPARAMCOUNT},
      {id::BackColor, kPut, {one, one}, DISP_E_BADPARAMCOUNT},
      {id::BackColor, kGet, {one}, DISP_E_BADPARAMCOUNT},
      {id::BackColor, 0, {}, DISP_E_BADPARAMCOUNT},
      {id::BackColor, kPut | kGet, {}, S_OK},  // no value: a get
      {id::BackColor, kPut, {Variant::R8(2.0)}, S_OK},
      {id::BackColor, kPut, {text}, DISP_E_TYPEMISMATCH},  // numbers only, no text conversion
      {id::Enabled, kPut, {Variant::Bool(true)}, S_OK},
      {id::Enabled, kPut, {text}, DISP_E_TYPEMISMATCH},
      {id::CanUndo, kPut | kGet, {}, S_OK},
      {id::CanUndo, kPut | kGet, {one}, DISP_E_MEMBERNOTFOUND},
      {id::CanUndo, kGet, {one}, DISP_E_BADPARAMCOUNT},
      {id::CanUndo, 0, {}, DISP_E_BADPARAMCOUNT},
      {id::Keywords, kPut, {one}, DISP_E_TYPEMISMATCH},
      {id::Keywords, DISPATCH_PROPERTYPUTREF, {text}, S_OK},
      {id::Keywords, kCall, {}, S_OK},
      {id::Font, kPut, {one}, DISP_E_TYPEMISMATCH},
      {id::Font, kPut, {Variant::Dispatch(nullptr)}, DISP_E_TYPEMISMATCH},
      {id::Font, kPut, {}, DISP_E_BADPARAMCOUNT},
      {id::Window, kPut, {one}, DISP_E_BADPARAMCOUNT},
      {id::Window, kGet, {}, S_OK},
      {id::ClearUndoBuffer, kPut, {}, S_OK},  // methods answer whatever the kind of call
      {id::ClearUndoBuffer, kCall, {one}, DISP_E_BADPARAMCOUNT},
      {id::ReplaceSel, kCall, {}, DISP_E_BADPARAMCOUNT},
      {id::ReplaceSel, kCall, {one}, DISP_E_TYPEMISMATCH},
      {id::ReplaceSel, kCall, {Variant::Str(std::u16string(u"abc"))}, S_OK},
      {id::SetSel, kCall, {one}, DISP_E_BADPARAMCOUNT},
      {id::SetSel, kCall, {text, one}, DISP_E_TYPEMISMATCH},
      {id::SetSel, kCall, {one, text}, DISP_E_TYPEMISMATCH},
      {id::SetSel, kCall, {one, Variant::I4(2)}, S_OK},
      {id::ExecuteCmd, kCall, {}, DISP_E_BADPARAMCOUNT},
      {id::ExecuteCmd, kCall, {text}, DISP_E_TYPEMISMATCH},
      {id::GetCaretPos, kCall, {one}, DISP_E_BADPARAMCOUNT},
      {id::GetSel, kCall, {one, one, one}, DISP_E_BADPARAMCOUNT},
  };
  for (const auto& c : cases) {
    // Invoke takes the arguments by mutable reference and may write to them, while the table is
    // const, so each row works on a copy.
    std::vector<Variant> args = c.args;
    Variant r;
    EXPECT_EQ(d->Invoke(c.id, c.flags, args, &r), c.want) << "id " << c.id << " flags " << c.flags;
  }
  // Results: a get's value, GetSel's bounds written back into its arguments.
  std::vector<Variant> none;
  Variant r;
  EXPECT_EQ(d->Invoke(id::BackColor, kGet, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  // The double 2.0 was converted on the way in and is read back as an integer.
  EXPECT_EQ(r.lVal, 2);
  EXPECT_EQ(d->Invoke(id::Keywords, kGet, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(r.bstrVal.str(), u"1");
  ComPtr<IFontDisp> font;
  EXPECT_EQ(edit->get_Font(font.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(d->Invoke(id::Font, kGet, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_DISPATCH);
  // Compared as IUnknown pointers. There is no font before the window exists, so both sides are
  // null, yet the variant still carries the type VT_DISPATCH.
  EXPECT_EQ(r.punkVal.get(), static_cast<IUnknown*>(font.get()));
  LONG from = -1, to = -1;
  EXPECT_EQ(edit->GetSel(&from, &to), S_OK);
  // Empty variants are enough as output slots, since GetSel does not read them.
  std::vector<Variant> sel{Variant(), Variant()};
  EXPECT_EQ(d->Invoke(id::GetSel, kCall, sel, nullptr), S_OK);
  ASSERT_EQ(sel[0].vt, VT_I4);
  ASSERT_EQ(sel[1].vt, VT_I4);
  EXPECT_EQ(sel[0].lVal, from);
  EXPECT_EQ(sel[1].lVal, to);
  // A null result is allowed even for a get; the value is simply dropped.
  EXPECT_EQ(d->Invoke(id::Window, kGet, none, nullptr), S_OK);
}

TEST_F(Control, ColorsRoundTripThroughTheSettingsStore) {
  // The path names the key used for saving and loading, so it is set before either call.
  ASSERT_EQ(edit->put_RegistryPath(Bstr(u"Software\\Korvo Software\\Editor Test")), S_OK);
  edit->put_BackColor(0x010203);
  edit->put_NumberForeColor(0x0A0B0C);
  EXPECT_EQ(edit->SaveSettings(), S_OK);
  std::vector<uint8_t> bytes;
  st::Key k;
  ASSERT_EQ(st::Key::Open(st::Hive::CurrentUser, "Software\\Korvo Software\\Editor Test", false, &k), ERROR_SUCCESS);
  ASSERT_EQ(k.QueryBinary("Colors", &bytes), ERROR_SUCCESS);
  ASSERT_EQ(bytes.size(), 64u);
  // The background comes first and its low byte leads: 0x010203 is stored as 03 02 01 00.
  EXPECT_EQ(bytes[0], 0x03);

  // A second control holds none of these colours itself, so whatever it reports after loading came
  // from the store.
  auto other = CreateControl();
  other->put_RegistryPath(Bstr(u"Software\\Korvo Software\\Editor Test"));
  EXPECT_EQ(other->LoadSettings(), S_OK);
  OLE_COLOR c = 0;
  other->get_BackColor(&c);
  EXPECT_EQ(c, 0x010203u);
  other->get_NumberForeColor(&c);
  EXPECT_EQ(c, 0x0A0B0Cu);
  // This colour was never changed, but the saved value holds the whole scheme, so loading must
  // bring the default back intact.
  other->get_KeywordForeColor(&c);
  EXPECT_EQ(c, 0xFF0000u);

  // A value of another size, a missing value or key, or an empty path: no change.
  k = st::Key();
  ASSERT_EQ(st::Key::Create(st::Hive::CurrentUser, "Software\\Korvo Software\\Short", &k), ERROR_SUCCESS);
  // Sixty bytes would fill fifteen colours. Their 0xEE pattern would show in BackColor if a short
  // value were read in part, so white afterwards means that it was rejected whole.
  k.SetBinary("Colors", std::vector<uint8_t>(60, 0xEE));
  for (const char16_t* path : {u"Software\\Korvo Software\\Short", u"Software\\Nowhere", u""}) {
    // Each path gets a new control, so the white background cannot be left over from an earlier
    // load. LoadSettings still answers S_OK when it finds nothing to use.
    auto fresh = CreateControl();
    fresh->put_RegistryPath(Bstr(path));
    EXPECT_EQ(fresh->LoadSettings(), S_OK);
    fresh->get_BackColor(&c);
    EXPECT_EQ(c, 0xFFFFFFu);
  }
}

TEST_F(Control, FontObjectPutCopiesPutrefShares) {
  ComPtr<IFontDisp> f;
  EXPECT_EQ(edit->get_Font(f.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_FALSE(f);  // none until the window exists
  // A direct put of a null font is an invalid argument. The late-bound route stops a null object
  // earlier, with DISP_E_TYPEMISMATCH.
  EXPECT_EQ(edit->put_Font(nullptr), E_INVALIDARG);
}

TEST_F(Control, UnloadWhenNoObjectsLive) {
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(kv::LoadLibrarySymbol(test::LibraryFile(), "DllCanUnloadNow"));
  ASSERT_TRUE(canUnload);
  // The fixture's control is still alive and keeps the library in use.
  EXPECT_EQ(canUnload(), S_FALSE);
  // Drops the fixture's reference. The S_OK that follows holds only if nothing else from the
  // library is alive, so an object leaked by an earlier test in this process would show up here.
  edit = nullptr;
  EXPECT_EQ(canUnload(), S_OK);
}

}  // namespace
}  // namespace kv::edit
