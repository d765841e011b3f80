#pragma once
#include "engine/typelib/IKvProject.h"
#include "platform/com/com.h"

// The sending engine: settings of a send, its project, run control and the
// statistics of the last run. Events go out through _IKvSmtpClientEvents.
// How the last run's results file fared (LogFileError) comes with the run's
// end, not as an event: the events stay one OnProgressTotal per record.
// Enumerated members are carried as int32_t: ThreadPriority holds a
// ThreadPriorityEnum, ProxyType a ProxyTypeEnum (KvEngineLib.h).
struct IKvSmtpClient : IDispatch {
  static constexpr IID iid = MakeGuid("{7A996781-AE0E-4882-A726-A433EE3C34B6}");
  virtual HRESULT SendMail(VARIANT_BOOL bTestRun) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT get_ThreadCount(int16_t* out) = 0;
  virtual HRESULT put_ThreadCount(int16_t v) = 0;
  virtual HRESULT get_ThreadPriority(int32_t* out) = 0;  // ThreadPriorityEnum
  virtual HRESULT put_ThreadPriority(int32_t v) = 0;
  virtual HRESULT get_RetryCount(int16_t* out) = 0;
  virtual HRESULT put_RetryCount(int16_t v) = 0;
  virtual HRESULT get_ResendDelay(LONG* out) = 0;
  virtual HRESULT put_ResendDelay(LONG v) = 0;
  virtual HRESULT get_ProcessAllRecords(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_ProcessAllRecords(VARIANT_BOOL v) = 0;
  virtual HRESULT get_HostName(Bstr* out) = 0;
  virtual HRESULT put_HostName(const Bstr& v) = 0;
  virtual HRESULT get_Project(IKvProject** out) = 0;
  virtual HRESULT putref_Project(IKvProject* p) = 0;
  virtual HRESULT get_ConcatLines(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_ConcatLines(VARIANT_BOOL v) = 0;
  virtual HRESULT get_WrapText(int16_t* out) = 0;
  virtual HRESULT put_WrapText(int16_t v) = 0;
  virtual HRESULT get_ExcludeListFile(Bstr* out) = 0;
  virtual HRESULT put_ExcludeListFile(const Bstr& v) = 0;
  virtual HRESULT get_IncludeListFileName(Bstr* out) = 0;
  virtual HRESULT put_IncludeListFileName(const Bstr& v) = 0;
  virtual HRESULT get_IsSending(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_DisableDuplicates(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_DisableDuplicates(VARIANT_BOOL v) = 0;
  virtual HRESULT get_Charset(Bstr* out) = 0;
  virtual HRESULT put_Charset(const Bstr& v) = 0;
  virtual HRESULT get_EncodeHeaders(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_EncodeHeaders(VARIANT_BOOL v) = 0;
  virtual HRESULT get_User(Bstr* out) = 0;
  virtual HRESULT put_User(const Bstr& v) = 0;
  virtual HRESULT get_Password(Bstr* out) = 0;
  virtual HRESULT put_Password(const Bstr& v) = 0;
  virtual HRESULT get_TestEmail(Bstr* out) = 0;
  virtual HRESULT put_TestEmail(const Bstr& v) = 0;
  virtual HRESULT get_LogFile(Bstr* out) = 0;
  virtual HRESULT put_LogFile(const Bstr& v) = 0;
  virtual HRESULT get_statPrepared(LONG* out) = 0;
  virtual HRESULT get_statParsed(LONG* out) = 0;
  virtual HRESULT get_statSent(LONG* out) = 0;
  virtual HRESULT statGetFailed(LONG* pnAtt, LONG* pnCnn, LONG* pnTrs) = 0;
  virtual HRESULT get_ProxyType(int32_t* out) = 0;  // ProxyTypeEnum
  virtual HRESULT put_ProxyType(int32_t v) = 0;
  virtual HRESULT get_ProxyHost(Bstr* out) = 0;
  virtual HRESULT put_ProxyHost(const Bstr& v) = 0;
  virtual HRESULT get_ProxyPort(int16_t* out) = 0;
  virtual HRESULT put_ProxyPort(int16_t v) = 0;
  virtual HRESULT get_ProxyUser(Bstr* out) = 0;
  virtual HRESULT put_ProxyUser(const Bstr& v) = 0;
  virtual HRESULT get_ProxyPwd(Bstr* out) = 0;
  virtual HRESULT put_ProxyPwd(const Bstr& v) = 0;
  virtual HRESULT get_SmtpPort(int16_t* out) = 0;
  virtual HRESULT put_SmtpPort(int16_t v) = 0;
  virtual HRESULT get_Timeout(int16_t* out) = 0;
  virtual HRESULT put_Timeout(int16_t v) = 0;
  // Why the last run's results file is missing or incomplete: it could not
  // be created, or a line could not be written (from which record on, and
  // the reason). Empty when no results file was asked for or it was written
  // whole. Set before OnSendComplete; emptied when the next run starts.
  virtual HRESULT get_LogFileError(Bstr* out) = 0;
};

// Dispatch identifiers, one per member in the order above (a property's get
// and put share one).
namespace dispid::KvSmtpClient {
constexpr DISPID SendMail = 1, Stop = 2, ThreadCount = 3, ThreadPriority = 4, RetryCount = 5, ResendDelay = 6,
                 ProcessAllRecords = 7, HostName = 8, Project = 9, ConcatLines = 10, WrapText = 11,
                 ExcludeListFile = 12, IncludeListFileName = 13, IsSending = 14, DisableDuplicates = 15,
                 Charset = 16, EncodeHeaders = 17, User = 18, Password = 19, TestEmail = 20, LogFile = 21,
                 statPrepared = 22, statParsed = 23, statSent = 24, statGetFailed = 25, ProxyType = 26,
                 ProxyHost = 27, ProxyPort = 28, ProxyUser = 29, ProxyPwd = 30, SmtpPort = 31, Timeout = 32,
                 LogFileError = 33;
}  // namespace dispid::KvSmtpClient
