/*
 * Gives scripts and other late-bound callers access to the data provider by member name and
 * number. A caller first turns a name into a DISPID through kProviderNames, then passes that
 * DISPID to Invoke, which hands kProviderMembers to com::InvokeMember. Each row there ties a
 * DISPID, a kind of call and a range of argument counts to a handler that unpacks the DispCall,
 * calls one method of the provider and packs its result. Both tables are constant and shared by
 * all provider objects, so the state lives in the provider passed to the handler. A new member
 * needs an entry in both tables.
 */
#include "engine/src/data/provider.h"

#include "engine/src/records/common.h"
#include "platform/variant/oleaut.h"

namespace kv::engine {

// ---- late binding -----------------------------------------------------

namespace {

namespace d = dispid::KvDataProvider;

// Each id listed here has at least one row in kProviderMembers; a name without a row would resolve
// and then have no handler to run. The EOF id carries a trailing underscore because EOF is a macro
// of the C library, while the name callers use stays plain.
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
// Upper argument bound for the rows that ignore extra arguments; rows that read arguments state an
// exact maximum instead.
constexpr uint8_t kAnyCount = com::kDispAnyCount;

// Handlers for the members of one shape: a call without arguments, a get,
// a member that takes one text or flag.
template <HRESULT (P::*Method)()>
HRESULT Call(P& p, DispCall&) {
  // The method is a template argument, not a captured value, so each use yields a plain function
  // whose address fits in the constant table.
  return (p.*Method)();
}
template <HRESULT (P::*Get)(Bstr*)>
HRESULT GetStr(P& p, DispCall& c) {
  Bstr b;
  HRESULT hr = (p.*Get)(&b);
  // The getter's result travels with the string, so a failed get is reported through the same call
  // as a successful one.
  return c.SetStr(hr, std::move(b));
}
template <HRESULT (P::*Put)(const Bstr&)>
HRESULT WithStr(P& p, DispCall& c) {
  // Read the argument before asking for the status: the conversion happens here, and Status() then
  // tells whether the setter may be called.
  Bstr s = c.Str(0);
  return FAILED(c.Status()) ? c.Status() : (p.*Put)(s);
}
template <HRESULT (P::*Get)(VARIANT_BOOL*)>
HRESULT GetBool(P& p, DispCall& c) {
  // Starts as a defined value, because SetBool receives v even when the getter fails without
  // writing it.
  VARIANT_BOOL v = VARIANT_FALSE;
  HRESULT hr = (p.*Get)(&v);
  return c.SetBool(hr, v);
}
template <HRESULT (P::*Put)(VARIANT_BOOL)>
HRESULT WithBool(P& p, DispCall& c) {
  // Same order as in WithStr: convert first, check second, and leave the property untouched when
  // the conversion failed.
  VARIANT_BOOL v = c.Bool(0);
  return FAILED(c.Status()) ? c.Status() : (p.*Put)(v);
}
template <HRESULT (P::*Get)(LONG*)>
HRESULT GetLong(P& p, DispCall& c) {
  LONG v = 0;
  HRESULT hr = (p.*Get)(&v);
  return c.SetI4(hr, v);
}
template <HRESULT (P::*Get)(IDispatch**)>
HRESULT GetObject(P& p, DispCall& c) {
  // Starts null so that a failing getter cannot pass on a stray pointer. Nothing here releases the
  // object, so a reference the getter returns is left to SetDispatch.
  IDispatch* o = nullptr;
  HRESULT hr = (p.*Get)(&o);
  return c.SetDispatch(hr, o);
}

// Methods answer every kind of call and ignore extra arguments unless they
// take some; a read-only property answers a put as a get.
constexpr com::DispMember<P> kProviderMembers[] = {
    {d::OpenDb, kDispAny, 2, 2,
     [](P& p, DispCall& c) {
       // Arguments are numbered in call order: 0 is the text, 1 the number. The single status
       // check after both reads covers either conversion.
       Bstr s = c.Str(0);
       LONG t = c.Long(1);
       return FAILED(c.Status()) ? c.Status() : p.OpenDb(s, t);
     }},
    {d::CloseDb, kDispAny, 0, kAnyCount, &Call<&P::CloseDb>},
    {d::OpenRst, kDispAny, 1, 1, &WithStr<&P::OpenRst>},
    {d::CloseRst, kDispAny, 0, kAnyCount, &Call<&P::CloseRst>},
    {d::MoveFirst, kDispAny, 0, kAnyCount, &Call<&P::MoveFirst>},
    {d::MoveLast, kDispAny, 0, kAnyCount, &Call<&P::MoveLast>},
    {d::MoveNext, kDispAny, 0, kAnyCount, &Call<&P::MoveNext>},
    {d::MovePrev, kDispAny, 0, kAnyCount, &Call<&P::MovePrev>},
    {d::AddNew, kDispAny, 0, kAnyCount, &Call<&P::AddNew>},
    {d::Edit, kDispAny, 0, kAnyCount, &Call<&P::Edit>},
    {d::Update, kDispAny, 0, kAnyCount, &Call<&P::Update>},
    {d::Refresh, kDispAny, 0, kAnyCount, &Call<&P::Refresh>},
    {d::csvSaveFile, kDispAny, 0, 1, [](P& p, DispCall& c) { return p.csvSaveFile(c.Optional(0)); }},
    {d::csvInsertField, kDispAny, 1, 2,
     [](P& p, DispCall& c) {
       // Only the required name is converted here. The second argument may be absent, so it is
       // passed on through Optional and its reading is left to csvInsertField.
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
       // The name comes first and the index second, the order in which csvRenameField takes them.
       Bstr s = c.Str(0);
       LONG i = c.Long(1);
       return FAILED(c.Status()) ? c.Status() : p.csvRenameField(s, i);
     }},
    {d::User, kDispPut, 1, 1, &WithStr<&P::put_User>},
    {d::User, kDispAny, 0, kAnyCount, &GetStr<&P::get_User>},
    {d::Password, kDispPut, 1, 1, &WithStr<&P::put_Password>},
    {d::Password, kDispAny, 0, kAnyCount, &GetStr<&P::get_Password>},
    {d::CsvDelimiter, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       // Read as a 32-bit number and then narrowed to the property's 16-bit type; values from
       // -32768 to 32767 come through unchanged.
       LONG v = c.Long(0);
       return FAILED(c.Status()) ? c.Status() : p.put_CsvDelimiter(static_cast<int16_t>(v));
     }},
    {d::CsvDelimiter, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       int16_t v = 0;
       HRESULT hr = p.get_CsvDelimiter(&v);
       // Returned as a 16-bit integer, the width the property itself has, which is why GetLong
       // does not serve here.
       return c.SetI2(hr, v);
     }},
    {d::FirstRowHeader, kDispPut, 1, 1, &WithBool<&P::put_FirstRowHeader>},
    {d::FirstRowHeader, kDispAny, 0, kAnyCount, &GetBool<&P::get_FirstRowHeader>},
    {d::xlTableAsRange, kDispPut, 1, 1, &WithBool<&P::put_xlTableAsRange>},
    {d::xlTableAsRange, kDispAny, 0, kAnyCount, &GetBool<&P::get_xlTableAsRange>},
    {d::xlTrackRange, kDispPut, 1, 1, &WithBool<&P::put_xlTrackRange>},
    {d::xlTrackRange, kDispAny, 0, kAnyCount, &GetBool<&P::get_xlTrackRange>},
    {d::DatabaseName, kDispAny, 0, kAnyCount, &GetStr<&P::get_DatabaseName>},
    {d::Source, kDispAny, 0, kAnyCount, &GetStr<&P::get_Source>},
    {d::IsDbOpen, kDispAny, 0, kAnyCount, &GetBool<&P::get_IsDbOpen>},
    {d::IsRstOpen, kDispAny, 0, kAnyCount, &GetBool<&P::get_IsRstOpen>},
    {d::BOF, kDispAny, 0, kAnyCount, &GetBool<&P::get_BOF>},
    {d::EOF_, kDispAny, 0, kAnyCount, &GetBool<&P::get_EOF>},
    {d::Fields, kDispAny, 0, kAnyCount,
     [](P& p, DispCall& c) {
       // GetObject cannot be used for this getter: it needs a method taking IDispatch**, and an
       // IKvFields** does not convert to that.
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
    {d::adoConnection, kDispAny, 0, kAnyCount, &GetObject<&P::get_adoConnection>},
    {d::xlDatabase, kDispAny, 0, kAnyCount, &GetObject<&P::get_xlDatabase>},
    {d::RecordCount, kDispAny, 0, kAnyCount, &GetLong<&P::get_RecordCount>},
    {d::AbsolutePosition, kDispPut, 1, 1,
     [](P& p, DispCall& c) {
       // This put row stands before the kDispAny row of the same id, as for the other writable
       // properties, because kDispAny covers puts as well.
       LONG v = c.Long(0);
       return FAILED(c.Status()) ? c.Status() : p.put_AbsolutePosition(v);
     }},
    {d::AbsolutePosition, kDispAny, 0, kAnyCount, &GetLong<&P::get_AbsolutePosition>},
};

}  // namespace

HRESULT KvDataProviderImpl::GetIDsOfNames(const std::u16string& name, DISPID* id) {
  return FindDispName(kProviderNames, name, id);
}

// The HRESULT of the handler, or of the failed lookup, comes back through InvokeMember and is
// returned unchanged.
HRESULT KvDataProviderImpl::Invoke(DISPID id, WORD flags, std::vector<Variant>& argv, Variant* result) {
  return com::InvokeMember(kProviderMembers, *this, id, flags, argv, result);
}

}  // namespace kv::engine
