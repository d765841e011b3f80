// A data provider for tests whose every member answers E_NOTIMPL: a fake
// derives from it and overrides only what it plays.
#pragma once
#include "engine/KvEngineLib.h"

namespace kv::test {

// Derived is the fake itself, handed on to ComObject, as in MemoryProvider deriving from
// ProviderStub<MemoryProvider>. The overrides tie this list to IKvDataProvider: a changed
// signature there stops the build here, and a new pure virtual must be added here too, or each
// fake that lacks it stays abstract.
template <class Derived>
class ProviderStub : public ComObject<Derived, NoLateBinding<IKvDataProvider>> {
 public:
  // E_NOTIMPL is a failure code, so a call the fake does not play shows up as an error instead of
  // passing for success.
  HRESULT OpenDb(const Bstr&, int32_t) override { return E_NOTIMPL; }
  HRESULT CloseDb() override { return E_NOTIMPL; }
  HRESULT OpenRst(const Bstr&) override { return E_NOTIMPL; }
  HRESULT CloseRst() override { return E_NOTIMPL; }
  // A fake with a cursor should override the moves, BOF, EOF and the position together, since they
  // must agree on one position.
  HRESULT MoveFirst() override { return E_NOTIMPL; }
  HRESULT MoveLast() override { return E_NOTIMPL; }
  HRESULT MoveNext() override { return E_NOTIMPL; }
  HRESULT MovePrev() override { return E_NOTIMPL; }
  HRESULT AddNew() override { return E_NOTIMPL; }
  HRESULT Edit() override { return E_NOTIMPL; }
  HRESULT Update() override { return E_NOTIMPL; }
  HRESULT Refresh() override { return E_NOTIMPL; }
  // MemoryProvider reports dtCsv as its type yet leaves the csv editing members to these answers.
  HRESULT csvSaveFile(const Variant&) override { return E_NOTIMPL; }
  HRESULT csvInsertField(const Bstr&, const Variant&) override { return E_NOTIMPL; }
  HRESULT csvDeleteField(LONG) override { return E_NOTIMPL; }
  HRESULT csvInsertRecord(const Variant&) override { return E_NOTIMPL; }
  HRESULT csvDeleteRecord(LONG) override { return E_NOTIMPL; }
  HRESULT csvRenameField(const Bstr&, LONG) override { return E_NOTIMPL; }
  // The getters here return without writing to `out`, so a caller must check the result before it
  // reads the variable.
  HRESULT get_User(Bstr*) override { return E_NOTIMPL; }
  HRESULT put_User(const Bstr&) override { return E_NOTIMPL; }
  HRESULT get_Password(Bstr*) override { return E_NOTIMPL; }
  HRESULT put_Password(const Bstr&) override { return E_NOTIMPL; }
  HRESULT get_CsvDelimiter(int16_t*) override { return E_NOTIMPL; }
  HRESULT put_CsvDelimiter(int16_t) override { return E_NOTIMPL; }
  HRESULT get_FirstRowHeader(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_FirstRowHeader(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_DatabaseName(Bstr*) override { return E_NOTIMPL; }
  HRESULT get_Source(Bstr*) override { return E_NOTIMPL; }
  HRESULT get_IsDbOpen(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_IsRstOpen(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_BOF(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_EOF(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_Fields(IKvFields**) override { return E_NOTIMPL; }
  HRESULT get_DatabaseType(int32_t*) override { return E_NOTIMPL; }
  // Differs from a provider that has no connection object but plays this member: MemoryProvider
  // answers S_OK with a null pointer.
  HRESULT get_adoConnection(IDispatch**) override { return E_NOTIMPL; }
  HRESULT get_xlDatabase(IDispatch**) override { return E_NOTIMPL; }
  HRESULT get_RecordCount(LONG*) override { return E_NOTIMPL; }
  HRESULT get_AbsolutePosition(LONG*) override { return E_NOTIMPL; }
  HRESULT put_AbsolutePosition(LONG) override { return E_NOTIMPL; }
  HRESULT get_xlTableAsRange(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_xlTableAsRange(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_xlTrackRange(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_xlTrackRange(VARIANT_BOOL) override { return E_NOTIMPL; }
};

}  // namespace kv::test
