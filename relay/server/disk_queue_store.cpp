#include "relay/server/disk_queue_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kv::relay {
namespace {

std::string Errno(int e) { return std::strerror(e); }

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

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
    store_->Release(name_);
  }
  const std::string& name() const override { return name_; }
  const QueueHeader& header() const override { return header_; }
  HeaderError headerError() const override { return err_; }
  long Read(char* buf, size_t size) override {
    if (fd_ < 0) return -1;
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : static_cast<long>(n);
    }
  }
  bool Rewind() override { return fd_ >= 0 && ::lseek(fd_, body_, SEEK_SET) == body_; }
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
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      store_->Log("Closing que file: " + path_);
    }
    if (::unlink(path_.c_str()) != 0) {
      if (error) *error = "Error deleting file: " + path_ + ": " + Errno(errno);
      return false;
    }
    store_->Log("Deleting que file: " + path_);
    return true;
  }

 private:
  DiskQueueStore* store_;
  std::string name_, path_;
  int fd_;
  QueueHeader header_;
  HeaderError err_;
  off_t body_;
};

// --------------------------------------------------------------- incoming ---

class DiskQueueStore::Incoming final : public IncomingMessage {
 public:
  Incoming(DiskQueueStore* store, std::string spoolPath, int fd)
      : store_(store), spool_(std::move(spoolPath)), fd_(fd) {}
  ~Incoming() override {
    ::close(fd_);
    ::unlink(spool_.c_str());
  }
  bool Append(std::string_view bytes, std::string* error) override {
    if (!WriteAll(fd_, bytes.data(), bytes.size())) {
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
    std::vector<std::string> headers;
    for (const auto& r : recipients) {
      std::string h;
      if (EncodeQueueHeader(QueueHeader{store_->clock_(), 0, 0, r, sender, resultsPath}, &h) != HeaderError::None)
        return fail("Queue header field too long");
      headers.push_back(std::move(h));
    }

    // Choose the numbers and create the entries' files under the queue lock,
    // so two messages never get the same number.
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
    {
      std::lock_guard lk(store_->mu_);
      store_->EnsureDirs();
      auto all = store_->ListFiles(store_->queueDir_);
      auto tmp = store_->ListFiles(store_->tmpDir_);
      all.insert(all.end(), tmp.begin(), tmp.end());
      uint32_t n = NextQueueNumber(all);
      for (size_t i = 0; i < recipients.size(); ++i, ++n) {
        std::string path = store_->tmpDir_ + std::to_string(n);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
    }

    // Fill and fsync every file outside the lock.
    std::vector<char> buf(65536);
    for (size_t i = 0; i < made.size(); ++i) {
      bool ok = WriteAll(fds[i], headers[i].data(), headers[i].size());
      for (uint64_t off = 0; ok && off < size_;) {
        ssize_t r = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          ok = false;
          break;
        }
        ok = WriteAll(fds[i], buf.data(), static_cast<size_t>(r));
        off += static_cast<uint64_t>(r);
      }
      if (!ok || ::fsync(fds[i]) != 0) {
        int e = errno;
        closeFds();
        cleanup();
        return fail("Error writing file: " + made[i].tmp + ": " + Errno(e));
      }
    }
    closeFds();

    // Make them visible together; a scan takes the same lock, so it sees
    // either none or all of them, and only under their final names.
    {
      std::lock_guard lk(store_->mu_);
      for (auto& m : made) {
        int attempt = 0;
        while (::rename(m.tmp.c_str(), m.final.c_str()) != 0) {
          int e = errno;
          if (++attempt >= store_->renameAttempts_ || e == ENOENT) {
            cleanup();
            return fail("Error renaming que file: " + m.tmp + ": " + Errno(e));
          }
          std::this_thread::sleep_for(store_->renamePause_);
        }
        m.renamed = true;
      }
      if (!FsyncDir(store_->queueDir_)) {
        int e = errno;
        cleanup();
        return fail("Error syncing queue folder: " + Errno(e));
      }
    }
    if (names) names->clear();
    for (auto& m : made) {
      store_->Log("Creating que file: " + m.final);
      if (names) names->push_back(m.final.substr(store_->queueDir_.size()));
    }
    return true;
  }

 private:
  DiskQueueStore* store_;
  std::string spool_;
  int fd_;
  uint64_t size_ = 0;
};

// ------------------------------------------------------------------ store ---

DiskQueueStore::DiskQueueStore(std::string rootPath, uint32_t retryInterval, Clock clock, LogFn log)
    : root_(std::move(rootPath)), retryInterval_(retryInterval), clock_(clock ? std::move(clock) : Clock(SystemSeconds)),
      log_(std::move(log)) {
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

std::vector<std::string> DiskQueueStore::ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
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

std::unique_ptr<IncomingMessage> DiskQueueStore::Begin(std::string* error) {
  std::lock_guard lk(mu_);
  EnsureDirs();
  std::string tmpl = tmpDir_ + "spool-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Log("Error creating que file: " + tmpl);
    Log(Errno(e));
    if (error) *error = Errno(e);
    return nullptr;
  }
  return std::make_unique<Incoming>(this, tmpl, fd);
}

std::unique_ptr<QueueEntry> DiskQueueStore::NextDue() {
  std::lock_guard lk(mu_);
  EnsureDirs();
  auto names = ListFiles(queueDir_);
  std::sort(names.begin(), names.end(), QueueNameLess);
  uint32_t now = clock_();
  for (const auto& name : names) {
    if (claimed_.count(name)) continue;
    std::string path = queueDir_ + name;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::string head(kMaxHeaderBytes, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (head.size() < 8) Log("Error reading file: " + path);
    QueueHeader h;
    size_t consumed = 0;
    HeaderError err = DecodeQueueHeader(head, &h, &consumed);
    // A header too short to say otherwise counts as never tried, so the
    // delivery sees it and gives it up instead of leaving it forever.
    if (!IsDue(h.time, h.attempts, now, retryInterval_)) {
      ::close(fd);
      continue;
    }
    claimed_.insert(name);
    Log("Opening que file: " + path);
    return std::make_unique<Entry>(this, name, fd, std::move(h), err,
                                   static_cast<off_t>(err == HeaderError::None ? consumed : head.size()));
  }
  return nullptr;
}

std::vector<std::string> DiskQueueStore::List() {
  std::lock_guard lk(mu_);
  auto names = ListFiles(queueDir_);
  std::sort(names.begin(), names.end(), QueueNameLess);
  return names;
}

void DiskQueueStore::Release(const std::string& name) {
  std::lock_guard lk(mu_);
  claimed_.erase(name);
}

}  // namespace kv::relay
