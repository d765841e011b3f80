/*
 * Declares the editor control's abstract interface and the dispatch ids that go with it. A caller
 * holding the interface pointer calls straight through the vtable, where the order of declaration
 * is the binary contract; a late-bound caller goes through the inherited IDispatch and names the
 * member by an id from the namespace at the end. Both routes address the same members, so adding
 * or changing one means keeping the declaration and its id in step. Results come back through out
 * parameters, with the HRESULT left for the outcome. A host creates the control's window before it
 * sets the text.
 */
#pragma once
#include "platform/com/com.h"

// A forward declaration is enough because the interface only passes pointers to the font object;
// code that calls the font's members needs its full header.
struct IFontDisp;
using OLE_COLOR = uint32_t;
// The fixed underlying type is what allows the enumeration to be passed by value without its
// enumerators. The full definition must name int32_t too, and a caller needs it to write a command
// by name.
enum ExecuteCmdEnum : int32_t;

// The editor control's dual interface, members in type-library order.
// BOOL getters give VARIANT_TRUE (-1) or VARIANT_FALSE (0); BOOL puts take
// any non-zero value as true. A put that a property sink refuses returns
// S_FALSE and changes nothing.
struct IKvTextEdit : IDispatch {
  // By COM's rules the IID stands for this exact list of members, order and signatures. Changing
  // any of them under the same IID lets an already built client call the wrong slot.
  static constexpr IID iid = MakeGuid("{94BE3B93-446F-4359-82C5-FB64B89B9531}");
  // The put comes before the get here, as with ForeColor and Text, while the other read-write
  // pairs start with the get. Evening out the order would swap vtable slots.
  virtual HRESULT put_BackColor(OLE_COLOR clr) = 0;
  virtual HRESULT get_BackColor(OLE_COLOR* out) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL v) = 0;
  // Assignment by reference and by value are two slots with the same parameter type and one shared
  // id, -512. Through Invoke they are told apart by the flag, DISPATCH_PROPERTYPUTREF or
  // DISPATCH_PROPERTYPUT.
  virtual HRESULT putref_Font(IFontDisp* font) = 0;
  virtual HRESULT put_Font(IFontDisp* font) = 0;
  // By COM's rule for returned interfaces the caller owns a reference to a non-null result and
  // must release it.
  virtual HRESULT get_Font(IFontDisp** out) = 0;
  virtual HRESULT put_ForeColor(OLE_COLOR clr) = 0;
  virtual HRESULT get_ForeColor(OLE_COLOR* out) = 0;
  // The control window's wxWidgets id (0 when there is no window).
  virtual HRESULT get_Window(LONG* out) = 0;
  // The whole text with CR LF line breaks; a put before the window exists
  // is not kept.
  virtual HRESULT put_Text(const Bstr& v) = 0;
  virtual HRESULT get_Text(Bstr* out) = 0;
  virtual HRESULT get_KeywordBackColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_KeywordBackColor(OLE_COLOR v) = 0;
  virtual HRESULT get_KeywordForeColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_KeywordForeColor(OLE_COLOR v) = 0;
  virtual HRESULT get_OperatorBackColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_OperatorBackColor(OLE_COLOR v) = 0;
  virtual HRESULT get_OperatorForeColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_OperatorForeColor(OLE_COLOR v) = 0;
  virtual HRESULT get_ScopeKeywordBackColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_ScopeKeywordBackColor(OLE_COLOR v) = 0;
  virtual HRESULT get_ScopeKeywordForeColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_ScopeKeywordForeColor(OLE_COLOR v) = 0;
  virtual HRESULT get_CommentBackColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_CommentBackColor(OLE_COLOR v) = 0;
  virtual HRESULT get_CommentForeColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_CommentForeColor(OLE_COLOR v) = 0;
  virtual HRESULT get_StringBackColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_StringBackColor(OLE_COLOR v) = 0;
  virtual HRESULT get_StringForeColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_StringForeColor(OLE_COLOR v) = 0;
  virtual HRESULT get_NumberBackColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_NumberBackColor(OLE_COLOR v) = 0;
  virtual HRESULT get_NumberForeColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_NumberForeColor(OLE_COLOR v) = 0;
  virtual HRESULT get_AttributeBackColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_AttributeBackColor(OLE_COLOR v) = 0;
  virtual HRESULT get_AttributeForeColor(OLE_COLOR* out) = 0;
  virtual HRESULT put_AttributeForeColor(OLE_COLOR v) = 0;
  virtual HRESULT get_ScopeParsing(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_ScopeParsing(VARIANT_BOOL v) = 0;
  virtual HRESULT get_CaseSensitive(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_CaseSensitive(VARIANT_BOOL v) = 0;
  virtual HRESULT get_ScopeKeywords1(Bstr* out) = 0;
  virtual HRESULT put_ScopeKeywords1(const Bstr& v) = 0;
  virtual HRESULT get_ScopeKeywords2(Bstr* out) = 0;
  virtual HRESULT put_ScopeKeywords2(const Bstr& v) = 0;
  virtual HRESULT get_Keywords(Bstr* out) = 0;
  virtual HRESULT put_Keywords(const Bstr& v) = 0;
  virtual HRESULT get_Operators(Bstr* out) = 0;
  virtual HRESULT put_Operators(const Bstr& v) = 0;
  virtual HRESULT get_Comments(Bstr* out) = 0;
  virtual HRESULT put_Comments(const Bstr& v) = 0;
  virtual HRESULT get_StringDelims(Bstr* out) = 0;
  virtual HRESULT put_StringDelims(const Bstr& v) = 0;
  virtual HRESULT get_AttributeKeywords1(Bstr* out) = 0;
  virtual HRESULT put_AttributeKeywords1(const Bstr& v) = 0;
  virtual HRESULT get_AttributeKeywords2(Bstr* out) = 0;
  virtual HRESULT put_AttributeKeywords2(const Bstr& v) = 0;
  virtual HRESULT get_SingleLineComments(Bstr* out) = 0;
  virtual HRESULT put_SingleLineComments(const Bstr& v) = 0;
  // These five states have no put, so they can only be read; an editing command is issued through
  // its own method further down.
  virtual HRESULT get_CanCopy(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_CanCut(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_CanPaste(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_CanRedo(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_CanUndo(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_EnableAutoWrapping(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_EnableAutoWrapping(VARIANT_BOOL v) = 0;
  virtual HRESULT get_RegistryPath(Bstr* out) = 0;
  virtual HRESULT put_RegistryPath(const Bstr& v) = 0;
  virtual HRESULT get_OvertypeEnabled(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_OvertypeEnabled(VARIANT_BOOL v) = 0;
  virtual HRESULT get_HandleTab(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_HandleTab(VARIANT_BOOL v) = 0;
  // The editing commands return nothing but an HRESULT, so a caller that wants the new text or
  // selection has to read it afterwards.
  virtual HRESULT Copy() = 0;
  virtual HRESULT Cut() = 0;
  virtual HRESULT Paste() = 0;
  virtual HRESULT Redo() = 0;
  virtual HRESULT Undo() = 0;
  virtual HRESULT DeleteSel() = 0;
  virtual HRESULT ReplaceSel(const Bstr& text) = 0;
  // Start and end, each counting a line break as 2 like the Text property.
  virtual HRESULT GetSel(LONG* min, LONG* max) = 0;
  // The window's own positions (a line break counts 1); 0 and -1 select all.
  virtual HRESULT SetSel(LONG min, LONG max) = 0;
  // Neither call takes an argument, so a caller cannot name a place for the settings here.
  virtual HRESULT LoadSettings() = 0;
  virtual HRESULT SaveSettings() = 0;
  // S_FALSE with 0 and 0 unless the control has the focus.
  virtual HRESULT GetCaretPos(LONG* line, LONG* col) = 0;
  virtual HRESULT ExecuteCmd(ExecuteCmdEnum cmd) = 0;
  virtual HRESULT ClearUndoBuffer() = 0;
};

namespace dispid::KvTextEdit {
// The negative ids are the stock property ids that OLE defines for controls, which lets a generic
// container recognise these properties without knowing this interface. They must not be
// renumbered. They are listed in interface order, not by value.
constexpr DISPID BackColor = -501;
constexpr DISPID Enabled = -514;
constexpr DISPID Font = -512;
constexpr DISPID ForeColor = -513;
constexpr DISPID Window = -515;
constexpr DISPID Text = -517;
// The control's own ids start here. In the colour block the background is even and the foreground
// is the next number: keywords have 10 and 11, numbers 20 and 21.
constexpr DISPID KeywordBackColor = 10;
constexpr DISPID KeywordForeColor = 11;
constexpr DISPID OperatorBackColor = 12;
constexpr DISPID OperatorForeColor = 13;
constexpr DISPID ScopeKeywordBackColor = 14;
constexpr DISPID ScopeKeywordForeColor = 15;
constexpr DISPID CommentBackColor = 16;
constexpr DISPID CommentForeColor = 17;
constexpr DISPID StringBackColor = 18;
constexpr DISPID StringForeColor = 19;
constexpr DISPID NumberBackColor = 20;
constexpr DISPID NumberForeColor = 21;
constexpr DISPID AttributeBackColor = 22;
constexpr DISPID AttributeForeColor = 23;
constexpr DISPID ScopeParsing = 24;
constexpr DISPID CaseSensitive = 25;
// The numbering jumps from 25 to 30, and later from 38 to 40 and from 48 to 50. Clients may have
// stored these ids, so a new member should take a free number and leave the others alone.
constexpr DISPID ScopeKeywords1 = 30;
constexpr DISPID ScopeKeywords2 = 31;
constexpr DISPID Keywords = 32;
constexpr DISPID Operators = 33;
constexpr DISPID Comments = 34;
constexpr DISPID StringDelims = 35;
constexpr DISPID AttributeKeywords1 = 36;
constexpr DISPID AttributeKeywords2 = 37;
constexpr DISPID SingleLineComments = 38;
constexpr DISPID CanCopy = 40;
constexpr DISPID CanCut = 41;
constexpr DISPID CanPaste = 42;
constexpr DISPID CanRedo = 43;
constexpr DISPID CanUndo = 44;
constexpr DISPID EnableAutoWrapping = 45;
constexpr DISPID RegistryPath = 46;
constexpr DISPID OvertypeEnabled = 47;
constexpr DISPID HandleTab = 48;
constexpr DISPID Copy = 50;
constexpr DISPID Cut = 51;
constexpr DISPID Paste = 52;
constexpr DISPID Redo = 53;
constexpr DISPID Undo = 54;
constexpr DISPID DeleteSel = 55;
constexpr DISPID ReplaceSel = 56;
// The two selection calls count differently. In "ab", a line break, "cd", the start of "cd" is 4
// from GetSel but 3 for SetSel, so a saved selection needs one subtracted for each line break
// before the position.
constexpr DISPID GetSel = 57;
constexpr DISPID SetSel = 58;
constexpr DISPID LoadSettings = 59;
constexpr DISPID SaveSettings = 60;
constexpr DISPID GetCaretPos = 61;
constexpr DISPID ExecuteCmd = 62;
constexpr DISPID ClearUndoBuffer = 63;
}  // namespace dispid::KvTextEdit
