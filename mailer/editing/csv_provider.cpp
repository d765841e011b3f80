/*
 * Adapts the CSV calls to the engine's COM data provider, turning each HRESULT into a Status or a
 * plain fallback value, and BSTR texts into UTF-16 strings. Cursor moves and structural edits go
 * through provider_, while cell reads and writes go through Field, which looks up an item in the
 * collection taken once by the constructor. SetPosition chooses the record that Text and SetValue
 * then work on, so the cursor has to be placed first.
 */
#include "mailer/editing/csv_provider.h"

#include "mailer/document/engine_errors.h"

namespace kv::mailer::editing {

namespace {
Status Check(HRESULT hr) {
  if (SUCCEEDED(hr)) return Status::Ok();
  return Status::Error(document::EngineErrorText(hr));
}
}  // namespace

ProviderCsv::ProviderCsv(ComPtr<IKvDataProvider> provider) : provider_(std::move(provider)) {
  // With no provider, or when this call fails, fields_ stays null: FieldCount then gives 0 and
  // Field fails with E_FAIL.
  if (provider_) provider_->get_Fields(fields_.ReleaseAndGetAddressOf());
}

bool ProviderCsv::IsOpen() {
  VARIANT_BOOL open = VARIANT_FALSE;
  // VARIANT_TRUE is -1, not 1, so the flag is compared with VARIANT_FALSE.
  return provider_ && SUCCEEDED(provider_->get_IsRstOpen(&open)) && open != VARIANT_FALSE;
}

bool ProviderCsv::FirstRowHeader() {
  VARIANT_BOOL header = VARIANT_FALSE;
  return provider_ && SUCCEEDED(provider_->get_FirstRowHeader(&header)) && header != VARIANT_FALSE;
}

int ProviderCsv::FieldCount() {
  LONG n = 0;
  if (!fields_ || FAILED(fields_->get_Count(&n))) return 0;
  return n;
}

int ProviderCsv::RecordCount() {
  LONG n = 0;
  if (!provider_ || FAILED(provider_->get_RecordCount(&n))) {
    // The int result has no room for a reason, so the description is taken and dropped.
    kv::TakeErrorDescription();
    return 0;
  }
  return n < 0 ? 0 : n;
}

Status ProviderCsv::Field(int field, ComPtr<IKvField>* out) {
  if (!fields_) return Status::Error(document::EngineErrorText(E_FAIL));
  // Callers count fields from 0 and the collection from 1: field 0 asks for item 1.
  return Check(fields_->get_Item(Variant::I4(field + 1), out->ReleaseAndGetAddressOf()));
}

std::u16string ProviderCsv::FieldName(int field) {
  ComPtr<IKvField> f;
  Bstr name;
  if (!Field(field, &f) || FAILED(f->get_Name(&name))) return {};
  return name.str();
}

// A failed read gives kBof, the same value as a cursor before the first record.
int ProviderCsv::Position() {
  LONG p = kBof;
  if (!provider_ || FAILED(provider_->get_AbsolutePosition(&p))) {
    kv::TakeErrorDescription();
    return kBof;
  }
  return p;
}

Status ProviderCsv::SetPosition(int position) {
  if (!provider_) return Check(E_FAIL);
  // A put of a negative position lands before the first record, so the
  // position after the last is reached by moving there.
  if (position == kEof) {
    // When MoveLast fails, its Status is returned and MoveNext is not tried.
    if (Status s = Check(provider_->MoveLast()); !s) return s;
    return Check(provider_->MoveNext());
  }
  // kEof has been dealt with above, so kBof (-2) is sent as -1 and record 5 as 5.
  return Check(provider_->put_AbsolutePosition(position < 0 ? -1 : position));
}

Status ProviderCsv::Text(int field, std::u16string* out) {
  ComPtr<IKvField> f;
  if (Status s = Field(field, &f); !s) return s;
  Bstr text;
  // On failure the caller's string is left untouched.
  if (Status s = Check(f->get_Text(&text)); !s) return s;
  *out = text.str();
  return Status::Ok();
}

Status ProviderCsv::Edit() { return provider_ ? Check(provider_->Edit()) : Check(E_FAIL); }

Status ProviderCsv::SetValue(int field, const std::u16string& text) {
  ComPtr<IKvField> f;
  if (Status s = Field(field, &f); !s) return s;
  return Check(f->put_Value(Variant::Str(text)));
}

Status ProviderCsv::Update() { return provider_ ? Check(provider_->Update()) : Check(E_FAIL); }

Status ProviderCsv::InsertField(const std::u16string& name) {
  if (!provider_) return Check(E_FAIL);
  return Check(provider_->csvInsertField(Bstr(name), Variant::I4(-1)));
}

Status ProviderCsv::DeleteField(int field) {
  return provider_ ? Check(provider_->csvDeleteField(field)) : Check(E_FAIL);
}

Status ProviderCsv::RenameField(int field, const std::u16string& name) {
  return provider_ ? Check(provider_->csvRenameField(Bstr(name), field)) : Check(E_FAIL);
}

Status ProviderCsv::InsertRecord(int at) {
  return provider_ ? Check(provider_->csvInsertRecord(Variant::I4(at))) : Check(E_FAIL);
}

Status ProviderCsv::DeleteRecord(int record) {
  return provider_ ? Check(provider_->csvDeleteRecord(record)) : Check(E_FAIL);
}

std::unique_ptr<ProviderCsv> CsvProviderOf(const document::Session& session) {
  if (!session.IsOpen()) return nullptr;
  ComPtr<IKvDataProvider> dp = session.provider();
  // Returning null here means a ProviderCsv made by this function has a provider to forward to.
  if (!dp) return nullptr;
  return std::make_unique<ProviderCsv>(std::move(dp));
}

}  // namespace kv::mailer::editing
