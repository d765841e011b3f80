// Late binding of KvTextEdit: every member by name and dispatch identifier.
#include <cstring>

#include "editor/control/text_edit.h"
#include "platform/com/late_binding.h"

namespace kv::edit {

namespace id = dispid::KvTextEdit;

namespace {

struct Name {
  const char16_t* name;
  DISPID id;
};
// Names for GetIDsOfNames, searched from the top. A member needs an entry here and a row with the
// same id in kMembers: with only the entry, its name would resolve but a call by that id would
// find no handler.
constexpr Name kNames[] = {
    {u"BackColor", id::BackColor},
    {u"Enabled", id::Enabled},
    {u"Font", id::Font},
    {u"ForeColor", id::ForeColor},
    {u"Window", id::Window},
    {u"Text", id::Text},
    {u"KeywordBackColor", id::KeywordBackColor},
    {u"KeywordForeColor", id::KeywordForeColor},
    {u"OperatorBackColor", id::OperatorBackColor},
    {u"OperatorForeColor", id::OperatorForeColor},
    {u"ScopeKeywordBackColor", id::ScopeKeywordBackColor},
    {u"ScopeKeywordForeColor", id::ScopeKeywordForeColor},
    {u"CommentBackColor", id::CommentBackColor},
    {u"CommentForeColor", id::CommentForeColor},
    {u"StringBackColor", id::StringBackColor},
    {u"StringForeColor", id::StringForeColor},
    {u"NumberBackColor", id::NumberBackColor},
    {u"NumberForeColor", id::NumberForeColor},
    {u"AttributeBackColor", id::AttributeBackColor},
    {u"AttributeForeColor", id::AttributeForeColor},
    {u"ScopeParsing", id::ScopeParsing},
    {u"CaseSensitive", id::CaseSensitive},
    {u"ScopeKeywords1", id::ScopeKeywords1},
    {u"ScopeKeywords2", id::ScopeKeywords2},
    {u"Keywords", id::Keywords},
    {u"Operators", id::Operators},
    {u"Comments", id::Comments},
    {u"StringDelims", id::StringDelims},
    {u"AttributeKeywords1", id::AttributeKeywords1},
    {u"AttributeKeywords2", id::AttributeKeywords2},
    {u"SingleLineComments", id::SingleLineComments},
    {u"CanCopy", id::CanCopy},
    {u"CanCut", id::CanCut},
    {u"CanPaste", id::CanPaste},
    {u"CanRedo", id::CanRedo},
    {u"CanUndo", id::CanUndo},
    {u"EnableAutoWrapping", id::EnableAutoWrapping},
    {u"RegistryPath", id::RegistryPath},
    {u"OvertypeEnabled", id::OvertypeEnabled},
    {u"HandleTab", id::HandleTab},
    {u"Copy", id::Copy},
    {u"Cut", id::Cut},
    {u"Paste", id::Paste},
    {u"Redo", id::Redo},
    {u"Undo", id::Undo},
    {u"DeleteSel", id::DeleteSel},
    {u"ReplaceSel", id::ReplaceSel},
    {u"GetSel", id::GetSel},
    {u"SetSel", id::SetSel},
    {u"LoadSettings", id::LoadSettings},
    {u"SaveSettings", id::SaveSettings},
    {u"GetCaretPos", id::GetCaretPos},
    {u"ExecuteCmd", id::ExecuteCmd},
    {u"ClearUndoBuffer", id::ClearUndoBuffer},
};

// Ignores case and wants the full name: "backcolor" finds BackColor, while "Back" fails on its
// length.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// Takes the types listed and reports false for others, leaving *out alone. An 8-byte integer keeps
// its low 32 bits, and a double loses its fraction, so 2.9 gives 2 and -2.9 gives -2.
bool ToI4(const Variant& v, int32_t* out) {
  switch (v.vt) {
    case VT_I2: *out = v.iVal; return true;
    case VT_I4: case VT_INT: *out = v.lVal; return true;
    case VT_UI1: *out = v.bVal; return true;
    case VT_UI2: *out = v.uiVal; return true;
    // The bits are kept, which system colours need: 0x80000005 becomes a negative number here, and
    // PutColor's cast turns it back into 0x80000005.
    case VT_UI4: case VT_UINT: *out = static_cast<int32_t>(v.ulVal); return true;
    case VT_I8: *out = static_cast<int32_t>(v.llVal); return true;
    // VARIANT_TRUE is -1, so a true comes out as -1, not 1.
    case VT_BOOL: *out = v.boolVal; return true;
    case VT_R8: *out = static_cast<int32_t>(v.dblVal); return true;
    default: return false;
  }
}

using com::DispCall;
using com::DispMember;
using T = TextEditControl;
using BoolGet = HRESULT (IKvTextEdit::*)(VARIANT_BOOL*);
using BoolPut = HRESULT (IKvTextEdit::*)(VARIANT_BOOL);
using ColorGet = HRESULT (IKvTextEdit::*)(OLE_COLOR*);
using ColorPut = HRESULT (IKvTextEdit::*)(OLE_COLOR);
using TextGet = HRESULT (IKvTextEdit::*)(Bstr*);
using TextPut = HRESULT (IKvTextEdit::*)(const Bstr&);

constexpr uint8_t kPut = com::kDispPut;
constexpr uint8_t kGet = com::kDispGet;
constexpr uint8_t kAny = com::kDispAny;

// Property handlers. Numbers and flags take any numeric argument, texts only
// a text; a get's value is handed back even when the get failed.
template <ColorPut Put>
HRESULT PutColor(T& self, DispCall& c) {
  int32_t v = 0;
  if (!ToI4(c.At(0), &v)) return DISP_E_TYPEMISMATCH;
  return (static_cast<IKvTextEdit&>(self).*Put)(static_cast<OLE_COLOR>(v));
}
// Colours go out as a signed VT_I4, so the host reads 0x80000005 as -2147483643, the same bits.
template <ColorGet Get>
HRESULT GetColor(T& self, DispCall& c) {
  OLE_COLOR v = 0;
  HRESULT hr = (static_cast<IKvTextEdit&>(self).*Get)(&v);
  c.Result() = Variant::I4(static_cast<int32_t>(v));
  return hr;
}
// Turns a non-zero number into VARIANT_TRUE, so the control's setter sees just the two standard
// values even when a host passes 1.
template <BoolPut Put>
HRESULT PutBool(T& self, DispCall& c) {
  int32_t v = 0;
  if (!ToI4(c.At(0), &v)) return DISP_E_TYPEMISMATCH;
  return (static_cast<IKvTextEdit&>(self).*Put)(v ? VARIANT_TRUE : VARIANT_FALSE);
}
template <BoolGet Get>
HRESULT GetBool(T& self, DispCall& c) {
  VARIANT_BOOL v = 0;
  HRESULT hr = (static_cast<IKvTextEdit&>(self).*Get)(&v);
  c.Result() = Variant::Bool(v != 0);
  return hr;
}
template <TextPut Put>
HRESULT PutText(T& self, DispCall& c) {
  if (c.At(0).vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
  return (static_cast<IKvTextEdit&>(self).*Put)(c.At(0).bstrVal);
}
template <TextGet Get>
HRESULT GetText(T& self, DispCall& c) {
  Bstr v;
  HRESULT hr = (static_cast<IKvTextEdit&>(self).*Get)(&v);
  c.Result() = Variant::Str(std::move(v));
  return hr;
}
HRESULT ReadOnly(T&, DispCall&) { return DISP_E_MEMBERNOTFOUND; }

HRESULT PutFont(T& self, DispCall& c) {
  const Variant& v = c.At(0);
  // Hosts may pass the font as either kind of object; what counts is that it answers for
  // IFontDisp. A null object is a type mismatch too, so the font cannot be cleared this way.
  if (v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  ComPtr<IFontDisp> f;
  if (!v.punkVal || FAILED(v.punkVal.As(&f))) return DISP_E_TYPEMISMATCH;
  // A put by reference (Set in Visual Basic) and a put by value reach different setters; one table
  // row serves both, so the flag is tested here.
  return (c.Flags() & DISPATCH_PROPERTYPUTREF) ? self.putref_Font(f.get()) : self.put_Font(f.get());
}
HRESULT GetFont(T& self, DispCall& c) {
  ComPtr<IFontDisp> f;
  HRESULT hr = self.get_Font(f.ReleaseAndGetAddressOf());
  c.Result() = Variant::Dispatch(f.get());
  return hr;
}
HRESULT GetWindow(T& self, DispCall& c) {
  LONG v = 0;
  HRESULT hr = self.get_Window(&v);
  c.Result() = Variant::I4(v);
  return hr;
}

// GetSel and GetCaretPos write their two results back into the arguments.
template <HRESULT (IKvTextEdit::*Get)(LONG*, LONG*)>
HRESULT GetPair(T& self, DispCall& c) {
  // The table fixes the count at two, so both indexes exist. Starting at 0 means that a getter
  // that fails without writing hands back zeros, since the arguments are replaced either way.
  LONG a = 0, b = 0;
  HRESULT hr = (static_cast<IKvTextEdit&>(self).*Get)(&a, &b);
  c.Args()[0] = Variant::I4(a);
  c.Args()[1] = Variant::I4(b);
  return hr;
}

// A property takes one argument to put and none to get; a read-only one
// refuses a put whatever its arguments. Methods answer every kind of call.
#define KV_COLOR(N) {id::N, kPut, 1, 1, &PutColor<&IKvTextEdit::put_##N>}, {id::N, kGet, 0, 0, &GetColor<&IKvTextEdit::get_##N>}
// A row holds the member's id, the kind of call, the fewest and most arguments, and the handler.
// The macros paste the name into put_ and get_, so KV_BOOL(Enabled) gives a put row for
// put_Enabled and a get row for get_Enabled.
#define KV_BOOL(N) {id::N, kPut, 1, 1, &PutBool<&IKvTextEdit::put_##N>}, {id::N, kGet, 0, 0, &GetBool<&IKvTextEdit::get_##N>}
#define KV_FLAG(N) {id::N, kGet, 0, 0, &GetBool<&IKvTextEdit::get_##N>}, {id::N, kPut, 0, com::kDispAnyCount, &ReadOnly}
#define KV_TEXT(N) {id::N, kPut, 1, 1, &PutText<&IKvTextEdit::put_##N>}, {id::N, kGet, 0, 0, &GetText<&IKvTextEdit::get_##N>}
#define KV_CALL(N) {id::N, kAny, 0, 0, [](T& self, DispCall&) { return self.N(); }}
// Invoke asks for the first row that fits. A property that can be read and written has two:
// BackColor with one argument to put takes PutColor, and with none to get takes GetColor. Keep
// rows with the same id from overlapping, or the earlier one hides the later.
constexpr DispMember<T> kMembers[] = {
    KV_COLOR(BackColor), KV_COLOR(ForeColor), KV_COLOR(KeywordBackColor), KV_COLOR(KeywordForeColor),
    KV_COLOR(OperatorBackColor), KV_COLOR(OperatorForeColor), KV_COLOR(ScopeKeywordBackColor),
    KV_COLOR(ScopeKeywordForeColor), KV_COLOR(CommentBackColor), KV_COLOR(CommentForeColor),
    KV_COLOR(StringBackColor), KV_COLOR(StringForeColor), KV_COLOR(NumberBackColor), KV_COLOR(NumberForeColor),
    KV_COLOR(AttributeBackColor), KV_COLOR(AttributeForeColor),
    KV_BOOL(Enabled), KV_BOOL(ScopeParsing), KV_BOOL(CaseSensitive), KV_BOOL(EnableAutoWrapping),
    KV_BOOL(OvertypeEnabled), KV_BOOL(HandleTab),
    KV_FLAG(CanCopy), KV_FLAG(CanCut), KV_FLAG(CanPaste), KV_FLAG(CanRedo), KV_FLAG(CanUndo),
    KV_TEXT(Text), KV_TEXT(ScopeKeywords1), KV_TEXT(ScopeKeywords2), KV_TEXT(Keywords), KV_TEXT(Operators),
    KV_TEXT(Comments), KV_TEXT(StringDelims), KV_TEXT(AttributeKeywords1), KV_TEXT(AttributeKeywords2),
    KV_TEXT(SingleLineComments), KV_TEXT(RegistryPath),
    {id::Font, kPut, 1, 1, &PutFont},
    {id::Font, kGet, 0, 0, &GetFont},
    {id::Window, kGet, 0, 0, &GetWindow},
    KV_CALL(Copy), KV_CALL(Cut), KV_CALL(Paste), KV_CALL(Redo), KV_CALL(Undo), KV_CALL(DeleteSel),
    KV_CALL(LoadSettings), KV_CALL(SaveSettings), KV_CALL(ClearUndoBuffer),
    {id::ReplaceSel, kAny, 1, 1,
     [](T& self, DispCall& c) {
       if (c.At(0).vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
       return self.ReplaceSel(c.At(0).bstrVal);
     }},
    {id::SetSel, kAny, 2, 2,
     [](T& self, DispCall& c) {
       int32_t a = 0, b = 0;
       // Both ends are converted before the call, so a bad second argument leaves the selection
       // alone.
       if (!ToI4(c.At(0), &a) || !ToI4(c.At(1), &b)) return DISP_E_TYPEMISMATCH;
       return self.SetSel(a, b);
     }},
    {id::ExecuteCmd, kAny, 1, 1,
     [](T& self, DispCall& c) {
       int32_t cmd = 0;
       if (!ToI4(c.At(0), &cmd)) return DISP_E_TYPEMISMATCH;
       // The cast does no check: a number outside 1 to 5 also reaches ExecuteCmd, which decides
       // what becomes of it.
       return self.ExecuteCmd(static_cast<ExecuteCmdEnum>(cmd));
     }},
    {id::GetSel, kAny, 2, 2, &GetPair<&IKvTextEdit::GetSel>},
    {id::GetCaretPos, kAny, 2, 2, &GetPair<&IKvTextEdit::GetCaretPos>},
};
#undef KV_COLOR
#undef KV_BOOL
#undef KV_FLAG
#undef KV_TEXT
#undef KV_CALL

}  // namespace

// Looks up a single name. A miss also writes the output, as DISPID_UNKNOWN, so the caller is not
// left with an old id.
HRESULT TextEditControl::GetIDsOfNames(const std::u16string& name, DISPID* dispid) {
  if (!dispid) return E_POINTER;
  for (const Name& n : kNames)
    if (SameName(name, n.name)) return *dispid = n.id, S_OK;
  *dispid = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// args is not const because GetSel and GetCaretPos return their results in it; property gets
// answer through result.
HRESULT TextEditControl::Invoke(DISPID dispid, WORD flags, std::vector<Variant>& args, Variant* result) {
  return com::InvokeMember(kMembers, *this, dispid, flags, args, result, com::DispMatch::kFirstFitting);
}

}  // namespace kv::edit
