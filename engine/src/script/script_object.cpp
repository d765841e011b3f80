#include "engine/src/script/script_object.h"

#include "engine/src/records/common.h"

namespace kv::engine {

namespace {

const DispName kNames[] = {
    {u"Fields", dispid::KvScriptObject::Fields},
    {u"write", dispid::KvScriptObject::write},
    {u"attachFile", dispid::KvScriptObject::attachFile},
    {u"skip", dispid::KvScriptObject::skip},
};

constexpr std::u16string_view kOpen = u"<%";
constexpr std::u16string_view kClose = u"%>";

bool IsMissing(const Variant& v) { return v.vt == VT_EMPTY || v.vt == VT_ERROR || v.vt == VT_NULL; }

// A value as text; an object stands for its default value (a field for its
// value), as automation conversions treat objects.
HRESULT ToText(const Variant& in, Variant* out) {
  Variant v = in;
  for (int depth = 0; (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && depth < 4; ++depth) {
    ComPtr<IDispatch> d;
    if (!v.punkVal || FAILED(v.punkVal->QueryInterface(IDispatch::iid, d.ReleaseAndGetVoidAddress())))
      return DISP_E_TYPEMISMATCH;
    std::vector<Variant> none;
    Variant value;
    HRESULT hr = d->Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET, none, &value);
    if (FAILED(hr)) return hr;
    v = std::move(value);
  }
  if (IsMissing(v)) {
    *out = Variant::Str(std::u16string());
    return S_OK;
  }
  return VariantChangeType(out, v, 0, VT_BSTR);
}

// A name or content id as a string literal of the merge language. The
// literal ends at the first double quote not preceded by a backslash and
// turns a backslash-quote into a quote, so quotes are written as \" (a
// backslash before a quote in the name then stays a backslash). What the
// language cannot hold is refused: line breaks, and a trailing backslash,
// which would swallow the closing quote.
bool AppendLiteral(std::u16string* out, std::u16string_view s) {
  if (s.find_first_of(u"\r\n") != std::u16string_view::npos) return false;
  if (!s.empty() && s.back() == u'\\') return false;
  out->push_back(u'"');
  for (char16_t c : s) {
    if (c == u'"') out->push_back(u'\\');
    out->push_back(c);
  }
  out->push_back(u'"');
  return true;
}

}  // namespace

void AppendInertText(std::u16string* out, std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    bool opens = c == u'<' && (i + 1 == text.size() || text[i + 1] == u'%');
    // A "%" right after a "<" already in the output would open a block too.
    bool closesOpen = c == u'%' && i == 0 && !out->empty() && out->back() == u'<';
    if (opens || closesOpen) {
      out->append(kOpen);
      out->push_back(u'"');
      out->push_back(c);
      out->push_back(u'"');
      out->append(kClose);
    } else {
      out->push_back(c);
    }
  }
}

namespace {

using com::DispCall;
using S = KvScriptObjectImpl;

// The methods answer calls only, so that the script bridge hands them out as
// functions; Fields answers gets and calls.
constexpr com::DispMember<S> kMembers[] = {
    {dispid::KvScriptObject::Fields, com::kDispGet, 0, com::kDispAnyCount,
     [](S& self, DispCall& c) {
       IKvFields* f = nullptr;
       HRESULT hr = self.get_Fields(&f);
       if (FAILED(hr)) return hr;
       auto fields = ComPtr<IKvFields>::Adopt(f);
       if (!fields) {
         if (c.Count()) return DISP_E_PARAMNOTFOUND;
         c.Result() = Variant::Dispatch(nullptr);
         return S_OK;
       }
       // Fields("Name") reads through the collection's default member.
       if (c.Count())
         return fields->Invoke(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, c.Args(), &c.Result());
       c.Result() = Variant::Dispatch(fields.get());
       return S_OK;
     }},
    {dispid::KvScriptObject::write, DISPATCH_METHOD, 1, 1,
     [](S& self, DispCall& c) {
       Variant text;
       HRESULT hr = ToText(c.At(0), &text);
       return FAILED(hr) ? hr : self.write(text.bstrVal);
     }},
    {dispid::KvScriptObject::attachFile, DISPATCH_METHOD, 1, 2,
     [](S& self, DispCall& c) {
       Variant file;
       HRESULT hr = ToText(c.At(0), &file);
       return FAILED(hr) ? hr : self.attachFile(file.bstrVal, c.Optional(1));
     }},
    {dispid::KvScriptObject::skip, DISPATCH_METHOD, 0, 0, [](S& self, DispCall&) { return self.skip(); }},
};

}  // namespace

HRESULT KvScriptObjectImpl::GetIDsOfNames(const std::u16string& name, DISPID* id) {
  return FindDispName(kNames, name, id);
}

HRESULT KvScriptObjectImpl::Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) {
  return com::InvokeMember(kMembers, *this, id, flags, args, result);
}

HRESULT KvScriptObjectImpl::get_Fields(IKvFields** out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  return fields_.CopyTo(out);
}

void KvScriptObjectImpl::Append(std::u16string_view s) {
  if (output_.size() + s.size() > maxOutput_) {
    RaiseEngineErrorText(E_OUTOFMEMORY, msg::ScriptTitle, u"The script's output is larger than allowed");
  }
  output_.append(s);
}

HRESULT KvScriptObjectImpl::write(const Bstr& sText) {
  return EngineMethod([&] {
    std::lock_guard lock(mutex_);
    // The output never ends in a bare "<" (see AppendInertText), so the
    // text cannot complete a delimiter with what was written before.
    std::u16string inert;
    AppendInertText(&inert, sText.view());
    Append(inert);
  });
}

HRESULT KvScriptObjectImpl::attachFile(const Bstr& sFile, const Variant& sContentId) {
  return EngineMethod([&] {
    std::u16string cid;
    if (!IsMissing(sContentId)) {
      Variant v;
      HRESULT hr = ToText(sContentId, &v);
      if (FAILED(hr)) RaiseEngineError(hr, hr);
      cid = v.bstrVal.str();
    }
    std::u16string stmt(kOpen);
    stmt.append(u"ATTACH ");
    bool ok = AppendLiteral(&stmt, sFile.view());
    if (ok && !cid.empty()) {
      stmt.append(u" CID ");
      ok = AppendLiteral(&stmt, cid);
    }
    if (!ok) {
      RaiseEngineErrorText(E_INVALIDARG, msg::ScriptTitle,
                           u"An attachment name or content id may not hold a line break or end with a backslash");
    }
    stmt.append(kClose);
    std::lock_guard lock(mutex_);
    Append(stmt);
  });
}

HRESULT KvScriptObjectImpl::skip() {
  return EngineMethod([&] {
    std::lock_guard lock(mutex_);
    Append(u"<%SKIP%>");
  });
}

void KvScriptObjectImpl::SetFields(IKvFields* fields) {
  std::lock_guard lock(mutex_);
  fields_ = fields;
}

void KvScriptObjectImpl::ClearOutput() {
  std::lock_guard lock(mutex_);
  output_.clear();
}

std::u16string KvScriptObjectImpl::Output() {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace kv::engine

KV_ENGINE_CLASS(KvScriptObject, kv::engine::KvScriptObjectImpl);
