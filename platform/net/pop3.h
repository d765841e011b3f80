// POP3 client (RFC 1939): USER/PASS login, STAT, LIST, TOP, RETR, DELE, QUIT
// over plain TCP. Replies are read line by line through the platform's
// bounded line reader (pop3_reply.h), each line within the time-out, with
// explicit size limits; the reply readers are virtual so that a caller can
// specialise them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/pop3_reply.h"
#include "platform/net/tcp_socket.h"

namespace kv::net {

// Largest replies accepted; a longer one fails with WSAEMSGSIZE.
struct Pop3Limits {
  // Any one line: a status line (greeting, USER, PASS, STAT, DELE, QUIT) or
  // a line of a list or a message. Mail lines hold at most 998 characters
  // (RFC 5322 section 2.1.1); this leaves room for servers that pass longer
  // ones through.
  size_t maxLine = 64 * 1024;
  size_t maxListReply = 16 * 1024 * 1024;  // LIST, after its status line
  size_t maxMessage = 64 * 1024 * 1024;    // TOP, RETR, after their status line
};

class CPop3Connection {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{20000};

  CPop3Connection() = default;
  explicit CPop3Connection(Pop3Limits limits) : limits_(limits) {}
  virtual ~CPop3Connection();
  CPop3Connection(const CPop3Connection&) = delete;
  CPop3Connection& operator=(const CPop3Connection&) = delete;

  // Connects and logs in with USER and PASS. A login or password holding CR,
  // LF or NUL is refused before anything is sent (WSAEINVAL).
  bool Connect(const std::string& server, const std::string& login, const std::string& password,
               uint16_t port = 110);
  bool Stat(int32_t* count, int32_t* size);
  bool FetchSizeList();
  bool GetMessageSize(int32_t n, int32_t* size);
  bool Top(int32_t n, std::string* text);   // header block of message n ("TOP n 0")
  bool Retr(int32_t n, std::string* text);  // whole message n, CRLF line ends
  bool Dele(int32_t n);
  // Sends QUIT when connected (its reply is the result) and closes the socket.
  bool Quit();
  // Closes the socket without QUIT: messages marked with DELE stay.
  void Abandon();
  // From another thread: wakes a pending connect or read, which then fails.
  void Abort();

  const std::string& LastResponse() const { return lastResponse_; }
  // Cause of the last failure: a Winsock number and its text.
  const NetError& SocketError() const { return socket_.LastError(); }
  bool IsConnected() const { return connected_; }
  int32_t MessageCount() const { return messageCount_; }
  const std::vector<int32_t>& SizeList() const { return sizeList_; }
  const std::vector<std::string>& IdList() const { return idList_; }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Skips spaces and tabs, takes an optional sign and the digits that follow
  // as a 32-bit signed number (saturated); no digits give 0.
  static int32_t ParseReplyNumber(std::string_view text);

 protected:
  virtual bool ReadStatReply(int32_t* count, int32_t* size);
  virtual bool ReadLineReply();
  virtual bool ReadListReply(int32_t count);
  virtual bool ReadIdListReply(int32_t count);
  virtual bool ReadMessageReply(std::string* text, int32_t sizeHint);
  // Reads one reply (pop3_reply.h): true for a positive one, whose status
  // line goes to *status and, with `multiLine`, its lines to *body. A
  // failure sets the socket error and LastResponse.
  virtual bool ReadReply(std::string* status, std::string* body, bool multiLine, size_t limit);

  bool SendCommand(const std::string& line);

 private:
  bool FetchMessage(const char* command, int32_t n, std::string* text);

  CTcpSocket socket_;
  // Over socket_ from the connect to the close: it keeps what the server
  // sent beyond the reply being read.
  std::unique_ptr<LineReader> reader_;
  int32_t messageCount_ = 0;
  bool sizeListReady_ = false;
  bool statDoneForList_ = false;
  std::vector<int32_t> sizeList_;
  std::vector<std::string> idList_;
  bool connected_ = false;
  std::string lastResponse_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  Pop3Limits limits_;
  std::atomic<bool> aborted_{false};
};

}  // namespace kv::net
