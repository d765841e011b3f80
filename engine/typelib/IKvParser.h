/*
 * Declares a parser that takes a template in Parse and offers the outcome through getters. The
 * provider supplies the record, so it is set and positioned before Parse is called.
 */
#pragma once
#include "platform/com/com.h"

struct IKvDataProvider;
struct IKvAttachments;
struct IStrColl;

// The built-in merge language: merges a template text against the current
// record of a data provider.
struct IKvParser : IDispatch {
  static constexpr IID iid = MakeGuid("{61A66A44-CBCF-4C2E-8F5C-3640509964BF}");
  virtual HRESULT Parse(const Bstr& szSource) = 0;
  virtual HRESULT get_DataProvider(IKvDataProvider** out) = 0;
  // Takes an object reference, hence putref; late-bound callers tell it from the getter by the
  // call kind, as both share identifier 2.
  virtual HRESULT putref_DataProvider(IKvDataProvider* provider) = 0;
  virtual HRESULT get_Source(Bstr* out) = 0;
  virtual HRESULT get_ParsedText(Bstr* out) = 0;
  virtual HRESULT get_Attachments(IKvAttachments** out) = 0;
  virtual HRESULT get_Keywords(IStrColl** out) = 0;
  virtual HRESULT get_Operations(IStrColl** out) = 0;
  virtual HRESULT get_ConcatLines(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_ConcatLines(VARIANT_BOOL v) = 0;
  virtual HRESULT get_WrapText(int16_t* out) = 0;
  virtual HRESULT put_WrapText(int16_t v) = 0;
  virtual HRESULT get_Name(Bstr* out) = 0;
  virtual HRESULT get_IsSkipped(VARIANT_BOOL* out) = 0;
};

namespace dispid::KvParser {
// Source and ParsedText are read-only: the template enters through Parse alone.
constexpr DISPID Parse = 1, DataProvider = 2, Source = 3, ParsedText = 4, Attachments = 5, Keywords = 6,
                 Operations = 7, ConcatLines = 8, WrapText = 9, Name = 10, IsSkipped = 11;
}
