#include "engine/src/data/provider.h"

#include "engine/src/records/common.h"
#include "platform/variant/oleaut.h"

namespace kv::engine {

// ---- late binding -----------------------------------------------------

namespace {

namespace d = dispid::KvDataProvider;

constexpr DispName kProviderNames[] = {
    {u"OpenDb", d::OpenDb},
    {u"CloseDb", d::CloseDb},
    {u"OpenRst", d::OpenRst},
    {u"CloseRst", d::CloseRst},
    {u"MoveFirst", d::MoveFirst},
    {u"MoveLast", d::MoveLast},
    {u"MoveNext", d::MoveNext},
    {u"MovePrev", d::MovePrev},
    {u"AddNew", d::AddNew},
    {u"Edit", d::Edit},
    {u"Update", d::Update},
    {u"Refresh", d::Refresh},
    {u"csvSaveFile", d::csvSaveFile},
    {u"csvInsertField", d::csvInsertField},
    {u"csvDeleteField", d::csvDeleteField},
    {u"csvInsertRecord", d::csvInsertRecord},
    {u"csvDeleteRecord", d::csvDeleteRecord},
    {u"csvRenameField", d::csvRenameField},
    {u"User", d::User},
    {u"Password", d::Password},
    {u"CsvDelimiter", d::CsvDelimiter},
    {u"FirstRowHeader", d::FirstRowHeader},
    {u"DatabaseName", d::DatabaseName},
    {u"Source", d::Source},
    {u"IsDbOpen", d::IsDbOpen},
    {u"IsRstOpen", d::IsRstOpen},
    {u"BOF", d::BOF},
    {u"EOF", d::EOF_},
    {u"Fields", d::Fields},
    {u"DatabaseType", d::DatabaseType},
    {u"adoConnection", d::adoConnection},
    {u"xlDatabase", d::xlDatabase},
    {u"RecordCount", d::RecordCount},
    {u"AbsolutePosition", d::AbsolutePosition},
    {u"xlTableAsRange", d::xlTableAsRange},
    {u"xlTrackRange", d::xlTrackRange},
};

using com::DispCall;
using com::kDispAny;
using com::kDispPut;
using P = KvDataProviderImpl;
constexpr uint8_t kAnyCount = com::kDispAnyCount;

// Methods answer every kind of call and ignore extra arguments unless they
// take some; a read-only property answers a put as a get.
constexpr com::DispMember<P> kProviderMembers[] = {
    {d::OpenDb, kDispAny, 2, 2,
     [](P& p, DispCall& c) {
       Bstr s = c.Str(0);
       LONG t = c.Long(1);
       return FAILED(c.Status()) ? c.Status() : p.OpenDb(s, t);
     }},
    {d::CloseDb, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.CloseDb(); }},
    {d::OpenRst, kDispAny, 1, 1,
     [](P& p, DispCall& c) {
       Bstr s = c.Str(0);
       return FAILED(c.Status()) ? c.Status() : p.OpenRst(s);
     }},
    {d::CloseRst, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.CloseRst(); }},
    {d::MoveFirst, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.MoveFirst(); }},
    {d::MoveLast, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.MoveLast(); }},
    {d::MoveNext, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.MoveNext(); }},
    {d::MovePrev, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.MovePrev(); }},
    {d::AddNew, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.AddNew(); }},
    {d::Edit, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.Edit(); }},
    {d::Update, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.Update(); }},
    {d::Refresh, kDispAny, 0, kAnyCount, [](P& p, DispCall&) { return p.Refresh(); }},
    {d::csvSaveFile, kDispAny, 0, 1, [](P& p, DispCall& c) { return p.csvSaveFile(c.Optional(0)); }},
    {d::csvInsertField, kDispAny, 1, 2,
     [](P& p, DispCall& c) {
       Bstr s = c.Str(0);
       return FAILED(c.Status()) ? c.Status() : p.csvInsertField(s, c.Optional(1));
     }},
    {d::csvDeleteField, kDispAny, 1, 1,
     [](P& p, DispCall& c) {
       LONG i = c.Long(0);
       return FAILED(c.Status()) ? c.Status() : p.csvDeleteField(i);
     }},
    {d::csvInsertRecord, kDispAny, 0, 1, [](P& p, DispCall& c) { return p.csvInsertRecord(c.Optional(0)); }},
    {d::csvDeleteRecord, kDispAny, 1, 1,
     [](P& p, DispCall& c) {
       LONG i = c.Long(0);
       return FAILED(c.Status()) ? c.Status() : p.csvDeleteRecord(i);
     }},
    {d::csvRenameField, kDispAny, 2, 2,
     [](P& p, DispCall& c) {
       Bstr s = c.Str(0);
       LONG i = c.Long(1);
       return FAILED(c.Status()) ? c.Status() : p.csvRenameField(s, i);
     }},
    {d::User, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       Bstr s = c.Str(0);
       return FAILED(c.Status()) ? c.Status() : p.put_User(s);
     }},
    {d::User, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       Bstr b;
       HRESULT hr = p.get_User(&b);
       return c.SetStr(hr, std::move(b));
     }},
    {d::Password, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       Bstr s = c.Str(0);
       return FAILED(c.Status()) ? c.Status() : p.put_Password(s);
     }},
    {d::Password, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       Bstr b;
       HRESULT hr = p.get_Password(&b);
       return c.SetStr(hr, std::move(b));
     }},
    {d::CsvDelimiter, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       LONG v = c.Long(0);
       return FAILED(c.Status()) ? c.Status() : p.put_CsvDelimiter(static_cast<int16_t>(v));
     }},
    {d::CsvDelimiter, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       int16_t v = 0;
       HRESULT hr = p.get_CsvDelimiter(&v);
       return c.SetI2(hr, v);
     }},
    {d::FirstRowHeader, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = c.Bool(0);
       return FAILED(c.Status()) ? c.Status() : p.put_FirstRowHeader(v);
     }},
    {d::FirstRowHeader, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = VARIANT_FALSE;
       HRESULT hr = p.get_FirstRowHeader(&v);
       return c.SetBool(hr, v);
     }},
    {d::xlTableAsRange, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = c.Bool(0);
       return FAILED(c.Status()) ? c.Status() : p.put_xlTableAsRange(v);
     }},
    {d::xlTableAsRange, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = VARIANT_FALSE;
       HRESULT hr = p.get_xlTableAsRange(&v);
       return c.SetBool(hr, v);
     }},
    {d::xlTrackRange, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = c.Bool(0);
       return FAILED(c.Status()) ? c.Status() : p.put_xlTrackRange(v);
     }},
    {d::xlTrackRange, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = VARIANT_FALSE;
       HRESULT hr = p.get_xlTrackRange(&v);
       return c.SetBool(hr, v);
     }},
    {d::DatabaseName, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       Bstr b;
       HRESULT hr = p.get_DatabaseName(&b);
       return c.SetStr(hr, std::move(b));
     }},
    {d::Source, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       Bstr b;
       HRESULT hr = p.get_Source(&b);
       return c.SetStr(hr, std::move(b));
     }},
    {d::IsDbOpen, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = VARIANT_FALSE;
       HRESULT hr = p.get_IsDbOpen(&v);
       return c.SetBool(hr, v);
     }},
    {d::IsRstOpen, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = VARIANT_FALSE;
       HRESULT hr = p.get_IsRstOpen(&v);
       return c.SetBool(hr, v);
     }},
    {d::BOF, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = VARIANT_FALSE;
       HRESULT hr = p.get_BOF(&v);
       return c.SetBool(hr, v);
     }},
    {d::EOF_, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       VARIANT_BOOL v = VARIANT_FALSE;
       HRESULT hr = p.get_EOF(&v);
       return c.SetBool(hr, v);
     }},
    {d::Fields, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       IKvFields* f = nullptr;
       HRESULT hr = p.get_Fields(&f);
       return c.SetDispatch(hr, f);
     }},
    {d::DatabaseType, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       int32_t t = 0;
       HRESULT hr = p.get_DatabaseType(&t);
       return c.SetI4(hr, t);
     }},
    {d::adoConnection, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       IDispatch* o = nullptr;
       HRESULT hr = p.get_adoConnection(&o);
       return c.SetDispatch(hr, o);
     }},
    {d::xlDatabase, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       IDispatch* o = nullptr;
       HRESULT hr = p.get_xlDatabase(&o);
       return c.SetDispatch(hr, o);
     }},
    {d::RecordCount, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       LONG n = 0;
       HRESULT hr = p.get_RecordCount(&n);
       return c.SetI4(hr, n);
     }},
    {d::AbsolutePosition, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       LONG v = c.Long(0);
       return FAILED(c.Status()) ? c.Status() : p.put_AbsolutePosition(v);
     }},
    {d::AbsolutePosition, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       LONG v = 0;
       HRESULT hr = p.get_AbsolutePosition(&v);
       return c.SetI4(hr, v);
     }},
};

}  // namespace

HRESULT KvDataProviderImpl::GetIDsOfNames(const std::u16string& name, DISPID* id) {
  return FindDispName(kProviderNames, name, id);
}

HRESULT KvDataProviderImpl::Invoke(DISPID id, WORD flags, std::vector<Variant>& argv, Variant* result) {
  return com::InvokeMember(kProviderMembers, *this, id, flags, argv, result);
}

}  // namespace kv::engine
