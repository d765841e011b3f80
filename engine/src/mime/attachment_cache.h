// Attachments encoded once for many messages: a send attaches the same file
// to message after message, and reading, checking and encoding it again for
// each one costs more than the rest of the message. The cache keeps the
// encoded text of a file for as long as the file stays as it was.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct stat;

namespace kv::engine {

// What tells one state of a file from another: the same device and inode,
// size, modification and change times (the change time moves with a
// rename over it, a change of rights and any write).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedSec = 0, modifiedNsec = 0;
  long long changedSec = 0, changedNsec = 0;

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

class AttachmentCache {
 public:
  // A file's body as the message writer writes it after the part headers.
  struct Encoded {
    FileIdentity identity;  // of the file when it was read
    int kind = 0;           // the transfer encoding, resolved
    std::string text;       // encoded and dot-stuffed
  };
  using EncodedPtr = std::shared_ptr<const Encoded>;

  // Encoded texts held at most; the least recently used go first.
  static constexpr size_t kDefaultLimit = size_t{64} << 20;
  explicit AttachmentCache(size_t limitBytes = kDefaultLimit) : limit_(limitBytes) {}
  AttachmentCache(const AttachmentCache&) = delete;
  AttachmentCache& operator=(const AttachmentCache&) = delete;

  // The body of the file at `path` encoded as `requestedKind` asks (0
  // chooses), when it is held and the file is still the one it was made
  // from; otherwise null. Any thread.
  EncodedPtr Find(const std::string& path, int requestedKind);
  // Holds `entry` for `path` and `requestedKind` (replacing what was held)
  // unless it alone is over the limit; returns it either way. Any thread.
  EncodedPtr Keep(const std::string& path, int requestedKind, Encoded entry);

  size_t entries() const;
  size_t bytes() const;

 private:
  struct Slot {
    EncodedPtr entry;
    std::list<std::string>::iterator age;
  };
  static std::string Key(const std::string& path, int requestedKind);

  const size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> ages_;  // keys, most recently used first
  size_t bytes_ = 0;
};

}  // namespace kv::engine
