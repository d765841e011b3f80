/*
 * Declares the project document: calls that create, open, save and close it, and properties for
 * its sender, message texts and script settings. The data provider is attached as an object
 * reference, while the other settable properties are plain strings and flags. Late-bound callers
 * use the identifiers at the end, where a getter and its setter share one number.
 */
#pragma once
#include "engine/typelib/IKvDataProvider.h"
#include "platform/com/com.h"

// The mailing project: an XML document with the project's data source.
struct IKvProject : IDispatch {
  static constexpr IID iid = MakeGuid("{DC15D150-FA71-476E-BA4E-59FB8203B1E7}");
  // Takes a name, whereas Open and the two save calls take a file path.
  virtual HRESULT CreateNew(const Bstr& szName) = 0;
  virtual HRESULT Open(const Bstr& szFile) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT Save(const Bstr& szFile) = 0;  // optional in the type library; the path is required
  virtual HRESULT SaveAs(const Bstr& szFile) = 0;
  // Has no setter, so a caller cannot change the open state by assigning it.
  virtual HRESULT get_IsProjectOpen(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_DataProvider(IKvDataProvider** out) = 0;
  virtual HRESULT putref_DataProvider(IKvDataProvider* p) = 0;
  // VARIANT_TRUE is -1, not 1, so convert a C++ bool explicitly before passing it to one of these
  // flags.
  virtual HRESULT get_RequestReturnReceipt(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_RequestReturnReceipt(VARIANT_BOOL v) = 0;
  virtual HRESULT get_SenderName(Bstr* out) = 0;
  virtual HRESULT put_SenderName(const Bstr& v) = 0;
  virtual HRESULT get_SenderEmail(Bstr* out) = 0;
  virtual HRESULT put_SenderEmail(const Bstr& v) = 0;
  virtual HRESULT get_ReceiptName(Bstr* out) = 0;
  virtual HRESULT put_ReceiptName(const Bstr& v) = 0;
  virtual HRESULT get_ReceiptDbField(Bstr* out) = 0;
  virtual HRESULT put_ReceiptDbField(const Bstr& v) = 0;
  virtual HRESULT get_ReplyToName(Bstr* out) = 0;
  virtual HRESULT put_ReplyToName(const Bstr& v) = 0;
  virtual HRESULT get_ReplyToEmail(Bstr* out) = 0;
  virtual HRESULT put_ReplyToEmail(const Bstr& v) = 0;
  virtual HRESULT get_Subject(Bstr* out) = 0;
  virtual HRESULT put_Subject(const Bstr& v) = 0;
  virtual HRESULT get_Filter(Bstr* out) = 0;
  virtual HRESULT put_Filter(const Bstr& v) = 0;
  virtual HRESULT get_PlainText(Bstr* out) = 0;
  virtual HRESULT put_PlainText(const Bstr& v) = 0;
  virtual HRESULT get_HtmlText(Bstr* out) = 0;
  virtual HRESULT put_HtmlText(const Bstr& v) = 0;
  virtual HRESULT get_ProjectId(Bstr* out) = 0;
  virtual HRESULT put_ProjectId(const Bstr& v) = 0;
  virtual HRESULT get_Charset(Bstr* out) = 0;
  virtual HRESULT put_Charset(const Bstr& v) = 0;
  virtual HRESULT get_EncodeHeaders(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_EncodeHeaders(VARIANT_BOOL v) = 0;
  virtual HRESULT get_ScriptLanguage(Bstr* out) = 0;
  virtual HRESULT put_ScriptLanguage(const Bstr& v) = 0;
  // The opening and closing delimiters are set by separate calls, so a caller changing both passes
  // through a state with one old and one new.
  virtual HRESULT get_ScriptOpenDelim(Bstr* out) = 0;
  virtual HRESULT put_ScriptOpenDelim(const Bstr& v) = 0;
  virtual HRESULT get_ScriptCloseDelim(Bstr* out) = 0;
  virtual HRESULT put_ScriptCloseDelim(const Bstr& v) = 0;
  virtual HRESULT get_Version(LONG* out) = 0;
};

namespace dispid::KvProject {
// Number 12 is skipped between ReceiptName and ReceiptDbField. The numbers therefore cannot be
// derived by counting members; look them up here.
constexpr DISPID CreateNew = 1, Open = 2, Close = 3, Save = 4, SaveAs = 5, IsProjectOpen = 6, DataProvider = 7,
                 RequestReturnReceipt = 8, SenderName = 9, SenderEmail = 10, ReceiptName = 11, ReceiptDbField = 13,
                 ReplyToName = 14, ReplyToEmail = 15, Subject = 16, Filter = 17, PlainText = 18, HtmlText = 19,
                 ProjectId = 20, Charset = 21, EncodeHeaders = 22, ScriptLanguage = 23, ScriptOpenDelim = 24,
                 ScriptCloseDelim = 25, Version = 26;
}  // namespace dispid::KvProject
