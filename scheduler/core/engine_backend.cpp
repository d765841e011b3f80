/*
 * Wraps the engine's COM objects behind ISendBackend, turning HRESULTs into booleans with a UTF-8
 * reason. RegisterEngineLibrary has to succeed before Create can find the classes, unless they are
 * registered already. Create ties one project to one client, and Connect attaches a sink that
 * unpacks the client's dispatch events into IRunEvents calls. A run then opens the project, reads
 * it and sends, with progress arriving through the sink.
 */
#include "scheduler/core/engine_backend.h"

#include "platform/com/create.h"
#include "platform/com/errtext.h"
#include "platform/sys/sys.h"

namespace kv::sched {

const char kEngineInitError[] = "Unable to initialize KorvoEngine component.\n\rProgram stopped.";

namespace {

// The dispatch sink of _IKvSmtpClientEvents.
class EventSink final : public ComObject<EventSink, IDispatch> {
 public:
  // The receiver is held as a plain pointer without ownership, so it must stay alive until
  // Connect(nullptr) or the backend's destructor detaches the sink.
  explicit EventSink(IRunEvents* events) : events_(events) {}
  HRESULT GetIDsOfNames(const std::u16string&, DISPID* id) override {
    if (id) *id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, WORD, std::vector<Variant>& args, Variant*) override {
    namespace ev = dispid::KvSmtpClientEvents;
    // Reads argument k as an integer. A missing argument or one of another type counts as 0, so a
    // short argument list is not read past its end.
    auto i4 = [&](size_t k) -> int32_t {
      if (k >= args.size()) return 0;
      const Variant& v = args[k];
      return v.vt == VT_I2 ? v.iVal : v.vt == VT_I4 ? v.lVal : 0;
    };
    switch (id) {
      case ev::OnSendStart:
        events_->OnSendStart(static_cast<int16_t>(i4(0)), static_cast<int16_t>(i4(1)), i4(2));
        return S_OK;
      case ev::OnProgressTotal: {
        std::string msg;
        if (args.size() > 2 && args[2].vt == VT_BSTR) msg = kv::Utf16ToUtf8(args[2].bstrVal.str());
        events_->OnProgressTotal(static_cast<int16_t>(i4(0)), static_cast<int16_t>(i4(1)), msg);
        return S_OK;
      }
      case ev::OnSendComplete:
        events_->OnSendComplete();
        return S_OK;
      default:
        return S_OK;  // OnProgressThread is not used
    }
  }

 private:
  IRunEvents* events_;
};

// Creates the object as IUnknown and then asks it for T. The local pointer releases its own
// reference on return, leaving the caller with the one QueryInterface added.
template <class T>
HRESULT CreateByClsid(const CLSID& clsid, ComPtr<T>* out) {
  ComPtr<IUnknown> unk;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, unk.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  return unk->QueryInterface(T::iid, out->ReleaseAndGetVoidAddress());
}

}  // namespace

bool RegisterEngineLibrary(const std::string& libraryPath, std::string* error) {
  const std::string path = libraryPath.empty() ? kv::sys::ExecutableDir() + "/libkvengine.so" : libraryPath;
  auto reg = reinterpret_cast<DllRegisterServerFn>(kv::LoadLibrarySymbol(path, "DllRegisterServer", error));
  if (!reg) return false;
  // A library that loads can still fail to register. That reason comes from the HRESULT, while a
  // load failure is described by LoadLibrarySymbol.
  const HRESULT hr = reg();
  if (FAILED(hr)) {
    if (error) *error = kv::Utf16ToUtf8(SystemMessageText(hr));
    return false;
  }
  return true;
}

// The adapter takes its pointer from the member client_, because the parameter is empty after the
// move. This relies on client_ being declared before adapter_.
EngineBackend::EngineBackend(ComPtr<IKvProject> project, ComPtr<IKvSmtpClient> client)
    : project_(std::move(project)), client_(std::move(client)), adapter_(client_.get()) {}

// Detaches the sink before the members go, so the client keeps no connection to a receiver that
// may be destroyed next.
EngineBackend::~EngineBackend() { Connect(nullptr); }

std::unique_ptr<EngineBackend> EngineBackend::Create(std::string* error) {
  ComPtr<IKvProject> project;
  ComPtr<IKvSmtpClient> client;
  // The chain stops at the first failure, and the local pointers release whatever was already
  // created.
  if (FAILED(CreateByClsid(CLSID_KvProject, &project)) || FAILED(CreateByClsid(CLSID_KvSmtpClient, &client)) ||
      FAILED(client->putref_Project(project.get()))) {
    kv::TakeErrorDescription();
    if (error) *error = kEngineInitError;
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<EngineBackend>(new EngineBackend(std::move(project), std::move(client)));
}

// Keeps at most one sink. The old one is detached first, so if the new connection fails the
// backend is left with none, not with the previous receiver.
bool EngineBackend::Connect(IRunEvents* events) {
  if (sink_) {
    kv::AtlUnadvise(client_.get(), _IKvSmtpClientEvents::iid, cookie_);
    sink_ = nullptr;
    cookie_ = 0;
  }
  if (!events) return true;
  auto sink = EventSink::Create(events);
  DWORD cookie = 0;
  if (FAILED(kv::AtlAdvise(client_.get(), static_cast<IDispatch*>(sink.get()), _IKvSmtpClientEvents::iid, &cookie)))
    return false;
  sink_ = ComPtr<IDispatch>(sink.get());
  cookie_ = cookie;
  return true;
}

// Call it straight after the failed call, before another COM call can replace the error
// description.
std::string EngineBackend::Describe(HRESULT hr) {
  std::string d = kv::Utf16ToUtf8(kv::TakeErrorDescription());
  if (d.empty()) d = kv::Utf16ToUtf8(SystemMessageText(hr));
  return d;
}

std::string EngineBackend::TakeErrorDescription() { return kv::Utf16ToUtf8(kv::TakeErrorDescription()); }

// On failure the reason is written through error without a null test, so callers must pass a
// string. ReadProject and SendMail have the same rule.
bool EngineBackend::OpenProject(const std::string& path, std::string* error) {
  const HRESULT hr = project_->Open(Bstr(kv::Utf8ToUtf16(path)));
  if (FAILED(hr)) {
    *error = Describe(hr);
    return false;
  }
  return true;
}

void EngineBackend::CloseProject() {
  project_->Close();
  kv::TakeErrorDescription();
}

bool EngineBackend::ReadProject(kv::shared::SendingProject* out, std::string* error) {
  Bstr charset;
  VARIANT_BOOL encode = VARIANT_TRUE;
  HRESULT hr = project_->get_Charset(&charset);
  if (SUCCEEDED(hr)) hr = project_->get_EncodeHeaders(&encode);
  ComPtr<IKvDataProvider> provider;
  if (SUCCEEDED(hr)) hr = project_->get_DataProvider(provider.ReleaseAndGetAddressOf());
  LONG records = 0;
  // A project without a data provider is not an error; its record count stays 0.
  if (SUCCEEDED(hr) && provider) hr = provider->get_RecordCount(&records);
  if (FAILED(hr)) {
    *error = Describe(hr);
    return false;
  }
  // out is written only after the last getter has succeeded, so a failure leaves it untouched.
  out->charset = kv::Utf16ToUtf8(charset.str());
  out->encodeHeaders = encode != VARIANT_FALSE;
  out->recordCount = records;
  return true;
}

// Connect the receiver first, since progress and completion are reported through the sink and not
// by this return value.
bool EngineBackend::SendMail(std::string* error) {
  const HRESULT hr = client_->SendMail(VARIANT_FALSE);
  if (FAILED(hr)) {
    *error = Describe(hr);
    return false;
  }
  return true;
}

void EngineBackend::Stop() {
  client_->Stop();
  kv::TakeErrorDescription();
}

std::string EngineBackend::ResultsFileError() {
  Bstr error;
  if (FAILED(client_->get_LogFileError(&error))) return "";
  return kv::Utf16ToUtf8(error.str());
}

bool EngineBackend::IsSending() const {
  VARIANT_BOOL sending = VARIANT_FALSE;
  // If the call fails, the preset value stands and the client counts as not sending.
  client_->get_IsSending(&sending);
  return sending != VARIANT_FALSE;
}

}  // namespace kv::sched
