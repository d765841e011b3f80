// The relay's queue: one entry per recipient of every accepted message, kept
// until it is delivered or given up. A queue entry is named
// "<project identifier>.<number>" and holds a little-endian header followed
// by the message as received after DATA (every line with CR LF, up to and
// including the final ".\r\n").
//
// Header layout (all numbers 32-bit little-endian):
//   0   time of the last header write, seconds since 1970-01-01 UTC
//   4   failed delivery attempts so far
//   8   last failure type (FailureType)
//   12  L1, then L1 bytes: recipient address and a zero byte
//       L2, then L2 bytes: sender address and a zero byte
//       L3, then L3 bytes: results file path (X-Log) and a zero byte
// The results path travels with every entry so that the outcome of a
// delivery lands in the results file of the send that queued it.
//
// QueueStore hands out whole entries only: an incoming message is collected
// aside and its entries appear in the queue once they are complete and
// durable, so a message cut off half-way is never delivered.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/server/relay_log.h"

namespace kv::relay {

struct QueueHeader {
  uint32_t time = 0;
  uint32_t attempts = 0;
  uint32_t failureType = 0;
  std::string recipient;
  std::string sender;
  std::string resultsPath;
  bool operator==(const QueueHeader&) const = default;
};

// Limits of the header's text fields (without the zero byte).
inline constexpr size_t kMaxAddress = 255;
inline constexpr size_t kMaxResultsPath = 1023;
inline constexpr size_t kMaxHeaderBytes = 12 + 3 * 4 + 2 * (kMaxAddress + 1) + kMaxResultsPath + 1;

enum class HeaderError {
  None,
  Truncated,      // the data ends inside the header
  FieldTooLong,   // a length above its field's limit, or zero
  MissingZero,    // a text field without its terminating zero byte
  FieldTooLongToWrite,
};
const char* HeaderErrorText(HeaderError e);

// Serialises a header; FieldTooLongToWrite when a field exceeds its limit.
HeaderError EncodeQueueHeader(const QueueHeader& h, std::string* out);
// Decodes a header from the start of `data`; *consumed gets its size. On an
// error *out keeps the fields decoded before it.
HeaderError DecodeQueueHeader(std::string_view data, QueueHeader* out, size_t* consumed);

// The number of a queue entry: the digits after the last '.' when the name
// has one, else the leading digits of the whole name; 0 when there are none.
uint32_t QueueEntryNumber(std::string_view name);
// "<projectId>.<number>"
std::string QueueEntryName(std::string_view projectId, uint32_t number);
// One more than the highest number among `names` (1 for none).
uint32_t NextQueueNumber(const std::vector<std::string>& names);
// The per-project failure file of an entry: its name with everything after
// the last '.' replaced by "csv" (".csv" appended when it has no point).
std::string FailureFileName(std::string_view entryName);
// A project identifier becomes part of a file name: only GUID characters
// (hex digits and '-'), at most 64 of them, are accepted. Empty is valid.
bool ValidProjectId(std::string_view pid);
// An entry is due when it has never been tried, or `retryInterval` seconds
// after its last failed attempt.
bool IsDue(uint32_t time, uint32_t attempts, uint32_t now, uint32_t retryInterval);
// A new Message-ID value: "<" + UTC date and time down to the millisecond +
// 12 letters + "@KvMailer>". Letters come from a generator seeded once per
// process, so two calls within one clock tick still differ.
std::string MakeMessageId();

// Seconds since 1970-01-01 UTC; injected so tests control due times.
using Clock = std::function<uint32_t()>;
uint32_t SystemSeconds();

// A queue entry claimed by one delivery. While it is held no scan returns it;
// destroying it without Remove() puts it back into the queue.
class QueueEntry {
 public:
  virtual ~QueueEntry() = default;
  virtual const std::string& name() const = 0;
  virtual const QueueHeader& header() const = 0;
  // The header error met when the entry was read (None when whole).
  virtual HeaderError headerError() const = 0;
  // Reads the stored message from where the last read stopped; returns the
  // bytes read, 0 at its end, -1 on failure (errno tells why).
  virtual long Read(char* buf, size_t size) = 0;
  // Starts reading the message from its beginning again.
  virtual bool Rewind() = 0;
  // Counts a failed attempt: attempts + 1, the failure type and the current
  // time are stored durably.
  virtual bool RecordFailedAttempt(uint32_t failureType, std::string* error) = 0;
  // Deletes the entry (delivered or given up). Whatever becomes of its file,
  // the entry is done: this store never hands it out again. False (with the
  // reason) when the file could not be deleted now; the store then tries
  // again later, until it goes.
  virtual bool Remove(std::string* error) = 0;
  // Keeps the entry from being picked again for `seconds` once it goes back
  // to the queue, with its stored counters unchanged: an outcome that could
  // not be booked is tried again later, not at once. Only this process
  // remembers it (a relay started anew tries the entry when it is due).
  virtual void Postpone(uint32_t seconds) = 0;
};

// A message being received. Destroying it without Commit() discards it.
// A connection takes one from Begin() for its first message and Restart()s it
// for each later one, so its buffers are allocated once per connection.
class IncomingMessage {
 public:
  virtual ~IncomingMessage() = default;
  // Drops what was appended (committed or not), keeping the memory.
  virtual void Clear() = 0;
  // Clear(), then the checks of QueueStore::Begin() for the next message;
  // false (with the reason) when the store cannot take one now.
  virtual bool Restart(std::string* error) = 0;
  virtual bool Append(std::string_view bytes, std::string* error) = 0;
  virtual uint64_t size() const = 0;
  // Stores one queue entry per recipient, in order, named with `projectId`
  // (checked by ValidProjectId). All entries are durable when it returns
  // true; on false none of them is in the queue. `names` gets their names.
  virtual bool Commit(const std::string& sender, const std::vector<std::string>& recipients,
                      const std::string& projectId, const std::string& resultsPath,
                      std::vector<std::string>* names, std::string* error) = 0;
};

class QueueStore {
 public:
  virtual ~QueueStore() = default;
  // `fn` is called (on the committing thread) whenever new entries have
  // entered the queue, so a waiting dispatcher can pick them at once. An
  // empty function removes it.
  void SetQueuedListener(std::function<void()> fn) {
    std::lock_guard lk(listenerMu_);
    listener_ = std::move(fn);
  }
  virtual std::unique_ptr<IncomingMessage> Begin(std::string* error) = 0;
  // The first due entry in name order that nobody holds, claimed; nullptr
  // when none is due, or when a due entry could not be opened because the
  // process is short of descriptors or memory: then *shortage (when given)
  // gets the reason, and the entry stays due.
  virtual std::unique_ptr<QueueEntry> NextDue(std::string* shortage = nullptr) = 0;
  // Names of the entries in the queue, in scan order.
  virtual std::vector<std::string> List() = 0;
  // Bytes free for new entries in the queue's file system; nullopt when it
  // cannot be told.
  virtual std::optional<uint64_t> FreeBytes() { return std::nullopt; }
  // Whether new entries can be stored now (the queue's folders can be
  // written); false with the reason when they cannot.
  virtual bool CanStore(std::string* why) {
    (void)why;
    return true;
  }

 protected:
  void NotifyQueued() {
    std::lock_guard lk(listenerMu_);
    if (listener_) listener_();
  }

 private:
  std::mutex listenerMu_;
  std::function<void()> listener_;
};

// Scan order: names compared case-insensitively.
bool QueueNameLess(const std::string& a, const std::string& b);

// A queue kept in memory, for tests of the code that uses a queue.
class MemoryQueueStore final : public QueueStore {
 public:
  MemoryQueueStore(uint32_t retryInterval, Clock clock);
  ~MemoryQueueStore() override;
  std::unique_ptr<IncomingMessage> Begin(std::string* error) override;
  std::unique_ptr<QueueEntry> NextDue(std::string* shortage = nullptr) override;
  std::vector<std::string> List() override;

  // Test access: puts an entry as it would stand on disk, reads one back.
  void Put(const std::string& name, const QueueHeader& header, const std::string& message);
  bool Get(const std::string& name, QueueHeader* header, std::string* message);
  // Makes every Commit fail (a full disk).
  void FailCommits(bool fail);
  // What FreeBytes() reports (nullopt at first).
  void SetFreeBytes(std::optional<uint64_t> bytes);
  std::optional<uint64_t> FreeBytes() override;
  // Makes CanStore() say no, with `why` (empty: yes again).
  void SetCannotStore(const std::string& why);
  bool CanStore(std::string* why) override;

 private:
  struct State;
  class Entry;
  class Incoming;
  std::shared_ptr<State> st_;
};

}  // namespace kv::relay
