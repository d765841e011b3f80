#include "relay/server/disk_queue_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sys/file_write.h"
#include "platform/sys/sys.h"

namespace kv::relay {
namespace {

std::string Errno(int e) { return std::strerror(e); }

using sys::FsyncDir;

}  // namespace

// ------------------------------------------------------------------ entry ---

class DiskQueueStore::Entry final : public QueueEntry {
 public:
  Entry(DiskQueueStore* store, std::string name, int fd, QueueHeader h, HeaderError err, off_t bodyOffset)
      : store_(store), name_(std::move(name)), path_(store->queueDir_ + name_), fd_(fd), header_(std::move(h)),
        err_(err), body_(bodyOffset) {
    Rewind();
  }
  ~Entry() override {
    if (fd_ >= 0) {
      ::close(fd_);
      store_->Log("Closing que file: " + path_);
    }
    back_.time = header_.time;
    back_.attempts = header_.attempts;
    store_->Release(name_, back_);
  }
  const std::string& name() const override { return name_; }
  const QueueHeader& header() const override { return header_; }
  HeaderError headerError() const override { return err_; }
  // Reads at the entry's own position (no seek calls: Rewind only moves it).
  long Read(char* buf, size_t size) override {
    if (fd_ < 0) {
      errno = EBADF;
      return -1;
    }
    for (;;) {
      ssize_t n = ::pread(fd_, buf, size, pos_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      pos_ += n;
      return static_cast<long>(n);
    }
  }
  bool Rewind() override {
    pos_ = body_;
    return fd_ >= 0;
  }
  bool RecordFailedAttempt(uint32_t failureType, std::string* error) override {
    if (fd_ < 0) {
      if (error) *error = "queue file is closed";
      return false;
    }
    QueueHeader h = header_;
    h.attempts += 1;
    h.failureType = failureType;
    h.time = store_->clock_();
    std::string bytes;
    EncodeQueueHeader(h, &bytes);
    // The three counters lie in the first 12 bytes and are rewritten in place.
    if (::pwrite(fd_, bytes.data(), 12, 0) != 12 || ::fdatasync(fd_) != 0) {
      if (error) *error = "Error writing file: " + path_ + ": " + Errno(errno);
      return false;
    }
    header_ = h;
    return true;
  }
  bool Remove(std::string* error) override {
    // Done, whether or not the file goes now: a file that stays is known by
    // its identity until it can be deleted.
    back_.done = true;
    if (fd_ >= 0) {
      struct stat st{};
      if (::fstat(fd_, &st) == 0) {
        back_.identityKnown = true;
        back_.identity = IdentityOf(st);
      }
      ::close(fd_);
      fd_ = -1;
      store_->Log("Closing que file: " + path_);
    }
    if (::unlink(path_.c_str()) != 0) {
      int e = errno;
      back_.removed = e == ENOENT;  // gone already: nothing left to delete
      back_.removeError = e;
      if (error) *error = "Error deleting file: " + path_ + ": " + Errno(e);
      return false;
    }
    back_.removed = true;
    store_->Log("Deleting que file: " + path_);
    return true;
  }
  void Postpone(uint32_t seconds) override { back_.notBefore = store_->clock_() + seconds; }

 private:
  DiskQueueStore* store_;
  std::string name_, path_;
  int fd_;
  QueueHeader header_;
  HeaderError err_;
  off_t body_;
  off_t pos_ = 0;  // where the next Read starts
  Returned back_;  // Remove(), Postpone()
};

// --------------------------------------------------------------- incoming ---

class DiskQueueStore::Incoming final : public IncomingMessage {
 public:
  // Messages up to this size are held in memory until they are committed;
  // a larger one goes on into a spool file in "Que/tmp/".
  static constexpr size_t kMemoryLimit = 256 * 1024;
  // A spooled message is copied into each entry in pieces of this size.
  static constexpr size_t kCopyChunk = 64 * 1024;

  explicit Incoming(DiskQueueStore* store) : store_(store) {}
  ~Incoming() override { DropSpool(); }
  void Clear() override {
    DropSpool();
    mem_.clear();  // the capacity stays for the next message
    size_ = 0;
  }
  bool Restart(std::string* error) override {
    Clear();
    return store_->CheckTmpDir(error);
  }
  bool Append(std::string_view bytes, std::string* error) override {
    if (fd_ < 0 && mem_.size() + bytes.size() <= kMemoryLimit) {
      mem_.append(bytes);
      size_ += bytes.size();
      return true;
    }
    if (fd_ < 0 && !Spill(error)) return false;
    if (!sys::WriteAll(fd_, std::string_view(bytes.data(), bytes.size()))) {
      if (error) *error = "Error writing file: " + spool_ + ": " + Errno(errno);
      return false;
    }
    size_ += bytes.size();
    return true;
  }
  uint64_t size() const override { return size_; }

  bool Commit(const std::string& sender, const std::vector<std::string>& recipients, const std::string& projectId,
              const std::string& resultsPath, std::vector<std::string>* names, std::string* error) override {
    auto fail = [&](const std::string& why) {
      if (error) *error = why;
      store_->Log(why);
      return false;
    };
    if (!ValidProjectId(projectId)) return fail("Invalid project identifier");
    if (recipients.empty()) return fail("No recipients");
    // The headers are kept from message to message (their memory with them).
    if (headers_.size() < recipients.size()) headers_.resize(recipients.size());
    for (size_t i = 0; i < recipients.size(); ++i) {
      if (EncodeQueueHeader(QueueHeader{store_->clock_(), 0, 0, recipients[i], sender, resultsPath}, &headers_[i]) !=
          HeaderError::None)
        return fail("Queue header field too long");
    }

    // Choose the numbers under the queue lock, so two messages never get the
    // same one; the files are created outside it (creating a file is the
    // slow part, and O_EXCL keeps off a file put there from outside).
    struct Made {
      std::string tmp, final;
      bool renamed = false;
    };
    std::vector<Made> made;
    auto cleanup = [&] {
      for (auto& m : made) ::unlink((m.renamed ? m.final : m.tmp).c_str());
    };
    std::vector<int> fds;
    auto closeFds = [&] {
      for (int fd : fds) ::close(fd);
      fds.clear();
    };
    uint32_t n;
    {
      std::lock_guard lk(store_->mu_);
      store_->EnsureLoaded();
      n = store_->nextNumber_;
      store_->nextNumber_ += static_cast<uint32_t>(recipients.size());
    }
    for (size_t i = 0; i < recipients.size(); ++i, ++n) {
      std::string path = store_->tmpDir_ + std::to_string(n);
      auto create = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); };
      int fd = create();
      if (fd < 0 && errno == ENOENT) {
        // The folders went away since the message began: made again.
        {
          std::lock_guard lk(store_->mu_);
          store_->EnsureDirs();
        }
        fd = create();
      }
      if (fd < 0) {
        int e = errno;
        closeFds();
        cleanup();
        store_->Log("Error creating que file: " + path);
        return fail(Errno(e));
      }
      fds.push_back(fd);
      made.push_back({path, store_->queueDir_ + QueueEntryName(projectId, n)});
    }

    // Fill and fsync every file outside the lock. A message held in memory
    // goes into each file in one write with that file's header, from the one
    // buffer; a spooled one is copied from its spool file.
    for (size_t i = 0; i < made.size(); ++i) {
      const bool ok = fd_ < 0 ? sys::WriteAllGather(fds[i], {headers_[i], mem_})
                              : sys::WriteAll(fds[i], headers_[i]) && CopySpool(fds[i]);
      if (!ok || ::fsync(fds[i]) != 0) {
        int e = errno;
        closeFds();
        cleanup();
        return fail("Error writing file: " + made[i].tmp + ": " + Errno(e));
      }
    }
    closeFds();

    // Move them into the queue folder. Nobody picks them before they are in
    // the index, which happens once the folder is synced too.
    for (auto& m : made) {
      int attempt = 0;
      // Never over a file of the same name (one put into the folder from
      // outside while the relay runs): take the next number instead.
      while (::renameat2(AT_FDCWD, m.tmp.c_str(), AT_FDCWD, m.final.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EEXIST) {
          std::lock_guard lk(store_->mu_);
          m.final = store_->queueDir_ + QueueEntryName(projectId, store_->nextNumber_++);
          continue;
        }
        if (++attempt >= store_->renameAttempts_ || e == ENOENT) {
          cleanup();
          return fail("Error renaming que file: " + m.tmp + ": " + Errno(e));
        }
        std::this_thread::sleep_for(store_->renamePause_);
      }
      m.renamed = true;
    }
    int syncErr = 0;
    if (!store_->WaitDirSync(store_->BeginDirSync(), &syncErr)) {
      cleanup();
      return fail("Error syncing queue folder: " + Errno(syncErr));
    }
    {
      std::lock_guard lk(store_->mu_);
      for (auto& m : made) {
        std::string name = m.final.substr(store_->queueDir_.size());
        store_->files_[name] = Slot{};  // attempts 0: due at once
        store_->Schedule(name, 0, 0);
      }
    }
    store_->NotifyQueued();
    if (names) names->clear();
    for (auto& m : made) {
      store_->Log("Creating que file: " + m.final);
      if (names) names->push_back(m.final.substr(store_->queueDir_.size()));
    }
    return true;
  }

 private:
  // Moves what is held in memory into a new spool file.
  bool Spill(std::string* error) {
    std::string tmpl = store_->tmpDir_ + "spool-XXXXXX";
    {
      std::lock_guard lk(store_->mu_);
      store_->EnsureDirs();
    }
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      store_->Log("Error creating que file: " + tmpl);
      store_->Log(Errno(e));
      if (error) *error = Errno(e);
      return false;
    }
    fd_ = fd;
    spool_ = tmpl;
    if (!sys::WriteAll(fd_, std::string_view(mem_.data(), mem_.size()))) {
      if (error) *error = "Error writing file: " + spool_ + ": " + Errno(errno);
      return false;
    }
    mem_.clear();
    return true;
  }
  // Copies the spool file's bytes to the end of `out`; false with errno set.
  bool CopySpool(int out) {
    // Allocated once, and not zero-filled: every byte used is read first.
    if (!copy_) copy_ = std::make_unique_for_overwrite<char[]>(kCopyChunk);
    for (uint64_t off = 0; off < size_;) {
      const ssize_t r = ::pread(fd_, copy_.get(), kCopyChunk, static_cast<off_t>(off));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (r == 0) errno = EIO;  // the spool file is shorter than what was appended
        return false;
      }
      if (!sys::WriteAll(out, std::string_view(copy_.get(), static_cast<size_t>(r)))) return false;
      off += static_cast<uint64_t>(r);
    }
    return true;
  }
  void DropSpool() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(spool_.c_str());
    fd_ = -1;
  }

  DiskQueueStore* store_;
  std::string mem_;
  std::string spool_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<std::string> headers_;
  std::unique_ptr<char[]> copy_;
};

// ------------------------------------------------------------------ store ---

DiskQueueStore::DiskQueueStore(std::string rootPath, uint32_t retryInterval, Clock clock, LogFn log)
    : root_(std::move(rootPath)), retryInterval_(retryInterval), clock_(clock ? std::move(clock) : Clock(SystemSeconds)),
      log_(std::move(log)), files_(&QueueNameLess), ready_(&QueueNameLess), undeleted_(&QueueNameLess) {
  if (root_.empty() || root_.back() != '/') root_ += '/';
  queueDir_ = root_ + "Que/";
  tmpDir_ = queueDir_ + "tmp/";
}

DiskQueueStore::~DiskQueueStore() = default;

void DiskQueueStore::EnsureDirs() {
  ::mkdir(root_.c_str(), 0755);
  ::mkdir(queueDir_.c_str(), 0700);
  ::mkdir(tmpDir_.c_str(), 0700);
}

std::vector<std::string> DiskQueueStore::ListFiles(const std::string& dir, int* error) {
  std::vector<std::string> out;
  if (error) *error = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (error) *error = errno;
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isFile = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      isFile = ::lstat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (isFile) out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

void DiskQueueStore::DiscardIncomplete() {
  std::lock_guard lk(mu_);
  EnsureDirs();
  for (const auto& n : ListFiles(tmpDir_)) {
    Log("Discarding incomplete que file: " + tmpDir_ + n);
    ::unlink((tmpDir_ + n).c_str());
  }
}

std::optional<uint64_t> DiskQueueStore::FreeBytes() {
  struct statvfs st{};
  // The root folder stands in before the queue folder exists.
  if (::statvfs(queueDir_.c_str(), &st) != 0 && ::statvfs(root_.c_str(), &st) != 0) return std::nullopt;
  return uint64_t{st.f_bavail} * uint64_t{st.f_frsize};
}

int DiskQueueStore::FolderError(std::string* dir) {
  for (const std::string* d : {&queueDir_, &tmpDir_}) {
    // AT_EACCESS: the rights this process writes with.
    if (::faccessat(AT_FDCWD, d->c_str(), W_OK | X_OK, AT_EACCESS) == 0) continue;
    int e = errno;
    if (e == ENOENT) {
      EnsureDirs();  // made again when they are gone
      if (::faccessat(AT_FDCWD, d->c_str(), W_OK | X_OK, AT_EACCESS) == 0) continue;
      e = errno;
    }
    *dir = *d;
    return e;
  }
  return 0;
}

void DiskQueueStore::NoteFolderState(int error, const std::string& dir) {
  std::lock_guard lk(folderMu_);
  if (error == folderError_ && (error == 0 || dir == folderErrorDir_)) return;
  if (error != 0)
    Log("Queue folder cannot be written, new messages are refused: " + dir + ": " + Errno(error));
  else
    Log("Queue folder can be written again: " + folderErrorDir_);
  folderError_ = error;
  folderErrorDir_ = error != 0 ? dir : std::string();
}

bool DiskQueueStore::CanStore(std::string* why) {
  std::string dir;
  const int e = FolderError(&dir);
  NoteFolderState(e, dir);
  if (e == 0) return true;
  if (why) *why = dir + ": " + Errno(e);
  return false;
}

bool DiskQueueStore::CheckTmpDir(std::string* error) {
  std::lock_guard lk(mu_);
  struct stat st{};
  // The folders are made again only when they are gone.
  if (::stat(tmpDir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  EnsureDirs();
  if (::stat(tmpDir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    int e = errno ? errno : ENOTDIR;
    Log("Error creating que file: " + tmpDir_);
    Log(Errno(e));
    if (error) *error = Errno(e);
    return false;
  }
  return true;
}

std::unique_ptr<IncomingMessage> DiskQueueStore::Begin(std::string* error) {
  if (!CheckTmpDir(error)) return nullptr;
  return std::make_unique<Incoming>(this);
}

std::unique_ptr<QueueEntry> DiskQueueStore::NextDue(std::string* shortage) {
  std::lock_guard lk(mu_);
  EnsureLoaded();
  const uint32_t now = clock_();
  Maintain(now);
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    ready_.insert(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
  }
  std::vector<std::string> busy;  // held open elsewhere: back into ready_ after the pick
  std::unique_ptr<QueueEntry> picked;
  while (!picked && !ready_.empty()) {
    std::string name = std::move(ready_.extract(ready_.begin()).value());
    auto slot = files_.find(name);
    if (slot == files_.end() || slot->second.claimed || slot->second.done) continue;
    std::string path = queueDir_ + name;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) {
        files_.erase(slot);  // deleted behind our back
        continue;
      }
      busy.push_back(std::move(name));
      if (sys::IsResourceShortage(e)) {
        // Every other file would fail the same way: the pick stops here and
        // the entry stays due.
        if (shortage) *shortage = "cannot open que file " + path + ": " + Errno(e);
        break;
      }
      // Read-only, another user's, ...: it stays due and is delivered once
      // it can be opened; the log says so once for each reason.
      if (slot->second.openError != e) {
        slot->second.openError = e;
        Log("Cannot open que file: " + path + ": " + Errno(e));
      }
      continue;
    }
    slot->second.openError = 0;
    std::string head(kMaxHeaderBytes, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (head.size() < 8) Log("Error reading file: " + path);
    QueueHeader h;
    size_t consumed = 0;
    HeaderError err = DecodeQueueHeader(head, &h, &consumed);
    // The file has the last word on its counters. A header too short to say
    // otherwise counts as never tried, so the delivery sees it and gives it
    // up instead of leaving it forever.
    slot->second.time = h.time;
    slot->second.attempts = h.attempts;
    if (!IsDue(h.time, h.attempts, now, retryInterval_)) {
      ::close(fd);
      Schedule(name, h.time, h.attempts);
      continue;
    }
    slot->second.claimed = true;
    Log("Opening que file: " + path);
    picked = std::make_unique<Entry>(this, name, fd, std::move(h), err,
                                     static_cast<off_t>(err == HeaderError::None ? consumed : head.size()));
  }
  for (auto& b : busy) ready_.insert(std::move(b));
  return picked;
}

void DiskQueueStore::Schedule(const std::string& name, uint32_t time, uint32_t attempts, uint32_t notBefore) {
  uint64_t due = attempts == 0 ? 0 : uint64_t{time} + retryInterval_;
  waiting_.emplace(std::max<uint64_t>(due, notBefore), name);
}

void DiskQueueStore::EnsureLoaded() {
  if (loaded_) return;
  EnsureDirs();
  int listError = 0;
  auto names = ListFiles(queueDir_, &listError);
  if (listError != 0 && listError != ENOENT) {
    // The queue waits until the folder can be read (another user's, no
    // read right): every scan tries again, the log says why once.
    if (listError != listError_) {
      listError_ = listError;
      Log("Cannot read the queue folder, its messages wait until it can be read: " + queueDir_ + ": " +
          Errno(listError));
    }
    return;
  }
  if (listError_ != 0) Log("Queue folder can be read again: " + queueDir_);
  listError_ = 0;
  loaded_ = true;
  auto tmp = ListFiles(tmpDir_);
  std::vector<std::string> all = names;
  all.insert(all.end(), tmp.begin(), tmp.end());
  // Messages taken while the folder could not be read are known already
  // (and may be in delivery): they keep their slots, and new numbers go on
  // after theirs.
  nextNumber_ = std::max(nextNumber_, NextQueueNumber(all));
  for (auto& name : names) {
    if (files_.count(name)) continue;
    // Only the counters are needed now; the rest is read when it is picked.
    char head[12] = {};
    ssize_t n = -1;
    int fd = ::open((queueDir_ + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      n = ::pread(fd, head, sizeof head, 0);
      ::close(fd);
    }
    QueueHeader h;
    DecodeQueueHeader(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0), &h, nullptr);
    files_[name] = Slot{h.time, h.attempts, false};
    Schedule(name, h.time, h.attempts);
  }
}

std::vector<std::string> DiskQueueStore::List() {
  std::lock_guard lk(mu_);
  EnsureLoaded();
  std::vector<std::string> names;
  names.reserve(files_.size());
  for (const auto& [name, slot] : files_)
    if (!slot.done) names.push_back(name);
  return names;
}

void DiskQueueStore::Release(const std::string& name, const Returned& r) {
  std::lock_guard lk(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return;
  if (r.removed) {
    files_.erase(it);
    return;
  }
  if (r.done) {
    Slot& s = it->second;
    s.claimed = false;
    s.done = true;
    s.identityKnown = r.identityKnown;
    s.identity = r.identity;
    s.removeError = r.removeError;
    undeleted_.insert(name);
    return;
  }
  it->second = Slot{r.time, r.attempts, false};
  Schedule(name, r.time, r.attempts, r.notBefore);
}

DiskQueueStore::FileIdentity DiskQueueStore::IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

void DiskQueueStore::Maintain(uint32_t now) {
  // A clock set back does not stop the maintenance for as long.
  if (now < nextMaintenance_ && nextMaintenance_ - now <= kMaintenanceSeconds) return;
  nextMaintenance_ = now + kMaintenanceSeconds;
  DeleteDoneFiles();
  std::string dir;
  const int e = FolderError(&dir);
  NoteFolderState(e, dir);
}

void DiskQueueStore::DeleteDoneFiles() {
  for (auto it = undeleted_.begin(); it != undeleted_.end();) {
    auto slot = files_.find(*it);
    if (slot == files_.end() || !slot->second.done) {
      it = undeleted_.erase(it);
      continue;
    }
    Slot& s = slot->second;
    const std::string path = queueDir_ + *it;
    struct stat st{};
    int e = 0;
    if (::lstat(path.c_str(), &st) != 0) {
      e = errno;
    } else if (s.identityKnown && IdentityOf(st) != s.identity) {
      // The file was deleted behind our back and another one put under its
      // name: that one is an entry like any other.
      s = Slot{};
      ready_.insert(*it);
      it = undeleted_.erase(it);
      continue;
    } else if (::unlink(path.c_str()) == 0) {
      Log("Deleting que file: " + path);
    } else {
      e = errno;
    }
    if (e == 0 || e == ENOENT) {
      files_.erase(slot);
      it = undeleted_.erase(it);
      continue;
    }
    if (e != s.removeError) {
      s.removeError = e;
      Log("Cannot delete que file: " + path + ": " + Errno(e));
    }
    ++it;
  }
}

uint64_t DiskQueueStore::BeginDirSync() {
  std::lock_guard lk(syncMu_);
  return ++syncRequested_;
}

bool DiskQueueStore::WaitDirSync(uint64_t ticket, int* error) {
  std::unique_lock lk(syncMu_);
  for (;;) {
    if (syncDone_ >= ticket) return true;
    if (!syncRunning_) {
      // Lead one fsync for every rename made before it starts. When it
      // fails only the leader hears of it; the others, still not covered,
      // run their own.
      syncRunning_ = true;
      const uint64_t upTo = syncRequested_;
      lk.unlock();
      bool ok = FsyncDir(queueDir_);
      int e = errno;
      lk.lock();
      syncRunning_ = false;
      if (ok) syncDone_ = std::max(syncDone_, upTo);
      syncCv_.notify_all();
      if (!ok) {
        if (error) *error = e;
        return false;
      }
      continue;
    }
    syncCv_.wait(lk);
  }
}

}  // namespace kv::relay
