#include "checker/core/mailbox_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "checker/core/regexp.h"

namespace kv::checker {

bool WriteAllFd(int fd, const std::string& bytes);  // checker_log.cpp

std::string FormatText(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd')) {
      if (next < args.size()) out += args[next++];
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

// ---- exclusion list ----

bool CExclusionList::Open(const std::string& path, std::string* error) {
  Close();
  if (path.empty()) {
    *error = "no file name";
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

void CExclusionList::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool CExclusionList::Append(const std::string& address, std::string_view kind) {
  if (fd_ < 0) return false;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  std::string entry = (st.st_size > 0 ? "\r\n" : "") + address + "," + std::string(kind);
  return WriteAllFd(fd_, entry);
}

// ---- recognition ----

std::vector<std::string> BuildWordList(const std::string& words) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t semi = words.find(';', start);
    std::string_view piece = std::string_view(words).substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    std::string w = ToLower(Trim(piece));
    if (!w.empty()) out.push_back(std::move(w));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

bool ExtractEmail(std::string_view text, std::string* address) {
  address->clear();
  // A bounded input keeps the backtracking bounded on long lines.
  std::string input(text.substr(0, kMaxAddressInput));
  CRegExpMatcher matcher;
  if (matcher.Compile(text::kAddressPattern) == nullptr) return false;
  if (matcher.Match(input.c_str()) < 0) return false;
  address->assign(matcher.GroupStart(0), matcher.GroupEnd(0));
  if (address->find(',') != std::string::npos) *address = "\"" + *address + "\"";
  return true;
}

const std::string* CMessageChecks::FindWord(std::string_view lowered) const {
  for (const std::string& w : words_)
    if (w == lowered) return &w;
  return nullptr;
}

void CMessageChecks::LogLine(const std::string& line) {
  if (log_ != nullptr) log_->WriteLogLine(line);
}

bool CMessageChecks::Report(const std::string& address, std::string_view kind, const std::string& logLine) {
  // A finding that could not be stored must not cost the message: it stays
  // on the server for the next run.
  if (sink_ == nullptr || !sink_->Append(address, kind)) return false;
  LogLine(logLine);
  return true;
}

bool CMessageChecks::CheckHeaders(const CMailText& message) {
  std::string subject = ToLower(message.GetHeaderField("Subject", 0));
  const std::string* word = FindWord(subject);
  if (word == nullptr) return false;
  std::string address;
  if (!ExtractEmail(message.GetHeaderField("From", 0), &address)) return false;
  return Report(address, "remove", FormatText(text::kFoundInSubject, {*word, address}));
}

bool CMessageChecks::CheckBody(const CMailText& message) {
  std::string_view body = message.Body();
  std::string contentType = message.GetHeaderField("Content-Type", 0);
  if (contentType.find("multipart/") != std::string::npos) {
    std::string boundary;
    size_t p = contentType.find("oundary=\"");
    if (p != std::string::npos) {
      size_t end = contentType.find('"', p + 9);
      if (end != std::string::npos) boundary = contentType.substr(p + 9, end - p - 9);
    }
    std::string_view walked = body;
    size_t first = body.find("--" + boundary + "\r\n");
    if (first != std::string::npos) walked = body.substr(first);
    LogLine(text::kMultipart);
    return WalkMimeParts(walked, boundary, message);
  }
  std::string lowered = ToLower(body);
  std::string_view trimmed = Trim(lowered);
  if (const std::string* word = FindWord(trimmed)) {
    std::string address;
    if (!ExtractEmail(message.GetHeaderField("From", 0), &address)) return false;
    return Report(address, "remove", FormatText(text::kFoundInBody, {*word, address}));
  }
  // A returned copy of a message this system sent: its quoted header block
  // holds the recipient's "To:" line before the X-Mailer header.
  size_t mailer = trimmed.find("x-mailer: ");
  if (mailer == std::string_view::npos) return false;
  std::string_view before = trimmed.substr(0, mailer);
  size_t to = before.find("\r\nto:");
  if (to == std::string_view::npos) return false;
  std::string_view line = before.substr(to + 3);
  line = line.substr(0, line.find_first_of("\r\n"));
  std::string address;
  if (!ExtractEmail(line, &address)) return false;
  return Report(address, "bounce", FormatText(text::kFoundMailerHeader, {address}));
}

bool CMessageChecks::WalkMimeParts(std::string_view text, std::string_view boundary, const CMailText& message) {
  visits_ = 0;
  for (const auto& w : words_) longestWord_ = std::max(longestWord_, w.size());
  return Walk(text, boundary, message, 0);
}

bool CMessageChecks::Walk(std::string_view text, std::string_view boundary, const CMailText& message, int depth) {
  if (depth > kMaxDepth) return false;
  const std::string delimiter = "--" + std::string(boundary) + "\r\n";
  size_t pos = 0;
  auto find = [&](std::string_view needle, size_t from) {
    return from > text.size() ? std::string_view::npos : text.find(needle, from);
  };
  for (;;) {
    if (++visits_ > kMaxVisits) return false;
    if (find(delimiter, pos) == std::string_view::npos) return false;
    size_t ct = find("Content-Type: ", pos);
    if (ct == std::string_view::npos) return false;
    size_t eol = find("\r\n", ct + 14);
    if (eol == std::string_view::npos) return false;
    std::string_view type = text.substr(ct + 14, eol - ct - 14);
    pos = eol;

    if (type.find("multipart/") != std::string_view::npos) {
      size_t q = find("oundary=\"", pos);
      if (q == std::string_view::npos) continue;
      size_t qe = find("\"", q + 9);
      if (qe == std::string_view::npos) continue;
      std::string inner(text.substr(q + 9, qe - q - 9));
      pos = qe;
      while (!inner.empty()) {
        if (++visits_ > kMaxVisits) return false;
        size_t s = find("--" + inner + "\r\n", pos);
        if (s == std::string_view::npos) break;
        const std::string closing = "--" + inner + "--\r\n\r\n";
        size_t e = find(closing, pos);
        if (e == std::string_view::npos) e = text.size();
        size_t stop = std::min(e + closing.size(), text.size());
        if (stop > s && Walk(text.substr(s, stop - s), inner, message, depth + 1)) return true;
        pos = e + closing.size();
        // The delimiter line after the nested part names the next boundary.
        size_t crlf = find("\r\n", pos);
        if (crlf != std::string_view::npos && crlf + 2 != text.size() && crlf >= pos + 2)
          inner = std::string(text.substr(pos + 2, crlf - pos - 2));
        else
          inner.clear();
      }
      continue;
    }

    if (type.find("message/") != std::string_view::npos) {
      size_t to = find("\r\nTo:", pos);
      if (to == std::string_view::npos) continue;
      std::string_view line = text.substr(to + 3);
      line = line.substr(0, line.find_first_of("\r\n"));
      std::string address;
      if (ExtractEmail(line, &address) &&
          Report(address, "bounce", FormatText(text::kFoundAttached, {address})))
        return true;
      continue;
    }

    if (type.find("text/") != std::string_view::npos) {
      std::string_view rest = text.substr(pos);
      size_t blank = rest.find("\r\n\r\n");
      if (blank != std::string_view::npos) rest = rest.substr(blank + 4);
      rest = Trim(rest.substr(0, rest.find("\r\n")));
      if (rest.size() > longestWord_) continue;  // no word can equal it
      std::string line = ToLower(rest);
      if (FindWord(line) != nullptr) {
        std::string address;
        if (ExtractEmail(message.GetHeaderField("From", 0), &address) &&
            Report(address, "remove", FormatText(text::kFoundInBody, {line, address})))
          return true;
      }
      continue;
    }
  }
}

// ---- the run ----

CMailboxChecker::CMailboxChecker(ICheckerWindow* window, ILogView* view) : window_(window) {
  log_.AttachView(view);
  // A stopped run logs nothing more, also from a check that was under way.
  log_.SetMuteFlag(&stop_);
}

CMailboxChecker::~CMailboxChecker() { Stop(); }

void CMailboxChecker::SetSettings(const CheckerSettings& s) {
  std::lock_guard lk(settingsMu_);
  settings_ = s;
}

CheckerSettings CMailboxChecker::Settings() const {
  std::lock_guard lk(settingsMu_);
  return settings_;
}

void CMailboxChecker::Start() {
  Stop();
  stop_ = false;
  paused_ = false;
  idle_ = false;
  errorBox_ = true;
  ended_ = false;
  int32_t interval = Settings().interval;
  worker_ = std::thread([this, interval] {
    CheckThreadProc(interval);
    ended_ = true;
    if (window_) window_->WorkerEnded();
  });
}

void CMailboxChecker::RequestStop() {
  {
    std::lock_guard lk(waitMu_);
    stop_ = true;
  }
  wake_.notify_all();
  std::lock_guard lk(connMu_);
  if (conn_) conn_->Abort();
}

void CMailboxChecker::Stop() {
  RequestStop();
  if (worker_.joinable()) worker_.join();
  stop_ = false;  // no worker left to stop
  paused_ = false;
  idle_ = true;
}

void CMailboxChecker::Pause() {
  if (!worker_.joinable()) return;
  paused_ = true;
}

void CMailboxChecker::Resume() {
  {
    std::lock_guard lk(waitMu_);
    paused_ = false;
  }
  wake_.notify_all();
}

void CMailboxChecker::Join() {
  if (worker_.joinable()) worker_.join();
}

bool CMailboxChecker::Checkpoint() {
  std::unique_lock lk(waitMu_);
  while (paused_ && !stop_) wake_.wait_for(lk, std::chrono::milliseconds(100));
  return !stop_;
}

void CMailboxChecker::CheckThreadProc(int32_t interval) {
  // The sleep is hours; a value outside the page's range is held to it.
  interval = std::clamp<int32_t>(interval, 0, kMaxIntervalHours);
  do {
    RunMailboxCheck();
    if (interval == 0) break;
    std::unique_lock lk(waitMu_);
    auto until = std::chrono::steady_clock::now() + std::chrono::hours(interval);
    while (!stop_ && std::chrono::steady_clock::now() < until) wake_.wait_until(lk, until);
    while (paused_ && !stop_) wake_.wait_for(lk, std::chrono::milliseconds(100));
  } while (!stop_);
}

std::string CMailboxChecker::ConnectionCause() const {
  if (!conn_ || !conn_->LastResponse().empty() || conn_->SocketError().code == 0) return {};
  return conn_->SocketError().text;
}

void CMailboxChecker::RunMailboxCheck() {
  const CheckerSettings settings = Settings();  // the window may change its copy meanwhile
  if (window_) window_->SetRunButtons(true);
  CMessageChecks checks(BuildWordList(settings.unsubscribeWords), &exclusion_, &log_);

  exclusion_.Close();
  std::string openError;
  if (!exclusion_.Open(settings.exclusionListFile, &openError)) {
    log_.OpenLogFile(settings.logFile);
    FailRun(text::kNoExclusionList, openError);
    return;
  }
  log_.OpenLogFile(settings.logFile);
  log_.ClearLog();
  log_.WriteLog(text::kStartingLog);
  log_.WriteLogLine(FormatText(text::kConnecting, {settings.server}));

  {
    std::lock_guard lk(connMu_);
    conn_ = std::make_unique<CPop3Connection>();
    conn_->SetTimeout(pop3Timeout_);
  }
  if (!Checkpoint()) return Abandon();
  if (!conn_->Connect(settings.server, settings.login, settings.password, settings.port))
    return FailRun(text::kUnableToConnect, ConnectionCause());
  log_.WriteLogLine(text::kConnected);
  log_.WriteLogLine(text::kRetrievingInfo);
  int32_t count = 0, total = 0;
  if (!conn_->Stat(&count, &total)) return FailRun(text::kNoServerInfo, ConnectionCause());
  log_.WriteLogLine(FormatText(text::kMessagesOnServer, {std::to_string(count), std::to_string(total)}));
  if (count == 0) return FailRun(text::kNoMessages, {});

  CMailText message;
  for (int32_t n = 1; n <= count; ++n) {
    if (!Checkpoint()) return Abandon();
    log_.WriteLogLine(FormatText(text::kProcessing, {std::to_string(n), std::to_string(count)}));
    if (!conn_->Top(n, &message)) return FailRun(text::kNoHeader, ConnectionCause());
    if (checks.CheckHeaders(message)) {
      conn_->Dele(n);
      continue;
    }
    if (!conn_->Retr(n, &message)) return FailRun(text::kNoBody, ConnectionCause());
    if (checks.CheckBody(message) || settings.removeAllMessages) conn_->Dele(n);
  }
  if (!Checkpoint()) return Abandon();
  log_.WriteLogLine(text::kAllProcessed);
  FinishCheck();
}

void CMailboxChecker::FailRun(const char* failureText, const std::string& cause) {
  if (Stopping()) return Abandon();
  std::string msg = failureText;
  if (conn_ && !conn_->LastResponse().empty())
    msg += ", server's response: \"" + conn_->LastResponse() + "\"";
  else if (!cause.empty())
    msg += " (" + cause + ")";
  std::erase_if(msg, [](char c) { return c == '\r' || c == '\n' || c == '\t'; });
  log_.WriteLogLine(msg);
  if (errorBox_ && window_) window_->ShowError(msg);
  FinishCheck();
}

void CMailboxChecker::FinishCheck() {
  exclusion_.Close();
  if (conn_) conn_->Quit();
  log_.WriteLogLine(text::kDisconnected);
  log_.WriteLog(text::kLogFinished);
  if (window_) window_->SetRunButtons(false);
  idle_ = true;
  errorBox_ = false;
  std::lock_guard lk(connMu_);
  conn_.reset();
}

void CMailboxChecker::Abandon() {
  exclusion_.Close();
  std::lock_guard lk(connMu_);
  if (conn_) conn_->Abandon();
  conn_.reset();
}

}  // namespace kv::checker
