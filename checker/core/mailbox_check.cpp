#include "checker/core/mailbox_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "checker/core/mime_reader.h"
#include "checker/core/regexp.h"
#include "platform/sys/file_write.h"

namespace kv::checker {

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
  return sys::WriteAll(fd_, entry);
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

std::vector<std::string> ExtractEmails(std::string_view text, size_t max) {
  std::vector<std::string> out;
  std::string input(text.substr(0, kMaxAddressInput));
  CRegExpMatcher matcher;
  if (matcher.Compile(text::kAddressPattern) == nullptr) return out;
  const char* at = input.c_str();
  while (out.size() < max && matcher.Match(at) >= 0) {
    std::string a(matcher.GroupStart(0), matcher.GroupEnd(0));
    if (a.find(',') != std::string::npos) a = "\"" + a + "\"";
    out.push_back(std::move(a));
    at = matcher.GroupEnd(0);
  }
  return out;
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

namespace {

bool SameAddress(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// The addresses that the message's own X-Failed-Recipients headers name (the
// header of Exim and of servers that copy it).
std::vector<std::string> FailedRecipientsHeader(const CMailText& message) {
  std::vector<std::string> out;
  for (int i = 0; out.size() < CMessageChecks::kMaxAddresses; ++i) {
    std::string value = message.GetHeaderField("X-Failed-Recipients", i);
    if (value.empty()) break;
    for (std::string& a : mime::AddressList(value, CMessageChecks::kMaxAddresses - out.size()))
      out.push_back(std::move(a));
  }
  return out;
}

bool IsDeliveryStatus(std::string_view type) {
  return type == "message/delivery-status" || type == "message/global-delivery-status";
}
bool IsReadReport(std::string_view type) {
  return type == "message/disposition-notification" || type == "message/global-disposition-notification";
}
// A returned copy of the message, whole or its header alone (RFC 6522).
bool IsReturnedCopy(std::string_view type) { return type.starts_with("message/") || type == "text/rfc822-headers"; }

}  // namespace

// What the part walk saw, in the order of the parts.
struct CMessageChecks::Findings {
  bool deliveryStatus = false;      // a delivery status part
  std::vector<std::string> failed;  // the recipients it reports as failed
  bool readReport = false;          // a read report (disposition notification)
  bool copy = false;                // a returned copy of a message
  std::vector<std::string> copyTo;  // the first copy's To: addresses
  std::string copySender;           // the first copy's From: address
  std::string unsubscribeLine;      // the first text part line that is an unsubscribe word
  bool unsubscribeFirst = false;    // ... seen before any report or copy
  std::vector<std::string> named;   // addresses in the plain text before any copy (the report's words)
  bool Returned() const { return deliveryStatus || readReport || !copyTo.empty(); }
};

void CMessageChecks::SetOwnAddress(std::string_view login) {
  std::string_view l = Trim(login);
  ownAddress_ = mime::IsPlainAddress(l) ? ToLower(l) : std::string();
}

bool CMessageChecks::ReportRemove(const std::string& word, const CMailText& message) {
  std::string address;
  if (!ExtractEmail(message.GetHeaderField("From", 0), &address)) return false;
  return Report(address, "remove", FormatText(text::kFoundInBody, {word, address}));
}

std::vector<std::string> CMessageChecks::Bounced(std::vector<std::string> candidates, const std::string& copySender,
                                                 bool all) const {
  std::vector<std::string> out;
  for (std::string& a : candidates) {
    if (!ownAddress_.empty() && SameAddress(a, ownAddress_)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const std::string& o) { return SameAddress(o, a); })) continue;
    out.push_back(std::move(a));
  }
  // The sender of the returned copy only when nobody else is named: a copy
  // sent to the sender with the recipients on Bcc did not bounce to him.
  if (!copySender.empty() &&
      std::any_of(out.begin(), out.end(), [&](const std::string& a) { return !SameAddress(a, copySender); }))
    std::erase_if(out, [&](const std::string& a) { return SameAddress(a, copySender); });
  if (!all && out.size() > 1) out.resize(1);
  return out;
}

std::vector<std::string> CMessageChecks::NamedInReport(const std::vector<std::string>& named, const CMailText& message,
                                                       const std::string& copySender) const {
  // The report's own words name the recipient; they also name the reporting
  // system, the mailbox (the report is sent to it) and the sender.
  std::vector<std::string> skip = {copySender};
  for (const char* field : {"From", "To", "Return-Path"})
    for (std::string& a : ExtractEmails(message.GetHeaderField(field, 0), kMaxAddresses)) skip.push_back(std::move(a));
  std::vector<std::string> out;
  for (const std::string& a : named) {
    std::string local = ToLower(std::string_view(a).substr(0, a.rfind('@')));
    if (local == "mailer-daemon" || local == "postmaster") continue;
    if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return !s.empty() && SameAddress(a, s); }))
      continue;
    out.push_back(a);
  }
  return Bounced(std::move(out), {}, true);
}

bool CMessageChecks::ReportBounces(const std::vector<std::string>& addresses, const char* logFormat) {
  if (addresses.empty()) return false;
  // Every address must be stored, or the message stays for the next run.
  for (const std::string& a : addresses)
    if (!Report(a, "bounce", FormatText(logFormat, {a}))) return false;
  return true;
}

bool CMessageChecks::CheckBody(const CMailText& message) { return CheckBodyAt(message, 0); }

// A report that reaches the mailbox inside a single-part message: re-wrapped
// as the body of a text part by a forwarding system, its delimiter lines and
// parts kept. Only returned mail is looked for in it. `decided` is set when
// the report settles the message (a delay warning or a success report is no
// returned mail, whatever the rest of the text holds).
bool CMessageChecks::CheckRewrappedReport(const CMailText& message, bool* decided) {
  *decided = false;
  std::string delimiter = mime::FindDelimiter(message.Body(), kMaxDelimiterNames);
  if (delimiter.empty()) return false;
  visits_ = 0;
  for (const auto& w : words_) longestWord_ = std::max(longestWord_, w.size());
  Findings found;
  returnedOnly_ = true;
  Walk(message.Body(), delimiter, 1, found);
  returnedOnly_ = false;
  if (!found.deliveryStatus && !found.copy) return false;
  *decided = found.deliveryStatus;
  LogLine(text::kMultipart);
  return BounceOrRemove(found, message);
}

bool CMessageChecks::CheckBodyAt(const CMailText& message, int depth) {
  std::string_view body = message.Body();
  mime::ContentType contentType = mime::ParseContentType(message.GetHeaderField("Content-Type", 0));
  if (contentType.type.starts_with("multipart/")) {
    LogLine(text::kMultipart);
    return WalkMimeParts(body, contentType.boundary, message);
  }
  // A whole message forwarded as the body (message/rfc822): the checks
  // read the message inside.
  if (contentType.type.starts_with("message/") && !IsDeliveryStatus(contentType.type) &&
      !IsReadReport(contentType.type) && depth < kMaxDepth)
    return CheckBodyAt(CMailText(std::string(body)), depth + 1);
  std::string lowered = ToLower(body);
  std::string_view trimmed = Trim(lowered);
  if (const std::string* word = FindWord(trimmed)) return ReportRemove(*word, message);
  bool decided = false;
  if (CheckRewrappedReport(message, &decided)) return true;
  if (decided) return false;
  // A returned copy of a message this system sent: its quoted header block
  // holds the recipient's "To:" line before the X-Mailer header. The text is
  // lower case from here on.
  size_t mailer = trimmed.find("x-mailer: ");
  if (mailer == std::string_view::npos) return false;
  std::string_view before = trimmed.substr(0, mailer);
  auto lineAfter = [&](std::string_view key) {
    size_t at = before.find(key);
    if (at == std::string_view::npos) return std::string_view();
    std::string_view line = before.substr(at + key.size());
    return line.substr(0, line.find_first_of("\r\n"));
  };
  std::string sender;
  ExtractEmail(lineAfter("\r\nfrom:"), &sender);
  // The bounce's own X-Failed-Recipients names the addresses that failed.
  std::vector<std::string> failed = FailedRecipientsHeader(message);
  if (!failed.empty()) return ReportBounces(Bounced(std::move(failed), sender, true), text::kFoundMailerHeader);
  std::vector<std::string> bounced = Bounced(ExtractEmails(lineAfter("\r\nto:"), kMaxAddresses), sender, false);
  if (!sender.empty() && (bounced.empty() || (bounced.size() == 1 && SameAddress(bounced[0], sender)))) {
    // The copy names no recipient but the sender: the report's text before
    // the copy's header block names the one that failed.
    size_t copyStart = before.size();
    for (std::string_view key : {"\r\nreturn-path:", "\r\nreceived:", "\r\nfrom:", "\r\nto:"})
      copyStart = std::min(copyStart, before.find(key));
    std::vector<std::string> named = NamedInReport(ExtractEmails(before.substr(0, copyStart), kMaxAddresses),
                                                   message, sender);
    if (!named.empty()) bounced = std::move(named);
  }
  return ReportBounces(bounced, text::kFoundMailerHeader);
}

bool CMessageChecks::WalkMimeParts(std::string_view text, std::string_view boundary, const CMailText& message) {
  visits_ = 0;
  for (const auto& w : words_) longestWord_ = std::max(longestWord_, w.size());
  Findings found;
  Walk(text, boundary, 0, found);
  return BounceOrRemove(found, message);
}

bool CMessageChecks::BounceOrRemove(const Findings& found, const CMailText& message) {
  if (found.unsubscribeFirst) return ReportRemove(found.unsubscribeLine, message);
  std::vector<std::string> bounced;
  if (found.deliveryStatus) {
    // A delivery report names the failed recipients itself; one that names
    // none (a delay warning, a success report) is no returned mail.
    bounced = Bounced(found.failed, found.copySender, true);
  } else if (found.copy && !found.readReport) {
    std::vector<std::string> failed = FailedRecipientsHeader(message);
    bounced = failed.empty() ? Bounced(found.copyTo, found.copySender, false)
                             : Bounced(std::move(failed), found.copySender, true);
    if (failed.empty() && !found.copySender.empty() &&
        (bounced.empty() || (bounced.size() == 1 && SameAddress(bounced[0], found.copySender)))) {
      // The copy has no To: line, or names only its sender: the report's
      // own text names the recipient that failed (the sender, known from
      // the copy, left out).
      std::vector<std::string> named = NamedInReport(found.named, message, found.copySender);
      if (!named.empty()) bounced = std::move(named);
    }
  }
  if (!bounced.empty()) return ReportBounces(bounced, text::kFoundAttached);
  if (found.deliveryStatus || found.readReport || found.unsubscribeLine.empty()) return false;
  return ReportRemove(found.unsubscribeLine, message);
}

// Returns true when the walk may stop: an unsubscribe request came first.
bool CMessageChecks::Walk(std::string_view text, std::string_view boundary, int depth, Findings& found) {
  if (depth > kMaxDepth) return false;
  std::vector<std::string_view> parts = mime::SplitMultipart(text, boundary, kMaxVisits);
  if (parts.empty()) {
    // No delimiter line matches the declared boundary (some senders write
    // another one, or none): the delimiter lines present decide.
    std::string present = mime::FindDelimiter(text, kMaxDelimiterNames);
    if (!present.empty() && present != boundary) parts = mime::SplitMultipart(text, present, kMaxVisits);
  }
  for (std::string_view part : parts) {
    if (++visits_ > kMaxVisits) return false;
    mime::PartText pt = mime::SplitPart(part);
    std::string value = mime::HeaderField(pt.header, "Content-Type", 0);
    if (value.empty()) continue;  // a part without a type of its own is not examined
    mime::ContentType type = mime::ParseContentType(value);

    if (type.type.starts_with("multipart/")) {
      if (!type.boundary.empty() && Walk(pt.body, type.boundary, depth + 1, found)) return true;
      continue;
    }
    if (IsDeliveryStatus(type.type)) {
      // A report without any recipient block tells nothing: the returned
      // copy's To: line decides as for any other returned mail.
      std::vector<mime::RecipientStatus> recipients = mime::ParseDeliveryStatus(pt.body, kMaxAddresses);
      if (!recipients.empty()) found.deliveryStatus = true;
      for (const mime::RecipientStatus& r : recipients) {
        if (!r.Failed() || found.failed.size() >= kMaxAddresses) continue;
        std::string a = r.Address();
        if (!a.empty()) found.failed.push_back(std::move(a));
      }
      continue;
    }
    if (IsReadReport(type.type)) {
      found.readReport = true;
      continue;
    }
    if (IsReturnedCopy(type.type)) {
      found.copy = true;
      // A copy's header is read only when it is whole: its blank line is
      // there, or a delimiter line ends the part. A message cut short
      // inside it would give the start of an address for the whole one.
      const bool closed = part.data() + part.size() < text.data() + text.size();
      if (!closed && pt.body.find("\r\n\r\n") == std::string_view::npos) continue;
      std::string_view copyHeader = mime::SplitPart(pt.body).header;
      if (found.copySender.empty()) ExtractEmail(mime::HeaderField(copyHeader, "From", 0), &found.copySender);
      if (found.copyTo.empty()) found.copyTo = ExtractEmails(mime::HeaderField(copyHeader, "To", 0), kMaxAddresses);
      continue;
    }
    if (type.type == "text/plain" && !found.copy && found.named.size() < kMaxAddresses) {
      for (std::string& a : ExtractEmails(pt.body, kMaxAddresses - found.named.size()))
        found.named.push_back(std::move(a));
    }
    if (type.type.starts_with("text/") && found.unsubscribeLine.empty() && !returnedOnly_) {
      std::string_view line = Trim(pt.body.substr(0, pt.body.find("\r\n")));
      if (line.size() > longestWord_) continue;  // no word can equal it
      std::string lowered = ToLower(line);
      if (FindWord(lowered) == nullptr) continue;
      found.unsubscribeLine = lowered;
      if (!found.Returned()) {
        found.unsubscribeFirst = true;
        return true;
      }
    }
  }
  return false;
}

// ---- the run ----

namespace {

// A message the client cannot take whole (a line or the message over the
// client's limits) is the message's fault, not the session's.
bool Unreadable(const kv::net::CPop3Connection& conn) { return conn.SocketError().code == kv::net::WSAEMSGSIZE; }

}  // namespace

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
  checks.SetOwnAddress(settings.login);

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
  // The port too: the user may have typed one after the name.
  log_.WriteLogLine(FormatText(text::kConnecting, {settings.server + ":" + std::to_string(settings.port)}));

  {
    std::lock_guard lk(connMu_);
    conn_ = std::make_unique<kv::net::CPop3Connection>();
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

  std::string fetched;
  CMailText message;
  std::vector<int32_t> marked;  // marked for deletion in this run
  auto remove = [&](int32_t n) {
    conn_->Dele(n);
    marked.push_back(n);
  };
  for (int32_t n = 1; n <= count; ++n) {
    if (!Checkpoint()) return Abandon();
    log_.WriteLogLine(FormatText(text::kProcessing, {std::to_string(n), std::to_string(count)}));
    if (!conn_->Top(n, &fetched)) {
      if (Unreadable(*conn_)) {
        if (!SkipUnreadable(n, settings, marked)) return;
        continue;
      }
      return FailRun(text::kNoHeader, ConnectionCause());
    }
    message.SetText(std::move(fetched));
    if (checks.CheckHeaders(message)) {
      remove(n);
      continue;
    }
    if (!conn_->Retr(n, &fetched)) {
      if (Unreadable(*conn_)) {
        if (!SkipUnreadable(n, settings, marked)) return;
        continue;
      }
      return FailRun(text::kNoBody, ConnectionCause());
    }
    message.SetText(std::move(fetched));
    if (checks.CheckBody(message) || settings.removeAllMessages) remove(n);
  }
  if (!Checkpoint()) return Abandon();
  log_.WriteLogLine(text::kAllProcessed);
  FinishCheck();
}

bool CMailboxChecker::SkipUnreadable(int32_t n, const CheckerSettings& settings, const std::vector<int32_t>& marked) {
  log_.WriteLogLine(FormatText(text::kUnreadable, {std::to_string(n), conn_->SocketError().text}));
  // The rest of that reply is still on its way: the session cannot go on.
  // It is left without QUIT, which keeps every message on the server, and a
  // new one marks again what this run had marked (nothing was expunged, so
  // the numbers still hold).
  {
    std::lock_guard lk(connMu_);
    conn_->Abandon();
    conn_ = std::make_unique<kv::net::CPop3Connection>();
    conn_->SetTimeout(pop3Timeout_);
  }
  if (!Checkpoint()) {
    Abandon();
    return false;
  }
  if (!conn_->Connect(settings.server, settings.login, settings.password, settings.port)) {
    FailRun(text::kUnableToConnect, ConnectionCause());
    return false;
  }
  int32_t count = 0, total = 0;
  if (!conn_->Stat(&count, &total)) {
    FailRun(text::kNoServerInfo, ConnectionCause());
    return false;
  }
  for (int32_t m : marked) conn_->Dele(m);
  return true;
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
