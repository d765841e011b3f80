// The project's CSV data source as the CSV editor sees it: the provider's
// cursor, the fields of its current record and its CSV editing members.
// ProviderCsv forwards to the engine's IKvDataProvider; tests use a fake.
#pragma once
#include <memory>
#include <string>

#include "engine/KvEngineLib.h"
#include "mailer/document/session.h"
#include "mailer/editing/status.h"

namespace kv::mailer::editing {

// Cursor positions of a data source.
inline constexpr int kBof = -2;
inline constexpr int kEof = -3;

class CsvProvider {
 public:
  virtual ~CsvProvider() = default;
  // The record set is open.
  virtual bool IsOpen() = 0;
  virtual bool FirstRowHeader() = 0;
  virtual int FieldCount() = 0;
  virtual int RecordCount() = 0;
  // Field names by 0-based position.
  virtual std::u16string FieldName(int field) = 0;
  // 0-based record, kBof or kEof.
  virtual int Position() = 0;
  // Any value Position gives, kEof included.
  virtual Status SetPosition(int position) = 0;
  // The display text of a field of the current record.
  virtual Status Text(int field, std::u16string* out) = 0;
  virtual Status Edit() = 0;
  virtual Status SetValue(int field, const std::u16string& text) = 0;
  virtual Status Update() = 0;
  // Appends a text field.
  virtual Status InsertField(const std::u16string& name) = 0;
  virtual Status DeleteField(int field) = 0;
  virtual Status RenameField(int field, const std::u16string& name) = 0;
  // An empty record before `at`; -1 appends.
  virtual Status InsertRecord(int at) = 0;
  virtual Status DeleteRecord(int record) = 0;
};

// Over the engine's provider. Failures carry the error object's
// description, else the system's text for the code, else "Unspecified
// error.".
class ProviderCsv final : public CsvProvider {
 public:
  explicit ProviderCsv(ComPtr<IKvDataProvider> provider);

  bool IsOpen() override;
  bool FirstRowHeader() override;
  int FieldCount() override;
  int RecordCount() override;
  std::u16string FieldName(int field) override;
  int Position() override;
  Status SetPosition(int position) override;
  Status Text(int field, std::u16string* out) override;
  Status Edit() override;
  Status SetValue(int field, const std::u16string& text) override;
  Status Update() override;
  Status InsertField(const std::u16string& name) override;
  Status DeleteField(int field) override;
  Status RenameField(int field, const std::u16string& name) override;
  Status InsertRecord(int at) override;
  Status DeleteRecord(int record) override;

 private:
  Status Field(int field, ComPtr<IKvField>* out);

  ComPtr<IKvDataProvider> provider_;
  ComPtr<IKvFields> fields_;  // the provider keeps one collection whatever its state
};

// The CSV editor's provider over the session's data source; null while no
// project is open or the project has no data source.
std::unique_ptr<ProviderCsv> CsvProviderOf(const document::Session& session);

}  // namespace kv::mailer::editing
