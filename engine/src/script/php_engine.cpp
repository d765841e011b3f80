#include "engine/src/script/php_engine.h"

#if KV_HAVE_PHP

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"

// PHP's headers (SYSTEM include directories: they are not ours to keep
// warning-free).
// clang-format off
#include "sapi/embed/php_embed.h"
#include "Zend/zend_exceptions.h"
#include "Zend/zend_signal.h"
#include "main/php_output.h"
#include "main/php_streams.h"
// clang-format on
// PHP's own printf family stands in for the C library's under these names.
#undef snprintf

namespace kv::engine::script {
namespace {

// ---------------------------------------------------------------- bounds ---

// Everything that reaches outside the script's own values: files and
// folders, processes, network and name service, the environment, the
// engine's own settings, output that bypasses the host, sleeping. Disabled
// functions do not exist for scripts (calling one is an error).
constexpr const char kDisabledFunctions[] =
    // processes and the host
    "exec,passthru,shell_exec,system,proc_open,popen,proc_close,proc_get_status,proc_nice,proc_terminate,"
    "pcntl_alarm,pcntl_exec,pcntl_fork,pcntl_signal,pcntl_signal_dispatch,pcntl_waitpid,pcntl_wait,"
    "pcntl_sigprocmask,pcntl_sigwaitinfo,pcntl_sigtimedwait,pcntl_async_signals,pcntl_unshare,pcntl_setpriority,"
    "dl,getenv,putenv,getmypid,getmyuid,getmygid,getmyinode,getrusage,get_current_user,php_uname,phpinfo,"
    "phpcredits,gethostname,sys_getloadavg,getlastmod,get_cfg_var,php_ini_loaded_file,php_ini_scanned_files,"
    "ini_set,ini_alter,ini_restore,ini_get_all,set_include_path,set_time_limit,ignore_user_abort,"
    "register_shutdown_function,register_tick_function,header_register_callback,error_log,syslog,openlog,"
    "mail,header,headers_list,setcookie,setrawcookie,http_response_code,"
    "sleep,usleep,time_nanosleep,time_sleep_until,"
    // files, folders and streams
    "fopen,fsockopen,pfsockopen,file,file_get_contents,file_put_contents,readfile,fpassthru,"
    "tmpfile,tempnam,sys_get_temp_dir,opendir,readdir,rewinddir,closedir,dir,scandir,glob,chdir,getcwd,chroot,"
    "mkdir,rmdir,unlink,rename,copy,link,symlink,readlink,linkinfo,touch,chmod,chown,chgrp,lchown,lchgrp,umask,"
    "file_exists,is_file,is_dir,is_link,is_readable,is_writable,is_writeable,is_executable,is_uploaded_file,"
    "move_uploaded_file,fileatime,filectime,filemtime,fileinode,filegroup,fileowner,fileperms,filesize,filetype,"
    "stat,lstat,realpath,disk_free_space,diskfreespace,disk_total_space,parse_ini_file,highlight_file,"
    "show_source,php_strip_whitespace,md5_file,sha1_file,hash_file,hash_hmac_file,hash_update_file,"
    "fnmatch,"
    "stream_socket_client,stream_socket_server,stream_socket_pair,stream_socket_accept,stream_context_create,"
    "stream_context_set_default,stream_wrapper_register,stream_register_wrapper,stream_wrapper_restore,"
    "stream_select,stream_get_contents,stream_copy_to_stream,stream_filter_register,stream_resolve_include_path,"
    "set_file_buffer,stream_set_write_buffer,"
    "gzopen,gzfile,readgzfile,"
    "gethostbyname,gethostbynamel,gethostbyaddr,getmxrr,dns_get_mx,checkdnsrr,dns_check_record,dns_get_record,"
    "getprotobyname,getservbyname,getservbyport,net_get_interfaces,"
    "session_start,session_save_path,session_module_name,session_set_save_handler,"
    "openssl_pkcs7_sign,openssl_pkcs7_encrypt,openssl_pkcs7_decrypt,openssl_pkcs7_verify,openssl_cms_sign,"
    "openssl_cms_encrypt,openssl_cms_decrypt,openssl_cms_verify,openssl_x509_export_to_file,"
    "openssl_pkey_export_to_file,openssl_csr_export_to_file,openssl_pkcs12_export_to_file,"
    // the process's locale, shared by every thread
    "setlocale,"
    // work that runs long inside one call, where the time limit cannot stop it
    "password_hash,password_verify,password_needs_rehash,crypt,hash_pbkdf2,openssl_pbkdf2,openssl_pkey_new,"
    "openssl_csr_new,openssl_dh_compute_key,sodium_crypto_pwhash,sodium_crypto_pwhash_str,"
    "sodium_crypto_pwhash_str_verify,sodium_crypto_pwhash_scryptsalsa208sha256,"
    "sodium_crypto_pwhash_scryptsalsa208sha256_str,sodium_crypto_pwhash_scryptsalsa208sha256_str_verify,"
    "levenshtein,similar_text,"
    // the script's own control of the engine
    "ob_implicit_flush,gc_disable,debug_zval_refcount,assert_options";

// A disabled class keeps its name but loses its methods. Fibers would run
// scripts on stacks of their own outside the memory limit. (The file
// classes of SPL are not disabled: a disabled class's objects lose their
// internal state while the class keeps its iterator, which would then read
// the wrong object; open_basedir refuses them every path instead.)
constexpr const char kDisabledClasses[] = "Fiber";

// Settings of every run. php.ini and the folder of extra settings are never
// read (php_ini_ignore): nothing on the machine changes them, and no shared
// extension is loaded. The memory limit is set per run.
std::string StartupSettings() {
  std::string s =
      "display_errors=0\n"
      "display_startup_errors=0\n"
      "log_errors=0\n"
      "html_errors=0\n"
      "error_reporting=32767\n"
      "output_buffering=0\n"
      "implicit_flush=0\n"
      "max_execution_time=0\n"
      "max_input_time=-1\n"
      "register_argc_argv=0\n"
      "variables_order=\"GP\"\n"
      "request_order=\"GP\"\n"
      "auto_globals_jit=1\n"
      "allow_url_fopen=0\n"
      "allow_url_include=0\n"
      "enable_dl=0\n"
      "file_uploads=0\n"
      "expose_php=0\n"
      // A folder below a file cannot exist: no path is inside it.
      "open_basedir=\"/dev/null/none\"\n"
      "zend.enable_gc=1\n";
  s += "disable_functions=\"";
  s += kDisabledFunctions;
  s += "\"\ndisable_classes=\"";
  s += kDisabledClasses;
  s += "\"\n";
  return s;
}

// Nesting of calls that go through the C stack (every call, with the
// execution hook below in place). The run's thread has kStackBytes of
// stack, far more than this nesting needs.
constexpr int kMaxNesting = 1000;
constexpr size_t kStackBytes = size_t{256} << 20;

// The stream wrappers that reach files, processes or the network; they are
// removed at the start of every run.
constexpr const char* kWrappers[] = {"file", "glob", "data", "http", "ftp", "php", "compress.zlib", "phar",
                                     "https", "ftps"};

// ------------------------------------------------------------ run state ---

enum class Kind { Null, Bool, Long, Double, String, Object, Error };

// A member call's result on its way into a PHP value. It lives in the run's
// state, not on the stack: PHP may leave a function by longjmp (an error
// ends the script), which must not skip destructors.
struct Pending {
  Kind kind = Kind::Null;
  bool b = false;
  zend_long l = 0;
  double d = 0;
  std::string s;
  IDispatch* disp = nullptr;  // a reference held until it moves into an object
  void Reset() {
    if (disp) disp->Release();
    disp = nullptr;
    kind = Kind::Null;
    s.clear();
  }
};

struct Run {
  IDispatch* mailer = nullptr;
  const PhpEcho* echo = nullptr;
  size_t memory = 0;
  std::string code;  // the script in UTF-8
  bool started = false;
  // The first error that ended the script.
  bool failed = false;
  int errorType = 0;
  std::string errorMessage;
  uint32_t errorLine = 0;
  std::atomic<bool> timedOut{false};
  bool errorAfterTimeOut = false;  // the error came once the time was up
  bool outputTooLarge = false;
  bool tooDeep = false;
  int depth = 0;
  Pending pending;
  std::u16string echoScratch;
  // Set by the run's thread when the request has ended.
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
};

// Every use of the PHP library happens under this lock, on one thread at a
// time; `g_run` is the run in progress.
std::mutex g_lock;
Run* g_run = nullptr;
bool g_started = false;
bool g_startFailed = false;
std::string g_settings;  // kept for the library, which keeps a pointer to it

void (*g_errorCb)(int, zend_string*, const uint32_t, zend_string*) = nullptr;
void (*g_executeEx)(zend_execute_data*) = nullptr;

zend_class_entry* g_class = nullptr;
zend_object_handlers g_handlers;

// ------------------------------------------------- objects of the host ---

// A host object as PHP sees it: members by name (__get, __call), the
// default member by calling the object ($fields("Name")), and its default
// value as text.
struct HostObject {
  IDispatch* disp;
  zend_object std;  // last, as PHP requires
};

HostObject* HostOf(zend_object* o) {
  return reinterpret_cast<HostObject*>(reinterpret_cast<char*>(o) - offsetof(HostObject, std));
}

zend_object* CreateHostObject(zend_class_entry* ce) {
  auto* h = static_cast<HostObject*>(zend_object_alloc(sizeof(HostObject), ce));
  h->disp = nullptr;
  zend_object_std_init(&h->std, ce);
  object_properties_init(&h->std, ce);
  h->std.handlers = &g_handlers;
  return &h->std;
}

void FreeHostObject(zend_object* o) {
  HostObject* h = HostOf(o);
  if (h->disp) h->disp->Release();
  h->disp = nullptr;
  zend_object_std_dtor(o);
}

void Fail(Pending& p, std::string text) {
  p.Reset();
  p.kind = Kind::Error;
  p.s = std::move(text);
}

// A PHP value as an argument of a host call. Reads the value only: nothing
// here allocates in PHP's heap.
bool ToVariant(zval* zv, Variant* out) {
  ZVAL_DEREF(zv);
  switch (Z_TYPE_P(zv)) {
    case IS_UNDEF:
    case IS_NULL:
      *out = Variant::Null();
      return true;
    case IS_FALSE:
      *out = Variant::Bool(false);
      return true;
    case IS_TRUE:
      *out = Variant::Bool(true);
      return true;
    case IS_LONG: {
      const zend_long v = Z_LVAL_P(zv);
      *out = v >= INT32_MIN && v <= INT32_MAX ? Variant::I4(static_cast<int32_t>(v)) : Variant::R8(static_cast<double>(v));
      return true;
    }
    case IS_DOUBLE:
      *out = Variant::R8(Z_DVAL_P(zv));
      return true;
    case IS_STRING:
      *out = Variant::Str(kv::text::Utf8ToUtf16(std::string_view(Z_STRVAL_P(zv), Z_STRLEN_P(zv))));
      return true;
    case IS_OBJECT:
      if (Z_OBJCE_P(zv) == g_class) {
        *out = Variant::Dispatch(HostOf(Z_OBJ_P(zv))->disp);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// A host call's result as a pending PHP value.
void FromVariant(const Variant& v, Pending& p) {
  p.Reset();
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:
      p.kind = Kind::Null;
      return;
    case VT_BOOL:
      p.kind = Kind::Bool;
      p.b = v.boolVal != VARIANT_FALSE;
      return;
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: {
      Variant l;
      if (SUCCEEDED(VariantChangeType(&l, v, 0, VT_I8))) {
        p.kind = Kind::Long;
        p.l = static_cast<zend_long>(l.llVal);
        return;
      }
      break;
    }
    case VT_R4: case VT_R8: case VT_CY: {
      Variant d;
      if (SUCCEEDED(VariantChangeType(&d, v, 0, VT_R8))) {
        p.kind = Kind::Double;
        p.d = d.dblVal;
        return;
      }
      break;
    }
    case VT_DISPATCH:
      if (!v.punkVal) {
        p.kind = Kind::Null;
        return;
      }
      if (SUCCEEDED(v.punkVal->QueryInterface(IDispatch::iid, reinterpret_cast<void**>(&p.disp))) && p.disp) {
        p.kind = Kind::Object;
        return;
      }
      p.disp = nullptr;
      return Fail(p, "The host returned an object that scripts cannot use");
    default:
      break;
  }
  // Dates and everything else: as text in the user's locale.
  Variant s;
  if (FAILED(VariantChangeType(&s, v, 0, VT_BSTR))) return Fail(p, "The host returned a value that scripts cannot use");
  p.kind = Kind::String;
  p.s = kv::text::Utf16ToUtf8(s.bstrVal.view());
}

std::string FailureText(HRESULT hr, std::string_view member) {
  std::u16string d = kv::TakeErrorDescription();
  if (!d.empty()) return kv::text::Utf16ToUtf8(d);
  if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND)
    return "Object doesn't support this property or method: " + std::string(member);
  char buf[80];
  std::snprintf(buf, sizeof buf, "The call of %.40s failed (0x%08X)", member.empty() ? "the object" : std::string(member).c_str(),
                static_cast<unsigned>(hr));
  return buf;
}

// Calls a member of a host object (the default member when `name` is
// empty) and leaves the result in the run's pending value. All C++ work of
// a call happens here; nothing in it can end by longjmp.
void CallHost(zend_object* obj, std::string_view name, zval* argv, uint32_t argc, WORD flags, bool asText) noexcept {
  Pending& p = g_run->pending;
  try {
    IDispatch* d = HostOf(obj)->disp;
    if (!d) return Fail(p, "The object is no longer there");
    DISPID id = DISPID_VALUE;
    if (!name.empty()) {
      HRESULT hr = d->GetIDsOfNames(kv::text::Utf8ToUtf16(name), &id);
      if (FAILED(hr)) return Fail(p, FailureText(hr, name));
    }
    std::vector<Variant> args(argc);
    for (uint32_t i = 0; i < argc; ++i)
      if (!ToVariant(&argv[i], &args[i])) return Fail(p, "Arrays and objects of scripts cannot be passed to the host");
    SetErrorInfo(0, nullptr);
    Variant result;
    HRESULT hr = d->Invoke(id, flags, args, &result);
    if (FAILED(hr)) return Fail(p, FailureText(hr, name));
    // An object's default value, as automation conversions read it.
    for (int depth = 0; asText && result.vt == VT_DISPATCH && result.punkVal && depth < 4; ++depth) {
      ComPtr<IDispatch> inner;
      if (FAILED(result.punkVal->QueryInterface(IDispatch::iid, inner.ReleaseAndGetVoidAddress())) || !inner) break;
      std::vector<Variant> none;
      Variant value;
      hr = inner->Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET, none, &value);
      if (FAILED(hr)) return Fail(p, FailureText(hr, "the default value"));
      result = std::move(value);
    }
    if (asText) {
      Variant s;
      if (result.vt == VT_EMPTY || result.vt == VT_NULL) s = Variant::Str(std::u16string());
      else if (FAILED(VariantChangeType(&s, result, 0, VT_BSTR))) return Fail(p, "The value has no text");
      p.Reset();
      p.kind = Kind::String;
      p.s = kv::text::Utf16ToUtf8(s.bstrVal.view());
      return;
    }
    FromVariant(result, p);
  } catch (...) {
    Fail(p, "The host call failed");
  }
}

// Turns the pending value into the function's return value or throws it.
// No C++ object with a destructor is alive here.
void Deliver(zval* rv) {
  Pending& p = g_run->pending;
  switch (p.kind) {
    case Kind::Null:
      ZVAL_NULL(rv);
      break;
    case Kind::Bool:
      ZVAL_BOOL(rv, p.b);
      break;
    case Kind::Long:
      ZVAL_LONG(rv, p.l);
      break;
    case Kind::Double:
      ZVAL_DOUBLE(rv, p.d);
      break;
    case Kind::String:
      ZVAL_STRINGL(rv, p.s.data(), p.s.size());
      break;
    case Kind::Object:
      object_init_ex(rv, g_class);
      HostOf(Z_OBJ_P(rv))->disp = p.disp;
      p.disp = nullptr;
      break;
    case Kind::Error:
      zend_throw_exception(zend_ce_exception, p.s.c_str(), 0);
      break;
  }
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_call, 0, 0, 2)
ZEND_ARG_INFO(0, name)
ZEND_ARG_INFO(0, arguments)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_get, 0, 0, 1)
ZEND_ARG_INFO(0, name)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_set, 0, 0, 2)
ZEND_ARG_INFO(0, name)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_invoke, 0, 0, 0)
ZEND_ARG_VARIADIC_INFO(0, arguments)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_tostring, 0, 0, IS_STRING, 0)
ZEND_END_ARG_INFO()

// Arguments of an array, in order, into a C array of zvals (no copies).
uint32_t ArgumentsOf(HashTable* table, zval* out, uint32_t max) {
  uint32_t n = 0;
  zval* v;
  ZEND_HASH_FOREACH_VAL(table, v) {
    if (n < max) out[n] = *v;
    ++n;
  }
  ZEND_HASH_FOREACH_END();
  return n;
}

constexpr uint32_t kMaxArguments = 16;

PHP_METHOD(KvHostObject, __call) {
  zend_string* name;
  HashTable* arguments;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_STR(name)
  Z_PARAM_ARRAY_HT(arguments)
  ZEND_PARSE_PARAMETERS_END();
  zval argv[kMaxArguments];
  const uint32_t argc = ArgumentsOf(arguments, argv, kMaxArguments);
  if (argc > kMaxArguments) {
    zend_throw_exception(zend_ce_exception, "Too many arguments for a host call", 0);
    return;
  }
  CallHost(Z_OBJ_P(ZEND_THIS), std::string_view(ZSTR_VAL(name), ZSTR_LEN(name)), argv, argc,
           DISPATCH_METHOD | DISPATCH_PROPERTYGET, false);
  Deliver(return_value);
}

PHP_METHOD(KvHostObject, __get) {
  zend_string* name;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(name)
  ZEND_PARSE_PARAMETERS_END();
  CallHost(Z_OBJ_P(ZEND_THIS), std::string_view(ZSTR_VAL(name), ZSTR_LEN(name)), nullptr, 0, DISPATCH_PROPERTYGET,
           false);
  Deliver(return_value);
}

PHP_METHOD(KvHostObject, __set) {
  zend_string* name;
  zval* value;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_STR(name)
  Z_PARAM_ZVAL(value)
  ZEND_PARSE_PARAMETERS_END();
  (void)value;
  (void)return_value;
  zend_throw_exception(zend_ce_exception, "Properties of the host's objects cannot be set", 0);
}

PHP_METHOD(KvHostObject, __invoke) {
  zval* argv = nullptr;
  uint32_t argc = 0;
  ZEND_PARSE_PARAMETERS_START(0, -1)
  Z_PARAM_VARIADIC('*', argv, argc)
  ZEND_PARSE_PARAMETERS_END();
  if (argc > kMaxArguments) {
    zend_throw_exception(zend_ce_exception, "Too many arguments for a host call", 0);
    return;
  }
  CallHost(Z_OBJ_P(ZEND_THIS), {}, argv, argc, DISPATCH_METHOD | DISPATCH_PROPERTYGET, false);
  Deliver(return_value);
}

PHP_METHOD(KvHostObject, __toString) {
  ZEND_PARSE_PARAMETERS_NONE();
  CallHost(Z_OBJ_P(ZEND_THIS), {}, nullptr, 0, DISPATCH_PROPERTYGET, true);
  Deliver(return_value);
}

const zend_function_entry kHostObjectMethods[] = {
    PHP_ME(KvHostObject, __call, arginfo_call, ZEND_ACC_PUBLIC)
    PHP_ME(KvHostObject, __get, arginfo_get, ZEND_ACC_PUBLIC)
    PHP_ME(KvHostObject, __set, arginfo_set, ZEND_ACC_PUBLIC)
    PHP_ME(KvHostObject, __invoke, arginfo_invoke, ZEND_ACC_PUBLIC)
    PHP_ME(KvHostObject, __toString, arginfo_tostring, ZEND_ACC_PUBLIC)
    PHP_FE_END};

PHP_MINIT_FUNCTION(kvhost) {
  (void)type;
  (void)module_number;
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "KvHostObject", kHostObjectMethods);
  g_class = zend_register_internal_class_ex(&ce, nullptr);
  g_class->ce_flags |= ZEND_ACC_FINAL | ZEND_ACC_NO_DYNAMIC_PROPERTIES | ZEND_ACC_NOT_SERIALIZABLE;
  g_class->create_object = CreateHostObject;
  std::memcpy(&g_handlers, &std_object_handlers, sizeof g_handlers);
  g_handlers.offset = static_cast<int>(offsetof(HostObject, std));
  g_handlers.free_obj = FreeHostObject;
  g_handlers.clone_obj = nullptr;
  return SUCCESS;
}

zend_module_entry g_module = {
    STANDARD_MODULE_HEADER, "kvhost", nullptr, PHP_MINIT(kvhost), nullptr, nullptr, nullptr, nullptr, "1",
    STANDARD_MODULE_PROPERTIES};

// ------------------------------------------------------- engine hooks ---

size_t WriteOutput(const char* text, size_t length) noexcept {
  try {
    if (!g_run || !g_run->echo || !*g_run->echo) return length;
    g_run->echoScratch = kv::text::Utf8ToUtf16(std::string_view(text, length));
    return (*g_run->echo)(g_run->echoScratch) ? length : 0;
  } catch (...) {
    return 0;
  }
}

// Echoed text goes to the host; output beyond the limit ends the script.
size_t UbWrite(const char* text, size_t length) {
  if (WriteOutput(text, length) == length) return length;
  if (g_run) g_run->outputTooLarge = true;
  php_output_set_status(PHP_OUTPUT_DISABLED);
  zend_bailout();
  return 0;
}

void Flush(void*) {}
void LogMessage(const char*, int) {}

void NoteError(int type, uint32_t line, zend_string* message) noexcept {
  try {
    if (!g_run || g_run->failed) return;
    g_run->failed = true;
    g_run->errorAfterTimeOut = g_run->timedOut.load();
    g_run->errorType = type;
    g_run->errorLine = line;
    g_run->errorMessage.assign(ZSTR_VAL(message), ZSTR_LEN(message));
  } catch (...) {
  }
}

// Errors that end the script are kept for the host; warnings and notices
// are not reported (PHP goes on after them).
void ErrorCb(int type, zend_string* file, const uint32_t line, zend_string* message) {
  const int fatal = E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_PARSE | E_RECOVERABLE_ERROR;
  if (type & fatal) NoteError(type, line, message);
  g_errorCb(type, file, line, message);
}

// Counts calls that nest on the C stack (scripts calling scripts through
// internal functions and, with this hook in place, every call).
void ExecuteEx(zend_execute_data* data) {
  if (g_run && ++g_run->depth > kMaxNesting) {
    g_run->tooDeep = true;
    zend_error_noreturn(E_ERROR, "Calls nest deeper than the %d levels allowed", kMaxNesting);
  }
  g_executeEx(data);
  if (g_run) --g_run->depth;
}

bool StartLibrary() {
  g_settings = StartupSettings();
  php_embed_module.php_ini_ignore = 1;
  php_embed_module.php_ini_ignore_cwd = 1;
  php_embed_module.ini_entries = g_settings.data();
  php_embed_module.ub_write = UbWrite;
  php_embed_module.flush = Flush;
  php_embed_module.log_message = LogMessage;
  // The library sets the process's character locale while it starts; the
  // host's stays as it was.
  const char* current = std::setlocale(LC_ALL, nullptr);
  const std::string hostLocale = current ? current : "C";
  zend_signal_startup();
  sapi_startup(&php_embed_module);
  php_embed_module.ini_entries = g_settings.data();
  const bool started = php_module_startup(&php_embed_module, &g_module) == SUCCESS;
  std::setlocale(LC_ALL, hostLocale.c_str());
  if (!started) return false;
  // The host's signal handlers stay the host's: no request installs or
  // resets any.
  zend_signal_globals.reset = false;
  g_errorCb = zend_error_cb;
  zend_error_cb = ErrorCb;
  g_executeEx = zend_execute_ex;
  zend_execute_ex = ExecuteEx;
  return true;
}

void SetMemoryLimit(size_t bytes) {
  char value[32];
  std::snprintf(value, sizeof value, "%zu", bytes);
  zend_string* name = zend_string_init("memory_limit", sizeof "memory_limit" - 1, 0);
  zend_alter_ini_entry_chars(name, value, std::strlen(value), ZEND_INI_SYSTEM, ZEND_INI_STAGE_RUNTIME);
  zend_string_release(name);
}

void RemoveWrappers() {
  for (const char* w : kWrappers) {
    zend_string* name = zend_string_init(w, std::strlen(w), 0);
    php_unregister_url_stream_wrapper_volatile(name);
    zend_string_release(name);
  }
}

void DefineMailer(IDispatch* mailer) {
  zval object;
  object_init_ex(&object, g_class);
  mailer->AddRef();
  HostOf(Z_OBJ(object))->disp = mailer;
  zend_hash_str_update(&EG(symbol_table), "mailer", sizeof "mailer" - 1, &object);
}

void Execute(Run* run) {
  zend_eval_stringl_ex(run->code.data(), run->code.size(), nullptr, "PHPScript", true);
}

// One request: start, the script, shutdown. Runs on the run's own thread.
void RunRequest(Run* run) {
  zend_signal_globals.reset = false;
  SG(options) |= SAPI_OPTION_NO_CHDIR;
  SG(request_info).argc = 0;
  SG(request_info).argv = nullptr;
  if (php_request_startup() == FAILURE) return;
  run->started = true;
  SG(headers_sent) = 1;
  SG(request_info).no_headers = 1;
  zend_first_try {
    SetMemoryLimit(run->memory);
    RemoveWrappers();
    DefineMailer(run->mailer);
    Execute(run);
  }
  zend_end_try();
  // Destructors run in the shutdown; the time limit still holds.
  run->depth = 0;
  php_request_shutdown(nullptr);
}

void* RunThread(void* arg) {
  Run* run = static_cast<Run*>(arg);
  RunRequest(run);
  {
    std::lock_guard lk(run->doneMutex);
    run->done = true;
  }
  run->doneCv.notify_all();
  return nullptr;
}

// The source of a failure and its text as the host shows them.
void Describe(const Run& run, const EngineLimits& limits, ScriptError* error) {
  // PHP knows the line (1-based), not the column; a failure without a line
  // (time, output) is placed at the start.
  error->line = run.errorLine > 0 ? static_cast<long>(run.errorLine) : 1;
  error->column = 1;
  const bool compile = run.errorType & (E_PARSE | E_COMPILE_ERROR);
  error->source = compile ? u"PHPScript compilation error" : u"PHPScript runtime error";
  std::string text = run.errorMessage;
  if (run.timedOut && (!run.failed || run.errorAfterTimeOut)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "The script was stopped: it ran longer than the %lld ms allowed for a merge",
                  static_cast<long long>(limits.runTime.count()));
    text = buf;
    error->timedOut = true;
  } else if (run.outputTooLarge) {
    text = "The script's output is larger than allowed";
  } else if (text.empty()) {
    text = "The script failed";
  }
  // The first line: an uncaught exception's trace follows it.
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  error->description = kv::text::Utf8ToUtf16(text);
}

}  // namespace

bool PhpAvailable() { return true; }

bool RunPhp(std::u16string_view script, IDispatch* mailer, const EngineLimits& limits, const PhpEcho& echo,
            ScriptError* error) {
  std::lock_guard lock(g_lock);
  *error = ScriptError{};
  if (!g_started && !g_startFailed) {
    g_started = StartLibrary();
    g_startFailed = !g_started;
  }
  if (!g_started || !mailer) {
    error->source = u"PHPScript";
    error->description = u"The PHP engine cannot be started";
    error->engineFailed = true;
    return false;
  }

  Run run;
  run.mailer = mailer;
  run.echo = &echo;
  run.memory = limits.memory;
  run.code = kv::text::Utf16ToUtf8(script);
  g_run = &run;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, RunThread, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_run = nullptr;
    error->source = u"PHPScript";
    error->description = u"The PHP engine cannot be started";
    error->engineFailed = true;
    return false;
  }
  // The time limit: past it the engine is asked to stop at its next
  // instruction, and asked again until it has (a destructor may run on).
  {
    std::unique_lock lk(run.doneMutex);
    const auto deadline = std::chrono::steady_clock::now() + limits.runTime;
    if (!run.doneCv.wait_until(lk, deadline, [&] { return run.done; })) {
      run.timedOut = true;
      do {
        zend_atomic_bool_store_ex(&EG(timed_out), true);
        zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
      } while (!run.doneCv.wait_for(lk, std::chrono::milliseconds(10), [&] { return run.done; }));
    }
  }
  pthread_join(thread, nullptr);
  zend_atomic_bool_store_ex(&EG(timed_out), false);
  zend_atomic_bool_store_ex(&EG(vm_interrupt), false);
  run.pending.Reset();
  g_run = nullptr;

  if (!run.started) {
    error->source = u"PHPScript";
    error->description = u"The PHP engine cannot be started";
    error->engineFailed = true;
    return false;
  }
  if (!run.failed && !run.timedOut && !run.outputTooLarge) return true;
  Describe(run, limits, error);
  return false;
}

}  // namespace kv::engine::script

#else  // !KV_HAVE_PHP

namespace kv::engine::script {

bool PhpAvailable() { return false; }

bool RunPhp(std::u16string_view, IDispatch*, const EngineLimits&, const PhpEcho&, ScriptError* error) {
  *error = ScriptError{};
  error->source = u"PHPScript";
  error->description = u"Script engine not installed";
  error->engineFailed = true;
  return false;
}

}  // namespace kv::engine::script

#endif
