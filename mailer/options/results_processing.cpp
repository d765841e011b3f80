#include "mailer/options/results_processing.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "platform/com/errtext.h"
#include "platform/sys/file_write.h"
#include "platform/text/line_field.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"
#include "shared/sending_settings.h"
#include "shared/smtp_client_config.h"

namespace kv::mailer::options {
namespace {

constexpr LONG kErrorFileNotFound = 2;
constexpr LONG kErrorOpenFailed = 4;

// The system's text for a file error, then the path concerned.
std::string FileErrorMessage(LONG code, const std::string& path) {
  return kv::Utf16ToUtf8(kv::Win32ErrorText(code)) + "\n" + path;
}

// Cuts report text into lines (ended by CR LF, LF or CR alone) and keeps
// the ticked ones.
class ResultsFilter {
 public:
  ResultsFilter(const ResultCodeSet& ticked, const ProcessLimits& limits, std::string* out)
      : ticked_(ticked), limits_(limits), out_(out) {}

  // False once a line is bad (the result says which).
  bool Feed(std::string_view bytes) {
    bytes.remove_prefix(breaks_.Resume(bytes));
    size_t end = 0, next = 0;
    while (!bytes.empty()) {
      if (!breaks_.Next(bytes, 0, &end, &next)) {
        pending_.append(bytes);
        if (pending_.size() > limits_.maxLine) return Bad(lineNo_ + 1);
        return true;
      }
      bool ok;
      if (pending_.empty()) {
        ok = Line(bytes.substr(0, end));
      } else {
        pending_.append(bytes.substr(0, end));
        ok = Line(pending_);
        pending_.clear();
      }
      if (!ok) return false;
      bytes.remove_prefix(next);
    }
    return true;
  }
  void SetOutput(std::string* out) { out_ = out; }
  // The last line when the text does not end with a line break.
  bool Finish() {
    if (pending_.empty()) return true;
    const bool ok = Line(pending_);
    pending_.clear();
    return ok;
  }
  ProcessResult result;

 private:
  bool Line(std::string_view line) {
    ++lineNo_;
    if (line.size() > limits_.maxLine) return Bad(lineNo_);
    ResultLine r;
    switch (ParseResultLine(line, &r)) {
      case LineStatus::Empty:
        return true;
      case LineStatus::BadFormat:
        return Bad(lineNo_);
      case LineStatus::Ok:
        break;
    }
    if (r.code >= 0 && r.code < kResultCodeCount && ticked_.test(static_cast<size_t>(r.code))) {
      out_->append(r.address);
      out_->append("\r\n");
      ++result.written;
    }
    return true;
  }
  bool Bad(size_t line) {
    result.status = ProcessStatus::BadFormat;
    result.message = kBadSourceFormatMessage;
    result.badLine = line;
    return false;
  }

  ResultCodeSet ticked_;
  ProcessLimits limits_;
  std::string* out_;
  std::string pending_;
  kv::text::LineBreaks breaks_;
  size_t lineNo_ = 0;
};

// A shared lock on the report keeps the engine and the relay from adding
// lines while it is read; they hold the lock only for one line, so a short
// wait is enough.
bool LockShared(int fd) {
  for (int i = 0; i < 100; ++i) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

std::string DefaultReportPath(const std::string& logDir, const std::string& programDir,
                              const std::string& projectTitle) {
  std::string dir = logDir.empty() ? shared::DefaultLogDir(programDir) : logDir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + shared::TitleWithoutExtension(projectTitle) + "_results.csv";
}

std::string OfferedReportPath(const std::string& logDir, const std::string& programDir,
                              const std::string& projectTitle) {
  std::string path = DefaultReportPath(logDir, programDir, projectTitle);
  return shared::ResultsFileWrittenByUser(path) ? path : "";
}

LineStatus ParseResultLine(std::string_view line, ResultLine* out) {
  if (line.empty()) return LineStatus::Empty;
  // The address field as the engine and the relay write it: a quoted one
  // may hold escaped quotes and line breaks.
  const size_t comma = kv::text::ReadLineField(line, nullptr);
  if (comma == std::string_view::npos || comma == line.size()) return LineStatus::BadFormat;
  std::string_view code = line.substr(comma + 1);
  code = code.substr(0, code.find(','));
  LONG value = 0;
  if (FAILED(VarI4FromStr(kv::text::FromAnsi(code), LOCALE_USER_DEFAULT, 0, &value)) || value < -32768 || value > 32767)
    return LineStatus::BadFormat;
  out->address = line.substr(0, comma);
  out->code = static_cast<int>(value);
  return LineStatus::Ok;
}

ProcessResult FilterResults(std::string_view report, const ResultCodeSet& ticked, std::string* out,
                            const ProcessLimits& limits) {
  ResultsFilter f(ticked, limits, out);
  if (f.Feed(report) && f.Finish()) f.result.message = kResultsProcessedMessage;
  return f.result;
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  const bool ha = ::stat(a.c_str(), &sa) == 0, hb = ::stat(b.c_str(), &sb) == 0;
  if (ha && hb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (!ha && !hb) return a == b;
  return false;
}

ProcessResult ProcessResults(const std::string& reportPath, const std::string& outputPath,
                             const ResultCodeSet& ticked, const ProcessLimits& limits) {
  ProcessResult r;
  auto fail = [&](ProcessStatus status, std::string message) {
    r.status = status;
    r.message = std::move(message);
    r.written = 0;
    return r;
  };

  // The report.
  struct stat rs{};
  if (::stat(reportPath.c_str(), &rs) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return fail(ProcessStatus::ReportNotFound, FileErrorMessage(kErrorFileNotFound, reportPath));
    return fail(ProcessStatus::CannotOpenReport, FileErrorMessage(kErrorOpenFailed, reportPath));
  }
  kv::sys::UniqueFd in(::open(reportPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat is{};
  if (in.get() < 0 || ::fstat(in.get(), &is) != 0 || !S_ISREG(is.st_mode) || !LockShared(in.get()))
    return fail(ProcessStatus::CannotOpenReport, FileErrorMessage(kErrorOpenFailed, reportPath));

  // The output: never the report, by whatever name it is reached.
  struct stat os{};
  if (::stat(outputPath.c_str(), &os) == 0 && os.st_dev == is.st_dev && os.st_ino == is.st_ino)
    return fail(ProcessStatus::CannotOpenOutput, FileErrorMessage(kErrorOpenFailed, outputPath));

  // The list is written beside its name and lands by rename, so a failure
  // leaves an earlier list as it was.
  enum class Stage { NotStarted, ReadFailed, BadLine, WriteFailed, Filled };
  Stage stage = Stage::NotStarted;
  int readErrno = 0;
  ResultsFilter filter(ticked, limits, nullptr);
  auto fill = [&](int fd) {
    std::string chunk(64 * 1024, '\0'), lines;
    filter.SetOutput(&lines);
    for (;;) {
      const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        readErrno = errno;
        stage = Stage::ReadFailed;
        return false;
      }
      const bool good =
          n == 0 ? filter.Finish() : filter.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
      if (!good) {
        stage = Stage::BadLine;
        errno = EINVAL;
        return false;
      }
      if (!kv::sys::WriteAll(fd, lines)) {
        stage = Stage::WriteFailed;
        return false;
      }
      lines.clear();
      if (n == 0) break;
    }
    stage = Stage::Filled;
    return true;
  };
  // A list is an ordinary document of the user's: the mode a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  kv::sys::ReplaceOptions options;
  options.mode = 0666 & ~mask;
  const int e = kv::sys::ReplaceFileWith(outputPath, fill, options);
  if (e != 0) {
    switch (stage) {
      case Stage::NotStarted:
        return fail(ProcessStatus::CannotOpenOutput, FileErrorMessage(kErrorOpenFailed, outputPath));
      case Stage::ReadFailed:
        return fail(ProcessStatus::Failed,
                    std::string(kUnspecifiedErrorMessage) + "\n" + reportPath + ": " + std::strerror(readErrno));
      case Stage::BadLine:
        r = filter.result;
        r.written = 0;
        return r;
      case Stage::WriteFailed:
      case Stage::Filled:
        return fail(ProcessStatus::Failed,
                    std::string(kUnspecifiedErrorMessage) + "\n" + outputPath + ": " + std::strerror(e));
    }
  }
  r = filter.result;
  r.message = kResultsProcessedMessage;
  return r;
}

}  // namespace kv::mailer::options
