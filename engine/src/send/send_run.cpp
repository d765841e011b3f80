/*
 * Runs one send on a manager thread: a first pass over the data source, then delayed passes over
 * the records on the retry list, then the failure lines of the results file. The manager joins a
 * pass's workers before it touches the cursor or the lists again. Workers share one cursor, so a
 * record is taken, composed and stepped past under the client mutex, transmitted without it, and
 * booked under it again. A move that fails is kept as a cursor fault, which the next worker to
 * take a record reports instead of composing. RequestStop only raises a flag and wakes the resend
 * wait; Join waits for the end.
 */
#include "engine/src/send/send_run.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/src/errors.h"
#include "engine/src/send/charsets.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

// Only these results put a record on the retry list; a failure such as seParse or seDuplicate does
// not do so by itself.
bool IsRetried(int result) { return result == seNoAttach || result == seConnect || result == seTransmit; }

// A 0-based position as the 1-based record number that users see.
std::u16string RecordNumber(LONG position) { return kv::text::Utf8ToUtf16(std::to_string(position + 1)); }

std::u16string FormatRecordUnreadable(LONG position, const std::u16string& why) {
  return u"Record " + RecordNumber(position) + u" could not be read from the data source: " + why;
}

// Why the results file failed, from the errno its writer kept.
std::u16string ResultsFileWhy(int error) {
  // On Linux EWOULDBLOCK and EAGAIN are the same value, so the EAGAIN that Create sets when errno
  // stayed 0 gets this text too.
  if (error == EWOULDBLOCK) return u"another program kept the file locked";
  // The writer takes nothing but a plain file (no folder, pipe or device).
  if (error == EINVAL) return u"it is not a plain file";
  return kv::text::Utf8ToUtf16(std::error_code(error, std::generic_category()).message());
}

}  // namespace

std::u16string ThreadErrorText(HRESULT hr) {
  ComPtr<IErrorInfo> info;
  Bstr text;
  // GetErrorInfo takes the object off the thread, so a second call for the same failure would find
  // only the text for `hr`. It returns S_FALSE when there is no object.
  if (GetErrorInfo(0, info.ReleaseAndGetAddressOf()) == S_OK && info) info->GetDescription(&text);
  if (!text.empty()) return text.str();
  std::u16string table = MessageTableText(hr);
  return table.empty() ? std::u16string(u"Unspecified error") : table;
}

bool SendSettings::HostIsLocal() const { return kv::text::EqualsNoCaseAscii(hostName, u"localhost"); }

SendRun::SendRun(ClientShared& shared, SendSettings settings, bool testRun, ComPtr<IKvProject> project,
                 std::vector<std::u16string> includeList, std::vector<std::u16string> excludeList,
                 RecordWorkerFactory factory)
    : shared_(shared),
      settings_(std::move(settings)),
      testRun_(testRun),
      project_(std::move(project)),
      include_(includeList, false),
      exclude_(excludeList, true),
      factory_(std::move(factory)) {}

SendRun::~SendRun() { Join(); }

void SendRun::Start() { manager_ = std::thread([this] { Manager(); }); }

void SendRun::RequestStop() {
  // The flag is set before the lock is taken. A waiter that read it as false holds waitMu_ until
  // it sleeps, so the notification cannot fall between its test and its sleep.
  stop_ = true;
  std::lock_guard lk(waitMu_);
  waitCv_.notify_all();
}

void SendRun::Join() {
  // A thread that joins itself would deadlock, so a call made on the manager thread returns
  // without waiting.
  if (manager_.joinable() && manager_.get_id() != std::this_thread::get_id()) manager_.join();
}

bool SendRun::TakeDuplicate(std::u16string_view address) {
  if (!settings_.disableDuplicates) return false;
  // Folded as the do-not-send list folds: ASCII letters only.
  return !duplicates_.insert(kv::text::ToLowerAscii(address)).second;
}

bool SendRun::ListsAdmit(std::u16string_view address) const {
  // An empty list sets no limit. An address on both lists is refused, since the second test still
  // applies.
  if (!include_.empty() && !include_.Contains(address)) return false;
  if (!exclude_.empty() && exclude_.Contains(address)) return false;
  return true;
}

void SendRun::PostProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal) {
  if (shared_.events) shared_.events->PostProgressThread(thread, bytesSent, bytesTotal);
}

void SendRun::PostProgressThreads(int16_t thread, std::span<const int32_t> bytesSent, int32_t bytesTotal) {
  if (shared_.events) shared_.events->PostProgressThreads(thread, bytesSent, bytesTotal);
}

// ---- manager ----

void SendRun::Manager() {
  // These live outside the try block so that the cursor can be put back even when ManagerSteps
  // throws halfway.
  bool remembered = false;
  LONG rememberedPos = 0;
  try {
    ManagerSteps(&remembered, &rememberedPos);
  } catch (...) {
    // An unexpected failure ends the run at once; the steps below still run.
  }
  try {
    if (resultsOpen_) resultsFile_.Close();
    resultsOpen_ = false;
    {
      std::lock_guard lk(shared_.mutex);
      duplicates_.clear();
    }
    if (remembered && provider_) MoveTo(rememberedPos);
  } catch (...) {
  }
  try {
    // Stored before isSending drops and the completion notice goes out, so a host that reacts to
    // either finds the reason in place.
    std::lock_guard lk(shared_.logFileErrorMu);
    shared_.logFileError = resultsError_;
  } catch (...) {
  }
  // The host may start the next run from its OnSendComplete handler: the
  // run counts as ended before the notice goes out.
  shared_.isSending = false;
  if (shared_.events) shared_.events->PostSendComplete();
  provider_.Reset();
  project_.Reset();
}

void SendRun::ManagerSteps(bool* remembered, LONG* rememberedPos) {
  shared_.statSent = 0;
  shared_.statParsed = 0;
  shared_.statPrepared = 0;
  // Without a data source the run ends here with no start notice; Manager still posts the
  // completion.
  if (!project_ || FAILED(project_->get_DataProvider(provider_.ReleaseAndGetAddressOf())) || !provider_) return;

  // Only a run over all records moves away from the host's record, so only then is the position
  // kept for Manager to restore.
  if (settings_.AllRecords()) {
    LONG pos = 0;
    if (SUCCEEDED(provider_->get_AbsolutePosition(&pos))) {
      *rememberedPos = pos;
      *remembered = true;
    }
    if (HRESULT hr = provider_->MoveFirst(); FAILED(hr)) {
      std::lock_guard lk(shared_.mutex);
      NoteCursorFault(hr, -1);
    }
  }
  LONG count = 0;
  if (FAILED(provider_->get_RecordCount(&count))) count = 0;
  pass_ = 1;
  if (shared_.events) shared_.events->PostSendStart(settings_.retryCount, 1, count);

  {
    // cursorFault_ is not reset here: the MoveFirst above may just have set it, and the first
    // worker has to report it.
    std::lock_guard lk(shared_.mutex);
    retryCursor_ = -1;
    shared_.results.clear();
    retryList_.clear();
    retryIndex_.clear();
    duplicates_.clear();
    endOfData_ = false;
  }
  resultsOpen_ = false;
  resultsError_.clear();
  if (!settings_.logFile.empty()) {
    resultsOpen_ = resultsFile_.Create(kv::text::Utf16ToUtf8(settings_.logFile));
    // The run goes on without the file; the host learns why at the end.
    if (!resultsOpen_)
      resultsError_ = u"The results file \"" + settings_.logFile + u"\" could not be created: " +
                      ResultsFileWhy(resultsFile_.error()) + u"; no results were written";
  }

  // With ProcessAllRecords zero every worker of the first pass would send
  // the current record: one worker sends it once.
  int workers = settings_.threadCount;
  if (!settings_.AllRecords() && workers > 1) workers = 1;
  RunPass(false, workers);

  pass_ = 2;
  auto delay = std::chrono::seconds(settings_.resendDelay < 1 ? 1 : settings_.resendDelay);
  // retryCount is the number of passes in all, the first included: with 3, pass_ runs through 2
  // and 3, so a record is tried at most three times.
  while (settings_.retryCount >= pass_) {
    size_t waiting;
    {
      std::lock_guard lk(shared_.mutex);
      waiting = retryList_.size();
      // A fault left over from the pass before must go before MoveToRecord, which may set a new
      // one for the first waiting record.
      cursorFault_.reset();
      if (waiting) MoveToRecord(retryList_.front());
      // Without this, a retried address would meet its own entry from the earlier pass and be
      // refused as a duplicate.
      duplicates_.clear();
    }
    if (waiting == 0) break;
    if (WaitResend(delay)) break;
    if (shared_.events)
      shared_.events->PostSendStart(settings_.retryCount, static_cast<int16_t>(pass_.load()),
                                    static_cast<int32_t>(waiting));
    {
      std::lock_guard lk(shared_.mutex);
      // Matches the move to retryList_.front() above: the cursor already stands on entry 0 when
      // the workers start.
      retryCursor_ = 0;
      endOfData_ = false;
    }
    // No more workers than records: 10 threads with 3 records waiting start 3. A negative thread
    // count becomes 0.
    RunPass(true, static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max<int>(settings_.threadCount, 0)),
                                                    waiting)));
    // Entries may shift only here, with the workers joined; during a pass retryCursor_ and
    // retryIndex_ refer to them by index.
    RemoveDoneRetries();
    ++pass_;
  }

  if (resultsOpen_) {
    std::lock_guard lk(shared_.mutex);
    // What is still in the map are the addresses whose failure no later success removed; they are
    // written in the map's address order.
    for (const auto& [address, code] : shared_.results) WriteResultLine(address, code, -1);
  }
}

bool SendRun::WaitResend(std::chrono::seconds delay) {
  std::unique_lock lk(waitMu_);
  // The predicate is tested before sleeping, so a stop requested during the pass ends the wait at
  // once.
  return waitCv_.wait_until(lk, std::chrono::steady_clock::now() + delay, [this] { return stop_.load(); });
}

void SendRun::MoveTo(LONG position) {
  // Positions before the first and after the last record are not valid
  // targets of AbsolutePosition; they are reached by moving past the ends.
  if (position >= 0) {
    // A failure is not reported: this only restores the host's position after the run. Negative
    // values other than -2 and -3 leave the cursor where it is.
    provider_->put_AbsolutePosition(position);
  } else if (position == -3) {
    if (SUCCEEDED(provider_->MoveLast())) provider_->MoveNext();
  } else if (position == -2) {
    if (SUCCEEDED(provider_->MoveFirst())) provider_->MovePrev();
  }
}

void SendRun::MoveToRecord(LONG position) {
  if (HRESULT hr = provider_->put_AbsolutePosition(position); FAILED(hr))
    cursorFault_ = CursorFault{position, FormatRecordUnreadable(position, ThreadErrorText(hr))};
}

void SendRun::RemoveDoneRetries() {
  std::lock_guard lk(shared_.mutex);
  // For example, {4, -1, 9} becomes {4, 9}, and the index is rebuilt as 4 -> 0 and 9 -> 1.
  retryList_.erase(std::remove(retryList_.begin(), retryList_.end(), -1), retryList_.end());
  retryIndex_.clear();
  for (size_t i = 0; i < retryList_.size(); ++i) retryIndex_[retryList_[i]] = i;
}

void SendRun::RunPass(bool retry, int workers) {
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([this, i, retry] { WorkerMain(static_cast<int16_t>(i), retry); });
    } catch (const std::system_error&) {
      // A worker that cannot be started is left out.
    }
  }
  for (auto& t : threads) t.join();
}

// ---- workers ----

void SendRun::WorkerMain(int16_t index, bool retry) {
  try {
    ApplyThreadPriority(settings_.windowsPriority);
    if (!factory_) return;
    // The worker gets plain pointers; they stay valid because the manager releases its references
    // only after every pass has been joined.
    std::unique_ptr<IRecordWorker> worker = factory_(WorkerStart{this, index, project_.get(), provider_.get()});
    if (!worker) return;
    if (!retry && !settings_.AllRecords()) {
      ProcessRecord(*worker, index, retry);
      return;
    }
    for (;;) {
      int result = ProcessRecord(*worker, index, retry);
      if (result == kEndOfData || result == seCancelled) break;
    }
  } catch (...) {
    // A worker never takes the process down; its pass goes on without it.
  }
}

int SendRun::ProcessRecord(IRecordWorker& worker, int16_t index, bool retry) {
  RecordJob job;
  {
    std::lock_guard lk(shared_.mutex);
    // The fault comes before the end-of-data test, so a failed move is reported even if the cursor
    // now claims to be at the end.
    if (cursorFault_ && !endOfData_) {
      TakeCursorFault(job, retry);
    } else {
      bool end = endOfData_;
      if (!end && settings_.AllRecords()) {
        // Starts as true, and a failed call counts as the end too, so a broken data source cannot
        // keep the workers looping.
        VARIANT_BOOL eof = VARIANT_TRUE;
        if (FAILED(provider_->get_EOF(&eof)) || eof) end = true;
      }
      if (retry && retryCursor_ >= static_cast<int>(retryList_.size())) end = true;
      if (end) {
        job.result = kEndOfData;
      } else {
        LONG pos = -1;
        if (FAILED(provider_->get_AbsolutePosition(&pos))) pos = -1;
        job.position = pos;
        try {
          worker.Compose(job);
        } catch (...) {
          job.result = seParse;
          job.text = FormatMessageText(msg::SmtpParseFailed, u"plain text", u"unexpected failure");
        }
      }
      // Has to follow Compose, which reads the current record, and stay under the same lock, or
      // two workers could take one record.
      AdvanceCursor(retry, job);
      // Retry passes are left out, so a record tried three times is counted once.
      if (!retry) CountStatistics(job.result);
    }
  }

  if (job.result == seSuccess) {
    if (!testRun_) {
      try {
        worker.Transmit(job);
      } catch (...) {
        job.result = seTransmit;
        job.text = FormatMessageText(msg::SmtpTransmitFailed, u"unexpected failure");
      }
    }
    // A test run arrives here without Transmit and so gets the success text and counts in statSent
    // as well.
    if (job.result == seSuccess) {
      job.text = MessageTableText(settings_.HostIsLocal() ? msg::DeliveredLocal : msg::MessageSent);
      ++shared_.statSent;
    }
  }
  try {
    worker.Finish();
  } catch (...) {
  }
  if (job.result == kEndOfData) return kEndOfData;
  Book(job, index);
  return job.result;
}

void SendRun::AdvanceCursor(bool retry, const RecordJob& job) {
  if (!settings_.AllRecords()) {
    // The cursor stays on the one record, so this count alone ends its retry pass: 0 becomes 1,
    // which equals the list size.
    ++retryCursor_;
    return;
  }
  if (!retry) {
    if (job.result == kEndOfData) return;
    if (HRESULT hr = provider_->MoveNext(); FAILED(hr)) NoteCursorFault(hr, job.position);
    return;
  }
  ++retryCursor_;
  if (retryCursor_ < static_cast<int>(retryList_.size())) MoveToRecord(retryList_[static_cast<size_t>(retryCursor_)]);
}

void SendRun::NoteCursorFault(HRESULT hr, LONG from) {
  // Read first, because the call to the data source below could replace the thread's error object.
  const std::u16string why = ThreadErrorText(hr);
  LONG now = -1;
  if (FAILED(provider_->get_AbsolutePosition(&now))) now = -1;
  SetErrorInfo(0, nullptr);
  // With `from` 6, a cursor now on 7 gives the fault "Record 8 could not be read", while one still
  // on 6 gives position -1 and ends the pass.
  if (now >= 0 && now != from) {
    // On a record it could not read: that record fails, the next move
    // goes past it.
    cursorFault_ = CursorFault{now, FormatRecordUnreadable(now, why)};
    return;
  }
  // A cursor that cannot move on would give the same record again and
  // again: the pass ends there, and says so.
  const std::u16string text =
      from >= 0 ? u"The data source could not move on after record " + RecordNumber(from) + u": " + why +
                      u"; the records after it were not sent"
                : u"The data source could not move to its first record: " + why + u"; no record was sent";
  cursorFault_ = CursorFault{-1, text};
}

void SendRun::TakeCursorFault(RecordJob& job, bool retry) {
  CursorFault fault = std::move(*cursorFault_);
  // Emptied before AdvanceCursor runs, since that move can fail as well and leave a fault of its
  // own.
  cursorFault_.reset();
  job.position = fault.position;
  job.result = seParse;
  job.text = std::move(fault.text);
  job.read = false;
  if (fault.position < 0) {
    endOfData_ = true;
    return;
  }
  // An unreadable record existed: it counts as prepared and not parsed.
  AdvanceCursor(retry, job);
  if (!retry) CountStatistics(job.result);
}

void SendRun::CountStatistics(int result) {
  // A filtered record counts in neither figure, a duplicate only as prepared, and seNoAttach as
  // both prepared and parsed.
  if (result != kEndOfData && result != seFilter) ++shared_.statPrepared;
  if (result == seSuccess || result == seNoAttach) ++shared_.statParsed;
}

void SendRun::Book(const RecordJob& job, int16_t index) {
  std::lock_guard lk(shared_.mutex);
  if (job.position >= 0) {
    auto it = retryIndex_.find(job.position);
    if (job.result == seSuccess) {
      if (it != retryIndex_.end()) {
        // Marked rather than erased, because erasing would shift the entries that retryCursor_ and
        // retryIndex_ point at. Success is the only way off the list; a record that fails again
        // keeps its entry.
        retryList_[it->second] = -1;
        retryIndex_.erase(it);
      }
    } else if (IsRetried(job.result) && it == retryIndex_.end()) {
      retryIndex_[job.position] = retryList_.size();
      retryList_.push_back(job.position);
    }
  }
  // The results map belongs to the results file: without one nothing is
  // booked there, and statGetFailed counts nothing. A record that could not
  // be read has no address to book.
  if (resultsOpen_ && job.read) {
    if (job.result != seSuccess) {
      shared_.results[job.address] = job.result;
    } else {
      auto it = shared_.results.find(job.address);
      // If record 1 fails to connect, record 5 with the same address is booked as seDuplicate, and
      // record 1 then succeeds on retry, the duplicate's code stays for the final lines.
      if (it != shared_.results.end() && it->second != seDuplicate) shared_.results.erase(it);
      // For localhost no success line is written here; the relay appends the delivery outcome to
      // the same file.
      if (!settings_.HostIsLocal()) WriteResultLine(job.address, 0, job.position);
    }
  }
  if (shared_.events) {
    std::u16string text = job.address + u",\t" + job.text;
    shared_.events->PostProgressTotal(index, job.result, Bstr(text));
  }
}

void SendRun::WriteResultLine(const std::u16string& address, int code, LONG from) {
  // The append is tried first in any case, so later lines are still written after a failure; only
  // the first reason is kept.
  if (resultsFile_.AppendLine(address, code) || !resultsError_.empty()) return;
  const std::u16string where = from >= 0 ? u"from record " + RecordNumber(from) + u" on"
                                         : std::u16string(u"at the end of the run (the lines of the addresses not sent)");
  resultsError_ = u"The results file \"" + settings_.logFile + u"\" could not be written " + where + u": " +
                  ResultsFileWhy(resultsFile_.error()) + u"; the file is incomplete";
}

}  // namespace kv::engine
