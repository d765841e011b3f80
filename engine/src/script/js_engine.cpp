// The JavaScript engine (Duktape) and its bridge to IDispatch objects.
//
// An IDispatch object reaches scripts as a Proxy around a callable target:
// reading a member asks GetIDsOfNames and then tries a property get; a
// member that is a method (or needs arguments) comes back as a function
// that invokes it; calling the object itself invokes its default member
// (so `mailer.Fields("Name")` is `mailer.Fields.Item("Name")`); toString
// and valueOf read the default value (so a field used as text gives its
// value). The engine keeps one reference to every object it hands out and
// drops it when the script's wrapper is collected or the engine ends.
//
// Duktape reports script errors by longjmp. The callbacks below therefore do
// their COM work in helpers that return before anything is pushed or
// thrown, and no C++ exception leaves a callback.
#include "engine/src/script/js_engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "engine/duktape/kv_duktape.h"
#include "platform/com/errtext.h"
#include "platform/variant/oleaut.h"

namespace kv::engine::script {

namespace {
// Nanoseconds of a monotonic clock (CLOCK_MONOTONIC or its coarse form).
int64_t MonotonicNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

struct JsEngine::State {
  duk_context* ctx = nullptr;
  // Memory.
  size_t used = 0;
  size_t limit = 0;
  bool outOfMemory = false;
  // Run time: what is left of the budget, and the deadline while armed
  // (CLOCK_MONOTONIC nanoseconds, which the coarse clock shares).
  std::chrono::steady_clock::duration total{};
  std::chrono::steady_clock::duration left{};
  int64_t deadline = 0;
  bool armed = false;
  bool timedOut = false;
  // Bytes allocated since work was last charged for them.
  size_t allocated = 0;
  // Where the compiler stopped, noted by the error-creation hook.
  bool hasCompilePos = false;
  long compileOffset = 0;
  // The objects handed to scripts, by wrapper id.
  double nextId = 1;
  std::unordered_map<double, ComPtr<IDispatch>> objects;
};

namespace {

using State = JsEngine::State;

constexpr const char* kIdKey = DUK_HIDDEN_SYMBOL("kvid");
constexpr const char* kTargetKey = DUK_HIDDEN_SYMBOL("kvtarget");
constexpr const char* kMemberKey = DUK_HIDDEN_SYMBOL("kvmember");
constexpr const char* kKindKey = DUK_HIDDEN_SYMBOL("kvkind");
constexpr const char* kHandlerKey = DUK_HIDDEN_SYMBOL("kvhandler");

// ---- memory ----

constexpr size_t kHeader = alignof(std::max_align_t);

// Allocation counts as work towards the next time check: one unit (about
// a bytecode instruction) per 64 bytes, charged about a thousand units at a
// time. An operator that builds a large value (string concatenation) is a
// single instruction, yet takes as long as thousands.
constexpr size_t kBytesPerUnit = 64;
constexpr size_t kChargeBytes = 64 * 1024;

size_t& SizeOf(void* base) { return *static_cast<size_t*>(base); }

void ChargeAllocation(State* s, size_t size) {
  if (!s->armed) return;
  s->allocated += size;
  if (s->allocated < kChargeBytes) return;
  kv_duk_charge(s->ctx, static_cast<long>(s->allocated / kBytesPerUnit));
  s->allocated = 0;
}

void* DukAlloc(void* udata, duk_size_t size) {
  auto* s = static_cast<State*>(udata);
  if (size == 0) return nullptr;
  if (size > s->limit - s->used) {
    s->outOfMemory = true;
    return nullptr;
  }
  void* base = std::malloc(size + kHeader);
  if (!base) return nullptr;
  SizeOf(base) = size;
  s->used += size;
  ChargeAllocation(s, size);
  return static_cast<char*>(base) + kHeader;
}

void DukFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* s = static_cast<State*>(udata);
  void* base = static_cast<char*>(ptr) - kHeader;
  s->used -= SizeOf(base);
  std::free(base);
}

void* DukRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return DukAlloc(udata, size);
  if (size == 0) {
    DukFree(udata, ptr);
    return nullptr;
  }
  auto* s = static_cast<State*>(udata);
  void* base = static_cast<char*>(ptr) - kHeader;
  size_t old = SizeOf(base);
  if (size > old && size - old > s->limit - s->used) {
    s->outOfMemory = true;
    return nullptr;
  }
  void* nbase = std::realloc(base, size + kHeader);
  if (!nbase) return nullptr;
  SizeOf(nbase) = size;
  s->used = s->used - old + size;
  if (size > old) ChargeAllocation(s, size - old);
  return static_cast<char*>(nbase) + kHeader;
}

// Reached only when an error escapes every protected call, which the host
// never allows; there is no safe way on from there.
void DukFatal(void*, const char* msg) {
  std::fprintf(stderr, "JavaScript engine: fatal error: %s\n", msg ? msg : "");
  std::abort();
}

State* StateOf(duk_context* ctx) {
  duk_memory_functions f;
  duk_get_memory_functions(ctx, &f);
  return static_cast<State*>(f.udata);
}

// ---- values ----

std::u16string StringAt(duk_context* ctx, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* p = duk_get_lstring(ctx, idx, &n);
  return p ? FromCesu8(std::string_view(p, n)) : std::u16string();
}

IDispatch* DispatchOf(duk_context* ctx, duk_idx_t target) {
  if (!duk_is_object(ctx, target)) return nullptr;
  duk_get_prop_string(ctx, target, kIdKey);
  double id = duk_get_number_default(ctx, -1, 0);
  duk_pop(ctx);
  State* s = StateOf(ctx);
  auto it = s->objects.find(id);
  return it == s->objects.end() ? nullptr : it->second.get();
}

// A script value as a VARIANT argument. Never throws into Duktape.
Variant FromJs(duk_context* ctx, duk_idx_t idx) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NONE:
    case DUK_TYPE_UNDEFINED:
      return Variant::Empty();
    case DUK_TYPE_NULL:
      return Variant::Null();
    case DUK_TYPE_BOOLEAN:
      return Variant::Bool(duk_get_boolean(ctx, idx));
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, idx);
      if (std::isfinite(d) && d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0)
        return Variant::I4(static_cast<int32_t>(d));
      return Variant::R8(d);
    }
    case DUK_TYPE_STRING:
      return Variant::Str(StringAt(ctx, idx));
    default: {
      if (IDispatch* d = DispatchOf(ctx, idx)) return Variant::Dispatch(d);
      duk_dup(ctx, idx);
      duk_safe_to_string(ctx, -1);
      Variant v = Variant::Str(StringAt(ctx, -1));
      duk_pop(ctx);
      return v;
    }
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

// Registers an object handed to scripts; 0 when that fails.
double Register(State* s, IDispatch* d) noexcept {
  try {
    double id = s->nextId;
    s->objects.emplace(id, ComPtr<IDispatch>(d));
    s->nextId += 1;
    return id;
  } catch (...) {
    return 0;
  }
}

duk_ret_t Finalize(duk_context* ctx) {
  duk_get_prop_string(ctx, 0, kIdKey);
  double id = duk_get_number_default(ctx, -1, 0);
  duk_pop(ctx);
  if (id != 0) {
    StateOf(ctx)->objects.erase(id);
    duk_push_number(ctx, 0);
    duk_put_prop_string(ctx, 0, kIdKey);
  }
  return 0;
}

duk_ret_t TargetCall(duk_context*) { return 0; }  // the proxy's apply trap answers calls

// Pushes the wrapper of a registered object.
void PushWrapper(duk_context* ctx, double id) {
  duk_push_c_function(ctx, TargetCall, DUK_VARARGS);
  duk_push_number(ctx, id);
  duk_put_prop_string(ctx, -2, kIdKey);
  duk_push_c_function(ctx, Finalize, 2);
  duk_set_finalizer(ctx, -2);
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kHandlerKey);
  duk_remove(ctx, -2);
  duk_push_proxy(ctx, 0);
}

// ---- calls ----

enum class MemberKind : int { Invoke = 0, ToString = 1, ValueOf = 2 };

// What a callback hands back to the script.
struct Reply {
  enum Kind { Undefined, Value, Member, True, False, Error } kind = Undefined;
  Variant value;
  DISPID member = 0;
  MemberKind memberKind = MemberKind::Invoke;
  std::u16string error;
};

// Frees what a reply holds (assigning a fresh reply could keep string
// buffers); needed before anything that may longjmp.
void Drop(Reply* r) { Reply old = std::move(*r); }

void FailReply(Reply* r, HRESULT hr) {
  r->kind = Reply::Error;
  std::u16string text = kv::TakeErrorDescription();
  if (text.empty()) text = kv::SystemMessageText(hr);
  if (text.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Automation error 0x%08X", static_cast<unsigned>(hr));
    text = kv::Utf8ToUtf16(buf);
  }
  r->error = std::move(text);
}

void InvokeInto(IDispatch* d, DISPID id, WORD flags, std::vector<Variant>& args, Reply* r) {
  SetErrorInfo(0, nullptr);
  Variant result;
  HRESULT hr = d->Invoke(id, flags, args, &result);
  if (FAILED(hr)) return FailReply(r, hr);
  r->kind = Reply::Value;
  r->value = std::move(result);
}

bool IsNotAProperty(HRESULT hr) {
  return hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTOPTIONAL;
}

// Pushes a value for the script; may throw into Duktape only when the
// engine runs out of memory.
void PushVariant(duk_context* ctx, const Variant& v) {
  switch (v.vt) {
    case VT_NULL:
      duk_push_null(ctx);
      return;
    case VT_BOOL:
      duk_push_boolean(ctx, v.boolVal != 0);
      return;
    case VT_I1: duk_push_int(ctx, v.cVal); return;
    case VT_UI1: duk_push_uint(ctx, v.bVal); return;
    case VT_I2: duk_push_int(ctx, v.iVal); return;
    case VT_UI2: duk_push_uint(ctx, v.uiVal); return;
    case VT_I4:
    case VT_INT: duk_push_int(ctx, v.lVal); return;
    case VT_UI4:
    case VT_UINT: duk_push_uint(ctx, v.ulVal); return;
    case VT_I8: duk_push_number(ctx, static_cast<double>(v.llVal)); return;
    case VT_UI8: duk_push_number(ctx, static_cast<double>(v.ullVal)); return;
    case VT_R4: duk_push_number(ctx, v.fltVal); return;
    case VT_R8: duk_push_number(ctx, v.dblVal); return;
    case VT_CY: duk_push_number(ctx, static_cast<double>(v.cyVal.int64) / 10000.0); return;
    case VT_BSTR: {
      std::string s = ToCesu8(v.bstrVal.view());
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
    case VT_DATE: {
      // An OLE date is local time: build the script's Date from its parts.
      double whole = std::trunc(v.date);
      double frac = std::fabs(v.date - whole);
      long long ms = std::llround(frac * 86400000.0);
      long long days = static_cast<long long>(whole) - 25569 + ms / 86400000;
      ms %= 86400000;
      long long y;
      unsigned m, d;
      CivilFromDays(days, &y, &m, &d);
      duk_get_global_string(ctx, "Date");
      duk_push_number(ctx, static_cast<double>(y));
      duk_push_uint(ctx, m - 1);
      duk_push_uint(ctx, d);
      duk_push_number(ctx, static_cast<double>(ms / 3600000));
      duk_push_number(ctx, static_cast<double>(ms / 60000 % 60));
      duk_push_number(ctx, static_cast<double>(ms / 1000 % 60));
      duk_push_number(ctx, static_cast<double>(ms % 1000));
      duk_new(ctx, 7);
      return;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      ComPtr<IDispatch> d;
      if (v.punkVal) v.punkVal->QueryInterface(IDispatch::iid, d.ReleaseAndGetVoidAddress());
      if (!d) {
        duk_push_null(ctx);
        return;
      }
      double id = Register(StateOf(ctx), d.get());
      d = nullptr;
      if (id == 0) {
        duk_push_error_object_raw(ctx, DUK_ERR_RANGE_ERROR, nullptr, 0, "%s", "out of memory");
        duk_throw(ctx);
      }
      PushWrapper(ctx, id);
      return;
    }
    default:
      duk_push_undefined(ctx);
      return;
  }
}

void PushMember(duk_context* ctx, duk_idx_t target, DISPID id, MemberKind kind);

// Hands the reply to the script: pushes its value, or throws its error
// after the reply has let go of everything it holds.
duk_ret_t Deliver(duk_context* ctx, Reply* r, duk_idx_t target) {
  switch (r->kind) {
    case Reply::Undefined:
      duk_push_undefined(ctx);
      return 1;
    case Reply::True:
    case Reply::False:
      duk_push_boolean(ctx, r->kind == Reply::True);
      return 1;
    case Reply::Value:
      PushVariant(ctx, r->value);
      Drop(r);
      return 1;
    case Reply::Member:
      PushMember(ctx, target, r->member, r->memberKind);
      return 1;
    case Reply::Error:
      break;
  }
  {
    std::string text = ToCesu8(r->error);
    duk_push_lstring(ctx, text.data(), text.size());
  }
  Drop(r);
  // A null file name blames the script line that made the call.
  duk_push_error_object_raw(ctx, DUK_ERR_ERROR, nullptr, 0, "%s", duk_get_string(ctx, -1));
  duk_remove(ctx, -2);
  return duk_throw(ctx);
}

// The default value of an object, read for toString and valueOf.
void DefaultValue(IDispatch* d, Reply* r) {
  std::vector<Variant> none;
  SetErrorInfo(0, nullptr);
  Variant v;
  HRESULT hr = d ? d->Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET, none, &v) : E_FAIL;
  SetErrorInfo(0, nullptr);
  if (FAILED(hr) || v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) return;
  r->kind = Reply::Value;
  r->value = std::move(v);
}

void CollectMemberCall(duk_context* ctx, Reply* r, MemberKind* kind) noexcept {
  try {
    duk_idx_t nargs = duk_get_top(ctx);
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kMemberKey);
    DISPID id = duk_get_int(ctx, -1);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, kKindKey);
    *kind = static_cast<MemberKind>(duk_get_int(ctx, -1));
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, kTargetKey);
    IDispatch* d = DispatchOf(ctx, -1);
    duk_pop_2(ctx);
    if (*kind != MemberKind::Invoke) return DefaultValue(d, r);
    if (!d) {
      r->kind = Reply::Error;
      r->error = u"The object is no longer available";
      return;
    }
    std::vector<Variant> args;
    for (duk_idx_t i = 0; i < nargs; ++i) args.push_back(FromJs(ctx, i));
    InvokeInto(d, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, r);
  } catch (...) {
    r->kind = Reply::Error;
    r->error = u"Out of memory";
  }
}

duk_ret_t MemberCall(duk_context* ctx) {
  Reply r;
  MemberKind kind = MemberKind::Invoke;
  CollectMemberCall(ctx, &r, &kind);
  if (kind == MemberKind::Invoke) return Deliver(ctx, &r, 0);
  // toString / valueOf never fail: without a default value the object
  // stands for itself.
  if (r.kind == Reply::Value) {
    PushVariant(ctx, r.value);
    Drop(&r);
    if (kind == MemberKind::ToString) duk_safe_to_string(ctx, -1);
    return 1;
  }
  if (kind == MemberKind::ToString) {
    duk_push_string(ctx, "[object]");
  } else {
    duk_push_this(ctx);
  }
  return 1;
}

void PushMember(duk_context* ctx, duk_idx_t target, DISPID id, MemberKind kind) {
  target = duk_normalize_index(ctx, target);
  duk_push_c_function(ctx, MemberCall, DUK_VARARGS);
  duk_dup(ctx, target);
  duk_put_prop_string(ctx, -2, kTargetKey);
  duk_push_int(ctx, id);
  duk_put_prop_string(ctx, -2, kMemberKey);
  duk_push_int(ctx, static_cast<int>(kind));
  duk_put_prop_string(ctx, -2, kKindKey);
}

bool IsSymbolKey(duk_context* ctx, duk_idx_t idx) { return !duk_is_string(ctx, idx) || duk_is_symbol(ctx, idx); }

// get(target, key, receiver)
void CollectGet(duk_context* ctx, Reply* r) noexcept {
  try {
    if (IsSymbolKey(ctx, 1)) return;
    std::u16string key = StringAt(ctx, 1);
    if (key == u"toString" || key == u"valueOf") {
      r->kind = Reply::Member;
      r->member = DISPID_VALUE;
      r->memberKind = key == u"toString" ? MemberKind::ToString : MemberKind::ValueOf;
      return;
    }
    IDispatch* d = DispatchOf(ctx, 0);
    DISPID id;
    if (!d || FAILED(d->GetIDsOfNames(key, &id))) return;
    std::vector<Variant> none;
    SetErrorInfo(0, nullptr);
    Variant result;
    HRESULT hr = d->Invoke(id, DISPATCH_PROPERTYGET, none, &result);
    if (SUCCEEDED(hr)) {
      r->kind = Reply::Value;
      r->value = std::move(result);
    } else if (IsNotAProperty(hr)) {
      SetErrorInfo(0, nullptr);
      r->kind = Reply::Member;
      r->member = id;
    } else {
      FailReply(r, hr);
    }
  } catch (...) {
    r->kind = Reply::Error;
    r->error = u"Out of memory";
  }
}

duk_ret_t GetTrap(duk_context* ctx) {
  // The wrapper id is read through the proxy when an object is passed back
  // as an argument.
  if (duk_is_string(ctx, 1)) {
    duk_size_t n = 0;
    const char* k = duk_get_lstring(ctx, 1, &n);
    if (n == std::strlen(kIdKey) && std::memcmp(k, kIdKey, n) == 0) {
      duk_get_prop_string(ctx, 0, kIdKey);
      return 1;
    }
  }
  Reply r;
  CollectGet(ctx, &r);
  return Deliver(ctx, &r, 0);
}

// set(target, key, value, receiver)
void CollectSet(duk_context* ctx, Reply* r) noexcept {
  try {
    r->kind = Reply::True;
    if (IsSymbolKey(ctx, 1)) return;
    IDispatch* d = DispatchOf(ctx, 0);
    DISPID id;
    std::u16string key = StringAt(ctx, 1);
    if (!d || FAILED(d->GetIDsOfNames(key, &id))) {
      r->kind = Reply::Error;
      r->error = u"Object doesn't support this property or method: " + key;
      return;
    }
    std::vector<Variant> args{FromJs(ctx, 2)};
    InvokeInto(d, id, DISPATCH_PROPERTYPUT, args, r);
    if (r->kind != Reply::Error) r->kind = Reply::True;
  } catch (...) {
    r->kind = Reply::Error;
    r->error = u"Out of memory";
  }
}

duk_ret_t SetTrap(duk_context* ctx) {
  Reply r;
  CollectSet(ctx, &r);
  return Deliver(ctx, &r, 0);
}

// has(target, key)
duk_ret_t HasTrap(duk_context* ctx) {
  bool found = false;
  if (!IsSymbolKey(ctx, 1)) {
    try {
      IDispatch* d = DispatchOf(ctx, 0);
      DISPID id;
      found = d && SUCCEEDED(d->GetIDsOfNames(StringAt(ctx, 1), &id));
    } catch (...) {
      found = false;
    }
  }
  duk_push_boolean(ctx, found);
  return 1;
}

// apply(target, thisArg, args): calling the object invokes its default member.
void CollectApply(duk_context* ctx, Reply* r) noexcept {
  try {
    IDispatch* d = DispatchOf(ctx, 0);
    if (!d) {
      r->kind = Reply::Error;
      r->error = u"The object is no longer available";
      return;
    }
    std::vector<Variant> args;
    duk_size_t n = duk_is_object(ctx, 2) ? duk_get_length(ctx, 2) : 0;
    for (duk_size_t i = 0; i < n; ++i) {
      duk_get_prop_index(ctx, 2, static_cast<duk_uarridx_t>(i));
      args.push_back(FromJs(ctx, -1));
      duk_pop(ctx);
    }
    InvokeInto(d, DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, r);
  } catch (...) {
    r->kind = Reply::Error;
    r->error = u"Out of memory";
  }
}

duk_ret_t ApplyTrap(duk_context* ctx) {
  Reply r;
  CollectApply(ctx, &r);
  return Deliver(ctx, &r, 0);
}

// Notes where the compiler stopped when a compilation error is created.
duk_ret_t ErrCreateHook(duk_context* ctx) {
  long line = 0, offset = 0;
  if (kv_duk_compile_position(ctx, &line, &offset)) {
    State* s = StateOf(ctx);
    s->hasCompilePos = true;
    s->compileOffset = offset;
  }
  return 1;  // the error itself, unchanged
}

duk_ret_t Setup(duk_context* ctx, void*) {
  duk_push_global_stash(ctx);
  duk_push_object(ctx);
  duk_push_c_function(ctx, GetTrap, 3);
  duk_put_prop_string(ctx, -2, "get");
  duk_push_c_function(ctx, SetTrap, 4);
  duk_put_prop_string(ctx, -2, "set");
  duk_push_c_function(ctx, HasTrap, 2);
  duk_put_prop_string(ctx, -2, "has");
  duk_push_c_function(ctx, ApplyTrap, 3);
  duk_put_prop_string(ctx, -2, "apply");
  duk_put_prop_string(ctx, -2, kHandlerKey);
  duk_pop(ctx);

  duk_get_global_string(ctx, "Duktape");
  duk_push_string(ctx, "errCreate");
  duk_push_c_function(ctx, ErrCreateHook, 1);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WRITABLE | DUK_DEFPROP_CLEAR_CONFIGURABLE);
  duk_pop(ctx);
  return 0;
}

struct NamedItem {
  const char* name;
  double id;
};

duk_ret_t DefineNamedItem(duk_context* ctx, void* udata) {
  auto* item = static_cast<NamedItem*>(udata);
  duk_push_global_object(ctx);
  duk_push_string(ctx, item->name);
  PushWrapper(ctx, item->id);
  duk_def_prop(ctx, -3,
               DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WRITABLE | DUK_DEFPROP_CLEAR_CONFIGURABLE |
                   DUK_DEFPROP_SET_ENUMERABLE);
  duk_pop(ctx);
  return 0;
}

// [ error ] -> [ error text, line number ]
duk_ret_t ExtractError(duk_context* ctx, void*) {
  duk_int_t line = 0;
  if (duk_is_object(ctx, 0)) {
    duk_get_prop_string(ctx, 0, "lineNumber");
    line = duk_get_int_default(ctx, -1, 0);
    duk_pop(ctx);
  }
  duk_dup(ctx, 0);
  duk_to_string(ctx, -1);
  duk_push_int(ctx, line);
  return 2;
}

// Removes the " (line N)" that the compiler appends to its messages; the
// host reports the position itself.
std::u16string WithoutLineSuffix(std::u16string text) {
  size_t at = text.rfind(u" (line ");
  if (at != std::u16string::npos && !text.empty() && text.back() == u')') text.erase(at);
  return text;
}

}  // namespace

// ---- text encoding ----

std::string ToCesu8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string FromCesu8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  while (i < s.size()) {
    uint32_t b = at(0);
    if (b < 0x80) {
      out.push_back(static_cast<char16_t>(b));
      i += 1;
    } else if (b >= 0xC0 && b < 0xE0 && cont(1)) {
      out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (at(1) & 0x3F)));
      i += 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
      out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)));
      i += 3;
    } else if (b >= 0xF0 && b < 0xF8 && cont(1) && cont(2) && cont(3)) {
      uint32_t cp = ((b & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(u'\uFFFD');
      }
      i += 4;
    } else {
      out.push_back(u'\uFFFD');
      i += 1;
    }
  }
  return out;
}

// ---- the engine ----

std::unique_ptr<JsEngine> JsEngine::Create(const EngineLimits& limits) {
  std::unique_ptr<JsEngine> e(new JsEngine);
  e->state_ = std::make_unique<State>();
  State* s = e->state_.get();
  s->limit = limits.memory;
  s->total = s->left = limits.runTime;
  s->ctx = duk_create_heap(DukAlloc, DukRealloc, DukFree, s, DukFatal);
  if (!s->ctx) return nullptr;
  if (duk_safe_call(s->ctx, Setup, nullptr, 0, 1) != DUK_EXEC_SUCCESS) return nullptr;
  duk_pop(s->ctx);
  return e;
}

JsEngine::~JsEngine() {
  if (state_ && state_->ctx) {
    state_->armed = false;
    duk_destroy_heap(state_->ctx);
    state_->ctx = nullptr;
  }
}

bool JsEngine::AddNamedItem(const char* name, IDispatch* object) {
  State* s = state_.get();
  NamedItem item{name, Register(s, object)};
  if (item.id == 0) return false;
  bool ok = duk_safe_call(s->ctx, DefineNamedItem, &item, 0, 1) == DUK_EXEC_SUCCESS;
  duk_pop(s->ctx);
  return ok;
}

bool JsEngine::Run(std::u16string_view script, ScriptError* error) {
  State* s = state_.get();
  duk_context* ctx = s->ctx;
  std::string src = ToCesu8(script);
  auto start = std::chrono::steady_clock::now();
  s->deadline = MonotonicNs(CLOCK_MONOTONIC) +
                std::chrono::duration_cast<std::chrono::nanoseconds>(s->left).count();
  s->armed = true;
  s->allocated = 0;
  s->hasCompilePos = false;
  s->outOfMemory = false;

  duk_push_lstring(ctx, src.data(), src.size());
  duk_push_string(ctx, "script");
  bool compiled = duk_pcompile(ctx, 0) == 0;
  bool ok = compiled && duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
  // What follows is the host's own work, never stopped by the clock.
  s->armed = false;

  if (!ok && error) {
    *error = ScriptError();
    // [ error ]
    std::u16string text;
    long line = 0;
    if (duk_safe_call(ctx, ExtractError, nullptr, 1, 2) == DUK_EXEC_SUCCESS) {
      text = StringAt(ctx, -2);
      line = duk_get_int(ctx, -1);
    }
    duk_pop_2(ctx);
    if (!compiled) {
      error->source = u"JavaScript compilation error";
      error->description = WithoutLineSuffix(text);
      if (s->hasCompilePos) {
        size_t off = std::min(src.size(), static_cast<size_t>(std::max(0L, s->compileOffset)));
        size_t lineStart = 0;
        for (size_t i = 0; i < off; ++i)
          if (src[i] == '\n') {
            ++error->line;
            lineStart = i + 1;
          }
        // Columns count UTF-16 units: one per lead byte of the encoding.
        for (size_t i = lineStart; i < off; ++i)
          if ((static_cast<uint8_t>(src[i]) & 0xC0) != 0x80) ++error->column;
      }
    } else {
      error->source = u"JavaScript runtime error";
      error->description = text;
      error->line = line > 0 ? line - 1 : 0;
      if (s->timedOut) {
        error->timedOut = true;
        char buf[160];
        std::snprintf(buf, sizeof buf, "The script was stopped: it ran longer than the %lld ms allowed for a merge",
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(s->total).count()));
        error->description = kv::Utf8ToUtf16(buf);
      } else if (s->outOfMemory) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "The script was stopped: it needed more than the %zu MB of memory allowed",
                      s->limit >> 20);
        error->description = kv::Utf8ToUtf16(buf);
      }
    }
    if (error->description.empty()) error->description = u"Script error";
  } else {
    duk_pop(ctx);
  }
  if (!s->timedOut) {
    auto spent = std::chrono::steady_clock::now() - start;
    s->left = spent < s->left ? s->left - spent : std::chrono::steady_clock::duration::zero();
  }
  return ok;
}

}  // namespace kv::engine::script

extern "C" int kv_duk_exec_timeout(void* udata) {
  auto* s = static_cast<kv::engine::script::JsEngine::State*>(udata);
  if (!s || !s->armed) return 0;
  if (s->timedOut) return 1;
  if (kv::engine::script::MonotonicNs(CLOCK_MONOTONIC) >= s->deadline) {
    s->timedOut = true;
    return 1;
  }
  return 0;
}

// Asked after every native call: the coarse clock costs a few nanoseconds
// and lags the precise one by at most a tick, so a true answer is never
// early.
extern "C" int kv_duk_time_up(void* udata) {
  auto* s = static_cast<kv::engine::script::JsEngine::State*>(udata);
  return s && s->armed && kv::engine::script::MonotonicNs(CLOCK_MONOTONIC_COARSE) >= s->deadline;
}
