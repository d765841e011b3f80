#pragma once
#include "platform/com/com.h"

// Outgoing dispinterface of KvSmtpClient: sinks implement IDispatch and are
// called through Invoke with these dispatch identifiers and arguments (in
// call order):
//   OnSendStart(nRetryCount I2, nCurRetry I2, nRecordCount I4)
//   OnProgressThread(nThread I2, nBytesSent I4, nBytesTotal I4)
//   OnProgressTotal(nThread I2, nErrCode I2, sMsg BSTR)
//   OnSendComplete()
struct _IKvSmtpClientEvents : IDispatch {
  static constexpr IID iid = MakeGuid("{00C5FFB7-1383-45B0-85BC-502270F9C4FA}");
};

namespace dispid::KvSmtpClientEvents {
constexpr DISPID OnSendStart = 1;
constexpr DISPID OnProgressThread = 2;
constexpr DISPID OnProgressTotal = 3;
constexpr DISPID OnSendComplete = 4;
}  // namespace dispid::KvSmtpClientEvents
