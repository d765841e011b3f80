// Outbound side of the relay: a dispatcher thread picks due queue entries and
// hands each to a delivery thread of its own (at most MaxOut at once; the
// threads of finished deliveries wait a while for the next ones). A
// delivery finds the recipient domain's mail exchangers through the
// configured DNS servers, passes the message to the first one that takes a
// connection (RFC 5321 5.1: lowest preference first), and books the outcome:
// delivered or given up -> a result line in the results file named by the
// entry itself; a failed attempt -> counted in the entry, retried later;
// given up -> also a line in LOGS/<project identifier>.csv, written before
// the entry goes.
//
// A shortage here (descriptors, memory, disk space: EMFILE, ENFILE, ENOMEM,
// ENOBUFS, ENOSPC) while a delivery opens what it needs is a local
// temporary failure: it says nothing about the message, so the entry goes
// back to the queue uncounted, and the dispatcher pauses and lets fewer
// deliveries run at once, growing back to MaxOut as deliveries end well.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sys/thread_pool.h"
#include "relay/server/queue_store.h"
#include "relay/server/relay_log.h"
#include "relay/server/relay_settings.h"

namespace kv::net {
class LineReader;
class Socket;
}  // namespace kv::net

namespace kv::relay {

// Results of DeliveryDispatcher::smtpTransaction.
enum SmtpTransactionResult : int {
  kTransactionDelivered = 0,
  kTransactionNoConnection = 1,
  kTransactionHeloRefused = 2,
  kTransactionMailRefused = 3,
  kTransactionRcptRefused = 4,
  kTransactionDataRefused = 5,  // DATA refused or the message not accepted
  // The greeting or a reply did not come in time. The dialogue cannot go on
  // (a late reply would be taken for the next command's), so the attempt
  // ends as a remote server error and is retried.
  kTransactionNoReply = 6,
  // This machine had no descriptor, memory or buffer for the dialogue:
  // nothing was decided, the attempt does not count.
  kTransactionLocalShortage = 7,
};

// How one delivery ended.
enum class DeliveryOutcome {
  Delivered,
  FailedAttempt,  // counted in the entry
  GivenUp,        // failure line and result line written, entry removed
  Requeued,       // back to the queue uncounted: a local failure, or the stop
};

// The domain of an address: the text after its first '@' without a final
// '>'; empty when there is no '@'.
std::string RecipientDomain(std::string_view address);

// Result code of a message given up after its last failed attempt: failure
// type 1 -> 6 (connection failed), 2 to 5 -> 7 (transmission failed), any
// other -> 1.
int GiveUpResultCode(uint32_t failureType);

// One whole SMTP reply through the platform's reply reader (at most 100
// lines). Returns the code of the last line, 0 when no whole reply could be
// read. Every line goes to `log` as "- <line>".
int ReadReplyCode(net::LineReader& reader, std::chrono::milliseconds timeout, const LogFn& log);

class DeliveryDispatcher {
 public:
  DeliveryDispatcher(const RelaySettings& settings, QueueStore& store, LogFn log,
                     std::function<void()> trimLog = {}, Clock clock = SystemSeconds);
  ~DeliveryDispatcher();
  DeliveryDispatcher(const DeliveryDispatcher&) = delete;
  DeliveryDispatcher& operator=(const DeliveryDispatcher&) = delete;

  // Starts the dispatcher thread; 0, or 1 when it cannot start. A second
  // call does nothing.
  int start();
  // Stops picking, waits up to `grace` for the running deliveries, then cuts
  // their connections and joins every thread. Entries whose delivery was cut
  // go back to the queue uncounted.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(10000));

  // Deliveries running now.
  size_t running() const;

  // One delivery attempt of a claimed entry, on the calling thread.
  DeliveryOutcome deliverMessage(std::unique_ptr<QueueEntry> entry);

  // The SMTP dialogue with one mail exchanger: `address` when known, else
  // `host` resolved by the system. Sends the entry's message from its start.
  // kTransactionLocalShortage comes with its reason in *shortage.
  int smtpTransaction(QueueEntry& entry, const std::string& host, const std::string& address,
                      const std::string& recipient, const std::string& sender, std::string* shortage = nullptr);

  // The most deliveries the dispatcher starts at once now: MaxOut, less
  // after a local shortage.
  size_t limit() const;

  // Tuning for tests; the defaults are the relay's.
  struct Timing {
    std::chrono::milliseconds idlePause{5000};      // nothing due, or MaxOut deliveries run
    std::chrono::milliseconds smtpTimeout{30000};   // connect, each send and each reply
    int dnsTimeoutMs = 15000;
    // A failed entry is not tried again sooner than this after its last
    // attempt, whatever RetryInterval says, so RetryInterval 0 cannot make
    // the relay hammer a failing exchanger back to back.
    uint32_t minRetrySpacingSeconds = 5;
    // After a local shortage no delivery starts for this long; the pause
    // doubles with each shortage that follows the end of the last pause, up
    // to the longest, and starts over once a delivery ends well.
    std::chrono::milliseconds shortagePause{500};
    std::chrono::milliseconds longestShortagePause{30000};
  };
  void setTiming(const Timing& t) { timing_ = t; }

 private:
  void dispatchThread();
  void writeLog(const std::string& text) const {
    if (log_) log_(text);
  }
  // The mail exchangers of `domain` in the order to try. False: domain not
  // found, or, with *shortage set, no lookup could be made for lack of
  // descriptors or memory here.
  bool lookUpExchangers(const std::string& domain, std::vector<std::pair<std::string, std::string>>* targets,
                        std::string* shortage);
  // A local shortage met by a delivery or by the dispatcher itself: fewer
  // deliveries at once and a pause before the next one starts. Shortages
  // met during the pause belong to the same one.
  void noteShortage(const std::string& why);
  // A delivery ended without a shortage: one more may run at once, up to
  // MaxOut, and the next shortage starts with the shortest pause.
  void noteDeliveryEnded();
  // Seconds before an entry whose outcome could not be booked is tried again.
  uint32_t retrySpacing() const;
  void registerSocket(net::Socket* s);
  void unregisterSocket(net::Socket* s);

  const RelaySettings& settings_;
  QueueStore& store_;
  LogFn log_;
  std::function<void()> trimLog_;
  Clock clock_;
  Timing timing_;

  std::atomic<bool> stop_{false};
  bool started_ = false;
  std::thread dispatcher_;
  mutable std::mutex mu_;  // guards running_ and sockets_
  std::condition_variable cv_;
  size_t running_ = 0;  // deliveries handed to a thread and not finished
  size_t limit_ = 0;    // deliveries started at most at once now (<= MaxOut)
  std::chrono::steady_clock::time_point resumeAt_{};  // no start before this
  std::chrono::milliseconds shortagePause_{0};         // the last pause; 0: none since a good end
  std::vector<net::Socket*> sockets_;
  kv::sys::ThreadPool threads_;
  bool queued_ = false;  // under mu_: new entries since the last pick
};

}  // namespace kv::relay
