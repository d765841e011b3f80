#pragma once
#include "platform/com/com.h"

// The font object of the control's Font property: a face name, a size in
// points (currency: points x 10000) and the usual attributes. Weight is 400
// normal, 700 bold; Bold and Weight follow each other.
struct IFontDisp : IDispatch {
  static constexpr IID iid = MakeGuid("{BEF6E003-A874-101A-8BBA-00AA00300CAB}");
  virtual HRESULT get_Name(Bstr* out) = 0;
  virtual HRESULT put_Name(const Bstr& v) = 0;
  virtual HRESULT get_Size(CY* out) = 0;
  virtual HRESULT put_Size(CY v) = 0;
  virtual HRESULT get_Bold(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_Bold(VARIANT_BOOL v) = 0;
  virtual HRESULT get_Italic(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_Italic(VARIANT_BOOL v) = 0;
  virtual HRESULT get_Underline(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_Underline(VARIANT_BOOL v) = 0;
  virtual HRESULT get_Strikethrough(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_Strikethrough(VARIANT_BOOL v) = 0;
  virtual HRESULT get_Weight(int16_t* out) = 0;
  virtual HRESULT put_Weight(int16_t v) = 0;
  virtual HRESULT get_Charset(int16_t* out) = 0;
  virtual HRESULT put_Charset(int16_t v) = 0;
};

namespace dispid::Font {
constexpr DISPID Name = 0;
constexpr DISPID Size = 2;
constexpr DISPID Bold = 3;
constexpr DISPID Italic = 4;
constexpr DISPID Underline = 5;
constexpr DISPID Strikethrough = 6;
constexpr DISPID Weight = 7;
constexpr DISPID Charset = 8;
}  // namespace dispid::Font
