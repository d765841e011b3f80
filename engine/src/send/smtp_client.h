// KvSmtpClient: the sending engine's COM object. It holds the settings of
// a send and the project, starts a run (SendRun) on SendMail and stops it on
// Stop, keeps the statistics of the last run, and raises the events of
// _IKvSmtpClientEvents on the thread that created it (its event queue).
#pragma once
#include <memory>
#include <mutex>

#include "engine/KvEngineLib.h"
#include "engine/src/errors.h"
#include "engine/src/events/smtp_events.h"
#include "engine/src/module.h"
#include "engine/src/send/send_run.h"
#include "platform/com/connection.h"

namespace kv::engine {

class KvSmtpClientImpl final
    : public ComObject<KvSmtpClientImpl, NoLateBinding<IKvSmtpClient>, SupportErrorInfo<IKvSmtpClient>,
                       IConnectionPointContainer>,
      public ModuleCounted {
 public:
  KvSmtpClientImpl();
  // The final release stops a run in progress and waits for its threads.
  ~KvSmtpClientImpl() override;

  // The record worker of later runs; an empty factory restores the engine's
  // own. For tests, which drive runs through a worker of their own.
  void SetRecordWorkerFactory(RecordWorkerFactory factory);
  // The charset table (name -> Windows code page).
  const std::map<std::u16string, int>& Charsets() const { return shared_.charsets; }
  // The queue on which the client's events are raised.
  const std::shared_ptr<kv::sys::EventQueue>& EventQueue() const { return window_->queue(); }

  // IConnectionPointContainer
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;

  // IKvSmtpClient
  HRESULT SendMail(VARIANT_BOOL bTestRun) override;
  HRESULT Stop() override;
  HRESULT get_ThreadCount(int16_t* out) override;
  HRESULT put_ThreadCount(int16_t v) override;
  HRESULT get_ThreadPriority(int32_t* out) override;
  HRESULT put_ThreadPriority(int32_t v) override;
  HRESULT get_RetryCount(int16_t* out) override;
  HRESULT put_RetryCount(int16_t v) override;
  HRESULT get_ResendDelay(LONG* out) override;
  HRESULT put_ResendDelay(LONG v) override;
  HRESULT get_ProcessAllRecords(VARIANT_BOOL* out) override;
  HRESULT put_ProcessAllRecords(VARIANT_BOOL v) override;
  HRESULT get_HostName(Bstr* out) override;
  HRESULT put_HostName(const Bstr& v) override;
  HRESULT get_Project(IKvProject** out) override;
  HRESULT putref_Project(IKvProject* p) override;
  HRESULT get_ConcatLines(VARIANT_BOOL* out) override;
  HRESULT put_ConcatLines(VARIANT_BOOL v) override;
  HRESULT get_WrapText(int16_t* out) override;
  HRESULT put_WrapText(int16_t v) override;
  HRESULT get_ExcludeListFile(Bstr* out) override;
  HRESULT put_ExcludeListFile(const Bstr& v) override;
  HRESULT get_IncludeListFileName(Bstr* out) override;
  HRESULT put_IncludeListFileName(const Bstr& v) override;
  HRESULT get_IsSending(VARIANT_BOOL* out) override;
  HRESULT get_DisableDuplicates(VARIANT_BOOL* out) override;
  HRESULT put_DisableDuplicates(VARIANT_BOOL v) override;
  HRESULT get_Charset(Bstr* out) override;
  HRESULT put_Charset(const Bstr& v) override;
  HRESULT get_EncodeHeaders(VARIANT_BOOL* out) override;
  HRESULT put_EncodeHeaders(VARIANT_BOOL v) override;
  HRESULT get_User(Bstr* out) override;
  HRESULT put_User(const Bstr& v) override;
  HRESULT get_Password(Bstr* out) override;
  HRESULT put_Password(const Bstr& v) override;
  HRESULT get_TestEmail(Bstr* out) override;
  HRESULT put_TestEmail(const Bstr& v) override;
  HRESULT get_LogFile(Bstr* out) override;
  HRESULT put_LogFile(const Bstr& v) override;
  HRESULT get_statPrepared(LONG* out) override;
  HRESULT get_statParsed(LONG* out) override;
  HRESULT get_statSent(LONG* out) override;
  HRESULT statGetFailed(LONG* pnAtt, LONG* pnCnn, LONG* pnTrs) override;
  HRESULT get_ProxyType(int32_t* out) override;
  HRESULT put_ProxyType(int32_t v) override;
  HRESULT get_ProxyHost(Bstr* out) override;
  HRESULT put_ProxyHost(const Bstr& v) override;
  HRESULT get_ProxyPort(int16_t* out) override;
  HRESULT put_ProxyPort(int16_t v) override;
  HRESULT get_ProxyUser(Bstr* out) override;
  HRESULT put_ProxyUser(const Bstr& v) override;
  HRESULT get_ProxyPwd(Bstr* out) override;
  HRESULT put_ProxyPwd(const Bstr& v) override;
  HRESULT get_SmtpPort(int16_t* out) override;
  HRESULT put_SmtpPort(int16_t v) override;
  HRESULT get_Timeout(int16_t* out) override;
  HRESULT put_Timeout(int16_t v) override;
  HRESULT get_LogFileError(Bstr* out) override;

 private:
  template <class T>
  HRESULT Get(T SendSettings::*field, T* out);
  template <class T>
  HRESULT Put(T SendSettings::*field, T v);
  HRESULT GetText(std::u16string SendSettings::*field, Bstr* out);
  HRESULT PutText(std::u16string SendSettings::*field, const Bstr& v);
  HRESULT GetBool(bool SendSettings::*field, VARIANT_BOOL* out);
  HRESULT PutBool(bool SendSettings::*field, VARIANT_BOOL v);

  ClientShared shared_;
  ComPtr<kv::ConnectionPoint> events_;
  std::unique_ptr<SmtpClientEventWindow> window_;

  std::mutex propsMu_;  // settings_, project_, factory_
  SendSettings settings_;
  ComPtr<IKvProject> project_;
  RecordWorkerFactory factory_;

  std::mutex runMu_;  // run_: SendMail, Stop and the final release
  std::unique_ptr<SendRun> run_;
};

}  // namespace kv::engine
