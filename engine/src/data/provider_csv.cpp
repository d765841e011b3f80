#include "engine/src/data/provider.h"

#include <cstdio>

#include "engine/src/records/common.h"
#include "platform/sys/file_write.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"

namespace kv::engine {

namespace {

// Writes `bytes` to `path` durably: a temporary file beside it, fsync, then
// rename over the target; the file keeps its permissions, a new one follows
// the umask. Returns 0 or an errno value (the new content is in place when
// only the folder's fsync failed).
int WriteFileDurably(const std::string& path, std::string_view bytes) {
  sys::ReplaceStep step = sys::ReplaceStep::kNone;
  sys::ReplaceOptions options;
  options.mode = 0666;
  options.applyUmask = true;
  options.failedStep = &step;
  const int err = sys::ReplaceFile(path, bytes, options);
  return step == sys::ReplaceStep::kSyncFolder ? 0 : err;
}

// An optional 32-bit argument: missing gives `dflt`.
LONG OptionalLong(const Variant& v, LONG dflt) {
  if (v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND)) return dflt;
  Variant c;
  HRESULT hr = VariantChangeType(&c, v, 0, VT_I4);
  if (FAILED(hr)) RaiseEngineError(hr, hr);
  return c.lVal;
}

std::u16string OptionalString(const Variant& v) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND)) return {};
  if (v.vt == VT_BSTR) return v.bstrVal.str();
  Variant c;
  HRESULT hr = VariantChangeType(&c, v, 0, VT_BSTR);
  if (FAILED(hr)) RaiseEngineError(hr, hr);
  return c.bstrVal.str();
}

// "U+0141" for a character.
std::u16string CodePoint(char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
  return kv::Utf8ToUtf16(hex);
}

// Why a save cannot write the file: the text, the character and the code page.
std::u16string UnfitText(const csv::Table& table, const csv::Unfit& unfit) {
  std::u16string character;
  if (unfit.character >= 0x10000) {
    const char32_t v = unfit.character - 0x10000;
    character = {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
  } else {
    character = {static_cast<char16_t>(unfit.character)};
  }
  const std::u16string field = u"\"" + table.names[unfit.col] + u"\"";
  const std::u16string where =
      unfit.inName ? u"the name of field " + kv::Utf8ToUtf16(std::to_string(unfit.col + 1)) + u", " + field
                   : u"record " + kv::Utf8ToUtf16(std::to_string(unfit.row + 1)) + u", field " + field;
  return u"The CSV file cannot be saved: the character \"" + character + u"\" (" + CodePoint(unfit.character) +
         u") in " + where + u" has no place in the file's code page, " + kv::Utf8ToUtf16(table.codePageName()) +
         u". The file was left as it was; change that text and save again.";
}

}  // namespace

// ---- CSV editing ------------------------------------------------------

void KvDataProviderImpl::RequireCsv() const {
  if (kind_ != dtCsv || csvPath_.empty()) RaiseEngineError(E_FAIL, msg::DpRstClosed);
}

HRESULT KvDataProviderImpl::csvSaveFile(const Variant& szFile) {
  return EngineMethod([&]() -> HRESULT {
    RequireCsv();
    std::u16string target = OptionalString(szFile);
    if (target.empty()) target = csvPath_;
    const char16_t delimiter = static_cast<char16_t>(delimiter_);
    // A text the file's code page cannot hold would be written as '?' and
    // lost at the next open: the save is refused, the file stays as it was
    // and the table keeps the text, so that the user can change it.
    if (const auto unfit = csv::FindUnfit(table_, delimiter, firstRowHeader_))
      RaiseEngineErrorText(E_FAIL, msg::DpTitle, UnfitText(table_, *unfit));
    std::string bytes = csv::Write(table_, delimiter, firstRowHeader_);
    int err = WriteFileDurably(kv::Utf16ToUtf8(target), bytes);
    if (err) return WithoutErrorObject(HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES));
    return S_OK;
  });
}

HRESULT KvDataProviderImpl::csvInsertField(const Bstr& szHeading, const Variant& nField) {
  return EngineMethod([&] {
    RequireCsv();
    LONG n = OptionalLong(nField, -1);
    const LONG count = static_cast<LONG>(table_.names.size());
    if (n < 0 || n >= count) {
      table_.insertColumn(table_.width(), szHeading.str(), VT_BSTR);
      writer_.clear();
      writer_.U8(3).Str(szHeading.view()).U16(VT_BSTR);
      LoadRecord(writer_);
      return;
    }
    // Inside the list the new field goes to the same place in the names and
    // in every row, and the fields are loaded anew.
    const size_t at = static_cast<size_t>(n);
    table_.insertColumn(at, szHeading.str(), VT_BSTR);
    LoadFieldList();
    LoadCurrent();
  });
}

HRESULT KvDataProviderImpl::csvDeleteField(LONG nField) {
  return EngineMethod([&] {
    RequireCsv();
    if (nField < 0 || static_cast<size_t>(nField) >= table_.names.size()) RaiseEngineError(E_FAIL, msg::DpFieldNotFound);
    const size_t at = static_cast<size_t>(nField);
    std::u16string old = table_.names[at];
    table_.eraseColumn(at);
    bool twin = false;
    std::u16string up = UpperName(old);
    for (const auto& n : table_.names)
      if (UpperName(n) == up) twin = true;
    if (twin) {
      // Another column shares the name (ignoring case): removing the field
      // by name would drop that column too, so the list is loaded anew.
      LoadFieldList();
      LoadCurrent();
      return;
    }
    writer_.clear();
    writer_.U8(4).Str(std::u16string_view(old));
    LoadRecord(writer_);
  });
}

HRESULT KvDataProviderImpl::csvRenameField(const Bstr& szName, LONG nField) {
  return EngineMethod([&] {
    RequireCsv();
    if (nField < 0 || static_cast<size_t>(nField) >= table_.names.size()) RaiseEngineError(E_FAIL, msg::DpFieldNotFound);
    const size_t at = static_cast<size_t>(nField);
    writer_.clear();
    writer_.U8(5).U32(static_cast<uint32_t>(at)).Str(std::u16string_view(table_.names[at])).Str(szName.view());
    LoadRecord(writer_);  // fails, and changes nothing, when the new name is taken
    table_.names[at] = szName.str();
  });
}

HRESULT KvDataProviderImpl::csvInsertRecord(const Variant& nRec) {
  return EngineMethod([&] {
    RequireCsv();
    LONG n = OptionalLong(nRec, -1);
    const LONG count = CsvCount();
    if (count >= INT32_MAX - 1) RaiseEngineError(E_FAIL, msg::ProjectTooBig);
    if (count == 0) index_ = -1;
    table_.insertRow(n < 0 || n >= count ? table_.rowCount() : static_cast<size_t>(n));
    if (index_ >= n) {
      HRESULT hr = DoMove(Move::Next);
      if (FAILED(hr)) throw EngineError{hr};
    }
  });
}

HRESULT KvDataProviderImpl::csvDeleteRecord(LONG nRec) {
  return EngineMethod([&] {
    RequireCsv();
    if (nRec < 0 || nRec >= CsvCount()) RaiseEngineError(E_FAIL, msg::DpNoCurrentRecord);
    table_.eraseRow(static_cast<size_t>(nRec));
    if (index_ >= nRec) {
      HRESULT hr = DoMove(Move::Prev);
      if (FAILED(hr)) throw EngineError{hr};
    }
  });
}

}  // namespace kv::engine
