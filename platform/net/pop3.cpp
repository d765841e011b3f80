/*
 * Drives one POP3 session over a TCP socket, sending a command and reading its reply before the
 * next one goes out. The reply readers here all go through ReadReply, which turns a typed outcome
 * into a bool, a socket error and the last response. Connect logs in and closes the session again
 * if that fails. Fetching a message first needs the size list, which STAT and LIST fill on first
 * use and which Quit and Abandon mark as stale. Abort sets a flag that is not cleared again, so
 * later commands on the same object fail.
 */
#include "platform/net/pop3.h"

#include <algorithm>
#include <climits>

namespace kv::net {
namespace {

constexpr int WSAEPROTONOSUPPORT = 10043;

// The explicit length 3 keeps the NUL in the set; a view made from the plain literal would stop
// before it.
bool HoldsLineBreak(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

}  // namespace

CPop3Connection::~CPop3Connection() {
  // Virtual calls made during destruction reach this class's own readers, not the overrides of a
  // derived class.
  if (connected_) Quit();
  sizeList_.clear();
  idList_.clear();
}

int32_t CPop3Connection::ParseReplyNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at 2147483648 keeps the next multiplication far from overflow and still
    // lets -2147483648 through. "3000000000" is held there, and the final clamp makes it
    // 2147483647.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

bool CPop3Connection::SendCommand(const std::string& line) {
  if (aborted_) {
    socket_.SetLastError(WSAESHUTDOWN);
    return false;
  }
  return socket_.Send(line.data(), line.size());
}

bool CPop3Connection::ReadReply(std::string* status, std::string* body, bool multiLine, size_t limit) {
  // reader_ exists only from a successful connect to the close, so a null one means there is no
  // connection.
  if (aborted_ || !reader_) {
    socket_.SetLastError(aborted_ ? WSAESHUTDOWN : WSAENOTCONN);
    return false;
  }
  Pop3Reply reply = ReadPop3Reply(*reader_, multiLine, limit, timeout_);
  switch (reply.status) {
    case Pop3ReplyStatus::Positive:
      *status = std::move(reply.statusLine);
      if (body) *body = std::move(reply.body);
      return true;
    case Pop3ReplyStatus::Negative:
      // The server's own words go to LastResponse and the socket error gets a fixed text. The
      // connection stays open, so another command may follow.
      socket_.SetLastError(WSAEPROTONOSUPPORT, "Negative server reply");
      lastResponse_ = std::move(reply.statusLine);
      return false;
    case Pop3ReplyStatus::LineTooLong:
    case Pop3ReplyStatus::TooLarge:
      // The status line, not the flood after it.
      lastResponse_ = reply.statusLine.substr(0, 1024);
      break;
    case Pop3ReplyStatus::Closed:
    case Pop3ReplyStatus::Failed: {
      // What had come, as it came: the lines so far and a line cut short.
      std::string seen;
      if (!reply.statusLine.empty()) {
        seen = reply.statusLine + "\r\n";
        if (!reply.body.empty()) seen += reply.body + "\r\n";
      }
      // TakeBuffered adds what the reader holds but has not given out as a line, so the record
      // runs up to the last byte received.
      seen += reply.cut + reader_->TakeBuffered();
      if (!seen.empty()) lastResponse_ = std::move(seen);
      break;
    }
  }
  socket_.SetLastError(reply.error.code, reply.error.text);
  return false;
}

bool CPop3Connection::ReadLineReply() {
  std::string status;
  return ReadReply(&status, nullptr, false, limits_.maxLine);
}

bool CPop3Connection::ReadStatReply(int32_t* count, int32_t* size) {
  std::string reply;
  if (!ReadReply(&reply, nullptr, false, limits_.maxLine)) return false;
  // For "+OK 2 320" the separators are at 3 and 5. The count is parsed from "2 320" and stops at
  // the space, giving 2; the size is parsed from "320".
  size_t first = reply.find_first_of(" \t");
  if (first == std::string::npos) return false;
  size_t second = reply.find_first_of(" \t", first + 1);
  if (second == std::string::npos) return false;
  *count = ParseReplyNumber(std::string_view(reply).substr(first + 1));
  *size = ParseReplyNumber(std::string_view(reply).substr(second + 1));
  messageCount_ = *count;
  return true;
}

namespace {

// Each line of a multi-line reply's body, split at its CR LF.
template <typename Fn>
void ForEachLine(std::string_view body, Fn&& fn) {
  // An empty body means no lines at all; without this test fn would be called once with an empty
  // line.
  if (body.empty()) return;
  for (size_t start = 0;;) {
    const size_t end = body.find("\r\n", start);
    fn(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 2;
  }
}

}  // namespace

bool CPop3Connection::ReadListReply(int32_t /*count*/) {
  std::string status, body;
  if (!ReadReply(&status, &body, true, limits_.maxListReply)) return false;
  // Cleared only after a positive reply, so a failed LIST leaves the earlier sizes in place.
  sizeList_.clear();
  ForEachLine(body, [&](std::string_view line) {
    size_t sep = line.find_first_of(" \t");
    if (sep != std::string_view::npos) sizeList_.push_back(ParseReplyNumber(line.substr(sep + 1)));
  });
  return true;
}

// The count sets the length of the list, clamped to 0..1048576 so that a huge number cannot claim
// as much memory. The line "3 abc" puts "abc" at index 2; numbers outside the list are dropped,
// and messages the reply leaves out keep an empty string.
bool CPop3Connection::ReadIdListReply(int32_t count) {
  std::string status, body;
  if (!ReadReply(&status, &body, true, limits_.maxListReply)) return false;
  // Each line holds a message number and its text; the number places it.
  idList_.assign(static_cast<size_t>(std::clamp<int32_t>(count, 0, 1 << 20)), std::string());
  ForEachLine(body, [&](std::string_view line) {
    size_t sep = line.find(' ');
    int32_t n = ParseReplyNumber(line);
    if (sep != std::string_view::npos && n >= 1 && static_cast<size_t>(n) <= idList_.size())
      idList_[static_cast<size_t>(n) - 1] = std::string(line.substr(sep + 1));
  });
  return true;
}

bool CPop3Connection::ReadMessageReply(std::string* text, int32_t /*sizeHint*/) {
  std::string status;
  return ReadReply(&status, text, true, limits_.maxMessage);
}

bool CPop3Connection::Connect(const std::string& server, const std::string& login, const std::string& password,
                              uint16_t port) {
  if (HoldsLineBreak(login) || HoldsLineBreak(password)) {
    // A line break would let the value carry a second command.
    socket_.SetLastError(WSAEINVAL, "The login or the password holds a line break; nothing was sent");
    return false;
  }
  // Abort() from another thread also ends a connect that waits for the server.
  if (!socket_.Create() || !socket_.Connect(server, port, timeout_, &aborted_)) return false;
  // Made anew for each connection, so no bytes buffered from an earlier session can pass for a
  // reply.
  reader_ = std::make_unique<LineReader>(socket_.Raw(), limits_.maxLine);
  // Set before the login so that Quit, called when the login fails, still sends QUIT.
  connected_ = true;
  // The first reply read is the greeting, which the server sends unasked. The chain stops at the
  // first failure, so the password is not sent after a refused USER.
  bool ok = ReadLineReply() && SendCommand("USER " + login + "\r\n") && ReadLineReply() &&
            SendCommand("PASS " + password + "\r\n") && ReadLineReply();
  if (!ok) {
    // A copy, because Quit uses the same socket and may overwrite the error that explains the
    // failed login.
    NetError cause = SocketError();
    Quit();
    socket_.SetLastError(cause.code, cause.text);
  }
  return ok;
}

bool CPop3Connection::Stat(int32_t* count, int32_t* size) {
  return SendCommand("STAT\r\n") && ReadStatReply(count, size);
}

bool CPop3Connection::FetchSizeList() {
  int32_t count = messageCount_;
  // This flag is set only here, so a caller's own Stat does not spare this one. A retry after a
  // failed LIST skips STAT and uses the stored count.
  if (!statDoneForList_) {
    int32_t size = 0;
    if (!SendCommand("STAT\r\n") || !ReadStatReply(&count, &size)) return false;
    statDoneForList_ = true;
  }
  if (!SendCommand("LIST\r\n")) return false;
  sizeListReady_ = ReadListReply(count);
  return sizeListReady_;
}

bool CPop3Connection::GetMessageSize(int32_t n, int32_t* size) {
  if (!sizeListReady_ && !FetchSizeList()) return false;
  if (n < 1 || static_cast<size_t>(n) > sizeList_.size()) {
    socket_.SetLastError(WSAEINVAL, "No such message");
    return false;
  }
  *size = sizeList_[static_cast<size_t>(n) - 1];
  return true;
}

bool CPop3Connection::FetchMessage(const char* command, int32_t n, std::string* text) {
  int32_t size = 0;
  // Also checks n, so a number outside the list fails before a command is sent.
  if (!GetMessageSize(n, &size)) return false;
  // The first letter picks the form: "TOP 3 0" asks for no body lines, while "RETR 3" takes no
  // second argument.
  std::string line = std::string(command) + " " + std::to_string(n) + (command[0] == 'T' ? " 0\r\n" : "\r\n");
  // Read into a local string, so *text stays unchanged when the fetch fails.
  std::string body;
  if (!SendCommand(line) || !ReadMessageReply(&body, size)) return false;
  *text = std::move(body);
  return true;
}

bool CPop3Connection::Top(int32_t n, std::string* text) { return FetchMessage("TOP", n, text); }
bool CPop3Connection::Retr(int32_t n, std::string* text) { return FetchMessage("RETR", n, text); }

bool CPop3Connection::Dele(int32_t n) {
  // The list is fetched before the first DELE because servers leave marked messages out of LIST,
  // and sizes are stored by position, so a later list would be shifted. A failed fetch does not
  // hold back the DELE.
  if (!sizeListReady_) FetchSizeList();
  return SendCommand("DELE " + std::to_string(n) + "\r\n") && ReadLineReply();
}

bool CPop3Connection::Quit() {
  bool ok = false;
  if (connected_) {
    ok = SendCommand("QUIT\r\n") && ReadLineReply();
    connected_ = false;
    sizeListReady_ = false;
    statDoneForList_ = false;
  }
  // Dropped before the close, since the reader works on this socket.
  reader_.reset();
  socket_.Close();
  return ok;
}

void CPop3Connection::Abandon() {
  connected_ = false;
  sizeListReady_ = false;
  statDoneForList_ = false;
  reader_.reset();
  socket_.Close();
}

void CPop3Connection::Abort() {
  // The flag goes first, so that a thread woken by the shutdown already finds it set and sends
  // nothing more.
  aborted_ = true;
  socket_.Shutdown();
}

}  // namespace kv::net
