/*
 * Declares access to one field's value, name, type and text.
 */
#pragma once
#include "platform/com/com.h"

// One field of the current record.
struct IKvField : IDispatch {
  static constexpr IID iid = MakeGuid("{ACB3BB8D-1A28-47C1-B89E-FE90C419E06F}");
  virtual HRESULT get_Value(Variant* out) = 0;
  virtual HRESULT put_Value(const Variant& v) = 0;
  virtual HRESULT get_Name(Bstr* out) = 0;
  virtual HRESULT get_Type(VARTYPE* out) = 0;
  virtual HRESULT put_Type(VARTYPE v) = 0;
  virtual HRESULT get_Text(Bstr* out) = 0;
};

namespace dispid::KvField {
// Value is 0, Automation's default member, so a script can use the field itself as its value.
constexpr DISPID Value = 0, Name = 1, Type = 2, Text = 3;
}
