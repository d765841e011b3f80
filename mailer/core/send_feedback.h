// What a run of the sending engine shows in the main frame: the progress
// window, the status bar's progress pane, the coloured Send Log lines and
// the run's statistics. SendFeedback holds the rules and the texts; the
// frame implements ISendFeedbackView (only binds controls) and IRunInfo
// reads the engine. SendEventSink is the COM sink advised on the client: it
// turns the engine's events (delivered on the thread that created the
// client, through its event queue) into SendFeedback calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/document/session.h"
#include "platform/com/object.h"

namespace kv::mailer {

struct LogColour {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const LogColour&, const LogColour&) = default;
};
inline constexpr LogColour kBlack{0, 0, 0};
inline constexpr LogColour kDarkRed{128, 0, 0};
inline constexpr LogColour kDarkGreen{0, 128, 0};
inline constexpr LogColour kNavy{0, 0, 128};

class ISendFeedbackView {
 public:
  virtual ~ISendFeedbackView() = default;
  virtual bool FrameVisible() const = 0;
  // Progress window: created on the first run and kept.
  virtual bool HasProgressWindow() const = 0;
  virtual void CreateProgressWindow() = 0;
  virtual void SetProgressCaption(const std::string& caption) = 0;
  virtual void ResetProgressBars(int32_t recordCount) = 0;
  virtual void ShowProgressWindow(bool show) = 0;
  // The retry label; an empty text hides it.
  virtual void SetRetryLabel(const std::string& text) = 0;
  // Steps the overall bar by one and returns its position.
  virtual int32_t StepOverallBar() = 0;
  // Bar of worker `thread`; an index without a bar is ignored.
  virtual void SetThreadBar(int thread, int32_t position, int32_t total) = 0;

  virtual void ShowOutputBar() = 0;
  virtual void SetStatusBarMode(bool sending) = 0;
  virtual void SetStatusProgress(int32_t position, int32_t total) = 0;
  virtual void ResetStatusProgress() = 0;

  virtual void ClearSendLog() = 0;
  // Appends one line; `timed` lines get the "[date time] " prefix.
  virtual void AppendSendLog(const std::string& text, LogColour colour, bool timed) = 0;
  // Runs the preview's activation again when it is the active page.
  virtual void RefreshPreviewIfActive() = 0;
  // The send log file's path when the Send Log is not being written to it
  // (it could not be opened); "" when it is, or when the user turned it off.
  virtual std::string SendLogFileProblem() const { return ""; }
};

struct RunStatistics {
  int32_t recordCount = 0;  // the data source's RecordCount
  int32_t prepared = 0, parsed = 0, sent = 0;
  int32_t failedAttachments = 0, failedConnection = 0, failedTransmission = 0;
};

class IRunInfo {
 public:
  virtual ~IRunInfo() = default;
  virtual std::string HostName() = 0;
  virtual RunStatistics Statistics() = 0;
  // Why the run's results file is missing or incomplete, as the engine
  // tells it at the run's end (the client's LogFileError); "" when it was
  // written whole or none was asked for.
  virtual std::string ResultsFileError() { return ""; }
};

// IRunInfo over the engine's client and project.
class EngineRunInfo final : public IRunInfo {
 public:
  EngineRunInfo(IKvSmtpClient* client, IKvProject* project) : client_(client), project_(project) {}
  // Over the session's client and project.
  explicit EngineRunInfo(const document::Session& session) : EngineRunInfo(session.client(), session.project()) {}
  std::string HostName() override;
  RunStatistics Statistics() override;
  std::string ResultsFileError() override;

 private:
  IKvSmtpClient* client_;
  IKvProject* project_;
};

// True for the local relay's host, "localhost" in any case.
bool IsLocalHost(const std::string& host);
// The Send Log text of a record's result: the tab of the first ",\t"
// becomes a space.
std::string RecordLine(const std::string& message);
// The statistics block, navy and untimed, in order.
std::vector<std::string> StatisticsLines(const RunStatistics& s, bool localHost);
// The Send Log line of a send log file that cannot be written.
std::string SendLogNotWrittenLine(const std::string& path);

class SendFeedback {
 public:
  SendFeedback(ISendFeedbackView& view, IRunInfo& info) : view_(view), info_(info) {}

  void OnSendStart(int16_t retryCount, int16_t curRetry, int32_t recordCount);
  void OnSendProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal);
  void OnProgressTotal(int16_t thread, int16_t errCode, const std::string& message);
  void OnSendComplete();

  // The current pass's record count (the total of the status-bar pane).
  int32_t passRecordCount() const { return passRecords_; }
  bool sending() const { return sending_; }
  // The last run's results file was asked for and not written whole.
  bool resultsLost() const { return resultsLost_; }

 private:
  ISendFeedbackView& view_;
  IRunInfo& info_;
  int32_t passRecords_ = 0;
  bool sending_ = false;
  bool resultsLost_ = false;
};

// The engine's event sink: IDispatch for _IKvSmtpClientEvents, forwarding
// to a SendFeedback that must outlive its advise.
class SendEventSink final : public ComObject<SendEventSink, _IKvSmtpClientEvents> {
 public:
  explicit SendEventSink(SendFeedback* feedback) : feedback_(feedback) {}
  // Stops forwarding (for a frame that goes away before the unadvise).
  void Detach() { feedback_ = nullptr; }

  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) override;

 private:
  SendFeedback* feedback_;
};

}  // namespace kv::mailer
