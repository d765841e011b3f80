// The queue on disk: RootPath + "Que/". Every file of that folder is one
// complete queue entry. Messages being received and entries being written
// live in "Que/tmp/" until they are whole and fsynced; then they are renamed
// into "Que/" and the folder is fsynced. Leftovers in "Que/tmp/" are the
// remains of an interrupted reception and are discarded at start.
#pragma once
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "relay/server/queue_store.h"

namespace kv::relay {

class DiskQueueStore final : public QueueStore {
 public:
  // `rootPath` ends with '/'. `log` receives the relay-log lines.
  DiskQueueStore(std::string rootPath, uint32_t retryInterval, Clock clock, LogFn log);
  ~DiskQueueStore() override;

  std::unique_ptr<IncomingMessage> Begin(std::string* error) override;
  std::unique_ptr<QueueEntry> NextDue() override;
  std::vector<std::string> List() override;

  // Removes everything in "Que/tmp/" (call once at start, before any session).
  void DiscardIncomplete();
  const std::string& queueDir() const { return queueDir_; }
  const std::string& tmpDir() const { return tmpDir_; }

  // How often and how long a failing rename into the queue is retried before
  // the message is refused instead.
  void SetRenameRetry(int attempts, std::chrono::milliseconds pause) {
    renameAttempts_ = attempts;
    renamePause_ = pause;
  }

 private:
  class Entry;
  class Incoming;
  friend class Entry;
  friend class Incoming;
  void EnsureDirs();
  std::vector<std::string> ListFiles(const std::string& dir);
  void Release(const std::string& name);
  void Log(const std::string& text) {
    if (log_) log_(text);
  }

  std::string root_, queueDir_, tmpDir_;
  uint32_t retryInterval_;
  Clock clock_;
  LogFn log_;
  int renameAttempts_ = 50;
  std::chrono::milliseconds renamePause_{100};
  std::mutex mu_;                 // the queue lock: scans, number choice, renames, claims
  std::set<std::string> claimed_;  // entries held by a delivery
};

}  // namespace kv::relay
