// KvTextEdit: the editor control object. It keeps the properties, the
// language and colours, the undo buffer and the event connection points;
// once a host creates its window (IKvControlWindow) it drives an EditWindow.
#pragma once
#include <string>

#include "editor/KvEditLib.h"
#include "editor/core/colorize.h"
#include "editor/core/colors.h"
#include "editor/core/undo.h"
#include "editor/control/edit_window.h"
#include "editor/control/module.h"

namespace kv::edit {

// Most characters the window takes from typing and pasting.
constexpr int kTextLimit = 0x400000;

// The colour, language and switch values are kept in fields of the control rather than read from
// the window, so they exist while window_ is still null. The window reports keys, edits and its
// own destruction through EditWindowOwner. That base is private, so only code inside the class can
// hand `this` to the window as its owner.
class TextEditControl final
    : public ComObject<TextEditControl, IKvTextEdit, ISupportErrorInfo, IConnectionPointContainer, IKvControlWindow>,
      public ModuleCounted,
      private EditWindowOwner {
 public:
  TextEditControl();
  ~TextEditControl() override;

  // IDispatch: every member by name and dispatch identifier. Out-parameters
  // of GetSel and GetCaretPos are written back into `args`.
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override;
  // One id reaches get_X, put_X and, for Font, putref_Font as well; `flags` is what tells a call,
  // a read, a write and a write by reference apart.
  HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) override;

  // IKvTextEdit
  HRESULT put_BackColor(OLE_COLOR clr) override;
  HRESULT get_BackColor(OLE_COLOR* out) override;
  HRESULT get_Enabled(VARIANT_BOOL* out) override;
  HRESULT put_Enabled(VARIANT_BOOL v) override;
  HRESULT putref_Font(IFontDisp* font) override;
  HRESULT put_Font(IFontDisp* font) override;
  HRESULT get_Font(IFontDisp** out) override;
  HRESULT put_ForeColor(OLE_COLOR clr) override;
  HRESULT get_ForeColor(OLE_COLOR* out) override;
  HRESULT get_Window(LONG* out) override;
  HRESULT put_Text(const Bstr& v) override;
  HRESULT get_Text(Bstr* out) override;
// Each use makes a getter and setter pair over one field of colors_.
// KV_COLOR_PROP(KeywordBackColor, keywordBack) yields get_KeywordBackColor and
// put_KeywordBackColor on colors_.keywordBack, so Name must also exist in dispid::KvTextEdit and
// in the IKvTextEdit interface, or the expansion does not compile.
#define KV_COLOR_PROP(Name, field)                                          \
  HRESULT get_##Name(OLE_COLOR* out) override { return GetColor(out, colors_.field); } \
  HRESULT put_##Name(OLE_COLOR v) override { return PutColor(dispid::KvTextEdit::Name, colors_.field, v); }
  KV_COLOR_PROP(KeywordBackColor, keywordBack)
  KV_COLOR_PROP(KeywordForeColor, keywordFore)
  KV_COLOR_PROP(OperatorBackColor, operatorBack)
  KV_COLOR_PROP(OperatorForeColor, operatorFore)
  KV_COLOR_PROP(ScopeKeywordBackColor, scopeBack)
  KV_COLOR_PROP(ScopeKeywordForeColor, scopeFore)
  KV_COLOR_PROP(CommentBackColor, commentBack)
  KV_COLOR_PROP(CommentForeColor, commentFore)
  KV_COLOR_PROP(StringBackColor, stringBack)
  KV_COLOR_PROP(StringForeColor, stringFore)
  KV_COLOR_PROP(NumberBackColor, numberBack)
  KV_COLOR_PROP(NumberForeColor, numberFore)
  KV_COLOR_PROP(AttributeBackColor, attributeBack)
  KV_COLOR_PROP(AttributeForeColor, attributeFore)
#undef KV_COLOR_PROP
  HRESULT get_ScopeParsing(VARIANT_BOOL* out) override { return GetBool(out, lang_.scopeParsing); }
  HRESULT put_ScopeParsing(VARIANT_BOOL v) override { return PutBool(dispid::KvTextEdit::ScopeParsing, lang_.scopeParsing, v); }
  HRESULT get_CaseSensitive(VARIANT_BOOL* out) override { return GetBool(out, lang_.caseSensitive); }
  // The keyword set keeps the case it was built with, while lookups fold by the flag's current
  // value, so a flip requires lang_.SetKeywords to run again with the original list. A set holding
  // "Select" from a case-sensitive time matches no spelling once the flag is false, because the
  // lookup then asks for "select".
  HRESULT put_CaseSensitive(VARIANT_BOOL v) override { return PutBool(dispid::KvTextEdit::CaseSensitive, lang_.caseSensitive, v); }
// These properties are stored as the text that was put, apart from lang_, which holds the parsed
// form the colouring reads. Both have to be kept in step. The original text is also what allows
// the keyword set to be rebuilt, since folding cannot be reversed.
#define KV_TEXT_PROP(Name, field)                                                   \
  HRESULT get_##Name(Bstr* out) override { return GetText(out, field); }          \
  HRESULT put_##Name(const Bstr& v) override { return PutText(dispid::KvTextEdit::Name, field, v); }
  KV_TEXT_PROP(ScopeKeywords1, scopeKeywords1_)
  KV_TEXT_PROP(ScopeKeywords2, scopeKeywords2_)
  KV_TEXT_PROP(Keywords, keywords_)
  KV_TEXT_PROP(Operators, operators_)
  KV_TEXT_PROP(Comments, comments_)
  KV_TEXT_PROP(StringDelims, stringDelims_)
  KV_TEXT_PROP(AttributeKeywords1, attributeKeywords1_)
  KV_TEXT_PROP(AttributeKeywords2, attributeKeywords2_)
  KV_TEXT_PROP(SingleLineComments, singleLineComments_)
  KV_TEXT_PROP(RegistryPath, registryPath_)
#undef KV_TEXT_PROP
  HRESULT get_CanCopy(VARIANT_BOOL* out) override;
  HRESULT get_CanCut(VARIANT_BOOL* out) override;
  HRESULT get_CanPaste(VARIANT_BOOL* out) override;
  HRESULT get_CanRedo(VARIANT_BOOL* out) override;
  HRESULT get_CanUndo(VARIANT_BOOL* out) override;
  HRESULT get_EnableAutoWrapping(VARIANT_BOOL* out) override { return GetBool(out, autoWrap_); }
  HRESULT put_EnableAutoWrapping(VARIANT_BOOL v) override { return PutBool(dispid::KvTextEdit::EnableAutoWrapping, autoWrap_, v); }
  HRESULT get_OvertypeEnabled(VARIANT_BOOL* out) override { return GetBool(out, overtype_); }
  HRESULT put_OvertypeEnabled(VARIANT_BOOL v) override;
  HRESULT get_HandleTab(VARIANT_BOOL* out) override { return GetBool(out, handleTab_); }
  HRESULT put_HandleTab(VARIANT_BOOL v) override { return PutBool(dispid::KvTextEdit::HandleTab, handleTab_, v); }
  HRESULT Copy() override;
  HRESULT Cut() override;
  HRESULT Paste() override;
  HRESULT Redo() override;
  HRESULT Undo() override;
  HRESULT DeleteSel() override;
  HRESULT ReplaceSel(const Bstr& text) override;
  HRESULT GetSel(LONG* min, LONG* max) override;
  HRESULT SetSel(LONG min, LONG max) override;
  HRESULT LoadSettings() override;
  HRESULT SaveSettings() override;
  HRESULT GetCaretPos(LONG* line, LONG* col) override;
  HRESULT ExecuteCmd(ExecuteCmdEnum cmd) override;
  HRESULT ClearUndoBuffer() override;

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IKvTextEdit::iid ? S_OK : S_FALSE; }
  // IConnectionPointContainer: _IKvTextEditEvents and IPropertyNotifySink.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
  // IKvControlWindow
  HRESULT CreateControlWindow(void* parent, int id, int x, int y, int width, int height) override;
  HRESULT GetControlWindow(void** window) override;
  HRESULT DestroyControlWindow() override;

  // Recolours around the visible part of the window.
  void RecolorVisibleRange();
  // True when the control's data changed since it was last saved.
  bool IsDirty() const { return dirty_; }

 private:
  // EditWindowOwner
  void OnKeyDown(wxKeyEvent& e) override;
  void OnChar(wxKeyEvent& e) override;
  void OnContextMenu(const wxPoint& screen) override;
  void OnTextChanged() override;
  // Only a window of the text is coloured at a time, so a scroll can bring in characters that have
  // no styles yet.
  void OnViewChanged() override { RecolorVisibleRange(); }
  void OnWindowEdit(bool insertion, int pos, const std::u16string& text) override;
  void OnWindowDestroyed() override;

  // A template declared without a body can be instantiated only where its definition is visible,
  // so the inline setters above have to go through the plain members PutColor, PutBool and
  // PutText.
  template <class F>
  HRESULT PutProperty(DISPID id, F store);
  HRESULT GetColor(OLE_COLOR* out, COLORREF v) const;
  // `id` and `field` must belong to the same property; the macro guarantees this by building both
  // from one line. The field is a COLORREF, so an OLE_COLOR has to be converted before it is
  // stored.
  HRESULT PutColor(DISPID id, COLORREF& field, OLE_COLOR v);
  // VARIANT_TRUE is -1, not 1, so a bool needs an explicit mapping and cannot just be assigned to
  // `*out`.
  HRESULT GetBool(VARIANT_BOOL* out, bool v) const;
  HRESULT PutBool(DISPID id, bool& field, VARIANT_BOOL v);
  HRESULT GetText(Bstr* out, const Bstr& v) const;
  HRESULT PutText(DISPID id, Bstr& field, const Bstr& v);
  void OnPropertyChanged(DISPID id);
  void FireOnChange();

  bool HasFocus() const;
  bool Writable() const;
  // Records `text` as typed over the selection and inserts it.
  void TypeText(std::u16string text);
  void ApplyColors();
  void ApplyFont();
  void ApplyEnabled();
  void SyncLanguage();
  void StartFind(bool repeat, bool forward);
  void StartReplace();
  void GoTo();
  void ShowCaret();
  int Caret() const;

  // Properties.
  bool enabled_ = false;
  bool autoWrap_ = true;
  bool overtype_ = false;
  bool handleTab_ = true;
  ColorScheme colors_;
  Language lang_;
  // These defaults repeat the ones in Language. Change them in both places, or the control reports
  // one set of delimiters while Language starts with another.
  Bstr scopeKeywords1_{u"{"}, scopeKeywords2_{u"}"}, keywords_{u""}, operators_{u"+-*/<>="};
  Bstr comments_{u"/*\n*/"}, stringDelims_{u"\"#"}, attributeKeywords1_{u"["}, attributeKeywords2_{u"]"};
  Bstr singleLineComments_{u"//"}, registryPath_{u""};
  ComPtr<IFontDisp> font_;
  bool dirty_ = false;

  // Owned by the control and not by the window, so its lifetime does not depend on window_.
  UndoBuffer undo_;
  std::u16string lastFind_;
  ComPtr<kv::ConnectionPoint> events_;
  ComPtr<kv::ConnectionPoint> propertySinks_;
  // A raw pointer that nothing resets automatically: it is null until a window exists and must not
  // be used after the window is gone. OnWindowDestroyed is the callback that marks that moment.
  EditWindow* window_ = nullptr;
  bool changeQueued_ = false;
  // Being unsigned it may wrap, so a remembered serial can be tested for equality with the current
  // one but not reliably for order.
  unsigned changeSerial_ = 0;  // a queued OnChange older than a Text put is dropped
  bool puttingText_ = false;
};

}  // namespace kv::edit
