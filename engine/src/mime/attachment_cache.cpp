/*
 * Holds encoded file bodies up to a byte limit, dropping the least recently used first. Find
 * answers null for a missing or changed file; the caller then encodes it and passes the result to
 * Keep. One mutex guards the map, the age list and the byte total, which must change together.
 */
#include "engine/src/mime/attachment_cache.h"

#include <sys/stat.h>

namespace kv::engine {

FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modifiedSec = st.st_mtim.tv_sec;
  id.modifiedNsec = st.st_mtim.tv_nsec;
  id.changedSec = st.st_ctim.tv_sec;
  id.changedNsec = st.st_ctim.tv_nsec;
  return id;
}

std::string AttachmentCache::Key(const std::string& path, int requestedKind) {
  // A path holds no zero byte: the kind after one cannot clash with it.
  std::string key = path;
  key += '\0';
  key += std::to_string(requestedKind);
  return key;
}

AttachmentCache::EncodedPtr AttachmentCache::Find(const std::string& path, int requestedKind) {
  struct stat st {};
  // Whatever cannot be looked at now is read afresh, which says why.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const FileIdentity now = FileIdentity::Of(st);
  std::lock_guard lk(mutex_);
  auto it = slots_.find(Key(path, requestedKind));
  if (it == slots_.end() || !(it->second.entry->identity == now)) return nullptr;
  // Splicing moves the node without invalidating its iterator, so the slot's `age` stays right.
  ages_.splice(ages_.begin(), ages_, it->second.age);
  return it->second.entry;
}

AttachmentCache::EncodedPtr AttachmentCache::Keep(const std::string& path, int requestedKind, Encoded entry) {
  auto shared = std::make_shared<const Encoded>(std::move(entry));
  const size_t size = shared->text.size();
  std::string key = Key(path, requestedKind);
  std::lock_guard lk(mutex_);
  auto old = slots_.find(key);
  // The old entry goes before the limit check, so an oversized replacement does not leave outdated
  // text behind.
  if (old != slots_.end()) {
    bytes_ -= old->second.entry->text.size();
    ages_.erase(old->second.age);
    slots_.erase(old);
  }
  if (size > limit_) return shared;
  // With limit 100 and texts of 60 (oldest) and 30 held, adding 50 drops the 60 and ends at 80.
  while (bytes_ + size > limit_ && !ages_.empty()) {
    auto last = slots_.find(ages_.back());
    bytes_ -= last->second.entry->text.size();
    slots_.erase(last);
    ages_.pop_back();
  }
  // The list node must exist first, since the slot stores its iterator.
  ages_.push_front(key);
  slots_.emplace(std::move(key), Slot{shared, ages_.begin()});
  bytes_ += size;
  return shared;
}

size_t AttachmentCache::entries() const {
  std::lock_guard lk(mutex_);
  return slots_.size();
}

size_t AttachmentCache::bytes() const {
  std::lock_guard lk(mutex_);
  return bytes_;
}

}  // namespace kv::engine
