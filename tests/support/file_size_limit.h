// A full disk for the test's own process: while a FileSizeLimit lives, no
// file this process writes may grow beyond `bytes`; a write past the limit
// fails with EFBIG (SIGXFSZ is ignored meanwhile) and the old limit comes
// back at its end.
#pragma once
#include <signal.h>
#include <sys/resource.h>

namespace kv::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldSignal_;
};

}  // namespace kv::test
