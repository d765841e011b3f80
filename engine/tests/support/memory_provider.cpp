/*
 * Plays a record cursor over rows kept in memory, so code that consumes a data provider can be run
 * without a database. The constructor creates one Fields object and loads the column layout into
 * it. After that, moves and position puts end in Go, which clamps the position and reloads that
 * same object with the row's texts or with an empty record. Injected faults are looked up at the
 * time of each move and come back as E_FAIL with an error description.
 */
#include "engine/tests/support/memory_provider.h"

#include "engine/src/module.h"
#include "engine/src/records/transfer.h"
#include "engine/tests/support/provider_stub.h"

namespace kv::test {

using kv::engine::TransferWriter;

class MemoryProvider final : public ProviderStub<MemoryProvider> {
 public:
  MemoryProvider(std::vector<MemoryColumn> columns, std::vector<std::vector<MemoryCell>> rows,
                 std::shared_ptr<const MemoryFaults> faults)
      : columns_(std::move(columns)), rows_(std::move(rows)), faults_(std::move(faults)) {
    kv::engine::CreateEngineObject(CLSID_KvFields, &fields_);
    auto persist = fields_.As<IPersistStreamInit>();
    persist->InitNew();
    TransferWriter w;
    // A leading 0 introduces the column layout: the count, then a name and type per column. It has
    // to be loaded before the first move, because the records Go writes carry neither count nor
    // names.
    w.U8(0).U32(static_cast<uint32_t>(columns_.size()));
    for (auto& c : columns_) w.Str(std::u16string_view(c.name)).U16(c.type);
    persist->Load(w.ToStream().get());
    MoveFirst();
    // If row 0 is unreadable, the move above has already set an error; clearing it keeps a later
    // caller from finding it.
    SetErrorInfo(0, nullptr);
  }

  HRESULT MoveFirst() override { return Go(0); }
  HRESULT MoveLast() override { return Go(static_cast<long>(rows_.size()) - 1); }
  HRESULT MoveNext() override {
    // Tested before Go, so a stuck row keeps both its position and its loaded fields.
    if (faults_ && faults_->stuck.count(pos_)) return Fault();
    return Go(pos_ + 1);
  }
  HRESULT MovePrev() override { return Go(pos_ - 1); }
  HRESULT get_Fields(IKvFields** out) override { return fields_.CopyTo(out); }
  HRESULT get_BOF(VARIANT_BOOL* out) override {
    *out = pos_ < 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_EOF(VARIANT_BOOL* out) override {
    *out = pos_ >= static_cast<long>(rows_.size()) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_RecordCount(LONG* out) override {
    *out = static_cast<LONG>(rows_.size());
    return S_OK;
  }
  HRESULT get_AbsolutePosition(LONG* out) override {
    *out = pos_ < 0 ? -2 : pos_ >= static_cast<long>(rows_.size()) ? -3 : static_cast<LONG>(pos_);
    return S_OK;
  }
  // Zero-based and clamped like other moves: with 3 rows, 7 lands on position 3, the end.
  HRESULT put_AbsolutePosition(LONG v) override { return Go(v); }

  HRESULT CloseDb() override { return S_OK; }
  HRESULT CloseRst() override { return S_OK; }
  HRESULT AddNew() override { return S_OK; }
  HRESULT get_IsDbOpen(VARIANT_BOOL* out) override {
    *out = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT get_IsRstOpen(VARIANT_BOOL* out) override {
    *out = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT get_DatabaseType(int32_t* out) override {
    *out = dtCsv;
    return S_OK;
  }
  HRESULT get_adoConnection(IDispatch** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT get_xlDatabase(IDispatch** out) override {
    *out = nullptr;
    return S_OK;
  }

 private:
  HRESULT Go(long pos) {
    long n = static_cast<long>(rows_.size());
    // Positions run from -1 (before the first row) to n (past the last), so repeated MoveNext
    // calls stay at n and one MovePrev returns to the last row.
    pos_ = pos < 0 ? -1 : pos > n ? n : pos;
    TransferWriter w;
    const bool unreadable = faults_ && faults_->unreadable.count(pos_);
    if (pos_ < 0 || pos_ >= n || unreadable) {
      w.U8(2);
    } else {
      w.U8(1);
      for (size_t i = 0; i < columns_.size(); ++i) {
        const auto& row = rows_[static_cast<size_t>(pos_)];
        // A row may be shorter than the column list: with 3 columns and 2 cells, the third value
        // is written as missing.
        if (i >= row.size() || row[i].missing) w.MissingStr();
        else w.Str(std::u16string_view(row[i].text));
      }
    }
    // Loaded even for an unreadable row, so the fields drop the previous record before the failure
    // is reported.
    HRESULT hr = fields_.As<IPersistStreamInit>()->Load(w.ToStream().get());
    return unreadable ? Fault() : hr;
  }

  // Reads faults_ without a null test, so call it only after a fault was found there.
  HRESULT Fault() {
    kv::SetError(Bstr(faults_->reason), Bstr(u"memory provider"));
    return E_FAIL;
  }

  std::vector<MemoryColumn> columns_;
  std::vector<std::vector<MemoryCell>> rows_;
  std::shared_ptr<const MemoryFaults> faults_;
  ComPtr<IKvFields> fields_;
  long pos_ = -1;
};

ComPtr<IKvDataProvider> MakeMemoryProvider(std::vector<MemoryColumn> columns,
                                           std::vector<std::vector<MemoryCell>> rows,
                                           std::shared_ptr<const MemoryFaults> faults) {
  return ComPtr<IKvDataProvider>(
      MemoryProvider::Create(std::move(columns), std::move(rows), std::move(faults)).get());
}

}  // namespace kv::test
