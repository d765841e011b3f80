// One check of the bounce mailbox: log in, read every message, recognise
// unsubscribe requests and returned mail, append the address with its kind
// to the exclusion list, delete the recognised messages, log every step.
// The window binds through ICheckerWindow and ILogView; without them the
// check runs headless.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checker/core/checker_log.h"
#include "checker/core/mail_text.h"
#include "platform/net/pop3.h"

namespace kv::checker {

// Texts of the check run (log lines and failures).
namespace text {
inline constexpr const char* kStartingLog = "----------------- Starting Log... -----------------";    // 63000
inline constexpr const char* kLogFinished = "----------------- Log Finished -----------------";       // 63001
inline constexpr const char* kConnecting = "Connecting to '%s' ...";                                 // 63002
inline constexpr const char* kConnected = "Connected.";                                              // 63003
inline constexpr const char* kUnableToConnect = "Unable to connect";                                 // 63004
inline constexpr const char* kRetrievingInfo = "Retrieving server information...";                   // 63005
inline constexpr const char* kMessagesOnServer = "%d messages on server, %d bytes total";             // 63006
inline constexpr const char* kNoServerInfo = "Unable to retrieve server info";                       // 63007
inline constexpr const char* kNoMessages = "There are no messages on server - nothing to process";   // 63008
inline constexpr const char* kProcessing = "Processing message %d of %d ...";                        // 63009
inline constexpr const char* kNoHeader = "Unable to get message header";                             // 63010
inline constexpr const char* kDisconnected = "Disconnected";                                         // 63011
inline constexpr const char* kNoExclusionList = "Unable to open exclusion list file for writing";    // 63012
inline constexpr const char* kFoundInSubject =
    "Found '%s' in subject line, email '%s' appended to exclusion list, message on server marked for deletion";
inline constexpr const char* kAllProcessed = "All messages successfully processed, disconnecting...";  // 63014
inline constexpr const char* kFoundInBody =
    "Found '%s' in email's body, email '%s' appended to exclusion list, message on server marked for deletion";
inline constexpr const char* kFoundMailerHeader =
    "Found Korvo Mailer header in email's body, email '%s' appended to exclusion list, message on server marked "
    "for deletion";
inline constexpr const char* kNoBody = "Unable to get message body";  // 63017
inline constexpr const char* kFoundAttached =
    "Found returned email in attached files, email '%s' appended to exclusion list, message on server marked for "
    "deletion";
inline constexpr const char* kMultipart = "Multipart message. Attachments processing ...";
inline constexpr const char* kUnreadable = "Message %d cannot be read (%s), left on the server";
inline constexpr const char* kAddressPattern =
    "[_a-zA-Z0-9-]+(\\.[_a-zA-Z0-9-]+)*@[a-zA-Z0-9-]+(\\.[a-zA-Z0-9-]+)*";  // 63500
}  // namespace text

// Replaces each "%s" / "%d" in turn by the next argument.
std::string FormatText(std::string_view format, const std::vector<std::string>& args);

inline constexpr const char* kDefaultUnsubscribeWords = "remove;unsubscribe";
inline constexpr const char* kDefaultBouncedWords =
    "Delivery Status Notification;Message Undeliverable;Undeliverable mail;Warning: could not send message for "
    "past 4 hours;Returned mail;Undelivered Mail Returned;failure notice";

struct CheckerSettings {
  bool removeAllMessages = false;
  int32_t interval = 0;  // hours between runs; 0 = one run
  std::string exclusionListFile;
  std::string logFile;
  std::string server;
  std::string login;
  std::string password;
  std::string unsubscribeWords = kDefaultUnsubscribeWords;
  std::string bouncedWords = kDefaultBouncedWords;
  uint16_t port = 110;  // not stored in the configuration file
};

// Receives the findings: the exclusion list file, or a sink in tests.
class IEntrySink {
 public:
  virtual ~IEntrySink() = default;
  // kind is "remove" or "bounce"; false when the entry could not be stored.
  virtual bool Append(const std::string& address, std::string_view kind) = 0;
};

// The exclusion list: one "address,kind" entry per line, CRLF between
// entries and none after the last, only ever appended to.
class CExclusionList : public IEntrySink {
 public:
  ~CExclusionList() override { Close(); }
  bool Open(const std::string& path, std::string* error);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool Append(const std::string& address, std::string_view kind) override;

 private:
  int fd_ = -1;
  std::string path_;
};

// Splits the word text at ";", trims, lower-cases, keeps the non-empty words.
std::vector<std::string> BuildWordList(const std::string& words);
// The first address in `text` (capped at kMaxAddressInput bytes); one with a
// comma is put in double quotes.
bool ExtractEmail(std::string_view text, std::string* address);
// Every address in `text` in order, at most `max`.
std::vector<std::string> ExtractEmails(std::string_view text, size_t max);
inline constexpr size_t kMaxAddressInput = 2048;

// The recognition of one message.
class CMessageChecks {
 public:
  // Limits of the part walk: nesting, the parts visited, and the addresses
  // taken from one message.
  static constexpr int kMaxDepth = 32;
  static constexpr int kMaxVisits = 10000;
  static constexpr size_t kMaxAddresses = 100;
  // Boundary names tried when a body's delimiter lines do not match the
  // declared one.
  static constexpr size_t kMaxDelimiterNames = 16;

  CMessageChecks(std::vector<std::string> words, IEntrySink* sink, CCheckerLog* log)
      : words_(std::move(words)), sink_(sink), log_(log) {}

  // The mailbox's own login: when it is an address, returned mail never puts
  // it on the list.
  void SetOwnAddress(std::string_view login);

  bool CheckHeaders(const CMailText& message);
  bool CheckBody(const CMailText& message);
  // Walks the body parts of the multipart `text` delimited by `boundary`;
  // `message` gives the From header for an unsubscribe request and the
  // X-Failed-Recipients header for returned mail.
  bool WalkMimeParts(std::string_view text, std::string_view boundary, const CMailText& message);

 private:
  struct Findings;
  bool CheckBodyAt(const CMailText& message, int depth);
  bool CheckRewrappedReport(const CMailText& message, bool* decided);
  bool Walk(std::string_view text, std::string_view boundary, int depth, Findings& found);
  bool BounceOrRemove(const Findings& found, const CMailText& message);
  std::vector<std::string> NamedInReport(const std::vector<std::string>& named, const CMailText& message,
                                         const std::string& copySender) const;
  std::vector<std::string> Bounced(std::vector<std::string> candidates, const std::string& copySender,
                                   bool all) const;
  bool ReportBounces(const std::vector<std::string>& addresses, const char* logFormat);
  bool ReportRemove(const std::string& word, const CMailText& message);
  const std::string* FindWord(std::string_view lowered) const;
  bool Report(const std::string& address, std::string_view kind, const std::string& logLine);
  void LogLine(const std::string& line);

  std::vector<std::string> words_;
  size_t longestWord_ = 0;
  IEntrySink* sink_;
  CCheckerLog* log_;
  std::string ownAddress_;  // lower case; empty when the login is no address
  int visits_ = 0;
  bool returnedOnly_ = false;  // the walk looks for returned mail alone
};

// The window's side of a run. Calls come from the worker thread; the window
// forwards them to its own thread without waiting.
class ICheckerWindow {
 public:
  virtual ~ICheckerWindow() = default;
  // running: Start/Stop reads "&Stop" and Pause is enabled; else "&Start" and
  // Pause disabled.
  virtual void SetRunButtons(bool running) = 0;
  // The error box of the first run after Start.
  virtual void ShowError(const std::string& text) = 0;
  // The worker thread is about to return (after its last run, or stopped):
  // joining it no longer waits.
  virtual void WorkerEnded() {}
};

class CMailboxChecker {
 public:
  // Longest sleep between runs, in hours (the Setup page's range).
  static constexpr int32_t kMaxIntervalHours = 99;

  CMailboxChecker(ICheckerWindow* window, ILogView* view);
  ~CMailboxChecker();
  CMailboxChecker(const CMailboxChecker&) = delete;
  CMailboxChecker& operator=(const CMailboxChecker&) = delete;

  // The settings a run copies at its start; the window may change them any time.
  void SetSettings(const CheckerSettings& s);
  CheckerSettings Settings() const;

  // Ends a worker that exists, then starts one: a run, then a sleep of the
  // interval and another run, while the interval is not 0.
  void Start();
  // Ends the worker where it stands: an abandoned run sends nothing more
  // (no QUIT, so nothing is deleted) and logs nothing more.
  void Stop();
  // Stop without waiting: the worker is told to end and its connection is
  // woken; ICheckerWindow::WorkerEnded tells when Join no longer waits.
  void RequestStop();
  // Holds the worker at its next step (between messages, during the sleep)
  // until Resume or Stop.
  void Pause();
  void Resume();
  bool IsIdle() const { return idle_; }
  bool IsPaused() const { return paused_; }
  bool HasWorker() const { return worker_.joinable(); }
  // The worker thread has returned (or none was started).
  bool WorkerHasEnded() const { return ended_; }
  // Waits until the worker has ended by itself (interval 0); for tests.
  void Join();

  // One run on the calling thread.
  void RunMailboxCheck();
  CCheckerLog& Log() { return log_; }
  void SetPop3Timeout(std::chrono::milliseconds t) { pop3Timeout_ = t; }

 private:
  void CheckThreadProc(int32_t interval);
  void FinishCheck();
  void FailRun(const char* failureText, const std::string& cause);
  void Abandon();
  bool Checkpoint();
  bool Stopping() const { return stop_; }
  // After message `n` could not be read: logged, and the run goes on over
  // a new session in which the messages of `marked` are marked again.
  // False when the run ended (failed or stopped).
  bool SkipUnreadable(int32_t n, const CheckerSettings& settings, const std::vector<int32_t>& marked);
  std::string ConnectionCause() const;

  ICheckerWindow* window_;
  CCheckerLog log_;
  mutable std::mutex settingsMu_;
  CheckerSettings settings_;

  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> idle_{true};
  std::atomic<bool> errorBox_{false};
  std::atomic<bool> ended_{true};
  std::mutex waitMu_;
  std::condition_variable wake_;

  std::mutex connMu_;  // guards conn_ against Stop from the window's thread
  std::unique_ptr<kv::net::CPop3Connection> conn_;
  CExclusionList exclusion_;
  std::chrono::milliseconds pop3Timeout_ = kv::net::CPop3Connection::kDefaultTimeout;
};

}  // namespace kv::checker
