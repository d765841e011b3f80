/*
 * Runs a POP3 session over one socket: SendCommand writes a command line, then one of the reply
 * readers waits for the answer and picks numbers or lines out of it. The readers leave the waiting
 * to ReadReply, which applies the time-out, the size limit, the abort flag and the "+OK" test.
 * Connect comes first, as it opens the socket and logs in. Top and Retr share FetchMessage, which
 * needs the size list and has it loaded with STAT and LIST on first use. Quit and Abandon end the
 * session and mark that list stale, while Abort is meant for another thread.
 */
#include "checker/core/pop3.h"

#include <algorithm>
#include <climits>

namespace kv::checker {
namespace {

using Clock = std::chrono::steady_clock;
// Reported when the server does answer but not with "+OK", which sets a refusal apart from a
// time-out or a lost connection.
constexpr int WSAEPROTONOSUPPORT = 10043;

bool IsPositive(std::string_view reply) {
  if (reply.size() < 3) return false;
  return reply[0] == '+' && (reply[1] == 'O' || reply[1] == 'o') && (reply[2] == 'K' || reply[2] == 'k');
}

// The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
// before it.
bool HoldsLineBreak(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

}  // namespace

// An open session ends with QUIT, which makes the server carry out pending DELE marks; call
// Abandon first to keep those messages. In a destructor the virtual readers resolve to this class,
// so overrides in a derived class take no part in this last exchange.
CPop3Connection::~CPop3Connection() {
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
    // Holding the value at 2147483648, one above INT32_MAX, keeps long digit runs from overflowing
    // 64 bits and still lets a minus sign reach INT32_MIN. "9999999999" gives 2147483647 and
    // "-9999999999" gives -2147483648.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The caller supplies the closing CRLF. Nothing here clears aborted_, so after Abort this object
// sends no further command.
bool CPop3Connection::SendCommand(const std::string& line) {
  if (aborted_) {
    socket_.SetLastError(kv::net::WSAESHUTDOWN);
    return false;
  }
  return socket_.Send(line.data(), line.size());
}

// On success *reply holds the status line and what follows it, without the terminator; bytes
// received beyond the terminator are dropped. lastResponse_ changes only on failure, and keeps its
// old text when nothing was received.
bool CPop3Connection::ReadReply(std::string* reply, size_t firstSize, std::string_view terminator, size_t limit,
                                bool multiLine) {
  std::string& text = *reply;
  text.clear();
  text.reserve(std::min<size_t>(firstSize, std::min<size_t>(limit, 4 * 1024 * 1024)));
  Clock::time_point lastData = Clock::now();
  bool statusChecked = false;
  char chunk[16384];
  for (;;) {
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastData);
    if (idle > timeout_) {
      socket_.SetLastError(kv::net::WSAETIMEDOUT);
      break;
    }
    if (aborted_) {
      socket_.SetLastError(kv::net::WSAESHUTDOWN);
      break;
    }
    // Allows at most the limit plus one terminator in total, so a reply of exactly `limit` bytes
    // can still be recognised as complete.
    size_t want = std::min(sizeof chunk, limit + terminator.size() - std::min(text.size(), limit));
    // The extra millisecond carries the wait past the strict idle test above: with 20000 ms
    // allowed and 5000 idle, it waits 15001. Each chunk received restarts the idle time, so a slow
    // but steady reply is not cut off.
    long n = socket_.Receive(chunk, std::max<size_t>(want, 1), timeout_ - idle + std::chrono::milliseconds(1));
    if (n < 0) {
      if (socket_.LastError().code == kv::net::WSAETIMEDOUT) continue;  // the idle test decides
      break;
    }
    if (n == 0) {
      // The server closed the connection: no more data can come.
      socket_.SetLastError(kv::net::WSAECONNABORTED, "The server closed the connection");
      break;
    }
    size_t before = text.size();
    text.append(chunk, static_cast<size_t>(n));
    lastData = Clock::now();
    // A refusal such as "-ERR no such message" has no closing "." line, so waiting for the
    // multi-line terminator would last until the time-out. The test is held back until the status
    // line is complete, since it may arrive in pieces.
    if (multiLine && !statusChecked) {
      size_t eol = text.find("\r\n");
      if (eol != std::string::npos) {
        statusChecked = true;
        // RFC 1939 section 3: only a positive status is followed by lines.
        if (!IsPositive(text)) {
          text.resize(eol);
          socket_.SetLastError(WSAEPROTONOSUPPORT, "Negative server reply");
          lastResponse_ = text;
          return false;
        }
      }
    }
    // The terminator may be split between two chunks, so the search steps back by its length less
    // one. With 10 bytes held before and a 5-byte terminator it starts at 6.
    size_t from = before >= terminator.size() ? before - terminator.size() + 1 : 0;
    size_t found = text.find(terminator, from);
    if (found != std::string::npos) {
      text.resize(found);
      if (IsPositive(text)) return true;
      socket_.SetLastError(WSAEPROTONOSUPPORT, "Negative server reply");
      lastResponse_ = text;
      return false;
    }
    if (text.size() > limit) {
      socket_.SetLastError(kv::net::WSAEMSGSIZE, "The server's reply exceeds the size limit");
      text.resize(std::min<size_t>(text.find("\r\n"), 1024));
      break;
    }
  }
  if (!text.empty()) lastResponse_ = text;
  return false;
}

bool CPop3Connection::ReadLineReply() {
  std::string reply;
  return ReadReply(&reply, 1000, "\r\n", limits_.maxLineReply, false);
}

bool CPop3Connection::ReadStatReply(int32_t* count, int32_t* size) {
  std::string reply;
  if (!ReadReply(&reply, 100, "\r\n", limits_.maxLineReply, false)) return false;
  // In "+OK 3 1200" the separators are at 3 and 5. The count is parsed from "3 1200" and stops at
  // the space, giving 3; the size gives 1200.
  size_t first = reply.find_first_of(" \t");
  if (first == std::string::npos) return false;
  size_t second = reply.find_first_of(" \t", first + 1);
  if (second == std::string::npos) return false;
  *count = ParseReplyNumber(std::string_view(reply).substr(first + 1));
  *size = ParseReplyNumber(std::string_view(reply).substr(second + 1));
  messageCount_ = *count;
  return true;
}

// Sizes are stored in line order, not by the number on the line: "1 120" and "2 300" give {120,
// 300}. GetMessageSize relies on that order matching the message numbers. `count` merely sets how
// much memory is reserved.
bool CPop3Connection::ReadListReply(int32_t count) {
  std::string reply;
  size_t first = static_cast<size_t>(std::max(count, 0)) * 14 + 100;
  if (!ReadReply(&reply, first, "\r\n.\r\n", limits_.maxListReply, true)) return false;
  sizeList_.clear();
  size_t pos = reply.find("\r\n");
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    size_t end = reply.find("\r\n", start);
    std::string_view line = std::string_view(reply).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line[0] == '.') break;
    size_t sep = line.find_first_of(" \t");
    if (sep != std::string::npos) sizeList_.push_back(ParseReplyNumber(line.substr(sep + 1)));
    pos = end;
  }
  return true;
}

bool CPop3Connection::ReadIdListReply(int32_t count) {
  std::string reply;
  size_t first = static_cast<size_t>(std::max(count, 0)) * 14 + 100;
  if (!ReadReply(&reply, first, "\r\n.\r\n", limits_.maxListReply, true)) return false;
  // Each line holds a message number and its text; the number places it.
  idList_.assign(static_cast<size_t>(std::clamp<int32_t>(count, 0, 1 << 20)), std::string());
  size_t pos = reply.find("\r\n");
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    size_t end = reply.find("\r\n", start);
    std::string_view line = std::string_view(reply).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line[0] == '.') break;
    size_t sep = line.find(' ');
    int32_t n = ParseReplyNumber(line);
    // Lines numbered outside the list are ignored, and numbers that do not appear keep an empty
    // string. With count 3, "1 abc" and "3 xyz" give {"abc", "", "xyz"}.
    if (sep != std::string::npos && n >= 1 && static_cast<size_t>(n) <= idList_.size())
      idList_[static_cast<size_t>(n) - 1] = std::string(line.substr(sep + 1));
    pos = end;
  }
  return true;
}

// Everything after the status line becomes the message. Its last line has no CRLF, because that
// CRLF was part of the terminator ReadReply cut off.
bool CPop3Connection::ReadMessageReply(std::string* text, int32_t sizeHint) {
  std::string reply;
  size_t first = static_cast<size_t>(std::max(sizeHint, 0)) + 100;
  if (!ReadReply(&reply, first, "\r\n.\r\n", limits_.maxMessage, true)) return false;
  size_t lf = reply.find('\n');
  text->clear();
  if (lf == std::string::npos) return true;
  // RFC 1939 section 3: a line that begins with "." was byte-stuffed by the
  // server; drop that first dot.
  text->reserve(reply.size() - lf);
  bool lineStart = true;
  for (size_t i = lf + 1; i < reply.size(); ++i) {
    char c = reply[i];
    // Clearing lineStart limits the removal to one dot, so "..x" becomes ".x".
    if (lineStart && c == '.') {
      lineStart = false;
      continue;
    }
    text->push_back(c);
    lineStart = c == '\n';
  }
  return true;
}

bool CPop3Connection::Connect(const std::string& server, const std::string& login, const std::string& password,
                              uint16_t port) {
  if (HoldsLineBreak(login) || HoldsLineBreak(password)) {
    // A line break would let the value carry a second command.
    socket_.SetLastError(kv::net::WSAEINVAL, "The login or the password holds a line break; nothing was sent");
    return false;
  }
  // Abort() from another thread also ends a connect that waits for the server.
  if (!socket_.Create() || !socket_.Connect(server, port, timeout_, &aborted_)) return false;
  // Set before the login so that Quit, called when the login fails, still sends QUIT.
  connected_ = true;
  bool ok = ReadLineReply() && SendCommand("USER " + login + "\r\n") && ReadLineReply() &&
            SendCommand("PASS " + password + "\r\n") && ReadLineReply();
  if (!ok) {
    // A copy is needed because Quit uses the same socket and can overwrite the error that explains
    // the failed login.
    kv::net::NetError cause = SocketError();
    Quit();
    socket_.SetLastError(cause.code, cause.text);
  }
  return ok;
}

bool CPop3Connection::Stat(int32_t* count, int32_t* size) {
  return SendCommand("STAT\r\n") && ReadStatReply(count, size);
}

// STAT is sent once per session for this list; if LIST then fails, the next call repeats LIST
// alone with the stored message count.
bool CPop3Connection::FetchSizeList() {
  int32_t count = messageCount_;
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
    socket_.SetLastError(kv::net::WSAEINVAL, "No such message");
    return false;
  }
  *size = sizeList_[static_cast<size_t>(n) - 1];
  return true;
}

// The message number is checked against the size list before anything is sent. Message 5 gives
// "TOP 5 0" or "RETR 5", chosen by the command's first letter. *text is left alone on failure.
bool CPop3Connection::FetchMessage(const char* command, int32_t n, CMailText* text) {
  int32_t size = 0;
  if (!GetMessageSize(n, &size)) return false;
  std::string line = std::string(command) + " " + std::to_string(n) + (command[0] == 'T' ? " 0\r\n" : "\r\n");
  std::string body;
  if (!SendCommand(line) || !ReadMessageReply(&body, size)) return false;
  text->SetText(std::move(body));
  return true;
}

bool CPop3Connection::Top(int32_t n, CMailText* text) { return FetchMessage("TOP", n, text); }
bool CPop3Connection::Retr(int32_t n, CMailText* text) { return FetchMessage("RETR", n, text); }

bool CPop3Connection::Dele(int32_t n) {
  // LIST leaves out messages marked as deleted, which would shift the positions GetMessageSize
  // uses, so the list is taken before the first DELE. A failure here does not stop the DELE.
  if (!sizeListReady_) FetchSizeList();
  return SendCommand("DELE " + std::to_string(n) + "\r\n") && ReadLineReply();
}

// The flags are cleared and the socket closed even if QUIT fails; sizeList_ keeps its old entries
// until the next LIST reply replaces them.
bool CPop3Connection::Quit() {
  bool ok = false;
  if (connected_) {
    ok = SendCommand("QUIT\r\n") && ReadLineReply();
    connected_ = false;
    sizeListReady_ = false;
    statDoneForList_ = false;
  }
  socket_.Close();
  return ok;
}

void CPop3Connection::Abandon() {
  connected_ = false;
  sizeListReady_ = false;
  statDoneForList_ = false;
  socket_.Close();
}

void CPop3Connection::Abort() {
  // The flag goes first, so that a read woken by the shutdown, or a command started next, finds it
  // set. Closing the socket is left to Quit or Abandon.
  aborted_ = true;
  socket_.Shutdown();
}

}  // namespace kv::checker
