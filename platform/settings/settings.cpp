/*
 * Keeps registry-style settings in one text file per group of hives, with no long-lived state
 * beyond a cache of parsed files. Reads go through LoadFile, which hands out a shared immutable
 * Store from the cache or a fresh parse. Writes go through Modify, which takes the lock file,
 * loads the current Store, edits a copy and replaces the whole file. A Key holds just a hive, a
 * relative path and two flags, so a key deleted elsewhere is noticed at the next call. Paths must
 * pass NormalisePath before FullPath turns them into the rooted form that Store looks up.
 */
#include "platform/settings/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/settings/regfile.h"
#include "platform/sys/file_write.h"

namespace kv::settings {
namespace {

using detail::Section;
using detail::Store;

// Returned by a change function that found nothing to write.
constexpr LONG kNoChange = -1;

// Two hives share machine.reg, so the root name is what keeps their keys apart inside that file.
struct HiveInfo {
  const char* file;
  const char* root;
};

HiveInfo Info(Hive hive) {
  switch (hive) {
    case Hive::ClassesRoot:
      return {"machine.reg", "HKEY_CLASSES_ROOT"};
    case Hive::LocalMachine:
      return {"machine.reg", "HKEY_LOCAL_MACHINE"};
    case Hive::CurrentUser:
      break;
  }
  return {"user.reg", "HKEY_CURRENT_USER"};
}

// An unset variable and an empty one both come back as "", so callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A key path relative to its hive: "\" separated, no empty part, no line
// break (a section header is one line). A leading or trailing "\" is dropped.
bool NormalisePath(std::string_view in, std::string* out) {
  if (!in.empty() && in.front() == '\\') in.remove_prefix(1);
  if (!in.empty() && in.back() == '\\') in.remove_suffix(1);
  // The explicit length 3 puts the NUL into the search set; built from a plain literal, the view
  // would stop before it.
  if (in.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  if (in.find("\\\\") != std::string_view::npos) return false;
  // One separator was trimmed at each end above, so "A\\" with two trailing separators is now
  // "A\", which the pair search misses. This check refuses that empty part.
  if (!in.empty() && (in.front() == '\\' || in.back() == '\\')) return false;
  *out = std::string(in);
  return true;
}

// For CurrentUser, "Software\X" becomes "HKEY_CURRENT_USER\Software\X", and an empty path gives
// the bare root with no trailing separator.
std::string FullPath(Hive hive, const std::string& rel) {
  std::string root = Info(hive).root;
  return rel.empty() ? root : root + "\\" + rel;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

// The empty name passes, because it names the key's default value.
bool ValidName(const std::string& name) {
  return name.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

// Permission problems and a read-only file system count as access denied; anything else, such as a
// full disk, is a failed write.
LONG WriteError(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
}

// Parsed files, keyed by path. An entry is used only while the file keeps its
// device, inode, size and modification time, and only once that time is a
// few seconds old: a file rewritten within the timestamp granularity could
// otherwise look unchanged (same size, reused inode) to another process.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The store is const and shared, so a reader keeps its snapshot even after a later load replaces
// this entry.
struct CacheEntry {
  FileId id;
  std::shared_ptr<const Store> store;
};

// Guards g_cache and is held only for the lookup and the insertion, never while reading or
// parsing. Two threads may therefore parse the same file at once, and the later insertion stays.
std::mutex g_cache_mu;
std::map<std::string, CacheEntry> g_cache;

// Whole seconds are compared strictly: a file stamped 100 is not settled at 103 but is at 104. A
// time in the future is never settled, so such a file is parsed on every load.
bool SettledLongAgo(const struct timespec& mtime) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return mtime.tv_sec + 3 < now.tv_sec;
}

LONG LoadFile(const std::string& file, std::shared_ptr<const Store>* out) {
  sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file or folder is an empty store, not an error, so first use needs no setup. Other
    // open failures must stay errors, or Modify would write a nearly empty file over one it could
    // not read.
    if (errno == ENOENT || errno == ENOTDIR) {
      *out = std::make_shared<const Store>();
      return ERROR_SUCCESS;
    }
    return ERROR_CANTREAD;
  }
  struct stat st = {};
  // The check uses the open descriptor, not the path, so the identity and the bytes read below
  // belong to the same file even if a rename swaps the path meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_CANTREAD;
  if (static_cast<uint64_t>(st.st_size) > detail::kMaxFileBytes) return ERROR_CANTREAD;
  FileId id{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  // Decided once, before reading, and used for both lookup and insertion. A freshly written file
  // skips the cache both ways.
  bool settled = SettledLongAgo(st.st_mtim);
  if (settled) {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    auto it = g_cache.find(file);
    if (it != g_cache.end() && it->second.id == id) {
      *out = it->second.store;
      return ERROR_SUCCESS;
    }
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERROR_CANTREAD;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file can grow after fstat reported its size.
    if (text.size() > detail::kMaxFileBytes) return ERROR_CANTREAD;
  }
  auto store = std::make_shared<const Store>(detail::Parse(text));
  if (settled) {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    g_cache[file] = CacheEntry{id, store};
  }
  *out = std::move(store);
  return ERROR_SUCCESS;
}

// Takes no file lock: writers replace the file by rename, so a reader opens either the whole old
// file or the whole new one.
LONG Load(Hive hive, std::shared_ptr<const Store>* out) {
  return LoadFile(SettingsDir() + "/" + Info(hive).file, out);
}

// Creates each prefix in turn: for "/a/b" it makes "/a" at position 2 and "/a/b" at the end.
// Starting at 1 skips the leading slash.
LONG MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return WriteError(errno);
  }
  // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
  // directory.
  struct stat st = {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

// Replaced atomically (see platform/sys/file_write.h); any failed step is an
// error. The files stay private whatever mode they were given elsewhere.
LONG WriteFile(const std::string& file, const std::string& text) {
  sys::ReplaceOptions options;
  options.mode = 0600;
  options.keepMode = false;
  // The temporary name is fixed, so two writers of one hive file would collide on it. Call this
  // only while holding the lock taken in Modify.
  options.tempPath = file + ".tmp";
  const int e = sys::ReplaceFile(file, text, options);
  return e == 0 ? ERROR_SUCCESS : WriteError(e);
}

// Read-modify-write of a hive's file under an exclusive lock on a lock file
// beside it. `change` edits the store and returns ERROR_SUCCESS (write it),
// kNoChange (nothing to write) or an error (nothing written).
template <class F>
LONG Modify(Hive hive, F&& change) {
  std::string dir = SettingsDir();
  if (LONG r = MakeDirs(dir); r != ERROR_SUCCESS) return r;
  std::string file = dir + "/" + Info(hive).file;
  // The lock lives on its own file because each write replaces the hive file; a lock on that would
  // stay with the old inode. Each call opens its own descriptor, so flock also excludes threads of
  // this process, and a `change` that called Modify for the same file would wait forever.
  sys::UniqueFd lock(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return WriteError(errno);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return WriteError(errno);
  }
  std::shared_ptr<const Store> current;
  // Loading must come after the lock, or a change landed by another process in between would be
  // overwritten.
  if (LONG r = LoadFile(file, &current); r != ERROR_SUCCESS) return r;
  // The loaded store may be shared with the cache and with readers, so edits go to a copy.
  Store store = *current;
  LONG r = change(store);
  if (r == kNoChange) return ERROR_SUCCESS;
  if (r != ERROR_SUCCESS) return r;
  return WriteFile(file, detail::Format(store));
}

LONG CheckValue(const Value& v) {
  if (!ValidName(v.name) || !detail::Storable(v)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace

// The first usable setting wins, and the environment is read again on every call. The override is
// taken as it stands, while a relative XDG_CONFIG_HOME is ignored.
std::string SettingsDir() {
  std::string dir = Env("KORVO_SETTINGS_DIR");
  if (!dir.empty()) return dir;
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/korvo-mailer";
  std::string home = Env("HOME");
  if (home.empty()) {
    struct passwd pw = {};
    struct passwd* res = nullptr;
    char buf[4096];
    // pw_dir points into buf, so it is copied into `home` before the buffer goes out of scope.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) home = res->pw_dir;
  }
  return home + "/.config/korvo-mailer";
}

// Resets `out` first, so a failed open leaves a closed key. A hive's root opens without touching
// the file, since it exists even when the file does not.
LONG Key::Open(Hive hive, const std::string& path, bool write, Key* out) {
  *out = Key();
  std::string rel;
  if (!NormalisePath(path, &rel)) return ERROR_INVALID_PARAMETER;
  if (!rel.empty()) {
    std::shared_ptr<const Store> store;
    if (LONG r = Load(hive, &store); r != ERROR_SUCCESS) return r;
    if (!store->KeyExists(FullPath(hive, rel))) return ERROR_FILE_NOT_FOUND;
  }
  out->hive_ = hive;
  out->path_ = rel;
  out->open_ = true;
  out->write_ = write;
  return ERROR_SUCCESS;
}

LONG Key::Create(Hive hive, const std::string& path, Key* out) {
  *out = Key();
  std::string rel;
  if (!NormalisePath(path, &rel)) return ERROR_INVALID_PARAMETER;
  std::string full = FullPath(hive, rel);
  std::shared_ptr<const Store> store;
  if (LONG r = Load(hive, &store); r != ERROR_SUCCESS) return r;
  // This check runs without the lock, so opening an existing key neither creates the folder nor
  // rewrites the file.
  if (!rel.empty() && !store->KeyExists(full)) {
    std::string root = Info(hive).root;
    LONG r = Modify(hive, [&](Store& s) {
      // Another process may have created the key between the first check and the lock, so it is
      // tested again on the locked copy.
      if (s.KeyExists(full)) return kNoChange;
      s.CreateKey(root, full);
      return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS) return r;
  }
  out->hive_ = hive;
  out->path_ = rel;
  out->open_ = true;
  out->write_ = true;
  return ERROR_SUCCESS;
}

LONG Key::QueryValue(const std::string& name, Value* out) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  std::shared_ptr<const Store> store;
  if (LONG r = Load(hive_, &store); r != ERROR_SUCCESS) return r;
  // A key that exists only through its subkeys has no section of its own, so Find gives null and
  // the value is reported as not found.
  const Section* s = store->Find(FullPath(hive_, path_));
  const Value* v = s ? s->FindValue(name) : nullptr;
  if (!v) return ERROR_FILE_NOT_FOUND;
  *out = *v;
  return ERROR_SUCCESS;
}

// `out` is written only on success. REG_EXPAND_SZ text is returned as stored, with its variables
// unexpanded.
LONG Key::QueryString(const std::string& name, std::string* out) const {
  Value v;
  if (LONG r = QueryValue(name, &v); r != ERROR_SUCCESS) return r;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  *out = std::move(v.text);
  return ERROR_SUCCESS;
}

LONG Key::QueryDword(const std::string& name, DWORD* out) const {
  Value v;
  if (LONG r = QueryValue(name, &v); r != ERROR_SUCCESS) return r;
  if (v.type != REG_DWORD) return ERROR_INVALID_DATA;
  *out = v.dword;
  return ERROR_SUCCESS;
}

LONG Key::QueryBinary(const std::string& name, std::vector<uint8_t>* out) const {
  Value v;
  if (LONG r = QueryValue(name, &v); r != ERROR_SUCCESS) return r;
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) return ERROR_INVALID_DATA;
  // A DWORD is given as four bytes, lowest first: 0x01020304 becomes 04 03 02 01.
  if (v.type == REG_DWORD) {
    *out = {static_cast<uint8_t>(v.dword), static_cast<uint8_t>(v.dword >> 8), static_cast<uint8_t>(v.dword >> 16),
            static_cast<uint8_t>(v.dword >> 24)};
  } else {
    *out = std::move(v.bytes);
  }
  return ERROR_SUCCESS;
}

// Any failure gives the default, including a closed key or an unreadable file; use QueryString
// where the difference matters.
std::string Key::GetString(const std::string& name, const std::string& def) const {
  std::string s;
  return QueryString(name, &s) == ERROR_SUCCESS ? s : def;
}

DWORD Key::GetDword(const std::string& name, DWORD def) const {
  DWORD v = 0;
  return QueryDword(name, &v) == ERROR_SUCCESS ? v : def;
}

LONG Key::SetString(const std::string& name, const std::string& value) { return SetValue(StringValue(name, value)); }
LONG Key::SetDword(const std::string& name, DWORD value) { return SetValue(DwordValue(name, value)); }
LONG Key::SetBinary(const std::string& name, const std::vector<uint8_t>& value) {
  return SetValue(BinaryValue(name, value));
}

// Handle and value are checked before Modify, so a refused call creates no folder or lock file.
LONG Key::SetValue(const Value& value) {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!write_) return ERROR_ACCESS_DENIED;
  if (LONG r = CheckValue(value); r != ERROR_SUCCESS) return r;
  std::string full = FullPath(hive_, path_);
  return Modify(hive_, [&](Store& s) {
    // Ensure brings the section back if the key was deleted after this handle was opened, so the
    // write succeeds and recreates it.
    s.Ensure(full).PutValue(value);
    return ERROR_SUCCESS;
  });
}

LONG Key::DeleteValue(const std::string& name) {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!write_) return ERROR_ACCESS_DENIED;
  std::string full = FullPath(hive_, path_);
  return Modify(hive_, [&](Store& s) {
    Section* sec = s.Find(full);
    // An error returned here makes Modify skip the write, so a failed delete leaves the file
    // untouched.
    if (!sec || !sec->RemoveValue(name)) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
  });
}

LONG Key::EnumKeys(std::vector<std::string>* names) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  std::shared_ptr<const Store> store;
  if (LONG r = Load(hive_, &store); r != ERROR_SUCCESS) return r;
  std::string full = FullPath(hive_, path_);
  // The root is exempt: with no hive file yet, it lists as empty rather than missing.
  if (!path_.empty() && !store->KeyExists(full)) return ERROR_FILE_NOT_FOUND;
  *names = store->SubKeys(full);
  return ERROR_SUCCESS;
}

LONG Key::EnumValues(std::vector<Value>* values) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  std::shared_ptr<const Store> store;
  if (LONG r = Load(hive_, &store); r != ERROR_SUCCESS) return r;
  std::string full = FullPath(hive_, path_);
  if (!path_.empty() && !store->KeyExists(full)) return ERROR_FILE_NOT_FOUND;
  const Section* s = store->Find(full);
  *values = s ? s->values : std::vector<Value>{};
  return ERROR_SUCCESS;
}

LONG Key::OpenSubKey(const std::string& sub, bool write, Key* out) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  // JoinPath builds a new string before Open resets `out`, so `out` may be this same key.
  return Open(hive_, JoinPath(path_, sub), write, out);
}

LONG Key::CreateSubKey(const std::string& sub, Key* out) const {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!write_) return ERROR_ACCESS_DENIED;
  return Create(hive_, JoinPath(path_, sub), out);
}

LONG DeleteTree(Hive hive, const std::string& path) {
  std::string rel;
  if (!NormalisePath(path, &rel)) return ERROR_INVALID_PARAMETER;
  if (rel.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
  std::string full = FullPath(hive, rel);
  return Modify(hive, [&](Store& s) { return s.DeleteTree(full) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
}

// An invalid path or an unreadable file also gives false, so false does not prove the key is
// absent.
bool KeyExists(Hive hive, const std::string& path) {
  std::string rel;
  if (!NormalisePath(path, &rel)) return false;
  if (rel.empty()) return true;
  std::shared_ptr<const Store> store;
  if (Load(hive, &store) != ERROR_SUCCESS) return false;
  return store->KeyExists(FullPath(hive, rel));
}

struct Transaction::Op {
  enum Kind { kCreate, kSet, kDelete } kind;
  std::string path;
  Value value;
};

Transaction::Transaction(Hive hive) : hive_(hive), ops_(std::make_unique<std::vector<Op>>()) {}
// Defined here because destroying the vector needs the complete Op, which the header only
// declares.
Transaction::~Transaction() = default;

// Queuing checks nothing; a bad path or value is first reported by Commit.
void Transaction::CreateKey(const std::string& path) { ops_->push_back(Op{Op::kCreate, path, {}}); }
void Transaction::SetValue(const std::string& path, const Value& value) {
  ops_->push_back(Op{Op::kSet, path, value});
}
void Transaction::DeleteTree(const std::string& path) { ops_->push_back(Op{Op::kDelete, path, {}}); }

LONG Transaction::Commit() {
  if (ops_->empty()) return ERROR_SUCCESS;
  // Check everything first so that a bad entry writes nothing at all.
  std::vector<std::string> fulls;
  // `fulls` gets exactly one entry per operation, in order, so the same index serves both lists
  // below.
  for (const Op& op : *ops_) {
    std::string rel;
    if (!NormalisePath(op.path, &rel)) return ERROR_INVALID_PARAMETER;
    if (op.kind == Op::kDelete && rel.empty()) return ERROR_ACCESS_DENIED;
    if (op.kind == Op::kSet) {
      if (LONG r = CheckValue(op.value); r != ERROR_SUCCESS) return r;
    }
    fulls.push_back(FullPath(hive_, rel));
  }
  std::string root = Info(hive_).root;
  // Operations run in queue order on one copy, each seeing the earlier ones: deleting "A" and then
  // setting a value in "A" leaves just the new value, while the reverse order leaves no "A".
  LONG r = Modify(hive_, [&](Store& s) {
    for (size_t i = 0; i < ops_->size(); ++i) {
      const Op& op = (*ops_)[i];
      switch (op.kind) {
        case Op::kCreate:
          s.CreateKey(root, fulls[i]);
          break;
        case Op::kSet:
          s.Ensure(fulls[i]).PutValue(op.value);
          break;
        case Op::kDelete:
          s.DeleteTree(fulls[i]);
          break;
      }
    }
    return ERROR_SUCCESS;
  });
  // Cleared only after the write landed, so a failed Commit can be called again with the same
  // changes.
  if (r == ERROR_SUCCESS) ops_->clear();
  return r;
}

// The builders validate nothing; names and sizes are checked when the value is set or committed.
Value StringValue(const std::string& name, const std::string& text) {
  Value v;
  v.name = name;
  v.type = REG_SZ;
  v.text = text;
  return v;
}

Value DwordValue(const std::string& name, DWORD d) {
  Value v;
  v.name = name;
  v.type = REG_DWORD;
  v.dword = d;
  return v;
}

Value BinaryValue(const std::string& name, std::vector<uint8_t> bytes) {
  Value v;
  v.name = name;
  v.type = REG_BINARY;
  v.bytes = std::move(bytes);
  return v;
}

}  // namespace kv::settings
