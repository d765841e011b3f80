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

// Argument conversions for Invoke; a failed one ends the call with its
// HRESULT.
struct Args {
  std::vector<Variant>& v;
  HRESULT hr = S_OK;
  const Variant& At(size_t i) const { return v[i]; }
  Bstr Str(size_t i) {
    if (v[i].vt == VT_BSTR) return v[i].bstrVal;
    Variant c;
    HRESULT r = VariantChangeType(&c, v[i], 0, VT_BSTR);
    if (FAILED(r)) hr = r;
    return c.bstrVal;
  }
  LONG Long(size_t i) {
    Variant c;
    HRESULT r = VariantChangeType(&c, v[i], 0, VT_I4);
    if (FAILED(r)) hr = r;
    return c.lVal;
  }
  VARIANT_BOOL Bool(size_t i) {
    Variant c;
    HRESULT r = VariantChangeType(&c, v[i], 0, VT_BOOL);
    if (FAILED(r)) hr = r;
    return c.boolVal;
  }
};

Variant Missing() { return Variant::Error(DISP_E_PARAMNOTFOUND); }

}  // namespace

HRESULT KvDataProviderImpl::GetIDsOfNames(const std::u16string& name, DISPID* id) {
  return FindDispName(kProviderNames, name, id);
}

HRESULT KvDataProviderImpl::Invoke(DISPID id, WORD flags, std::vector<Variant>& argv, Variant* result) {
  Variant tmp;
  Variant* res = result ? result : &tmp;
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  Args a{argv};
  const size_t n = argv.size();
  auto need = [&](size_t lo, size_t hi) { return n >= lo && n <= hi; };
  auto str = [&](HRESULT hr, Bstr b) {
    if (SUCCEEDED(hr)) *res = Variant::Str(std::move(b));
    return hr;
  };
  auto boolean = [&](HRESULT hr, VARIANT_BOOL b) {
    if (SUCCEEDED(hr)) *res = Variant::Bool(b == VARIANT_TRUE);
    return hr;
  };
  HRESULT hr;
  switch (id) {
    case d::OpenDb: {
      if (!need(2, 2)) return DISP_E_BADPARAMCOUNT;
      Bstr s = a.Str(0);
      LONG t = a.Long(1);
      return FAILED(a.hr) ? a.hr : OpenDb(s, t);
    }
    case d::CloseDb: return CloseDb();
    case d::OpenRst: {
      if (!need(1, 1)) return DISP_E_BADPARAMCOUNT;
      Bstr s = a.Str(0);
      return FAILED(a.hr) ? a.hr : OpenRst(s);
    }
    case d::CloseRst: return CloseRst();
    case d::MoveFirst: return MoveFirst();
    case d::MoveLast: return MoveLast();
    case d::MoveNext: return MoveNext();
    case d::MovePrev: return MovePrev();
    case d::AddNew: return AddNew();
    case d::Edit: return Edit();
    case d::Update: return Update();
    case d::Refresh: return Refresh();
    case d::csvSaveFile:
      if (!need(0, 1)) return DISP_E_BADPARAMCOUNT;
      return csvSaveFile(n ? a.At(0) : Missing());
    case d::csvInsertField: {
      if (!need(1, 2)) return DISP_E_BADPARAMCOUNT;
      Bstr s = a.Str(0);
      return FAILED(a.hr) ? a.hr : csvInsertField(s, n > 1 ? a.At(1) : Missing());
    }
    case d::csvDeleteField: {
      if (!need(1, 1)) return DISP_E_BADPARAMCOUNT;
      LONG i = a.Long(0);
      return FAILED(a.hr) ? a.hr : csvDeleteField(i);
    }
    case d::csvInsertRecord:
      if (!need(0, 1)) return DISP_E_BADPARAMCOUNT;
      return csvInsertRecord(n ? a.At(0) : Missing());
    case d::csvDeleteRecord: {
      if (!need(1, 1)) return DISP_E_BADPARAMCOUNT;
      LONG i = a.Long(0);
      return FAILED(a.hr) ? a.hr : csvDeleteRecord(i);
    }
    case d::csvRenameField: {
      if (!need(2, 2)) return DISP_E_BADPARAMCOUNT;
      Bstr s = a.Str(0);
      LONG i = a.Long(1);
      return FAILED(a.hr) ? a.hr : csvRenameField(s, i);
    }
    case d::User:
    case d::Password: {
      if (put) {
        if (!need(1, 1)) return DISP_E_BADPARAMCOUNT;
        Bstr s = a.Str(0);
        if (FAILED(a.hr)) return a.hr;
        return id == d::User ? put_User(s) : put_Password(s);
      }
      Bstr b;
      hr = id == d::User ? get_User(&b) : get_Password(&b);
      return str(hr, std::move(b));
    }
    case d::CsvDelimiter: {
      if (put) {
        if (!need(1, 1)) return DISP_E_BADPARAMCOUNT;
        LONG v = a.Long(0);
        return FAILED(a.hr) ? a.hr : put_CsvDelimiter(static_cast<int16_t>(v));
      }
      int16_t c;
      hr = get_CsvDelimiter(&c);
      if (SUCCEEDED(hr)) *res = Variant::I2(c);
      return hr;
    }
    case d::FirstRowHeader:
    case d::xlTableAsRange:
    case d::xlTrackRange: {
      if (put) {
        if (!need(1, 1)) return DISP_E_BADPARAMCOUNT;
        VARIANT_BOOL v = a.Bool(0);
        if (FAILED(a.hr)) return a.hr;
        return id == d::FirstRowHeader ? put_FirstRowHeader(v)
               : id == d::xlTableAsRange ? put_xlTableAsRange(v)
                                         : put_xlTrackRange(v);
      }
      VARIANT_BOOL b;
      hr = id == d::FirstRowHeader ? get_FirstRowHeader(&b)
           : id == d::xlTableAsRange ? get_xlTableAsRange(&b)
                                     : get_xlTrackRange(&b);
      return boolean(hr, b);
    }
    case d::DatabaseName: {
      Bstr b;
      hr = get_DatabaseName(&b);  // before the move below reads b
      return str(hr, std::move(b));
    }
    case d::Source: {
      Bstr b;
      hr = get_Source(&b);  // before the move below reads b
      return str(hr, std::move(b));
    }
    case d::IsDbOpen:
    case d::IsRstOpen:
    case d::BOF:
    case d::EOF_: {
      VARIANT_BOOL b = VARIANT_FALSE;
      hr = id == d::IsDbOpen ? get_IsDbOpen(&b) : id == d::IsRstOpen ? get_IsRstOpen(&b) : id == d::BOF ? get_BOF(&b) : get_EOF(&b);
      return boolean(hr, b);
    }
    case d::Fields: {
      IKvFields* f = nullptr;
      hr = get_Fields(&f);
      if (SUCCEEDED(hr)) *res = Variant::Dispatch(ComPtr<IKvFields>::Adopt(f).get());
      return hr;
    }
    case d::DatabaseType: {
      int32_t t;
      hr = get_DatabaseType(&t);
      if (SUCCEEDED(hr)) *res = Variant::I4(t);
      return hr;
    }
    case d::adoConnection:
    case d::xlDatabase: {
      IDispatch* p = nullptr;
      hr = id == d::adoConnection ? get_adoConnection(&p) : get_xlDatabase(&p);
      if (SUCCEEDED(hr)) *res = Variant::Dispatch(ComPtr<IDispatch>::Adopt(p).get());
      return hr;
    }
    case d::RecordCount: {
      LONG c;
      hr = get_RecordCount(&c);
      if (SUCCEEDED(hr)) *res = Variant::I4(c);
      return hr;
    }
    case d::AbsolutePosition: {
      if (put) {
        if (!need(1, 1)) return DISP_E_BADPARAMCOUNT;
        LONG v = a.Long(0);
        return FAILED(a.hr) ? a.hr : put_AbsolutePosition(v);
      }
      LONG p = 0;
      hr = get_AbsolutePosition(&p);
      if (SUCCEEDED(hr)) *res = Variant::I4(p);
      return hr;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace kv::engine
