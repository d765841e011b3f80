// An in-memory CSV source with the provider's cursor: the fields of the
// current record are a copy of its row that Update writes back. Any step
// can be made to fail.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "mailer/editing/csv_provider.h"

namespace kv::mailer::editing::test {

// SetValue changes only `current`; `rows` changes at Update. Each move reloads the copy, so values
// set without an Update are lost, which lets a test tell a finished commit from a broken-off one.
class FakeCsv final : public CsvProvider {
 public:
  std::vector<std::u16string> names;
  std::vector<std::vector<std::u16string>> rows;
  bool header = true;
  bool open = true;
  int index = -1;                          // -1 BOF, rows.size() EOF
  std::vector<std::u16string> current;     // the fields of the current record
  // With 1, the first call succeeds, the second fails, and the third succeeds again because the
  // entry is gone.
  std::map<std::string, int> failAfter;    // step -> calls that still succeed before it fails
  std::vector<std::string> log;            // the steps called, in order
  int updates = 0;

  FakeCsv(std::vector<std::u16string> n, std::vector<std::vector<std::u16string>> r)
      : names(std::move(n)), rows(std::move(r)) {
    // Starts on the first record, or at BOF when there is none.
    Load(rows.empty() ? -1 : 0);
  }

  bool IsOpen() override { return open; }
  bool FirstRowHeader() override { return header; }
  // A closed source reports no fields and no records, though its data stays in the vectors.
  int FieldCount() override { return open ? static_cast<int>(names.size()) : 0; }
  int RecordCount() override { return open ? static_cast<int>(rows.size()) : 0; }
  std::u16string FieldName(int f) override { return f >= 0 && f < FieldCount() ? names[f] : u""; }
  int Position() override {
    if (index < 0) return kBof;
    if (index >= static_cast<int>(rows.size())) return kEof;
    return index;
  }
  Status SetPosition(int p) override {
    if (Fails("SetPosition")) return Status::Error(u"cannot move");
    // kEof becomes one past the last row. Other negative positions mean BOF, and Load cuts a
    // position that is too large down to EOF.
    Load(p == kEof ? static_cast<int>(rows.size()) : p < 0 ? -1 : p);
    return Status::Ok();
  }
  Status Text(int f, std::u16string* out) override {
    if (Fails("Text")) return Status::Error(u"no text");
    if (!OnRecord() || f < 0 || f >= FieldCount()) return Status::Error(u"no current record");
    *out = current[f];
    return Status::Ok();
  }
  Status Edit() override {
    if (Fails("Edit")) return Status::Error(u"edit refused");
    // Checks only that there is a record; SetValue and Update do not depend on an earlier Edit.
    return OnRecord() ? Status::Ok() : Status::Error(u"no current record");
  }
  Status SetValue(int f, const std::u16string& text) override {
    if (Fails("SetValue")) return Status::Error(u"value refused");
    if (!OnRecord() || f < 0 || f >= FieldCount()) return Status::Error(u"no current record");
    current[f] = text;
    return Status::Ok();
  }
  Status Update() override {
    if (Fails("Update")) return Status::Error(u"update refused");
    if (!OnRecord()) return Status::Error(u"no current record");
    rows[index] = current;
    ++updates;
    return Status::Ok();
  }
  Status InsertField(const std::u16string& name) override {
    if (Fails("InsertField")) return Status::Error(u"field refused");
    names.push_back(name);
    for (auto& r : rows) r.emplace_back();
    // The copy must grow with the rows, or Text for the new field would read past its end. It is
    // not reloaded, so values already set are kept.
    if (OnRecord()) current.emplace_back();
    return Status::Ok();
  }
  Status DeleteField(int f) override {
    if (Fails("DeleteField")) return Status::Error(u"delete refused");
    if (f < 0 || f >= FieldCount()) return Status::Error(u"bad field");
    names.erase(names.begin() + f);
    for (auto& r : rows) r.erase(r.begin() + f);
    // Reloading gives the copy the shortened row, so its fields match the names again.
    Load(index);
    return Status::Ok();
  }
  Status RenameField(int f, const std::u16string& name) override {
    if (Fails("RenameField")) return Status::Error(u"rename refused");
    if (f < 0 || f >= FieldCount()) return Status::Error(u"bad field");
    names[f] = name;
    return Status::Ok();
  }
  // As the engine: inserting before or at the current record keeps it
  // current.
  Status InsertRecord(int at) override {
    if (Fails("InsertRecord")) return Status::Error(u"record refused");
    const int n = static_cast<int>(rows.size());
    // With no records, EOF is index 0. Setting BOF first means that an insert at 0 leaves the
    // cursor at BOF.
    if (n == 0) index = -1;
    if (at < 0 || at >= n) rows.emplace_back(names.size());
    else rows.insert(rows.begin() + at, std::vector<std::u16string>(names.size()));
    // On record 1, an insert at 1 makes the index 2, which is the same record one row down. At EOF
    // with four rows, an append at 4 gives 5 of 5, still EOF.
    if (index >= at) ++index;
    Load(index);
    return Status::Ok();
  }
  Status DeleteRecord(int r) override {
    if (Fails("DeleteRecord")) return Status::Error(u"delete refused");
    if (r < 0 || r >= RecordCount()) return Status::Error(u"bad record");
    rows.erase(rows.begin() + r);
    // Deleting the current record 2 leaves the cursor on 1, and deleting record 0 while on it
    // gives BOF. EOF stays EOF, since index and row count both drop by one.
    if (index >= r) --index;
    Load(index);
    return Status::Ok();
  }

 private:
  bool OnRecord() const { return index >= 0 && index < static_cast<int>(rows.size()); }
  // Keeps index between -1 and rows.size(); off a record the copy is empty.
  void Load(int i) {
    index = std::min(i, static_cast<int>(rows.size()));
    if (index < -1) index = -1;
    current = OnRecord() ? rows[index] : std::vector<std::u16string>();
  }
  bool Fails(const std::string& step) {
    // Logged before the outcome is known, so refused calls are counted too.
    log.push_back(step);
    auto it = failAfter.find(step);
    if (it == failAfter.end()) return false;
    if (it->second > 0) {
      --it->second;
      return false;
    }
    failAfter.erase(it);
    return true;
  }
};

}  // namespace kv::mailer::editing::test
