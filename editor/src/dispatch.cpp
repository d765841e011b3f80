// Late binding of KvTextEdit: every member by name and dispatch identifier.
#include <cstring>

#include "editor/src/text_edit.h"

namespace kv::edit {

namespace id = dispid::KvTextEdit;

namespace {

// The scripting name of a member beside its identifier. Both parts are compile-time constants, so
// the table needs no set-up before the first lookup.
struct Name {
  const char16_t* name;
  DISPID id;
};
// Lookup scans this from the top and takes the first match, so each name should stand here once. A
// name alone does not make a member callable: its identifier also needs an entry in kColors,
// kBools or kTexts, or a case in Invoke's switch, or the call ends in DISP_E_MEMBERNOTFOUND.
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

// Lengths are compared first, so the loop may index both views by one counter. Folding goes unit
// by unit: "text" matches "Text", while "Tex" fails before any unit is read.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// Takes numbers and booleans; text, empty and object variants return false and leave *out as it
// was. Callers turn false into DISP_E_TYPEMISMATCH.
bool ToI4(const Variant& v, int32_t* out) {
  switch (v.vt) {
    case VT_I2: *out = v.iVal; return true;
    case VT_I4: case VT_INT: *out = v.lVal; return true;
    case VT_UI1: *out = v.bVal; return true;
    case VT_UI2: *out = v.uiVal; return true;
    // The bits survive the change of sign: 0xFFFFFFFF becomes -1 here, and a colour put casts it
    // back to 0xFFFFFFFF.
    case VT_UI4: case VT_UINT: *out = static_cast<int32_t>(v.ulVal); return true;
    case VT_I8: *out = static_cast<int32_t>(v.llVal); return true;
    // VARIANT_TRUE is -1, so a true boolean arrives as -1, not 1. Boolean puts therefore test for
    // non-zero.
    case VT_BOOL: *out = v.boolVal; return true;
    case VT_R8: *out = static_cast<int32_t>(v.dblVal); return true;
    default: return false;
  }
}

using BoolGet = HRESULT (IKvTextEdit::*)(VARIANT_BOOL*);
using BoolPut = HRESULT (IKvTextEdit::*)(VARIANT_BOOL);
using ColorGet = HRESULT (IKvTextEdit::*)(OLE_COLOR*);
using ColorPut = HRESULT (IKvTextEdit::*)(OLE_COLOR);
using TextGet = HRESULT (IKvTextEdit::*)(Bstr*);
using TextPut = HRESULT (IKvTextEdit::*)(const Bstr&);

// Getter and setter are pointers to interface members, called through an IKvTextEdit pointer, so
// one loop in Invoke serves every property of the same value type.
struct ColorProp { DISPID id; ColorGet get; ColorPut put; };
struct BoolProp { DISPID id; BoolGet get; BoolPut put; };
struct TextProp { DISPID id; TextGet get; TextPut put; };

// Pastes one name into the identifier, the getter and the setter, so the three cannot drift apart
// in an entry. It fits all three tables because their structs share the same field order.
#define KV_C(N) {id::N, &IKvTextEdit::get_##N, &IKvTextEdit::put_##N}
constexpr ColorProp kColors[] = {
    KV_C(BackColor), KV_C(ForeColor), KV_C(KeywordBackColor), KV_C(KeywordForeColor), KV_C(OperatorBackColor),
    KV_C(OperatorForeColor), KV_C(ScopeKeywordBackColor), KV_C(ScopeKeywordForeColor), KV_C(CommentBackColor),
    KV_C(CommentForeColor), KV_C(StringBackColor), KV_C(StringForeColor), KV_C(NumberBackColor),
    KV_C(NumberForeColor), KV_C(AttributeBackColor), KV_C(AttributeForeColor)};
// A null setter marks a read-only property. Invoke must test it before calling through it.
constexpr BoolProp kBools[] = {
    KV_C(Enabled), KV_C(ScopeParsing), KV_C(CaseSensitive), KV_C(EnableAutoWrapping), KV_C(OvertypeEnabled),
    KV_C(HandleTab), {id::CanCopy, &IKvTextEdit::get_CanCopy, nullptr}, {id::CanCut, &IKvTextEdit::get_CanCut, nullptr},
    {id::CanPaste, &IKvTextEdit::get_CanPaste, nullptr}, {id::CanRedo, &IKvTextEdit::get_CanRedo, nullptr},
    {id::CanUndo, &IKvTextEdit::get_CanUndo, nullptr}};
constexpr TextProp kTexts[] = {
    KV_C(Text), KV_C(ScopeKeywords1), KV_C(ScopeKeywords2), KV_C(Keywords), KV_C(Operators), KV_C(Comments),
    KV_C(StringDelims), KV_C(AttributeKeywords1), KV_C(AttributeKeywords2), KV_C(SingleLineComments),
    KV_C(RegistryPath)};
#undef KV_C

}  // namespace

// Names are matched without regard to case. A miss still writes *dispid, as DISPID_UNKNOWN, so the
// caller is not left with an old value.
HRESULT TextEditControl::GetIDsOfNames(const std::u16string& name, DISPID* dispid) {
  if (!dispid) return E_POINTER;
  for (const Name& n : kNames)
    if (SameName(name, n.name)) return *dispid = n.id, S_OK;
  *dispid = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// Tries the three property tables first, then the switch for members with their own argument
// rules. Arguments are in declaration order, args[0] being the first. The vector is not const
// because GetSel and GetCaretPos return their values through it.
HRESULT TextEditControl::Invoke(DISPID dispid, WORD flags, std::vector<Variant>& args, Variant* result) {
  // A method call counts as a get, since late-bound callers often cannot tell a property read from
  // a call without arguments. Both get and put may be true at once; the argument count then
  // decides.
  const bool get = (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) != 0;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  IKvTextEdit* self = this;
  auto want = [&](size_t n) { return args.size() == n; };

  for (const auto& p : kColors) {
    if (p.id != dispid) continue;
    // With put and get both set, one argument means a put. With none, this test fails and the get
    // below answers.
    if (put && want(1)) {
      int32_t v = 0;
      if (!ToI4(args[0], &v)) return DISP_E_TYPEMISMATCH;
      return (self->*p.put)(static_cast<OLE_COLOR>(v));
    }
    if (get && want(0)) {
      OLE_COLOR v = 0;
      HRESULT hr = (self->*p.get)(&v);
      // The result is optional and is filled even when the getter fails; v starts at 0 so that it
      // is defined in that case.
      if (result) *result = Variant::I4(static_cast<int32_t>(v));
      return hr;
    }
    return DISP_E_BADPARAMCOUNT;
  }
  for (const auto& p : kBools) {
    if (p.id != dispid) continue;
    if (put && p.put && want(1)) {
      int32_t v = 0;
      if (!ToI4(args[0], &v)) return DISP_E_TYPEMISMATCH;
      // Any non-zero number is normalised before the setter sees it: 2 becomes VARIANT_TRUE.
      return (self->*p.put)(v ? VARIANT_TRUE : VARIANT_FALSE);
    }
    if (get && want(0)) {
      VARIANT_BOOL v = 0;
      HRESULT hr = (self->*p.get)(&v);
      if (result) *result = Variant::Bool(v != 0);
      return hr;
    }
    // For CanUndo with one argument, a put gives DISP_E_MEMBERNOTFOUND because there is no setter,
    // while a plain get gives DISP_E_BADPARAMCOUNT.
    return put ? DISP_E_MEMBERNOTFOUND : DISP_E_BADPARAMCOUNT;
  }
  for (const auto& p : kTexts) {
    if (p.id != dispid) continue;
    if (put && want(1)) {
      // Text must already be a BSTR. A number is refused, not formatted.
      if (args[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
      return (self->*p.put)(args[0].bstrVal);
    }
    if (get && want(0)) {
      Bstr v;
      HRESULT hr = (self->*p.get)(&v);
      if (result) *result = Variant::Str(std::move(v));
      return hr;
    }
    return DISP_E_BADPARAMCOUNT;
  }

  switch (dispid) {
    case id::Font: {
      if (put && want(1)) {
        // Both object types are accepted because punkVal is read for either one; the query for
        // IFontDisp below decides whether the object really is a font.
        if (args[0].vt != VT_DISPATCH && args[0].vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
        ComPtr<IFontDisp> f;
        // The null test must come before As. A null object is reported as a type mismatch and does
        // not reach put_Font.
        if (!args[0].punkVal || FAILED(args[0].punkVal.As(&f))) return DISP_E_TYPEMISMATCH;
        // By-reference wins if a caller sets both put flags.
        return (flags & DISPATCH_PROPERTYPUTREF) ? putref_Font(f.get()) : put_Font(f.get());
      }
      if (get && want(0)) {
        ComPtr<IFontDisp> f;
        HRESULT hr = get_Font(f.ReleaseAndGetAddressOf());
        if (result) *result = Variant::Dispatch(f.get());
        return hr;
      }
      return DISP_E_BADPARAMCOUNT;
    }
    case id::Window: {
      // There is no setter, so a put without a get flag fails here with the count error, even with
      // one argument.
      if (!get || !want(0)) return DISP_E_BADPARAMCOUNT;
      LONG v = 0;
      HRESULT hr = get_Window(&v);
      if (result) *result = Variant::I4(v);
      return hr;
    }
    // From here on the methods ignore the call flags and check the arguments alone.
    case id::Copy: return want(0) ? Copy() : DISP_E_BADPARAMCOUNT;
    case id::Cut: return want(0) ? Cut() : DISP_E_BADPARAMCOUNT;
    case id::Paste: return want(0) ? Paste() : DISP_E_BADPARAMCOUNT;
    case id::Redo: return want(0) ? Redo() : DISP_E_BADPARAMCOUNT;
    case id::Undo: return want(0) ? Undo() : DISP_E_BADPARAMCOUNT;
    case id::DeleteSel: return want(0) ? DeleteSel() : DISP_E_BADPARAMCOUNT;
    case id::LoadSettings: return want(0) ? LoadSettings() : DISP_E_BADPARAMCOUNT;
    case id::SaveSettings: return want(0) ? SaveSettings() : DISP_E_BADPARAMCOUNT;
    case id::ClearUndoBuffer: return want(0) ? ClearUndoBuffer() : DISP_E_BADPARAMCOUNT;
    case id::ReplaceSel:
      if (!want(1)) return DISP_E_BADPARAMCOUNT;
      if (args[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
      return ReplaceSel(args[0].bstrVal);
    case id::SetSel: {
      if (!want(2)) return DISP_E_BADPARAMCOUNT;
      int32_t a = 0, b = 0;
      // Both bounds are converted before SetSel runs, so a bad second argument leaves the
      // selection alone.
      if (!ToI4(args[0], &a) || !ToI4(args[1], &b)) return DISP_E_TYPEMISMATCH;
      return SetSel(a, b);
    }
    case id::ExecuteCmd: {
      if (!want(1)) return DISP_E_BADPARAMCOUNT;
      int32_t c = 0;
      if (!ToI4(args[0], &c)) return DISP_E_TYPEMISMATCH;
      return ExecuteCmd(static_cast<ExecuteCmdEnum>(c));
    }
    // The two arguments are output slots. Their incoming types are not looked at, and both are
    // replaced by VT_I4 values whatever the call returns; result is left untouched.
    case id::GetSel:
    case id::GetCaretPos: {
      if (!want(2)) return DISP_E_BADPARAMCOUNT;
      LONG a = 0, b = 0;
      HRESULT hr = dispid == id::GetSel ? GetSel(&a, &b) : GetCaretPos(&a, &b);
      args[0] = Variant::I4(a);
      args[1] = Variant::I4(b);
      return hr;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace kv::edit
