// A stand-in for the editor control in the views' tests: every member
// answers E_NOTIMPL unless a test's subclass overrides it.
#pragma once
#include "editor/KvEditLib.h"
#include "platform/com/object.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kv::mailer::views::test {

// Base for partial fakes: a test derives from it and overrides just the members its code path
// calls. It holds no data, so nothing put through one member can be read back through another.
// Reference counting and interface lookup are not defined here and must come from the interface or
// the subclass. A pure virtual member added to the interface needs a body here too, or subclasses
// that do not supply one become abstract and stop compiling.
struct TextEditStub : IKvTextEdit {
  // Name lookup fails with the dispatch code for an unknown name, as a caller using late binding
  // expects, and leaves the DISPID unwritten.
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  // Late-bound calls do not reach the members below. Overriding put_Text, for example, has no
  // effect on a caller that goes through Invoke, which then needs an override of its own.
  HRESULT Invoke(DISPID, WORD, std::vector<Variant>&, Variant*) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT put_BackColor(OLE_COLOR clr) override { return E_NOTIMPL; }
  // As in the other getters, the out pointer is never written. A caller must check the result
  // before reading its variable, and an override must fill the value in before it returns success.
  HRESULT get_BackColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  // An override should answer with VARIANT_TRUE, which is -1, or VARIANT_FALSE, which is 0, rather
  // than a C++ bool's 1.
  HRESULT get_Enabled(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT put_Enabled(VARIANT_BOOL v) override { return E_NOTIMPL; }
  // Setting by reference and setting by value are separate virtual members, so a fake that has to
  // notice a font change from either kind of caller overrides both.
  HRESULT putref_Font(IFontDisp* font) override { return E_NOTIMPL; }
  HRESULT put_Font(IFontDisp* font) override { return E_NOTIMPL; }
  // By COM convention an override hands out a counted reference, which the caller releases.
  HRESULT get_Font(IFontDisp** out) override { return E_NOTIMPL; }
  HRESULT put_ForeColor(OLE_COLOR clr) override { return E_NOTIMPL; }
  HRESULT get_ForeColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT get_Window(LONG* out) override { return E_NOTIMPL; }
  // The text is dropped. A test that writes and then reads the content overrides this and get_Text
  // together, over a string of its own.
  HRESULT put_Text(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_Text(Bstr* out) override { return E_NOTIMPL; }
  // Each colour accessor stands alone: overriding a setter leaves the matching getter failing.
  HRESULT get_KeywordBackColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_KeywordBackColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_KeywordForeColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_KeywordForeColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_OperatorBackColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_OperatorBackColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_OperatorForeColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_OperatorForeColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_ScopeKeywordBackColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_ScopeKeywordBackColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_ScopeKeywordForeColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_ScopeKeywordForeColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_CommentBackColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_CommentBackColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_CommentForeColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_CommentForeColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_StringBackColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_StringBackColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_StringForeColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_StringForeColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_NumberBackColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_NumberBackColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_NumberForeColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_NumberForeColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_AttributeBackColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_AttributeBackColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_AttributeForeColor(OLE_COLOR* out) override { return E_NOTIMPL; }
  HRESULT put_AttributeForeColor(OLE_COLOR v) override { return E_NOTIMPL; }
  HRESULT get_ScopeParsing(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT put_ScopeParsing(VARIANT_BOOL v) override { return E_NOTIMPL; }
  HRESULT get_CaseSensitive(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT put_CaseSensitive(VARIANT_BOOL v) override { return E_NOTIMPL; }
  HRESULT get_ScopeKeywords1(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_ScopeKeywords1(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_ScopeKeywords2(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_ScopeKeywords2(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_Keywords(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_Keywords(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_Operators(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_Operators(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_Comments(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_Comments(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_StringDelims(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_StringDelims(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_AttributeKeywords1(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_AttributeKeywords1(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_AttributeKeywords2(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_AttributeKeywords2(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_SingleLineComments(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_SingleLineComments(const Bstr& v) override { return E_NOTIMPL; }
  // These queries fail instead of answering no. A test of command states has to override the ones
  // it reads, even where the wanted answer is VARIANT_FALSE.
  HRESULT get_CanCopy(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT get_CanCut(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT get_CanPaste(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT get_CanRedo(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT get_CanUndo(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT get_EnableAutoWrapping(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT put_EnableAutoWrapping(VARIANT_BOOL v) override { return E_NOTIMPL; }
  HRESULT get_RegistryPath(Bstr* out) override { return E_NOTIMPL; }
  HRESULT put_RegistryPath(const Bstr& v) override { return E_NOTIMPL; }
  HRESULT get_OvertypeEnabled(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT put_OvertypeEnabled(VARIANT_BOOL v) override { return E_NOTIMPL; }
  HRESULT get_HandleTab(VARIANT_BOOL* out) override { return E_NOTIMPL; }
  HRESULT put_HandleTab(VARIANT_BOOL v) override { return E_NOTIMPL; }
  // Commands fail and change nothing; a fake that records them should return S_OK so that the
  // caller carries on as after a real edit.
  HRESULT Copy() override { return E_NOTIMPL; }
  HRESULT Cut() override { return E_NOTIMPL; }
  HRESULT Paste() override { return E_NOTIMPL; }
  HRESULT Redo() override { return E_NOTIMPL; }
  HRESULT Undo() override { return E_NOTIMPL; }
  HRESULT DeleteSel() override { return E_NOTIMPL; }
  HRESULT ReplaceSel(const Bstr& text) override { return E_NOTIMPL; }
  // Neither position is written, and SetSel remembers nothing, so a fake with a selection
  // overrides both.
  HRESULT GetSel(LONG* min, LONG* max) override { return E_NOTIMPL; }
  HRESULT SetSel(LONG min, LONG max) override { return E_NOTIMPL; }
  // Loading and saving touch no storage, so a test on the bare stub cannot alter a user's saved
  // settings.
  HRESULT LoadSettings() override { return E_NOTIMPL; }
  HRESULT SaveSettings() override { return E_NOTIMPL; }
  HRESULT GetCaretPos(LONG* line, LONG* col) override { return E_NOTIMPL; }
  HRESULT ExecuteCmd(ExecuteCmdEnum cmd) override { return E_NOTIMPL; }
  HRESULT ClearUndoBuffer() override { return E_NOTIMPL; }
};

}  // namespace kv::mailer::views::test

#pragma GCC diagnostic pop
