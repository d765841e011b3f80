#pragma once
#include "platform/com/com.h"

struct IStrColl;

// A script language as the script host and the editors see it: its name,
// keywords and delimiters, and builders of statement texts.
struct IKvScriptPlugin : IUnknown {
  static constexpr IID iid = MakeGuid("{9118AFE4-269D-4E1A-BF25-2F3F9CD39E8A}");
  virtual HRESULT get_Name(Bstr* out) = 0;
  virtual HRESULT get_Keywords(IStrColl** out) = 0;
  virtual HRESULT get_ScopeKeyword1(Bstr* out) = 0;
  virtual HRESULT put_ScopeKeyword1(const Bstr& v) = 0;
  virtual HRESULT get_ScopeKeyword2(Bstr* out) = 0;
  virtual HRESULT put_ScopeKeyword2(const Bstr& v) = 0;
  virtual HRESULT get_CaseSensitive(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_Comments(Bstr* out) = 0;
  virtual HRESULT get_SingleLineComments(Bstr* out) = 0;
  virtual HRESULT get_HasProperties(VARIANT_BOOL* out) = 0;
  virtual HRESULT InsertField(const Bstr& szField, Bstr* pszResult) = 0;
  // nCase, szThen and szElse are optional (VT_EMPTY or VT_ERROR when left out).
  virtual HRESULT InsertIf(const Bstr& szOp1, int32_t otOp, const Bstr& szOp2, const Variant& nCase,
                           const Variant& szThen, const Variant& szElse, Bstr* pszResult) = 0;
  virtual HRESULT InsertAttach(const Bstr& szFile, const Variant& szCid, Bstr* pszResult) = 0;
  virtual HRESULT ShowProperties(int16_t hwndParent) = 0;
};

namespace dispid::KvScriptPlugin {
constexpr DISPID Name = 1, Keywords = 2, ScopeKeyword1 = 3, ScopeKeyword2 = 4, CaseSensitive = 5, Comments = 6,
                 SingleLineComments = 7, HasProperties = 8, InsertField = 9, InsertIf = 10, InsertAttach = 11,
                 ShowProperties = 12;
}
