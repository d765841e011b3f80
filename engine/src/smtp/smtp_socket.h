// The engine's SMTP client: one blocking TCP connection, direct or through a
// SOCKS4, SOCKS4a, SOCKS5 (RFC 1928/1929) or HTTP CONNECT proxy, with the
// greeting, EHLO or HELO, AUTH LOGIN then AUTH CRAM-MD5 (RFC 4954, 2195),
// MAIL FROM, RCPT TO, DATA and QUIT (RFC 5321).
//
// Operations return SMTP reply codes or failure values, never throw:
//   0 success, -1 no reply (time-out, closed connection, send error,
//   transfer stopped), an SMTP reply code, or a proxy failure value
//   (kProxyUnreachable ... kProxyNeedsCredentials) from OpenTunnel().
// LastReply() keeps the text the user sees for a failure; LastError() the
// Winsock number of the last failing socket call (0 when none).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"
#include "platform/net/net.h"

namespace kv::engine {

class CMailMessage;
struct WrittenMessage;

// Proxy failure values of the tunnel.
constexpr int kProxyUnreachable = 1;
constexpr int kProxyRefused = 2;
constexpr int kProxyNoMethod = 3;
constexpr int kProxyUnexpectedMethod = 4;
constexpr int kProxyNeedsCredentials = 6;

// Who gets a message: the reverse path and the forward paths, as bytes of
// the ANSI code page (the way the written message holds them).
struct SmtpEnvelope {
  std::string from;
  std::string to;                   // the primary recipient; may be empty
  std::vector<std::string> moreTo;  // further recipients
  std::vector<std::string> bcc;     // blind recipients
};

class CSmtpSocket {
 public:
  // Longest reply (all its lines) and longest proxy answer accepted; a
  // longer one ends the wait as a failure.
  static constexpr size_t kMaxReply = 4096;
  static constexpr size_t kMaxProxyAnswer = 8192;
  // Commands go out in pieces of this size, and a message's progress
  // notices come after every piece of this size.
  static constexpr size_t kPiece = 1024;
  // A message goes out in writes of up to this many bytes, gathered from
  // at most kMaxChunkPieces pieces of its text.
  static constexpr size_t kWriteChunk = 64 * 1024;
  static constexpr size_t kMaxChunkPieces = 16;
  // Rounds of 334 challenges one authentication attempt answers.
  static constexpr int kMaxChallenges = 8;

  CSmtpSocket();
  virtual ~CSmtpSocket();
  CSmtpSocket(const CSmtpSocket&) = delete;
  CSmtpSocket& operator=(const CSmtpSocket&) = delete;

  // Called where a retry is possible (AUTH, RCPT). For a 535 during AUTH:
  // 0 ends the mechanism with 535, 1 starts it again, anything else is
  // taken as the reply. The base returns 0.
  virtual int OnCommandError(int code, const std::u16string& reply);
  // Called by ReportError. The base returns 0.
  virtual int OnError(int code, const std::u16string& reply);
  // Called while a long command or a message goes out; false stops the
  // transfer (the call then returns -1). The base returns true.
  virtual bool OnProgress(std::string_view data, int32_t bytesSent, int32_t bytesTotal);
  // The notices of one write of a message, in order (`bytesSent` of each).
  // The base calls OnProgress for each until one returns false.
  virtual bool OnProgressNotices(std::string_view data, std::span<const int32_t> bytesSent, int32_t bytesTotal);

  // Settings.
  void SetTimeout(int seconds) { timeout_ = seconds < 0 ? 0 : seconds; }
  int Timeout() const { return timeout_; }
  void SetPort(uint16_t port) { port_ = port; }
  uint16_t Port() const { return port_; }
  void SetUseEhlo(bool use) { useEhlo_ = use; }
  // SMTP AUTH credentials; an empty user name means no authentication.
  void SetCredentials(std::u16string user, std::u16string password);
  // Type 0 (direct) stores nothing else. The proxy authenticates when the
  // user name is not empty.
  void SetProxy(int type, std::u16string host, uint16_t port, std::u16string user, std::u16string password);
  // The name sent with EHLO/HELO (default: this computer's name, at most 64
  // characters).
  void SetHelloName(std::string name);

  // Connects, reads the greeting and says hello (with AUTH after EHLO).
  bool Connect(std::u16string_view host);
  // Sends `command` (bytes, already in the ANSI code page, with its CR LF)
  // and reads the reply; returns its code or -1.
  int SendCommand(std::string_view command);
  // Reads a reply without sending anything (the greeting).
  int ReadReply();
  int Hello();
  int Authenticate();
  // Sends one message whose text is `writtenMessage` (as written for the
  // wire: bodies already dot-stuffed, no terminating dot line).
  int SendMessage(const SmtpEnvelope& envelope, std::string_view writtenMessage);
  // The same for a message written in pieces (bodies shared with the
  // attachment cache); the pieces go out without being joined.
  int SendMessage(const SmtpEnvelope& envelope, const WrittenMessage& message);
  // Sends a message model: From, the primary and further recipients and the
  // blind ones make the envelope; the message is written before MAIL FROM,
  // so that an attachment that cannot be read (-1, its reason in
  // LastReply()) fails the message before anything is sent.
  int SendMessage(CMailMessage& message);
  // The same, writing the message into `written`, whose buffers a sending
  // worker keeps from message to message.
  int SendMessage(CMailMessage& message, WrittenMessage& written);
  static SmtpEnvelope EnvelopeOf(const CMailMessage& message);
  int MailFrom(std::string_view address);
  int RcptTo(std::string_view address);
  // DATA, the message and "\r\n.\r\n"; OnProgress gets the message
  // (for a message in pieces: its own text, without the shared bodies).
  int SendData(std::string_view writtenMessage);
  int SendData(const WrittenMessage& message);
  int Quit();
  void Close();
  // Reports a failure: -1 closes the dialogue; then OnError.
  int ReportError(int code);

  // The tunnel through the configured proxy over the open connection to the
  // proxy; 0 when it stands, else a proxy failure value.
  int OpenTunnel();

  // Wakes a call blocked on the connection from any thread; the call fails
  // with -1 and the connection is unusable afterwards.
  void Interrupt();

  const std::u16string& LastReply() const { return lastReply_; }
  // The Winsock number to show for the last failure: LastError() when it is
  // a Winsock number (above 10000), else `fallback` (11001 after a failed
  // connection, 10054 after a failed transmission).
  int FailureError(int fallback) const { return lastError_ > 10000 ? lastError_ : fallback; }
  // The text to show for the last failure: the last reply without the line
  // end that closes it when there is one, else the system's text for
  // FailureError(fallback).
  std::u16string FailureText(int fallback) const;
  int LastError() const { return lastError_; }
  // Proxy failure value of the last Connect (0 when the tunnel stood or no
  // proxy was used).
  int LastProxyFailure() const { return proxyFailure_; }
  bool DialogueOpen() const { return dialogueOpen_; }
  bool Extended() const { return extended_; }
  bool IsConnected() const { return sock_.IsOpen(); }

 private:
  bool ResolveIpv4(const std::string& host, uint32_t* addr, kv::net::NetError* err);
  int ReadReplyInto(std::string* reply);
  bool SendPieces(std::string_view data, bool withProgress);
  int SendEnvelopeAndData(const SmtpEnvelope& envelope, std::span<const std::string_view> pieces,
                          std::string_view shown);
  int SendDataPieces(std::span<const std::string_view> pieces, std::string_view shown);
  bool SendMessageBytes(std::span<const std::string_view> pieces, std::string_view shown);
  void DrainWaitingInput();
  int FailLocally(int code, std::u16string text);
  int AuthLogin(int* code);
  int AuthCramMd5(int* code);
  int TunnelSocks4();
  int TunnelSocks5();
  int TunnelHttp();
  int TunnelFailure(int value, std::u16string text);
  bool TunnelSend(std::string_view bytes);
  bool TunnelReceive(char* buf, size_t n);
  std::chrono::milliseconds TimeoutMs() const { return std::chrono::milliseconds(int64_t{timeout_} * 1000); }

  kv::net::Socket sock_;
  bool useEhlo_ = true;
  int timeout_ = 30;
  uint16_t port_ = 25;
  std::u16string user_, password_;
  std::string helloName_;
  bool dialogueOpen_ = false;
  bool extended_ = false;
  int proxyType_ = proxyNone;
  std::u16string proxyHost_;
  uint16_t proxyPort_ = 0;
  std::u16string proxyUser_, proxyPassword_;
  bool proxyAuth_ = false;
  uint32_t targetAddr_ = 0;  // host byte order; 0: the proxy resolves targetHost_
  std::string targetHost_;
  std::u16string lastReply_;
  int lastError_ = 0;
  int proxyFailure_ = 0;
  std::string pending_;  // bytes read past a proxy's answer, for the greeting
};

// What a sending worker's socket needs from its client.
class SmtpSendingClient {
 public:
  virtual bool StopRequested() const = 0;
  virtual void PostProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal) = 0;
  // The notices of one write, in order; by default one by one.
  virtual void PostProgressThreads(int16_t thread, std::span<const int32_t> bytesSent, int32_t bytesTotal) {
    for (int32_t sent : bytesSent) PostProgressThread(thread, sent, bytesTotal);
  }

 protected:
  ~SmtpSendingClient() = default;
};

// The socket of one sending worker: progress notices and the stop test.
class CSmtpWorkerSocket : public CSmtpSocket {
 public:
  CSmtpWorkerSocket();
  CSmtpWorkerSocket(int16_t threadIndex, SmtpSendingClient* client);
  void SetThreadIndex(int16_t index) { threadIndex_ = index; }
  void SetClient(SmtpSendingClient* client) { client_ = client; }
  int16_t ThreadIndex() const { return threadIndex_; }
  // False (stop) without a client or when its stop flag is set; otherwise
  // posts the progress notice.
  bool OnProgress(std::string_view data, int32_t bytesSent, int32_t bytesTotal) override;
  // The same for the notices of one write, posted together.
  bool OnProgressNotices(std::string_view data, std::span<const int32_t> bytesSent, int32_t bytesTotal) override;

 private:
  int16_t threadIndex_ = -1;
  SmtpSendingClient* client_ = nullptr;
};

// The port of the service entry "smtp"/"tcp", else 25.
uint16_t DefaultSmtpPort();
// This computer's name for EHLO/HELO, at most 64 characters.
std::string ComputerNameForHello();

}  // namespace kv::engine
