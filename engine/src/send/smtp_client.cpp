/*
 * Implements the COM object that configures, starts and stops a mail send. Property calls only
 * edit the stored settings. SendMail copies them, checks the project's database and recordset,
 * reads the address lists and hands everything to a new SendRun, which works on its own threads.
 * Client and run meet in shared_, which holds the sending flag, counters, results, charset table
 * and event window. runMu_ guards the run's lifetime and propsMu_ the settings, project and
 * factory; where both are held, runMu_ is taken first.
 */
#include "engine/src/send/smtp_client.h"

#include <system_error>

#include "engine/src/send/charsets.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

// Builds the whole sentence shown to the user. An overlong line is not a system error, so it gets
// a fixed text; other failures take theirs from the errno value in r.error. With error 2 (ENOENT)
// on Linux the reason reads "No such file or directory".
std::u16string ListFailureText(const char16_t* which, const std::u16string& path, const AddressListResult& r) {
  std::u16string why;
  if (r.status == AddressListStatus::kLineTooLong)
    why = u"a line is too long; the list was not read to its end";
  else
    why = kv::text::Utf8ToUtf16(std::error_code(r.error, std::generic_category()).message());
  return std::u16string(which) + u" \"" + path + u"\" cannot be read: " + why +
         u". Check the file or clear the list setting, and send again.";
}

}  // namespace

KvSmtpClientImpl::KvSmtpClientImpl() {
  // The connection point gets a pointer to this object as its container, which is why the
  // destructor has to detach it.
  events_ = kv::ConnectionPoint::Create(static_cast<IConnectionPointContainer*>(this), _IKvSmtpClientEvents::iid);
  // The window gets a plain pointer to the connection point. events_ is declared before window_,
  // so it is destroyed after it.
  window_ = std::make_unique<SmtpClientEventWindow>(events_.get());
  shared_.events = window_.get();
  std::u16string ansi;
  shared_.charsets = BuildMailCharsetTable(&ansi);
  // `ansi` is filled in while the table is built. Without a table there is no such name to rely
  // on, so a fixed charset becomes the default.
  settings_.charset = shared_.charsets.empty() ? u"iso-8859-1" : ansi;
  factory_ = CreateEngineRecordWorker;
}

KvSmtpClientImpl::~KvSmtpClientImpl() {
  {
    // The run's threads use shared_ and the event window, so they must have ended before either
    // goes away. Join waits for them here, which means the final release must not come from one of
    // those threads.
    std::lock_guard lk(runMu_);
    if (run_) {
      run_->RequestStop();
      run_->Join();
      run_.reset();
    }
  }
  window_->Destroy();
  shared_.events = nullptr;
  // A caller of FindConnectionPoint may still hold a reference to the connection point, which can
  // then outlive this object. Detaching cuts its link to the container.
  events_->Detach();
}

void KvSmtpClientImpl::SetRecordWorkerFactory(RecordWorkerFactory factory) {
  std::lock_guard lk(propsMu_);
  // The factory is tested before it is moved from. A run in progress is not affected, because
  // SendMail gave it its own copy.
  factory_ = factory ? std::move(factory) : RecordWorkerFactory(CreateEngineRecordWorker);
}

HRESULT KvSmtpClientImpl::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The caller's pointer is already null here, so a refusal never leaves it with a stale value.
  if (riid != _IKvSmtpClientEvents::iid) return CONNECT_E_NOCONNECTION;
  // QueryInterface adds the reference that the caller must release.
  return events_->QueryInterface(IConnectionPoint::iid, reinterpret_cast<void**>(out));
}

// ---- run control ----

HRESULT KvSmtpClientImpl::SendMail(VARIANT_BOOL bTestRun) {
  // Refusals leave the lambda through the RaiseEngineError calls, and the code after each check
  // relies on that: `project`, for example, is used without another test.
  return EngineMethod([&] {
    // A stale error object of an earlier call must not describe a refusal.
    SetErrorInfo(0, nullptr);
    // Held to the end of the call, so that two callers cannot both find isSending false and start
    // a run each. Stop waits for the same lock.
    std::lock_guard runLock(runMu_);
    if (shared_.isSending) RaiseEngineError(E_FAIL, msg::SmtpBusy);

    SendSettings settings;
    ComPtr<IKvProject> project;
    RecordWorkerFactory factory;
    {
      // One consistent copy is taken under the lock. Properties changed later apply to the next
      // send, and the checks and file reads below do not block property calls.
      std::lock_guard lk(propsMu_);
      settings = settings_;
      project = project_;
      factory = factory_;
    }
    if (!project) RaiseEngineError(E_FAIL, msg::DpDbClosed);
    ComPtr<IKvDataProvider> dp;
    VARIANT_BOOL open = VARIANT_FALSE;
    // The tests run left to right: the provider is used only after the call succeeded and gave a
    // non-null pointer.
    if (FAILED(project->get_DataProvider(dp.ReleaseAndGetAddressOf())) || !dp ||
        FAILED(dp->get_IsDbOpen(&open)) || !open) {
      // The failed call may have left an error object of its own; it is dropped so that the error
      // raised next is the one the caller sees.
      SetErrorInfo(0, nullptr);
      RaiseEngineError(E_FAIL, msg::DpDbClosed);
    }
    if (FAILED(dp->get_IsRstOpen(&open)) || !open) {
      SetErrorInfo(0, nullptr);
      RaiseEngineError(E_FAIL, msg::DpRstClosed);
    }
    // A send of the current record alone needs the recordset to stand on one; a send of all
    // records does not depend on the position.
    if (!settings.AllRecords()) {
      // Both start as TRUE, so a value that was never filled in counts as having no current
      // record.
      VARIANT_BOOL bof = VARIANT_TRUE, eof = VARIANT_TRUE;
      if (FAILED(dp->get_BOF(&bof)) || FAILED(dp->get_EOF(&eof)) || bof || eof) {
        SetErrorInfo(0, nullptr);
        RaiseEngineError(E_FAIL, msg::DpNoCurrentRecord);
      }
    }

    // The lists are read before the run starts, so that a list that cannot
    // be read refuses the send instead of silently lifting its restriction.
    std::vector<std::u16string> exclude, include;
    if (!settings.excludeListFile.empty()) {
      auto r = ReadAddressList(kv::text::Utf16ToUtf8(settings.excludeListFile), &exclude);
      // A do-not-send list must be read whole: every address missed would be mailed.
      if (r.status != AddressListStatus::kOk)
        RaiseEngineErrorText(E_FAIL, msg::SmtpTitle,
                             ListFailureText(u"The do-not-send list", settings.excludeListFile, r));
    }
    if (!settings.includeListFileName.empty()) {
      auto r = ReadAddressList(kv::text::Utf16ToUtf8(settings.includeListFileName), &include);
      // A send-only list cut at an overlong line only admits fewer addresses.
      if (r.status == AddressListStatus::kCannotOpen || r.status == AddressListStatus::kReadFailed)
        RaiseEngineErrorText(E_FAIL, msg::SmtpTitle,
                             ListFailureText(u"The send-only list", settings.includeListFileName, r));
    }

    // The previous run has ended (IsSending is FALSE) but its manager may
    // still be letting go of the project.
    if (run_) {
      // Join ends the old run's use of shared_ before the new run gets it, and before the log
      // error is cleared below.
      run_->Join();
      run_.reset();
    }
    // The locals are moved into the run, so nothing below may use them.
    run_ = std::make_unique<SendRun>(shared_, std::move(settings), bTestRun == VARIANT_TRUE, std::move(project),
                                     std::move(include), std::move(exclude), std::move(factory));
    {
      // The new run's results file has not failed yet.
      std::lock_guard lk(shared_.logFileErrorMu);
      // This has to come after the old run was joined, which could otherwise still set the text,
      // and before Start, so that an early failure of the new run is not wiped out.
      shared_.logFileError.clear();
    }
    // Set before Start: a very short run could end before Start returns, and setting the flag
    // afterwards would leave it TRUE with nothing running.
    shared_.isSending = true;
    try {
      run_->Start();
    } catch (const std::system_error&) {
      // The run's threads could not be started, so the flag is taken back; otherwise each later
      // SendMail would be refused as busy.
      shared_.isSending = false;
      run_.reset();
      RaiseEngineError(E_OUTOFMEMORY, E_OUTOFMEMORY);
    }
  });
}

HRESULT KvSmtpClientImpl::Stop() {
  std::lock_guard lk(runMu_);
  // This only asks the run to stop and does not wait for it. IsSending tells when it has ended;
  // the run object stays until the next SendMail or the final release. Without a run the call does
  // nothing and still succeeds.
  if (run_) run_->RequestStop();
  return S_OK;
}

HRESULT KvSmtpClientImpl::get_IsSending(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = ToVariantBool(shared_.isSending.load());
  return S_OK;
}

// ---- statistics ----

HRESULT KvSmtpClientImpl::get_statPrepared(LONG* out) {
  if (!out) return E_POINTER;
  *out = shared_.statPrepared.load();
  return S_OK;
}

HRESULT KvSmtpClientImpl::get_statParsed(LONG* out) {
  if (!out) return E_POINTER;
  *out = shared_.statParsed.load();
  return S_OK;
}

HRESULT KvSmtpClientImpl::get_statSent(LONG* out) {
  if (!out) return E_POINTER;
  *out = shared_.statSent.load();
  return S_OK;
}

HRESULT KvSmtpClientImpl::get_LogFileError(Bstr* out) {
  if (!out) return E_POINTER;
  // Unlike the counters this is a string, which a run may be writing, so it is copied under its
  // lock.
  std::lock_guard lk(shared_.logFileErrorMu);
  *out = Bstr(shared_.logFileError);
  return S_OK;
}

// Counts the failures by kind in one pass under the lock, so the three numbers fit together.
// Results of other kinds are skipped. For seConnect, seTransmit, seConnect the counts are 0, 2 and
// 1 in parameter order. Each pointer may be null if the caller does not want that number.
HRESULT KvSmtpClientImpl::statGetFailed(LONG* pnAtt, LONG* pnCnn, LONG* pnTrs) {
  LONG att = 0, cnn = 0, trs = 0;
  {
    std::lock_guard lk(shared_.mutex);
    for (const auto& entry : shared_.results) {
      if (entry.second == seNoAttach) ++att;
      if (entry.second == seConnect) ++cnn;
      if (entry.second == seTransmit) ++trs;
    }
  }
  if (pnAtt) *pnAtt = att;
  if (pnCnn) *pnCnn = cnn;
  if (pnTrs) *pnTrs = trs;
  return S_OK;
}

// ---- properties ----

template <class T>
HRESULT KvSmtpClientImpl::Get(T SendSettings::*field, T* out) {
  if (!out) return E_POINTER;
  std::lock_guard lk(propsMu_);
  *out = settings_.*field;
  return S_OK;
}

// T is deduced from both the field and the value, so the two types must match exactly. That is why
// callers that compute an int cast it back to int16_t.
template <class T>
HRESULT KvSmtpClientImpl::Put(T SendSettings::*field, T v) {
  std::lock_guard lk(propsMu_);
  settings_.*field = v;
  return S_OK;
}

HRESULT KvSmtpClientImpl::GetText(std::u16string SendSettings::*field, Bstr* out) {
  if (!out) return E_POINTER;
  // The lock covers the copy of the string, so a put on another thread cannot change it halfway.
  std::lock_guard lk(propsMu_);
  *out = Bstr(settings_.*field);
  return S_OK;
}

HRESULT KvSmtpClientImpl::PutText(std::u16string SendSettings::*field, const Bstr& v) {
  std::lock_guard lk(propsMu_);
  settings_.*field = v.str();
  return S_OK;
}

HRESULT KvSmtpClientImpl::GetBool(bool SendSettings::*field, VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  std::lock_guard lk(propsMu_);
  *out = ToVariantBool(settings_.*field);
  return S_OK;
}

HRESULT KvSmtpClientImpl::PutBool(bool SendSettings::*field, VARIANT_BOOL v) {
  std::lock_guard lk(propsMu_);
  settings_.*field = FromVariantBool(v);
  return S_OK;
}

HRESULT KvSmtpClientImpl::get_ThreadCount(int16_t* out) { return Get(&SendSettings::threadCount, out); }
HRESULT KvSmtpClientImpl::put_ThreadCount(int16_t v) {
  // Limits the count to 0 through 20: 25 is stored as 20, -3 as 0.
  return Put(&SendSettings::threadCount, static_cast<int16_t>(v > 20 ? 20 : v < 0 ? 0 : v));
}

// The setting is stored as a Windows priority and turned back into the interface's enum value on
// each read.
HRESULT KvSmtpClientImpl::get_ThreadPriority(int32_t* out) {
  if (!out) return E_POINTER;
  std::lock_guard lk(propsMu_);
  *out = ThreadPriorityEnumOf(settings_.windowsPriority);
  return S_OK;
}
HRESULT KvSmtpClientImpl::put_ThreadPriority(int32_t v) {
  int p = 0;
  if (!WindowsPriorityOf(v, &p)) return S_OK;  // other values are ignored
  return Put(&SendSettings::windowsPriority, p);
}

// Stored exactly as given, unlike ThreadCount and WrapText, which adjust their values on the way
// in.
HRESULT KvSmtpClientImpl::get_RetryCount(int16_t* out) { return Get(&SendSettings::retryCount, out); }
HRESULT KvSmtpClientImpl::put_RetryCount(int16_t v) { return Put(&SendSettings::retryCount, v); }
HRESULT KvSmtpClientImpl::get_ResendDelay(LONG* out) { return Get(&SendSettings::resendDelay, out); }
HRESULT KvSmtpClientImpl::put_ResendDelay(LONG v) { return Put(&SendSettings::resendDelay, v); }
// This field is a VARIANT_BOOL itself, so it goes through Get and Put without the bool conversion
// of the other flags.
HRESULT KvSmtpClientImpl::get_ProcessAllRecords(VARIANT_BOOL* out) {
  return Get(&SendSettings::processAllRecords, out);
}
HRESULT KvSmtpClientImpl::put_ProcessAllRecords(VARIANT_BOOL v) { return Put(&SendSettings::processAllRecords, v); }
HRESULT KvSmtpClientImpl::get_HostName(Bstr* out) { return GetText(&SendSettings::hostName, out); }
HRESULT KvSmtpClientImpl::put_HostName(const Bstr& v) { return PutText(&SendSettings::hostName, v); }

HRESULT KvSmtpClientImpl::get_Project(IKvProject** out) {
  if (!out) return E_POINTER;
  // The reference is added under the lock; otherwise putref_Project could release the last one
  // between the read and the AddRef. With no project set the caller gets null and S_OK.
  std::lock_guard lk(propsMu_);
  *out = project_.get();
  if (*out) (*out)->AddRef();
  return S_OK;
}
HRESULT KvSmtpClientImpl::putref_Project(IKvProject* p) {
  // Declared before the lock, so it is destroyed after the unlock. If this was the last reference,
  // the project's teardown then runs without propsMu_ held and may call back into these
  // properties.
  ComPtr<IKvProject> old;
  std::lock_guard lk(propsMu_);
  old = std::move(project_);
  // Null is accepted and clears the project; SendMail then refuses to start. A run in progress
  // keeps its own reference to the old one.
  project_ = p;
  return S_OK;
}

HRESULT KvSmtpClientImpl::get_ConcatLines(VARIANT_BOOL* out) { return GetBool(&SendSettings::concatLines, out); }
HRESULT KvSmtpClientImpl::put_ConcatLines(VARIANT_BOOL v) { return PutBool(&SendSettings::concatLines, v); }
HRESULT KvSmtpClientImpl::get_WrapText(int16_t* out) { return Get(&SendSettings::wrapText, out); }
HRESULT KvSmtpClientImpl::put_WrapText(int16_t v) {
  // 0 and widths from 30 to 130 are kept; anything else becomes 70, so 20, 131 and -1 are all
  // stored as 70.
  return Put(&SendSettings::wrapText, static_cast<int16_t>(v == 0 || (v >= 30 && v <= 130) ? v : 70));
}
HRESULT KvSmtpClientImpl::get_ExcludeListFile(Bstr* out) { return GetText(&SendSettings::excludeListFile, out); }
// Only the path is stored. The file is opened by SendMail, so a missing file is reported there and
// edits made before the send count.
HRESULT KvSmtpClientImpl::put_ExcludeListFile(const Bstr& v) { return PutText(&SendSettings::excludeListFile, v); }
HRESULT KvSmtpClientImpl::get_IncludeListFileName(Bstr* out) {
  return GetText(&SendSettings::includeListFileName, out);
}
HRESULT KvSmtpClientImpl::put_IncludeListFileName(const Bstr& v) {
  return PutText(&SendSettings::includeListFileName, v);
}
HRESULT KvSmtpClientImpl::get_DisableDuplicates(VARIANT_BOOL* out) {
  return GetBool(&SendSettings::disableDuplicates, out);
}
HRESULT KvSmtpClientImpl::put_DisableDuplicates(VARIANT_BOOL v) {
  return PutBool(&SendSettings::disableDuplicates, v);
}
HRESULT KvSmtpClientImpl::get_Charset(Bstr* out) { return GetText(&SendSettings::charset, out); }
// The name is stored as given, without a lookup in the charset table.
HRESULT KvSmtpClientImpl::put_Charset(const Bstr& v) { return PutText(&SendSettings::charset, v); }
HRESULT KvSmtpClientImpl::get_EncodeHeaders(VARIANT_BOOL* out) { return GetBool(&SendSettings::encodeHeaders, out); }
HRESULT KvSmtpClientImpl::put_EncodeHeaders(VARIANT_BOOL v) { return PutBool(&SendSettings::encodeHeaders, v); }
HRESULT KvSmtpClientImpl::get_User(Bstr* out) { return GetText(&SendSettings::user, out); }
HRESULT KvSmtpClientImpl::put_User(const Bstr& v) { return PutText(&SendSettings::user, v); }
HRESULT KvSmtpClientImpl::get_Password(Bstr* out) { return GetText(&SendSettings::password, out); }
HRESULT KvSmtpClientImpl::put_Password(const Bstr& v) { return PutText(&SendSettings::password, v); }
HRESULT KvSmtpClientImpl::get_TestEmail(Bstr* out) { return GetText(&SendSettings::testEmail, out); }
HRESULT KvSmtpClientImpl::put_TestEmail(const Bstr& v) { return PutText(&SendSettings::testEmail, v); }
HRESULT KvSmtpClientImpl::get_LogFile(Bstr* out) { return GetText(&SendSettings::logFile, out); }
HRESULT KvSmtpClientImpl::put_LogFile(const Bstr& v) { return PutText(&SendSettings::logFile, v); }
HRESULT KvSmtpClientImpl::get_ProxyType(int32_t* out) { return Get(&SendSettings::proxyType, out); }
HRESULT KvSmtpClientImpl::put_ProxyType(int32_t v) { return Put(&SendSettings::proxyType, v); }
HRESULT KvSmtpClientImpl::get_ProxyHost(Bstr* out) { return GetText(&SendSettings::proxyHost, out); }
HRESULT KvSmtpClientImpl::put_ProxyHost(const Bstr& v) { return PutText(&SendSettings::proxyHost, v); }
// The interface type is signed, so port 40000 passes through here as -25536, with its 16 bits
// unchanged. The same holds for SmtpPort.
HRESULT KvSmtpClientImpl::get_ProxyPort(int16_t* out) { return Get(&SendSettings::proxyPort, out); }
HRESULT KvSmtpClientImpl::put_ProxyPort(int16_t v) { return Put(&SendSettings::proxyPort, v); }
HRESULT KvSmtpClientImpl::get_ProxyUser(Bstr* out) { return GetText(&SendSettings::proxyUser, out); }
HRESULT KvSmtpClientImpl::put_ProxyUser(const Bstr& v) { return PutText(&SendSettings::proxyUser, v); }
HRESULT KvSmtpClientImpl::get_ProxyPwd(Bstr* out) { return GetText(&SendSettings::proxyPwd, out); }
HRESULT KvSmtpClientImpl::put_ProxyPwd(const Bstr& v) { return PutText(&SendSettings::proxyPwd, v); }
HRESULT KvSmtpClientImpl::get_SmtpPort(int16_t* out) { return Get(&SendSettings::smtpPort, out); }
HRESULT KvSmtpClientImpl::put_SmtpPort(int16_t v) { return Put(&SendSettings::smtpPort, v); }
HRESULT KvSmtpClientImpl::get_Timeout(int16_t* out) { return Get(&SendSettings::timeout, out); }
HRESULT KvSmtpClientImpl::put_Timeout(int16_t v) { return Put(&SendSettings::timeout, v); }

}  // namespace kv::engine

KV_ENGINE_CLASS(KvSmtpClient, kv::engine::KvSmtpClientImpl);
