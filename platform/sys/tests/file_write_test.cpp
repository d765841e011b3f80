#include "platform/sys/file_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kv::sys::AppendLineLocked;
using kv::sys::CreateFileOnce;
using kv::sys::ReplaceFile;
using kv::sys::ReplaceFileWith;
using kv::sys::ReplaceOptions;
using kv::sys::UniqueFd;

namespace {

class FileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kv-filewrite-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(FileWriteTest, UniqueFdOwnsAndReportsClose) {
  int raw = ::open(Path("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(b.get(), raw);
  }
  // Closed by the destructor: the number is free again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  UniqueFd c(::open(Path("f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.ok());
  EXPECT_TRUE(c.Close());  // nothing left to close
}

TEST_F(FileWriteTest, WriteAllWritesEveryByteAndReportsFailure) {
  std::string big(3 * 1024 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  {
    UniqueFd fd(::open(Path("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(kv::sys::WriteAll(fd.get(), big));
  }
  EXPECT_EQ(Read(Path("big")), big);
  UniqueFd ro(::open(Path("big").c_str(), O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(kv::sys::WriteAll(ro.get(), "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileWriteTest, WriteAllGatherWritesThePartsInOrder) {
  std::string big(3 * 1024 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  const std::string head = "head\0er", tail = "tail";
  {
    UniqueFd fd(::open(Path("parts").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(kv::sys::WriteAllGather(fd.get(), {head, "", big, std::string_view(), tail}));
    ASSERT_TRUE(kv::sys::WriteAllGather(fd.get(), {}));
  }
  EXPECT_EQ(Read(Path("parts")), head + big + tail);

  UniqueFd ro(::open(Path("parts").c_str(), O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(kv::sys::WriteAllGather(ro.get(), {"x", "y"}));
  EXPECT_EQ(errno, EBADF);
  UniqueFd rw(::open(Path("parts").c_str(), O_WRONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(kv::sys::WriteAllGather(rw.get(), {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13",
                                                  "14", "15", "16", "17"}));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileWriteTest, WriteAllGatherGoesOnAfterShortWrites) {
  // A pipe write interrupted by a signal after it took some bytes returns
  // that short count; a timer interrupts the writer again and again while a
  // reader drains the pipe, so the parts are written in many pieces.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  sa.sa_flags = 0;  // no SA_RESTART: the write returns early
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 200}, {0, 200}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

  std::vector<std::string> parts;
  for (char c : std::string("abcde")) parts.emplace_back(700000 + static_cast<size_t>(c - 'a') * 1111, c);
  const bool ok = kv::sys::WriteAllGather(wr.get(), {parts[0], parts[1], "", parts[2], parts[3], "f", parts[4]});
  const int err = errno;
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  wr.reset();
  reader.join();
  ASSERT_TRUE(ok) << err;
  EXPECT_TRUE(got == parts[0] + parts[1] + parts[2] + parts[3] + "f" + parts[4]) << got.size();
}

TEST_F(FileWriteTest, ReplaceWritesWholeFileAndLeavesNoTemporary) {
  const std::string target = Path("settings.reg");
  // A table of (mode of the existing file or 0 for none, options, mode wanted).
  struct Case {
    mode_t existing;
    ReplaceOptions options;
    mode_t want;
  };
  const Case cases[] = {
      {0, ReplaceOptions{}, 0644},
      {0640, ReplaceOptions{}, 0640},                                  // the existing mode is kept
      {0644, ReplaceOptions{0600, false, {}}, 0600},                   // a private file stays private
      {0, ReplaceOptions{0600, true, Path("$fixed$.tmp")}, 0600},      // a fixed temporary name
      {0604, ReplaceOptions{0600, true, Path("$fixed$.tmp")}, 0604},
  };
  for (const Case& c : cases) {
    fs::remove(target);
    if (c.existing != 0) {
      ASSERT_EQ(ReplaceFile(target, "old", ReplaceOptions{c.existing, false, {}}), 0);
      ASSERT_EQ(Mode(target), c.existing);
    }
    ASSERT_EQ(ReplaceFile(target, "new\r\ncontent", c.options), 0);
    EXPECT_EQ(Read(target), "new\r\ncontent");
    EXPECT_EQ(Mode(target), c.want) << std::oct << c.existing << " " << c.options.mode;
    EXPECT_EQ(Names(), std::vector<std::string>{"settings.reg"});
  }
}

TEST_F(FileWriteTest, FailedReplaceKeepsOldFileAndReportsTheStep) {
  const std::string target = Path("config.xml");
  ASSERT_EQ(ReplaceFile(target, "old"), 0);
  // The content writer gives up half way.
  int rc = ReplaceFileWith(target, [](int fd) {
    (void)kv::sys::WriteAll(fd, "half");
    errno = ENOSPC;
    return false;
  });
  EXPECT_EQ(rc, ENOSPC);
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"config.xml"});
  // The step that failed is named for the callers that tell the user.
  kv::sys::ReplaceStep step = kv::sys::ReplaceStep::kNone;
  ReplaceOptions stepped;
  stepped.failedStep = &step;
  EXPECT_EQ(ReplaceFileWith(target, [](int) { return errno = EFBIG, false; }, stepped), EFBIG);
  EXPECT_EQ(step, kv::sys::ReplaceStep::kWrite);
  // A folder that does not exist, and a target that is a folder.
  EXPECT_EQ(ReplaceFile(Path("none/config.xml"), "x", stepped), ENOENT);
  EXPECT_EQ(step, kv::sys::ReplaceStep::kCreate);
  fs::create_directory(Path("sub"));
  fs::create_directory(Path("sub/taken"));
  EXPECT_NE(ReplaceFile(Path("sub/taken"), "x", stepped), 0);
  EXPECT_EQ(step, kv::sys::ReplaceStep::kRename);
  EXPECT_EQ(ReplaceFile(target, "new", stepped), 0);
  EXPECT_EQ(step, kv::sys::ReplaceStep::kNone);
  EXPECT_TRUE(fs::is_directory(Path("sub/taken")));
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("sub")), fs::directory_iterator{}), 1);
  EXPECT_EQ(ReplaceFile("", "x"), ENOENT);
}

TEST_F(FileWriteTest, ReplaceCanFollowTheUmaskAndUseATemplateName) {
  const mode_t old = ::umask(027);
  EXPECT_EQ(kv::sys::CurrentUmask(), 027u);
  ReplaceOptions options;
  options.mode = 0666;
  options.applyUmask = true;
  options.tempPath = Path(".project.kvq.XXXXXX");
  // The content writer sees the temporary file under the template's name.
  std::string seen;
  int rc = ReplaceFileWith(Path("project.kvq"), [&](int fd) {
    for (const auto& n : Names())
      if (n.starts_with(".project.kvq.") && n.size() == 19) seen = n;
    return kv::sys::WriteAll(fd, "x");
  }, options);
  ::umask(old);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(Mode(Path("project.kvq")), 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"project.kvq"});
}

TEST_F(FileWriteTest, CreateOnceNeverOverwrites) {
  const std::string key = Path("machine.key");
  EXPECT_EQ(CreateFileOnce(key, "first", 0600), 0);
  EXPECT_EQ(CreateFileOnce(key, "second", 0600), EEXIST);
  EXPECT_EQ(Read(key), "first");
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"machine.key"});
  EXPECT_EQ(CreateFileOnce(Path("none/machine.key"), "x", 0600), ENOENT);
}

TEST_F(FileWriteTest, LockedAppendWritesWholeLines) {
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.ok());
  // Several writers at once: every line lands whole.
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string line = std::string(500, static_cast<char>('a' + t)) + "\r\n";
      for (int i = 0; i < kLines; ++i)
        EXPECT_TRUE(AppendLineLocked(dir.get(), "results.txt", line, std::chrono::seconds(10)));
    });
  }
  for (auto& w : writers) w.join();
  std::string text = Read(Path("results.txt"));
  ASSERT_EQ(text.size(), static_cast<size_t>(kThreads * kLines * 502));
  for (size_t pos = 0; pos < text.size(); pos += 502) {
    EXPECT_EQ(text.find_first_not_of(text[pos], pos), pos + 500) << pos;
    EXPECT_EQ(text.compare(pos + 500, 2, "\r\n"), 0);
  }
  EXPECT_EQ(Mode(Path("results.txt")), 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(FileWriteTest, LockedAppendRefusesLinksFoldersAndAHeldLock) {
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(ReplaceFile(Path("real.txt"), "kept\r\n"), 0);
  ASSERT_EQ(::symlink(Path("real.txt").c_str(), Path("link.txt").c_str()), 0);
  fs::create_directory(Path("folder"));
  EXPECT_FALSE(AppendLineLocked(dir.get(), "link.txt", "x\r\n", std::chrono::milliseconds(100)));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(AppendLineLocked(dir.get(), "folder", "x\r\n", std::chrono::milliseconds(100)));
  EXPECT_EQ(errno, EISDIR);  // the reason reaches the caller
  EXPECT_EQ(Read(Path("real.txt")), "kept\r\n");
  // Another holder of the lock: the append gives up after its wait.
  UniqueFd holder(::open(Path("real.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AppendLineLocked(dir.get(), "real.txt", "x\r\n", std::chrono::milliseconds(100)));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  EXPECT_TRUE(AppendLineLocked(dir.get(), "real.txt", "x\r\n", std::chrono::milliseconds(100)));
  EXPECT_EQ(Read(Path("real.txt")), "kept\r\nx\r\n");
}

// A line the file system takes only in part (a full disk; here a file size
// limit stops it half-way) is cut off again: the file ends with its last
// whole line, the caller hears why, and the same line written later, with
// room again, follows that line directly. The durable form does the same.
TEST_F(FileWriteTest, LockedAppendLeavesNoHalfLineWhenTheWriteStopsHalfWay) {
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "plain");
    const std::string name = durable ? "durable.txt" : "plain.txt";
    ASSERT_EQ(ReplaceFile(Path(name), "first line\r\n"), 0);
    const std::string line = std::string(100, 'x') + "\r\n";
    // The limit is process-wide: the cut append runs in a child of its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      rlimit limit{12 + 40, 12 + 40};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const bool ok = AppendLineLocked(dir.get(), name, line, std::chrono::seconds(5), durable);
      ::_exit(ok ? 1 : errno == EFBIG ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the append was taken for written, 2: errno was not EFBIG";
    EXPECT_EQ(Read(Path(name)), "first line\r\n");
    UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(AppendLineLocked(dir.get(), name, line, std::chrono::seconds(5), durable));
    EXPECT_EQ(Read(Path(name)), "first line\r\n" + line);
  }
}

// A name picked by a user is opened for reading only when it is a plain
// file; a FIFO without a writer, a folder or a device fail at once.
TEST_F(FileWriteTest, OnlyAPlainFileIsOpenedForReading) {
  ASSERT_EQ(ReplaceFile(Path("plain.txt"), "data"), 0);
  ASSERT_EQ(::symlink(Path("plain.txt").c_str(), Path("link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  for (const char* name : {"plain.txt", "link.txt"}) {
    struct stat st {};
    UniqueFd fd = kv::sys::OpenPlainFileForReading(Path(name), &st);
    ASSERT_TRUE(fd.ok()) << name;
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "the reads block as usual";
  }
  struct Case {
    std::string path;
    int error;
  } cases[] = {{Path("fifo"), EINVAL}, {Path("folder"), EISDIR}, {"/dev/null", EINVAL}, {Path("missing"), ENOENT}};
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(kv::sys::OpenPlainFileForReading(c.path).ok()) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

}  // namespace
