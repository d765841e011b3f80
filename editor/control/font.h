// The font object of the control's Font property.
#pragma once
#include "editor/KvEditLib.h"
#include "editor/control/module.h"

namespace kv::edit {

// Holds plain values behind IFontDisp. Getters answer a null out pointer with E_POINTER, and a put
// changes just the stored value: the control picks it up when its ApplyFont next reads the font.
class FontObject final : public ComObject<FontObject, NoLateBinding<IFontDisp>>, public ModuleCounted {
 public:
  // CY counts ten-thousandths, so 11.0 points is stored as 110000; the cast drops any finer
  // fraction.
  FontObject(std::u16string name, double points) : name_(std::move(name)), size_{static_cast<int64_t>(points * 10000)} {}
  // A copy of another font object's values.
  static ComPtr<FontObject> CopyOf(IFontDisp* f);

  HRESULT get_Name(Bstr* out) override { return out ? (*out = Bstr(name_), S_OK) : E_POINTER; }
  HRESULT put_Name(const Bstr& v) override { return name_ = v.str(), S_OK; }
  HRESULT get_Size(CY* out) override { return out ? (*out = size_, S_OK) : E_POINTER; }
  // Zero and negative sizes are refused and the old size stays.
  HRESULT put_Size(CY v) override { return v.int64 <= 0 ? E_INVALIDARG : (size_ = v, S_OK); }
  // Bold is no field of its own but a view of the weight: 600 and above reads as bold, 599 does
  // not.
  HRESULT get_Bold(VARIANT_BOOL* out) override { return out ? (*out = weight_ >= 600 ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  // Overwrites the exact weight: a font of weight 900 that is put bold again ends at 700.
  HRESULT put_Bold(VARIANT_BOOL v) override { return weight_ = v ? 700 : 400, S_OK; }
  HRESULT get_Italic(VARIANT_BOOL* out) override { return out ? (*out = italic_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Italic(VARIANT_BOOL v) override { return italic_ = v != 0, S_OK; }
  HRESULT get_Underline(VARIANT_BOOL* out) override { return out ? (*out = underline_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Underline(VARIANT_BOOL v) override { return underline_ = v != 0, S_OK; }
  HRESULT get_Strikethrough(VARIANT_BOOL* out) override { return out ? (*out = strike_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Strikethrough(VARIANT_BOOL v) override { return strike_ = v != 0, S_OK; }
  HRESULT get_Weight(int16_t* out) override { return out ? (*out = weight_, S_OK) : E_POINTER; }
  HRESULT put_Weight(int16_t v) override { return weight_ = v, S_OK; }
  HRESULT get_Charset(int16_t* out) override { return out ? (*out = charset_, S_OK) : E_POINTER; }
  HRESULT put_Charset(int16_t v) override { return charset_ = v, S_OK; }

 private:
  std::u16string name_;
  CY size_;
  // Shared by Bold and Weight, so the two properties cannot disagree.
  int16_t weight_ = 400;
  int16_t charset_ = 1;  // the default character set
  bool italic_ = false, underline_ = false, strike_ = false;
};

}  // namespace kv::edit
