/*
 * Encodes and decodes the binary header of a queue entry, works out entry names, numbers and due
 * times, and builds an in-memory queue on top of them. In that queue a single State, guarded by
 * one mutex, holds the items, the claimed names and the postponements, and the store, its entries
 * and its incoming messages share ownership of it. An Incoming collects a message, and its Commit
 * turns it into one item per recipient before the listener is told. NextDue claims an item and
 * hands it out as an Entry, whose destructor gives the claim back.
 */
#include "relay/server/queue_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <ctime>

namespace kv::relay {

const char* HeaderErrorText(HeaderError e) {
  switch (e) {
    case HeaderError::None: return "no error";
    case HeaderError::Truncated: return "queue file header is truncated";
    case HeaderError::FieldTooLong: return "queue file header field length out of range";
    case HeaderError::MissingZero: return "queue file header field not terminated";
    case HeaderError::FieldTooLongToWrite: return "queue file header field too long";
  }
  // Reached only by a number outside the enumeration, since the switch returns for each
  // enumerator.
  return "unknown error";
}

namespace {

// Writes the lowest byte first whatever the host's byte order: 258 becomes the bytes 02 01 00 00.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A bounded little-endian reader with a sticky error.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool U32(uint32_t* v) {
    // Once a read has failed, later ones fail too and leave the first error and the position as
    // they were.
    if (err_ != HeaderError::None) return false;
    // pos_ moves only after a length check, so it stays within d_ and this unsigned subtraction
    // cannot wrap.
    if (d_.size() - pos_ < 4) return Fail(HeaderError::Truncated);
    uint32_t r = 0;
    // Without the step through unsigned char, a byte such as 0xff could be sign-extended and set
    // the higher bytes of the result.
    for (int i = 0; i < 4; ++i) r |= uint32_t(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
    pos_ += 4;
    *v = r;
    return true;
  }
  // Reads a length and then that many bytes. The length counts the closing zero, so an empty text
  // has length 1. *out is written only when the whole field has passed.
  bool Text(size_t maxLen, std::string* out) {
    uint32_t len = 0;
    if (!U32(&len)) return false;
    // With a maxLen of 255, a length of 256 passes (255 characters and the zero) and 257 fails.
    if (len == 0 || len - 1 > maxLen) return Fail(HeaderError::FieldTooLong);
    if (d_.size() - pos_ < len) return Fail(HeaderError::Truncated);
    if (d_[pos_ + len - 1] != '\0') return Fail(HeaderError::MissingZero);
    std::string_view s = d_.substr(pos_, len - 1);
    // A zero inside the text is refused as well, which matches the encoder: it does not write such
    // a field.
    if (s.find('\0') != std::string_view::npos) return Fail(HeaderError::MissingZero);
    out->assign(s);
    pos_ += len;
    return true;
  }
  HeaderError error() const { return err_; }
  size_t pos() const { return pos_; }

 private:
  bool Fail(HeaderError e) {
    err_ = e;
    return false;
  }
  std::string_view d_;
  size_t pos_ = 0;
  HeaderError err_ = HeaderError::None;
};

}  // namespace

// Both checks run before *out is cleared, so on an error the caller's string keeps its old
// contents. A text with a zero byte inside gets the same error as one that is too long. The
// recipient "a@b" is written as length 4, three characters and a zero.
HeaderError EncodeQueueHeader(const QueueHeader& h, std::string* out) {
  if (h.recipient.size() > kMaxAddress || h.sender.size() > kMaxAddress || h.resultsPath.size() > kMaxResultsPath)
    return HeaderError::FieldTooLongToWrite;
  for (const std::string* s : {&h.recipient, &h.sender, &h.resultsPath})
    if (s->find('\0') != std::string::npos) return HeaderError::FieldTooLongToWrite;
  out->clear();
  PutU32(out, h.time);
  PutU32(out, h.attempts);
  PutU32(out, h.failureType);
  for (const std::string* s : {&h.recipient, &h.sender, &h.resultsPath}) {
    PutU32(out, static_cast<uint32_t>(s->size() + 1));
    out->append(*s);
    out->push_back('\0');
  }
  return HeaderError::None;
}

HeaderError DecodeQueueHeader(std::string_view data, QueueHeader* out, size_t* consumed) {
  Reader r(data);
  QueueHeader h;
  // The && chain fixes the field order and stops at the first failure. Its value can be ignored
  // because the reader keeps the error, and *consumed then tells only how far reading got.
  r.U32(&h.time) && r.U32(&h.attempts) && r.U32(&h.failureType) && r.Text(kMaxAddress, &h.recipient) &&
      r.Text(kMaxAddress, &h.sender) && r.Text(kMaxResultsPath, &h.resultsPath);
  *out = std::move(h);
  if (consumed) *consumed = r.pos();
  return r.error();
}

// "ab-1.17" gives 17, "12x" gives 12 and "ab.csv" gives 0.
uint32_t QueueEntryNumber(std::string_view name) {
  auto dot = name.find_last_of('.');
  std::string_view digits = dot == std::string_view::npos ? name : name.substr(dot + 1);
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Stops at the 32-bit maximum, so a long run of digits can neither wrap to a small number nor
    // overflow n.
    if (n > 0xffffffffu) return 0xffffffffu;
  }
  return static_cast<uint32_t>(n);
}

std::string QueueEntryName(std::string_view projectId, uint32_t number) {
  return std::string(projectId) + "." + std::to_string(number);
}

// The project part of the names plays no role: "a.3" and "b.7" give 8, so numbering runs across
// projects.
uint32_t NextQueueNumber(const std::vector<std::string>& names) {
  uint32_t hi = 0;
  for (const auto& n : names) hi = std::max(hi, QueueEntryNumber(n));
  return hi + 1;
}

// "ab.3" and "ab.9" both give "ab.csv", so the entries of one project share a failure file.
std::string FailureFileName(std::string_view entryName) {
  auto dot = entryName.find_last_of('.');
  if (dot == std::string_view::npos) return std::string(entryName) + ".csv";
  return std::string(entryName.substr(0, dot + 1)) + "csv";
}

bool ValidProjectId(std::string_view pid) {
  if (pid.size() > 64) return false;
  // Neither '.' nor '/' gets through, so the only point in an entry name is the one QueueEntryName
  // adds, and the name stays a single path component.
  return std::all_of(pid.begin(), pid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

bool IsDue(uint32_t time, uint32_t attempts, uint32_t now, uint32_t retryInterval) {
  // The sum is made in 64 bits so that a time near the 32-bit limit does not wrap and look due.
  // With time 1000 and an interval of 300, the entry is due from 1300 on.
  return attempts == 0 || uint64_t(now) >= uint64_t(time) + retryInterval;
}

std::string MakeMessageId() {
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string id = "<";
  // The parts are not padded, so 5 March 2024 07:08:09.004 reads 2024357894. Different moments can
  // therefore give the same digits, and the letters have to tell them apart. The LL operands give
  // the list elements one common type.
  for (long long part : {tm.tm_year + 1900LL, tm.tm_mon + 1LL, 0LL + tm.tm_mday, 0LL + tm.tm_hour, 0LL + tm.tm_min,
                         0LL + tm.tm_sec, static_cast<long long>(ms % 1000)})
    id += std::to_string(part);
  {
    // The generator is shared by all callers and changes with each draw, so drawing needs the
    // lock.
    std::lock_guard lk(mu);
    for (int i = 0; i < 12; ++i) id.push_back(static_cast<char>('A' + gen() % 25));
  }
  id += "@KvMailer>";
  return id;
}

uint32_t SystemSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Folds only ASCII letters, independent of the locale. Digits compare as characters, so "p.10"
// comes before "p.9". As the map's order it also makes "AB.1" and "ab.1" the same key.
bool QueueNameLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
    auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
    return lx < ly;
  });
}

// ---------------------------------------------------------------- memory ---

struct MemoryQueueStore::State {
  std::mutex mu;
  uint32_t retryInterval;
  // Called while mu is held, so a clock must not call back into the store.
  Clock clock;
  struct Item {
    QueueHeader header;
    std::string message;
  };
  std::map<std::string, Item, decltype(&QueueNameLess)> items{&QueueNameLess};
  // Names held by a live Entry. The item itself stays in items meanwhile, so List still shows it.
  std::set<std::string> claimed;
  // The clock second from which a name may be picked again. NextDue drops a record once that
  // second has come, and Remove drops it with the item.
  std::map<std::string, uint32_t> notBefore;  // QueueEntry::Postpone
  bool failCommits = false;
  std::optional<uint64_t> freeBytes;
  std::string cannotStore;  // SetCannotStore
};

// Holds its own copy of the header and a share of the State, so it stays usable even after the
// store object is gone.
class MemoryQueueStore::Entry final : public QueueEntry {
 public:
  Entry(std::shared_ptr<State> st, std::string name, QueueHeader h)
      : st_(std::move(st)), name_(std::move(name)), header_(std::move(h)) {}
  // Gives up the claim whether or not the item was removed; until then NextDue skips the name.
  ~Entry() override {
    std::lock_guard lk(st_->mu);
    st_->claimed.erase(name_);
  }
  const std::string& name() const override { return name_; }
  const QueueHeader& header() const override { return header_; }
  HeaderError headerError() const override { return HeaderError::None; }
  long Read(char* buf, size_t size) override {
    std::lock_guard lk(st_->mu);
    auto it = st_->items.find(name_);
    if (it == st_->items.end()) {
      errno = ENOENT;
      return -1;
    }
    const std::string& m = it->second.message;
    // A 10-byte message read with a 4-byte buffer yields 4, 4, 2 and then 0.
    size_t n = pos_ < m.size() ? std::min(size, m.size() - pos_) : 0;
    m.copy(buf, n, pos_);
    pos_ += n;
    return static_cast<long>(n);
  }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }
  bool RecordFailedAttempt(uint32_t failureType, std::string* error) override {
    std::lock_guard lk(st_->mu);
    auto it = st_->items.find(name_);
    if (it == st_->items.end()) {
      if (error) *error = "queue entry is gone";
      return false;
    }
    header_.attempts += 1;
    header_.failureType = failureType;
    // The new time restarts the retry interval. The entry's copy and the stored header change
    // together, and neither changes when the item is gone.
    header_.time = st_->clock();
    it->second.header = header_;
    return true;
  }
  void Postpone(uint32_t seconds) override {
    std::lock_guard lk(st_->mu);
    st_->notBefore[name_] = st_->clock() + seconds;
  }
  bool Remove(std::string* error) override {
    std::lock_guard lk(st_->mu);
    // Numbers can come round again once the highest entry is gone, so a leftover delay would hold
    // back a new entry of the same name.
    st_->notBefore.erase(name_);
    if (st_->items.erase(name_) == 0) {
      if (error) *error = "queue entry is gone";
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<State> st_;
  std::string name_;
  QueueHeader header_;
  size_t pos_ = 0;
};

class MemoryQueueStore::Incoming final : public IncomingMessage {
 public:
  // The owner is a plain pointer, used to notify the listener, so the store must outlive a message
  // that is still to be committed.
  Incoming(MemoryQueueStore* owner, std::shared_ptr<State> st) : owner_(owner), st_(std::move(st)) {}
  void Clear() override { data_.clear(); }
  bool Restart(std::string*) override {
    Clear();
    return true;
  }
  bool Append(std::string_view bytes, std::string*) override {
    data_.append(bytes);
    return true;
  }
  uint64_t size() const override { return data_.size(); }
  // Builds all items aside and inserts them only when each header has passed, so a failure leaves
  // the queue and `names` untouched. With 7 as the highest number, two recipients get 8 and 9. The
  // collected text stays until Clear or Restart.
  bool Commit(const std::string& sender, const std::vector<std::string>& recipients, const std::string& projectId,
              const std::string& resultsPath, std::vector<std::string>* names, std::string* error) override {
    auto fail = [&](const char* why) {
      if (error) *error = why;
      return false;
    };
    if (!ValidProjectId(projectId)) return fail("invalid project identifier");
    if (recipients.empty()) return fail("no recipients");
    std::unique_lock lk(st_->mu);
    if (st_->failCommits) return fail("No space left on device");
    std::vector<std::string> existing;
    for (const auto& [n, item] : st_->items) existing.push_back(n);
    uint32_t number = NextQueueNumber(existing);
    std::vector<std::pair<std::string, State::Item>> made;
    for (const auto& r : recipients) {
      QueueHeader h{st_->clock(), 0, 0, r, sender, resultsPath};
      std::string probe;
      // The encoded bytes are thrown away; encoding serves to apply the same field limits as the
      // header format.
      if (EncodeQueueHeader(h, &probe) != HeaderError::None) return fail("queue header field too long");
      made.emplace_back(QueueEntryName(projectId, number++), State::Item{h, data_});
    }
    if (names) names->clear();
    for (auto& [n, item] : made) {
      if (names) names->push_back(n);
      st_->items.emplace(n, std::move(item));
    }
    // The listener runs on this thread and may call the store, which would lock the same mutex
    // again.
    lk.unlock();
    owner_->NotifyQueued();
    return true;
  }

 private:
  MemoryQueueStore* owner_;
  std::shared_ptr<State> st_;
  std::string data_;
};

MemoryQueueStore::MemoryQueueStore(uint32_t retryInterval, Clock clock) : st_(std::make_shared<State>()) {
  st_->retryInterval = retryInterval;
  st_->clock = clock ? std::move(clock) : Clock(SystemSeconds);
}

MemoryQueueStore::~MemoryQueueStore() = default;

std::unique_ptr<IncomingMessage> MemoryQueueStore::Begin(std::string*) { return std::make_unique<Incoming>(this, st_); }

// Returns the first name in map order that is unclaimed, past its postponement and due. The
// shortage argument is never set here.
std::unique_ptr<QueueEntry> MemoryQueueStore::NextDue(std::string*) {
  std::lock_guard lk(st_->mu);
  uint32_t now = st_->clock();
  for (const auto& [name, item] : st_->items) {
    if (st_->claimed.count(name)) continue;
    if (auto later = st_->notBefore.find(name); later != st_->notBefore.end()) {
      if (later->second > now) continue;
      st_->notBefore.erase(later);
    }
    if (!IsDue(item.header.time, item.header.attempts, now, st_->retryInterval)) continue;
    // Claimed under the same lock as the choice, so two threads cannot get the same entry.
    st_->claimed.insert(name);
    return std::make_unique<Entry>(st_, name, item.header);
  }
  return nullptr;
}

std::vector<std::string> MemoryQueueStore::List() {
  std::lock_guard lk(st_->mu);
  std::vector<std::string> out;
  for (const auto& [n, item] : st_->items) out.push_back(n);
  return out;
}

void MemoryQueueStore::Put(const std::string& name, const QueueHeader& header, const std::string& message) {
  std::lock_guard lk(st_->mu);
  // Replaces an existing item whole. The listener is not called, and a claim or postponement on
  // the name stays in force.
  st_->items[name] = State::Item{header, message};
}

bool MemoryQueueStore::Get(const std::string& name, QueueHeader* header, std::string* message) {
  std::lock_guard lk(st_->mu);
  auto it = st_->items.find(name);
  if (it == st_->items.end()) return false;
  if (header) *header = it->second.header;
  if (message) *message = it->second.message;
  return true;
}

void MemoryQueueStore::FailCommits(bool fail) {
  std::lock_guard lk(st_->mu);
  st_->failCommits = fail;
}

void MemoryQueueStore::SetFreeBytes(std::optional<uint64_t> bytes) {
  std::lock_guard lk(st_->mu);
  st_->freeBytes = bytes;
}

std::optional<uint64_t> MemoryQueueStore::FreeBytes() {
  std::lock_guard lk(st_->mu);
  return st_->freeBytes;
}

void MemoryQueueStore::SetCannotStore(const std::string& why) {
  std::lock_guard lk(st_->mu);
  st_->cannotStore = why;
}

bool MemoryQueueStore::CanStore(std::string* why) {
  std::lock_guard lk(st_->mu);
  if (st_->cannotStore.empty()) return true;
  if (why) *why = st_->cannotStore;
  return false;
}

}  // namespace kv::relay
