/*
 * Turns the mail client's send events into progress bars, status bar changes and a colored log.
 * SendEventSink maps event names to identifiers, checks and unpacks the arguments and calls
 * SendFeedback, which drives the view. SendFeedback keeps the record count of the current pass,
 * whether a send is running and whether the results were lost. A start with curRetry 1 opens the
 * log, later starts continue it, and OnSendComplete closes it with the statistics.
 */
#include "mailer/core/send_feedback.h"

#include <cstdio>

#include "platform/text/text.h"

namespace kv::mailer {
namespace {

// The format must hold exactly one %lld to match the argument. Text beyond 255 characters is cut
// off.
std::string Format(const char* fmt, long long a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

// An event argument as a number; the engine sends I2 and I4, a late-bound
// caller may send any integer type.
bool ArgNumber(const Variant& v, int32_t* out) {
  switch (v.vt) {
    case VT_I2: *out = v.iVal; return true;
    case VT_I4: *out = v.lVal; return true;
    case VT_I8: *out = static_cast<int32_t>(v.llVal); return true;
    case VT_UI1: *out = v.bVal; return true;
    case VT_UI2: *out = v.uiVal; return true;
    case VT_UI4: *out = static_cast<int32_t>(v.ulVal); return true;
    default: return false;
  }
}

}  // namespace

// A failed call gives an empty name, which IsLocalHost does not match, so the run is then reported
// as one to a remote server.
std::string EngineRunInfo::HostName() {
  Bstr host;
  if (FAILED(client_->get_HostName(&host))) return "";
  return kv::text::Utf16ToUtf8(host.view());
}

std::string EngineRunInfo::ResultsFileError() {
  Bstr error;
  if (FAILED(client_->get_LogFileError(&error))) return "";
  return kv::text::Utf16ToUtf8(error.view());
}

// Each figure is fetched by its own call, and one that fails leaves its field at the initial value
// without stopping the others.
RunStatistics EngineRunInfo::Statistics() {
  RunStatistics s;
  ComPtr<IKvDataProvider> provider;
  // The call may succeed and still give no provider, so the pointer is tested as well.
  if (SUCCEEDED(project_->get_DataProvider(provider.ReleaseAndGetAddressOf())) && provider) {
    LONG n = 0;
    if (SUCCEEDED(provider->get_RecordCount(&n))) s.recordCount = n;
  }
  LONG v = 0;
  if (SUCCEEDED(client_->get_statPrepared(&v))) s.prepared = v;
  if (SUCCEEDED(client_->get_statParsed(&v))) s.parsed = v;
  if (SUCCEEDED(client_->get_statSent(&v))) s.sent = v;
  LONG att = 0, cnn = 0, trs = 0;
  if (SUCCEEDED(client_->statGetFailed(&att, &cnn, &trs))) {
    s.failedAttachments = att;
    s.failedConnection = cnn;
    s.failedTransmission = trs;
  }
  return s;
}

bool IsLocalHost(const std::string& host) { return kv::text::EqualsNoCaseAscii(host, "localhost"); }

std::string RecordLine(const std::string& message) {
  std::string line = message;
  const auto at = line.find(",\t");
  // `at` is the place of the comma, so the tab sits one further: in "12,\tok" the comma is at 2
  // and position 3 becomes a blank. Only the first such pair is changed.
  if (at != std::string::npos) line[at + 1] = ' ';
  return line;
}

std::string SendLogNotWrittenLine(const std::string& path) {
  return "The send log file could not be written, this log is on screen only: " + path;
}

std::vector<std::string> StatisticsLines(const RunStatistics& s, bool localHost) {
  std::vector<std::string> out;
  out.push_back("-------- Statistics --------");
  out.push_back(Format("%lld messages in the data source", s.recordCount));
  out.push_back(Format(
      "%lld messages prepared for parsing (the rest was excluded or did not match filter or had SKIP command)",
      s.prepared));
  out.push_back(Format("%lld messages successfully parsed", s.parsed));
  // For a local server the sent count is shown as delivered to it, and the failure lines are left
  // out.
  if (!localHost) {
    out.push_back(Format("%lld messages successfully sent", s.sent));
    // The first count is widened before the addition, so the sum is formed in 64 bits. Counts of
    // 2, 1 and 3 give "6 messages failed, including".
    const long long failed =
        static_cast<long long>(s.failedAttachments) + s.failedConnection + s.failedTransmission;
    out.push_back(Format("%lld messages failed, including", failed));
    out.push_back(Format("%lld with failed attachments", s.failedAttachments));
    out.push_back(Format("%lld during connection phase", s.failedConnection));
    out.push_back(Format("%lld during transmission phase", s.failedTransmission));
  } else {
    out.push_back(Format("%lld messages delivered to local server", s.sent));
  }
  out.push_back("----------------------------");
  return out;
}

// Runs once for each start event. Window, bars and retry label are updated every time, the log and
// status bar are set up only for the first pass.
void SendFeedback::OnSendStart(int16_t retryCount, int16_t curRetry, int32_t recordCount) {
  // Kept for OnProgressTotal, whose event does not carry the record count.
  passRecords_ = recordCount;
  if (!view_.HasProgressWindow()) {
    view_.CreateProgressWindow();
  } else {
    view_.SetProgressCaption("Sending mail...");
  }
  view_.ResetProgressBars(recordCount);
  if (curRetry == 1) {
    sending_ = true;
    // The progress window appears only if the main frame is visible at this moment.
    view_.ShowProgressWindow(view_.FrameVisible());
    view_.ShowOutputBar();
    view_.SetStatusBarMode(true);
    view_.ClearSendLog();
    view_.AppendSendLog("Log started", kBlack, true);
    view_.AppendSendLog("Start sending...", kDarkGreen, true);
    // The view returns the path of a log file that could not be written, or an empty text when
    // there is nothing to report.
    if (const std::string log = view_.SendLogFileProblem(); !log.empty())
      view_.AppendSendLog(SendLogNotWrittenLine(log), kDarkRed, true);
  }
  if (!IsLocalHost(info_.HostName())) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Retry %d of %d", curRetry, retryCount);
    view_.SetRetryLabel(buf);
    view_.AppendSendLog(std::string("-------- ") + buf + " -------- ", kBlack, false);
  } else {
    view_.SetRetryLabel("");
  }
  view_.RefreshPreviewIfActive();
}

void SendFeedback::OnSendProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal) {
  view_.SetThreadBar(thread, bytesSent, bytesTotal);
}

void SendFeedback::OnProgressTotal(int16_t thread, int16_t errCode, const std::string& message) {
  // The new position of the overall bar also feeds the status bar, so the two show the same
  // progress.
  const int32_t pos = view_.StepOverallBar();
  view_.SetStatusProgress(pos, passRecords_);
  view_.SetThreadBar(thread, 0, 0);
  view_.AppendSendLog(RecordLine(message), errCode == seSuccess ? kBlack : kDarkRed, true);
}

void SendFeedback::OnSendComplete() {
  sending_ = false;
  view_.ShowProgressWindow(false);
  view_.ResetStatusProgress();
  view_.SetStatusBarMode(false);
  view_.AppendSendLog("Complete.", kDarkGreen, true);
  const RunStatistics stats = info_.Statistics();
  // The host is asked for again here, and it decides which form the statistics take.
  for (const std::string& line : StatisticsLines(stats, IsLocalHost(info_.HostName())))
    view_.AppendSendLog(line, kNavy, false);
  view_.AppendSendLog("Saving results...", kDarkGreen, true);
  // The engine tells why its results file could not be created or written
  // to its end (the scheduler's run report shows the same text).
  const std::string resultsError = info_.ResultsFileError();
  // An empty text means that the results file is complete. The flag outlives this call, while the
  // log shows either the error or "Done.".
  resultsLost_ = !resultsError.empty();
  if (resultsLost_)
    view_.AppendSendLog(resultsError, kDarkRed, true);
  else
    view_.AppendSendLog("Done.", kDarkGreen, true);
  view_.AppendSendLog("Log finished", kBlack, true);
  view_.RefreshPreviewIfActive();
}

HRESULT SendEventSink::GetIDsOfNames(const std::u16string& name, DISPID* id) {
  if (!id) return E_POINTER;
  using namespace dispid::KvSmtpClientEvents;
  struct Entry {
    const char16_t* name;
    DISPID id;
  };
  static constexpr Entry kNames[] = {{u"OnSendStart", OnSendStart},
                                     {u"OnSendProgressThread", OnProgressThread},
                                     {u"OnProgressTotal", OnProgressTotal},
                                     {u"OnSendComplete", OnSendComplete}};
  for (const Entry& e : kNames) {
    // Names are matched without regard to ASCII case, as callers of a dispatch interface expect.
    if (kv::text::EqualsNoCaseAscii(name, e.name)) {
      *id = e.id;
      return S_OK;
    }
  }
  *id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// The arguments stand in declaration order, args[0] being the first parameter, unlike the reversed
// array of a COM DISPPARAMS. The call flags and the result are ignored.
HRESULT SendEventSink::Invoke(DISPID id, WORD, std::vector<Variant>& args, Variant*) {
  using namespace dispid::KvSmtpClientEvents;
  int32_t a = 0, b = 0, c = 0;
  switch (id) {
    case OnSendStart:
      // Count and types are checked before anything is passed on, so a malformed event changes
      // nothing in the view.
      if (args.size() != 3 || !ArgNumber(args[0], &a) || !ArgNumber(args[1], &b) || !ArgNumber(args[2], &c))
        return DISP_E_TYPEMISMATCH;
      // Without a receiver the event is still accepted and answered with S_OK.
      if (feedback_) feedback_->OnSendStart(static_cast<int16_t>(a), static_cast<int16_t>(b), c);
      return S_OK;
    case OnProgressThread:
      if (args.size() != 3 || !ArgNumber(args[0], &a) || !ArgNumber(args[1], &b) || !ArgNumber(args[2], &c))
        return DISP_E_TYPEMISMATCH;
      if (feedback_) feedback_->OnSendProgressThread(static_cast<int16_t>(a), b, c);
      return S_OK;
    case OnProgressTotal:
      // The message must be a BSTR, since bstrVal is read from it below; numbers are not converted
      // to text.
      if (args.size() != 3 || !ArgNumber(args[0], &a) || !ArgNumber(args[1], &b) || args[2].vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
      if (feedback_)
        feedback_->OnProgressTotal(static_cast<int16_t>(a), static_cast<int16_t>(b),
                                   kv::text::Utf16ToUtf8(args[2].bstrVal.view()));
      return S_OK;
    case OnSendComplete:
      if (feedback_) feedback_->OnSendComplete();
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace kv::mailer
