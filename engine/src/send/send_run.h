// One send of KvSmtpClient: the manager thread, its passes of worker
// threads, the cursor, the retry list, the booking of results and the
// results file.
//
// The work on a single record is split between the run and a record worker
// (IRecordWorker), the one seam through which the run drives composition and
// transmission:
//
//   worker thread, for each record:
//     [client mutex]  end of data?  -> stop
//                     position := AbsolutePosition
//                     IRecordWorker::Compose(job)      <- the seam
//                     advance the cursor, count the statistics
//     [no lock]       unless a test run and when Compose gave 0:
//                     IRecordWorker::Transmit(job)     <- the seam
//                     success text, statSent
//                     IRecordWorker::Finish()          <- the seam
//     [client mutex]  book: retry list, results map, success line,
//                     progress notice
//
// The engine's own record worker (composition into a CMailMessage and
// transmission through CSmtpWorkerSocket) is made by
// CreateEngineRecordWorker(); tests hand the client a factory of their own.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/KvEngineLib.h"
#include "engine/src/events/smtp_events.h"
#include "engine/src/mime/attachment_cache.h"
#include "engine/src/send/address_list.h"
#include "engine/src/send/results_file.h"
#include "engine/src/smtp/smtp_socket.h"

namespace kv::engine {

// The client's settings as a run sees them: copied when SendMail starts the
// run, so that the host may change the properties meanwhile without
// touching the run.
struct SendSettings {
  int16_t threadCount = 10;
  int windowsPriority = 1;  // tpAboveNormal
  int16_t retryCount = 3;
  LONG resendDelay = 60;
  VARIANT_BOOL processAllRecords = VARIANT_TRUE;  // kept as the host gave it
  std::u16string hostName = u"localhost";
  bool concatLines = false;
  int16_t wrapText = 0;
  std::u16string excludeListFile;
  std::u16string includeListFileName;
  bool disableDuplicates = false;
  std::u16string charset;
  bool encodeHeaders = true;
  std::u16string user;
  std::u16string password;
  std::u16string testEmail;
  std::u16string logFile;
  int32_t proxyType = proxyNone;
  std::u16string proxyHost;
  int16_t proxyPort = 0;
  std::u16string proxyUser;
  std::u16string proxyPwd;
  int16_t smtpPort = 25;
  int16_t timeout = 60;

  bool AllRecords() const { return processAllRecords != 0; }
  // "localhost" in any letter case sends through the local relay.
  bool HostIsLocal() const;
};

// What the client object keeps across runs and shares with the run in
// progress. The client outlives every run: it stops and joins a run before
// it goes.
struct ClientShared {
  std::mutex mutex;  // the client mutex: composition and booking
  std::atomic<LONG> statPrepared{0};
  std::atomic<LONG> statParsed{0};
  std::atomic<LONG> statSent{0};
  // Address (exact text) to its last non-zero result, ordered by character
  // codes; under `mutex`; kept until the next run for statGetFailed.
  std::map<std::u16string, int> results;
  std::atomic<bool> isSending{false};
  // Why the last run's results file is missing or incomplete ("" when it
  // was written whole or none was asked for): set by the run before its
  // completion notice, emptied by SendMail. A lock of its own, so that the
  // host never waits for a worker's composition to read it.
  std::mutex logFileErrorMu;
  std::u16string logFileError;
  SmtpClientEventWindow* events = nullptr;
  std::map<std::u16string, int> charsets;  // fixed once the client is built
};

constexpr int kEndOfData = -1;

// The description of the calling thread's error object (read and cleared),
// or a text for `hr` when there is none.
std::u16string ThreadErrorText(HRESULT hr);

// One record in a worker's hands.
struct RecordJob {
  LONG position = -1;        // AbsolutePosition when the composition began
  int result = seParse;      // SmtpErrorEnum, or kEndOfData
  std::u16string address;    // the recipient address as read from the record
  std::u16string text;       // result text for the progress notice
  // False for a record the cursor could not read (or the end of a pass the
  // cursor could not go on with): there is no address to book it under.
  bool read = true;
};

class SendRun;

struct WorkerStart {
  SendRun* run;
  int16_t index;  // 0 .. workers - 1 within a pass
  IKvProject* project;
  IKvDataProvider* provider;
};

// The per-record work of one worker thread. One object per worker thread,
// made on that thread and destroyed there when the worker ends.
class IRecordWorker {
 public:
  virtual ~IRecordWorker() = default;
  // Called with the client mutex held and the data source on the record.
  // Reads the recipient into job.address and composes the message; checks
  // duplicates (SendRun::TakeDuplicate), the filter and the address lists
  // (SendRun::ListsAdmit) on the way. Sets job.result to 0 when the message
  // is ready to go, else the failure code and job.text. Must not move the
  // cursor; the run does that.
  virtual void Compose(RecordJob& job) = 0;
  // Called without the lock, after Compose gave 0, never on a test run:
  // connects and transmits. Leaves job.result 0 on success, else sets
  // seConnect, seTransmit or seCancelled (when SendRun::StopRequested())
  // and job.text.
  virtual void Transmit(RecordJob& job) = 0;
  // Called after every record, whatever happened: ends an open SMTP
  // dialogue and drops the message.
  virtual void Finish() {}
};

using RecordWorkerFactory = std::function<std::unique_ptr<IRecordWorker>(const WorkerStart&)>;

// The engine's own record worker.
std::unique_ptr<IRecordWorker> CreateEngineRecordWorker(const WorkerStart& start);

class SendRun final : public SmtpSendingClient {
 public:
  SendRun(ClientShared& shared, SendSettings settings, bool testRun, ComPtr<IKvProject> project,
          std::vector<std::u16string> includeList, std::vector<std::u16string> excludeList,
          RecordWorkerFactory factory);
  ~SendRun();
  SendRun(const SendRun&) = delete;
  SendRun& operator=(const SendRun&) = delete;

  // Starts the manager thread; throws std::system_error when it cannot.
  void Start();
  // Sets the stop flag and ends a resend wait at once. Any thread.
  void RequestStop();
  // Waits for the manager thread (and so for every worker).
  void Join();

  // ---- for record workers ----
  const SendSettings& settings() const { return settings_; }
  bool testRun() const { return testRun_; }
  // 1 for the first pass, 2 and up for the retry passes.
  int pass() const { return pass_.load(); }
  ClientShared& shared() { return shared_; }
  const std::map<std::u16string, int>& charsets() const { return shared_.charsets; }
  // With DisableDuplicates (under the client mutex): true when the address,
  // without letter case, was composed before in this pass; otherwise it is
  // recorded and false. Always false without DisableDuplicates.
  bool TakeDuplicate(std::u16string_view address);
  // False when a send-only list is set and does not hold the address, or
  // the do-not-send list holds it (letter case ignored).
  bool ListsAdmit(std::u16string_view address) const;
  // The run's encoded attachments, shared by its workers (any thread).
  AttachmentCache& attachmentCache() { return attachments_; }

  // SmtpSendingClient
  bool StopRequested() const override { return stop_.load(); }
  void PostProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal) override;
  void PostProgressThreads(int16_t thread, std::span<const int32_t> bytesSent, int32_t bytesTotal) override;

 private:
  void Manager();
  void ManagerSteps(bool* remembered, LONG* rememberedPos);
  void RunPass(bool retry, int workers);
  void WorkerMain(int16_t index, bool retry);
  int ProcessRecord(IRecordWorker& worker, int16_t index, bool retry);
  void AdvanceCursor(bool retry, const RecordJob& job);
  // After a move that failed: the record the cursor got onto could not be
  // read, or (when it is on no record after `from`) the cursor cannot go
  // on; kept as the cursor fault, with the data source's reason.
  void NoteCursorFault(HRESULT hr, LONG from);
  // A retry pass's move to the record at `position`; a failure keeps that
  // record as the cursor fault.
  void MoveToRecord(LONG position);
  // Turns the cursor fault into the job's failure and moves on past the
  // unreadable record, or ends the pass.
  void TakeCursorFault(RecordJob& job, bool retry);
  void CountStatistics(int result);
  void Book(const RecordJob& job, int16_t index);
  // Writes one line of the results file. The first line that cannot be
  // written is kept as the run's results file error, which says from where
  // the file is incomplete (`from`: the record whose line is missing, or
  // -1 for the lines written at the end of the run); the run goes on.
  void WriteResultLine(const std::u16string& address, int code, LONG from);
  // True when the stop flag ended the wait.
  bool WaitResend(std::chrono::seconds delay);
  void MoveTo(LONG position);
  void RemoveDoneRetries();

  ClientShared& shared_;
  const SendSettings settings_;
  const bool testRun_;
  ComPtr<IKvProject> project_;
  ComPtr<IKvDataProvider> provider_;
  const AddressSet include_;
  const AddressSet exclude_;
  RecordWorkerFactory factory_;

  std::thread manager_;
  std::atomic<bool> stop_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::atomic<int> pass_{1};

  // Under the client mutex while workers run.
  std::vector<LONG> retryList_;                   // positions; -1 once done
  std::unordered_map<LONG, size_t> retryIndex_;   // position -> its entry
  int retryCursor_ = -1;
  bool endOfData_ = false;  // the pass ends: no more records to take
  // A failed move of the cursor, reported by the next record a worker
  // takes: the record it could not read (position >= 0), or why it could
  // not go on (position -1, which ends the pass).
  struct CursorFault {
    LONG position = -1;
    std::u16string text;
  };
  std::optional<CursorFault> cursorFault_;
  std::unordered_set<std::u16string> duplicates_;
  ResultsFile resultsFile_;
  bool resultsOpen_ = false;
  // Why the results file could not be created or written whole; handed to
  // the client (ClientShared::logFileError) when the run ends.
  std::u16string resultsError_;
  AttachmentCache attachments_;
};

}  // namespace kv::engine
