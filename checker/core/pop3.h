// POP3 client (RFC 1939): USER/PASS login, STAT, LIST, TOP, RETR, DELE, QUIT
// over plain TCP. Replies are read with an inactivity time-out and explicit
// size limits; the reply readers are virtual so that a caller can specialise
// them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checker/core/mail_text.h"
#include "checker/core/tcp_socket.h"

namespace kv::checker {

// Largest replies accepted; a longer one fails with WSAEMSGSIZE.
struct Pop3Limits {
  size_t maxLineReply = 64 * 1024;         // greeting, USER, PASS, STAT, DELE, QUIT
  size_t maxListReply = 16 * 1024 * 1024;  // LIST
  size_t maxMessage = 64 * 1024 * 1024;    // TOP, RETR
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
  bool Top(int32_t n, CMailText* text);   // header block of message n ("TOP n 0")
  bool Retr(int32_t n, CMailText* text);  // whole message n
  bool Dele(int32_t n);
  // Sends QUIT when connected (its reply is the result) and closes the socket.
  bool Quit();
  // Closes the socket without QUIT: messages marked with DELE stay.
  void Abandon();
  // From another thread: wakes a pending connect or read, which then fails.
  void Abort();

  const std::string& LastResponse() const { return lastResponse_; }
  // Cause of the last failure: a Winsock number and its text.
  const kv::net::NetError& SocketError() const { return socket_.LastError(); }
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
  // Reads until `terminator`; the reply (terminator cut off) goes to *reply.
  // With `multiLine`, a negative status line ends the read at once.
  virtual bool ReadReply(std::string* reply, size_t firstSize, std::string_view terminator, size_t limit,
                         bool multiLine);

  bool SendCommand(const std::string& line);

 private:
  bool FetchMessage(const char* command, int32_t n, CMailText* text);

  CTcpSocket socket_;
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

}  // namespace kv::checker
