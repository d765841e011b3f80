// The queue on disk: RootPath + "Que/". Every file of that folder is one
// complete queue entry. A message being received is held in memory (a large
// one in a spool file in "Que/tmp/"); its entries are written in "Que/tmp/"
// until they are whole and fsynced, then renamed into "Que/", and the folder
// is fsynced before the commit returns. Leftovers in "Que/tmp/" are the
// remains of an interrupted reception and are discarded at start.
//
// The store keeps an index of the queue in memory: every entry with its
// counters and the time it falls due. It is filled from the folder once, on
// first use, and then follows the store's own changes (entries committed,
// claimed, retried, removed), so picking the next due entry never lists or
// opens the files that are not due. An entry is read from its file only when
// it is picked.
//
// A folder or file the relay cannot write does not make it repeat itself: an
// entry delivered or given up is done even when its file cannot be deleted
// (the store remembers it and deletes the file once it can), and what cannot
// be opened or written is told in the log once, not at every scan.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "relay/server/queue_store.h"

namespace kv::relay {

class DiskQueueStore final : public QueueStore {
 public:
  // `rootPath` ends with '/'. `log` receives the relay-log lines.
  DiskQueueStore(std::string rootPath, uint32_t retryInterval, Clock clock, LogFn log);
  ~DiskQueueStore() override;

  std::unique_ptr<IncomingMessage> Begin(std::string* error) override;
  std::unique_ptr<QueueEntry> NextDue(std::string* shortage = nullptr) override;
  std::vector<std::string> List() override;
  // Space in the queue folder's file system that unprivileged writers may
  // use.
  std::optional<uint64_t> FreeBytes() override;
  // Whether this process can write "Que/" and "Que/tmp/". Told in the log
  // when that changes: once when they cannot be written (with the reason),
  // once when they can again.
  bool CanStore(std::string* why) override;

  // How often, at most, a pick deletes again the files of done entries and
  // looks whether the queue folders can be written.
  static constexpr uint32_t kMaintenanceSeconds = 5;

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
  // Makes the folders when they are missing; false (logged, with the reason)
  // when "Que/tmp/" is not a folder that can be used.
  bool CheckTmpDir(std::string* error);
  // The plain files of `dir`; `error`, when given, gets the errno of a
  // folder that cannot be read (0 when it could).
  std::vector<std::string> ListFiles(const std::string& dir, int* error = nullptr);
  // Fills the index from the folder the first time it is needed (queue lock
  // held).
  void EnsureLoaded();
  // Files an unclaimed entry under its due time, not before `notBefore`
  // (queue lock held).
  void Schedule(const std::string& name, uint32_t time, uint32_t attempts, uint32_t notBefore = 0);
  // A file as the store tells it from another put under the same name: its
  // inode, and its last change of content (an inode number may be used
  // again once the file is gone; nobody writes a done entry's file).
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static FileIdentity IdentityOf(const struct stat& st);
  // How a claimed entry comes back from its delivery.
  struct Returned {
    bool removed = false;  // its file is gone
    bool done = false;     // delivered or given up: never handed out again
    bool identityKnown = false;
    FileIdentity identity{};  // of the done file
    int removeError = 0;    // why its file could not be deleted
    uint32_t time = 0, attempts = 0, notBefore = 0;
  };
  // A claimed entry goes back to the queue with its counters, is kept aside
  // as done while its file remains, or leaves the index when its file was
  // deleted.
  void Release(const std::string& name, const Returned& r);
  // At most once every kMaintenanceSeconds, from a pick (queue lock held):
  // deletes the files of done entries that remain, and looks whether the
  // queue folders can be written.
  void Maintain(uint32_t now);
  void DeleteDoneFiles();
  // 0 when "Que/" and "Que/tmp/" can be written, else the errno that says
  // why not, with the folder in *dir.
  int FolderError(std::string* dir);
  // Logs a change of FolderError().
  void NoteFolderState(int error, const std::string& dir);
  // Waits until the queue folder has been fsynced by a sync that started
  // after the caller's renames (`ticket` from BeginDirSync). Concurrent
  // committers share one fsync. False when that fsync failed.
  uint64_t BeginDirSync();
  bool WaitDirSync(uint64_t ticket, int* error);
  void Log(const std::string& text) {
    if (log_) log_(text);
  }

  std::string root_, queueDir_, tmpDir_;
  uint32_t retryInterval_;
  Clock clock_;
  LogFn log_;
  int renameAttempts_ = 50;
  std::chrono::milliseconds renamePause_{100};
  std::mutex mu_;  // the queue lock: index, number choice, renames, claims

  // The index (under mu_). Every entry of the folder is in files_; an entry
  // that nobody holds is also either in ready_ (due when last looked at,
  // picked in name order) or in waiting_ (by the time it falls due).
  struct Slot {
    uint32_t time = 0;
    uint32_t attempts = 0;
    bool claimed = false;
    // Delivered or given up, its file not deleted yet: in undeleted_, never
    // in ready_ or waiting_. Its file is known by its identity, so that a
    // new file put under its name is not taken for it.
    bool done = false;
    bool identityKnown = false;
    FileIdentity identity{};
    int removeError = 0;  // the reason last told why its file was not deleted
    int openError = 0;    // the reason last told why its file could not be opened
  };
  using NameLess = bool (*)(const std::string&, const std::string&);
  bool loaded_ = false;
  int listError_ = 0;  // the reason last told why the queue folder could not be read
  std::map<std::string, Slot, NameLess> files_;
  std::set<std::string, NameLess> ready_;
  std::set<std::pair<uint64_t, std::string>> waiting_;
  std::set<std::string, NameLess> undeleted_;  // done entries whose files remain
  uint32_t nextNumber_ = 1;
  uint32_t nextMaintenance_ = 0;

  // Whether the queue folders can be written, as last told in the log.
  std::mutex folderMu_;
  int folderError_ = 0;
  std::string folderErrorDir_;

  // Shared fsync of the queue folder.
  std::mutex syncMu_;
  std::condition_variable syncCv_;
  uint64_t syncRequested_ = 0;  // tickets handed out
  uint64_t syncDone_ = 0;       // every ticket up to this one is synced
  bool syncRunning_ = false;
};

}  // namespace kv::relay
