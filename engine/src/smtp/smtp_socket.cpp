#include "engine/src/smtp/smtp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "engine/src/codec/base64.h"
#include "engine/src/codec/md5.h"
#include "engine/src/mime/mime.h"
#include "platform/net/smtp_reply.h"
#include "platform/text/text.h"

namespace kv::engine {

using kv::net::NetError;
using Clock = std::chrono::steady_clock;

namespace {

std::u16string U16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Base64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes.data(), bytes.size(), 0);
  return out;
}

// The text of a 334 reply after "334 ", decoded; cut at the first zero
// byte (padding decodes to zero bytes).
std::string DecodeChallenge(std::string_view reply) {
  if (reply.size() <= 4) return {};
  CBase64Codec codec;
  std::string_view text = reply.substr(4);
  if (!codec.Decode(text.data(), static_cast<uint32_t>(text.size()))) return {};
  std::string_view d = codec.Decoded();
  return std::string(d.substr(0, d.find('\0')));
}

// A value that goes into a command line or a proxy request must not carry
// a line break (or a zero byte): it would end the line early and let the
// rest be read as a command of its own.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool IsValidTargetName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 32 || u == 127;
  });
}

std::string Ipv4Text(uint32_t addr) {
  in_addr a{htonl(addr)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

int ClampInt32(size_t n) { return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n); }

// The reply read so far (RFC 5321 4.2.1): the buffer's size bounds the
// reply, not its line count.
kv::net::SmtpReplyParser::Step JudgeReply(std::string_view buf, int* code) {
  kv::net::SmtpReplyLimits limits;
  limits.maxLines = SIZE_MAX;
  return kv::net::JudgeSmtpReply(buf, code, limits);
}

}  // namespace

uint16_t DefaultSmtpPort() {
  // Looked up once: the services database is read and parsed at every
  // lookup, and a send makes a socket for every message.
  static const uint16_t port = [] {
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r("smtp", "tcp", &entry, buf, sizeof buf, &found) == 0 && found)
      return ntohs(static_cast<uint16_t>(found->s_port));
    return uint16_t{25};
  }();
  return port;
}

std::string ComputerNameForHello() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  std::string name(buf);
  if (name.size() > 64) name.resize(64);
  return name;
}

CSmtpSocket::CSmtpSocket() : port_(DefaultSmtpPort()), helloName_(ComputerNameForHello()) {}

CSmtpSocket::~CSmtpSocket() { Close(); }

std::u16string CSmtpSocket::FailureText(int fallback) const {
  // The reply goes into a sentence, an event and a results list: without
  // the line end that closes it on the wire.
  size_t end = lastReply_.size();
  while (end > 0 && (lastReply_[end - 1] == u'\r' || lastReply_[end - 1] == u'\n')) --end;
  if (end > 0) return lastReply_.substr(0, end);
  return kv::text::FromAnsi(kv::net::WinsockErrorText(FailureError(fallback)));
}

int CSmtpSocket::OnCommandError(int, const std::u16string&) { return 0; }
int CSmtpSocket::OnError(int, const std::u16string&) { return 0; }
bool CSmtpSocket::OnProgress(std::string_view, int32_t, int32_t) { return true; }

bool CSmtpSocket::OnProgressNotices(std::string_view data, std::span<const int32_t> bytesSent, int32_t bytesTotal) {
  for (int32_t sent : bytesSent)
    if (!OnProgress(data, sent, bytesTotal)) return false;
  return true;
}

void CSmtpSocket::SetCredentials(std::u16string user, std::u16string password) {
  user_ = std::move(user);
  password_ = std::move(password);
}

void CSmtpSocket::SetProxy(int type, std::u16string host, uint16_t port, std::u16string user,
                           std::u16string password) {
  proxyType_ = type;
  if (type == proxyNone) return;
  proxyHost_ = std::move(host);
  proxyPort_ = port;
  proxyUser_ = std::move(user);
  proxyPassword_ = std::move(password);
  proxyAuth_ = !proxyUser_.empty();
}

void CSmtpSocket::SetHelloName(std::string name) {
  std::erase_if(name, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  if (name.size() > 64) name.resize(64);
  helloName_ = std::move(name);
}

bool CSmtpSocket::ResolveIpv4(const std::string& host, uint32_t* addr, NetError* err) {
  std::string text;
  if (!kv::net::ResolveIpv4(host, &text, err)) return false;
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  *addr = ntohl(a.s_addr);
  return true;
}

bool CSmtpSocket::Connect(std::u16string_view host) {
  Close();
  lastReply_.clear();  // a reply of an earlier connection must not describe this one
  lastError_ = 0;
  proxyFailure_ = 0;
  pending_.clear();
  extended_ = false;

  const auto connectTimeout = timeout_ > 0 ? TimeoutMs() : std::chrono::milliseconds(1000);
  const std::string hostA = kv::text::ToAnsi(host);
  uint32_t addr = 0;
  NetError err;
  const bool resolved = ResolveIpv4(hostA, &addr, &err);

  if (proxyType_ == proxyNone) {
    if (!resolved) {
      lastError_ = err.code ? err.code : kv::net::WSAHOST_NOT_FOUND;
      return false;
    }
    if (!sock_.Connect(Ipv4Text(addr), port_, connectTimeout, &err)) {
      lastError_ = err.code;
      sock_.Close();
      return false;
    }
  } else {
    if (!resolved) {
      if (proxyType_ == proxySocks4) {
        lastError_ = err.code ? err.code : kv::net::WSAHOST_NOT_FOUND;
        return false;
      }
      addr = 0;  // the proxy resolves the name
    }
    targetAddr_ = addr;
    targetHost_ = hostA;
    const std::string proxyHost = kv::text::ToAnsi(proxyHost_);
    uint32_t proxyAddr = 0;
    if (!ResolveIpv4(proxyHost, &proxyAddr, &err) ||
        !sock_.Connect(Ipv4Text(proxyAddr), proxyPort_, connectTimeout, &err)) {
      lastError_ = err.code ? err.code : kv::net::WSAHOST_NOT_FOUND;
      sock_.Close();
      TunnelFailure(kProxyUnreachable, u"Cannot reach the proxy server " + proxyHost_ + u":" +
                                           U16(std::to_string(proxyPort_)) + u": " +
                                           kv::text::FromAnsi(kv::net::WinsockErrorText(lastError_)));
      return false;
    }
    if (OpenTunnel() != 0) {
      sock_.Close();
      return false;
    }
  }

  // Commands and messages go out in small pieces, each waited for by the
  // next read: without this, every piece after the first waits for the
  // peer's delayed acknowledgement.
  int one = 1;
  ::setsockopt(sock_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  int code = ReadReply();
  if (code != 220) {
    ReportError(code);
  } else if (Hello() == 0) {
    return true;
  }
  // Closing says QUIT when the dialogue is open; the failure text stays the
  // server's reply from before.
  const std::u16string reply = lastReply_;
  const int error = lastError_;
  Close();
  lastReply_ = reply;
  lastError_ = error;
  return false;
}

void CSmtpSocket::DrainWaitingInput() {
  pending_.clear();
  char buf[kPiece];
  while (sock_.Receive(buf, sizeof buf, std::chrono::milliseconds(0), nullptr) > 0) {
  }
}

bool CSmtpSocket::SendPieces(std::string_view data, bool withProgress) {
  const int32_t total = ClampInt32(data.size());
  // The pieces of one long text leave as full segments: the kernel holds
  // them back until the last piece is written (or the text is abandoned).
  struct Cork {
    int fd;
    bool on;
    void Set(int v) {
      if (on) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }
    ~Cork() { Set(0); }
  } cork{sock_.fd(), data.size() > kPiece};
  cork.Set(1);
  size_t sent = 0;
  while (sent < data.size()) {
    const size_t n = std::min(kPiece, data.size() - sent);
    NetError err;
    if (!sock_.SendAll(data.substr(sent, n), TimeoutMs(), &err)) {
      lastError_ = err.code ? err.code : kv::net::WSAECONNRESET;
      return false;
    }
    sent += n;
    if (withProgress && !OnProgress(data, ClampInt32(sent), total)) return false;
  }
  return true;
}

int CSmtpSocket::ReadReplyInto(std::string* reply) {
  std::string& buf = *reply;
  buf = std::move(pending_);
  pending_.clear();
  using Step = kv::net::SmtpReplyParser::Step;
  int code = 0;
  Step state = JudgeReply(buf, &code);
  bool failed = false;
  const auto limit = Clock::now() + std::chrono::seconds(timeout_);
  while (state == Step::kNeedMore) {
    const auto now = Clock::now();
    if (now >= limit || !sock_.IsOpen()) {
      lastError_ = sock_.IsOpen() ? kv::net::WSAETIMEDOUT : kv::net::WSAENOTCONN;
      failed = true;
      break;
    }
    if (buf.size() >= kMaxReply) {  // no room left for the rest of the reply
      lastError_ = kv::net::WSAEMSGSIZE;
      failed = true;
      break;
    }
    // The remaining time rounded up to whole milliseconds: a wait that has
    // less than a second left still sleeps instead of polling in a loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now);
    char tmp[kPiece];
    NetError err;
    // The reply is read right after the command went out: it has seldom
    // arrived yet, so the read waits for it first.
    long n = sock_.Receive(tmp, std::min(sizeof tmp, kMaxReply - buf.size()), left, &err, /*waitFirst=*/true);
    if (n < 0) {
      if (err.code == kv::net::WSAETIMEDOUT && Clock::now() < limit) continue;
      lastError_ = err.code ? err.code : kv::net::WSAETIMEDOUT;
      failed = true;
      break;
    }
    if (n == 0) {
      lastError_ = kv::net::WSAECONNRESET;
      failed = true;
      break;
    }
    buf.append(tmp, static_cast<size_t>(n));
    state = JudgeReply(buf, &code);
  }
  lastReply_ = kv::text::FromAnsi(buf);
  // A reply that is no reply (a line without a code, a code out of range)
  // fails the step as a lost reply would: it must never read as a code
  // that a step could take for its success (000 would read as 0).
  if (failed || state == Step::kError) return -1;
  return code;
}

int CSmtpSocket::ReadReply() {
  std::string reply;
  return ReadReplyInto(&reply);
}

int CSmtpSocket::SendCommand(std::string_view command) {
  if (!sock_.IsOpen()) {
    lastError_ = kv::net::WSAENOTCONN;
    return -1;
  }
  DrainWaitingInput();
  if (!SendPieces(command, command.size() > kPiece)) return -1;
  return ReadReply();
}

int CSmtpSocket::ReportError(int code) {
  if (code == -1) dialogueOpen_ = false;
  OnError(code, lastReply_);
  return code;
}

int CSmtpSocket::FailLocally(int code, std::u16string text) {
  lastReply_ = std::move(text);
  return code;
}

int CSmtpSocket::Hello() {
  int code = -1;
  if (useEhlo_) {
    code = SendCommand("EHLO " + helloName_ + "\r\n");
    if (code == 250) {
      extended_ = true;
      dialogueOpen_ = true;
      Authenticate();  // its outcome shows at MAIL FROM
      return 0;
    }
  }
  code = SendCommand("HELO " + helloName_ + "\r\n");
  if (code == 250) {
    dialogueOpen_ = true;
    return 0;
  }
  return ReportError(code);
}

// AUTH LOGIN (draft-murchison-sasl-login): the server asks for the user
// name and the password in base64 challenges. `result` gets the final
// reply code. Returns 1 when the exchange ended at a challenge it does not
// know (after cancelling it), -1 when the server never stopped challenging,
// else 0.
int CSmtpSocket::AuthLogin(int* result) {
  int code = -1;
  for (int attempt = 0; attempt < kMaxChallenges; ++attempt) {
    code = SendCommand("AUTH LOGIN\r\n");
    if (code != 334) {
      OnCommandError(code, lastReply_);
      break;
    }
    int rounds = 0;
    bool unknown = false;
    while (code == 334) {
      if (++rounds > kMaxChallenges) {
        *result = -1;
        return -1;
      }
      const std::string challenge = DecodeChallenge(kv::text::ToAnsi(lastReply_));
      std::string answer;
      if (kv::text::EqualsNoCaseAscii(challenge, "Username:")) {
        answer = kv::text::ToAnsi(user_);
      } else if (kv::text::EqualsNoCaseAscii(challenge, "Password:")) {
        answer = kv::text::ToAnsi(password_);
      } else {
        unknown = true;
        break;
      }
      // The answers are base64: a line break in a credential cannot end the
      // line early.
      code = SendCommand(Base64(answer) + "\r\n");
    }
    if (unknown) {
      // Cancel the exchange (RFC 4954 section 4) so that the next command is
      // read as a command, not as an answer.
      SendCommand("*\r\n");
      *result = code;
      return 1;
    }
    if (code == 535) {
      int r = OnCommandError(535, lastReply_);
      if (r == 0) break;
      if (r == 1) continue;
      code = r;
    }
    break;
  }
  *result = code;
  return 0;
}

// AUTH CRAM-MD5, RFC 2195: the answer is the user name, a blank and the
// HMAC-MD5 of the challenge keyed with the password, in hexadecimal.
int CSmtpSocket::AuthCramMd5(int* result) {
  int code = -1;
  for (int attempt = 0; attempt < kMaxChallenges; ++attempt) {
    code = SendCommand("AUTH CRAM-MD5\r\n");
    if (code != 334) {
      OnCommandError(code, lastReply_);
      break;
    }
    int rounds = 0;
    while (code == 334) {
      if (++rounds > kMaxChallenges) {
        *result = -1;
        return -1;
      }
      const std::string challenge = DecodeChallenge(kv::text::ToAnsi(lastReply_));
      const std::string key = kv::text::ToAnsi(password_);
      CHmacMd5Result digest;
      digest.HmacMd5Hex(challenge.c_str(), key.c_str());
      code = SendCommand(Base64(kv::text::ToAnsi(user_) + " " + digest.Text()) + "\r\n");
    }
    if (code == 535) {
      int r = OnCommandError(535, lastReply_);
      if (r == 0) break;
      if (r == 1) continue;
      code = r;
    }
    break;
  }
  *result = code;
  return 0;
}

int CSmtpSocket::Authenticate() {
  if (user_.empty()) return 0;
  int code = -1;
  if (AuthLogin(&code) < 0) return ReportError(-1);  // endless challenges
  if (code == 235) return 0;
  if (AuthCramMd5(&code) < 0) return ReportError(-1);
  if (code != 235) return ReportError(code);
  return 0;
}

int CSmtpSocket::MailFrom(std::string_view address) {
  if (HasLineBreak(address))
    return ReportError(FailLocally(501, u"501 The sender address holds a line break"));
  const std::string command = "MAIL FROM: <" + std::string(address) + ">\r\n";
  int code = SendCommand(command);
  if (code == 530) {  // authentication required
    Authenticate();
    code = SendCommand(command);
  }
  if (code != 250) return ReportError(code);
  return 0;
}

int CSmtpSocket::RcptTo(std::string_view address) {
  int code;
  if (HasLineBreak(address)) {
    code = FailLocally(501, u"501 The recipient address holds a line break");
  } else {
    code = SendCommand("RCPT TO: <" + std::string(address) + ">\r\n");
    if (code == 250 || code == 251) return 0;
  }
  OnCommandError(code, lastReply_);
  return code;
}

bool CSmtpSocket::SendMessageBytes(std::span<const std::string_view> pieces, std::string_view shown) {
  static constexpr std::string_view kClosing = "\r\n.\r\n";
  size_t length = 0;
  for (std::string_view p : pieces) length += p.size();
  const size_t total = length + kClosing.size();
  // Notices come after every kPiece bytes and at the end, as they did when
  // the text went out kPiece bytes at a time; the writes are larger.
  // The notices of one write go to OnProgressNotices together.
  const bool withProgress = total > kPiece;
  size_t sent = 0;
  size_t notice = std::min(kPiece, total);
  int32_t due[kWriteChunk / kPiece + 2];
  auto noticesUpTo = [&](size_t upTo) {
    size_t count = 0;
    while (withProgress && notice <= upTo) {
      due[count++] = ClampInt32(notice);
      notice = notice == total ? total + 1 : std::min(notice + kPiece, total);
      if (count == std::size(due)) {
        if (!OnProgressNotices(shown, std::span(due, count), ClampInt32(total))) return false;
        count = 0;
      }
    }
    return count == 0 || OnProgressNotices(shown, std::span(due, count), ClampInt32(total));
  };
  auto write = [&](std::span<const std::string_view> chunk, bool more) {
    NetError err;
    if (!sock_.SendAllPieces(chunk, TimeoutMs(), &err, more)) {
      lastError_ = err.code ? err.code : kv::net::WSAECONNRESET;
      return false;
    }
    for (std::string_view p : chunk) sent += p.size();
    return noticesUpTo(sent);
  };

  // The message in writes of up to kWriteChunk bytes, each followed by its
  // notices; the closing line goes last and alone, so that a stop noticed
  // anywhere in the message leaves it unfinished (the server drops it).
  std::string_view chunk[kMaxChunkPieces];
  size_t count = 0, chunkBytes = 0;
  for (std::string_view p : pieces) {
    while (!p.empty()) {
      const size_t take = std::min(p.size(), kWriteChunk - chunkBytes);
      chunk[count++] = p.substr(0, take);
      chunkBytes += take;
      p.remove_prefix(take);
      if (chunkBytes == kWriteChunk || count == kMaxChunkPieces) {
        if (!write(std::span(chunk, count), true)) return false;
        count = chunkBytes = 0;
      }
    }
  }
  if (count > 0 && !write(std::span(chunk, count), true)) return false;
  const std::string_view closing[] = {kClosing};
  return write(closing, false);
}

int CSmtpSocket::SendData(std::string_view writtenMessage) {
  const std::string_view pieces[] = {writtenMessage};
  return SendDataPieces(pieces, writtenMessage);
}

int CSmtpSocket::SendData(const WrittenMessage& message) {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * message.splices.size() + 1);
  message.ForEachPiece([&](std::string_view p) { pieces.push_back(p); });
  return SendDataPieces(pieces, message.text);
}

int CSmtpSocket::SendDataPieces(std::span<const std::string_view> pieces, std::string_view shown) {
  int code = SendCommand("DATA\r\n");
  if (code != 354) return ReportError(code);
  // The message followed by "\r\n.\r\n", sent from where it lies: neither
  // the message nor its shared bodies are copied into one buffer.
  code = -1;
  if (!sock_.IsOpen()) {
    lastError_ = kv::net::WSAENOTCONN;
  } else {
    DrainWaitingInput();
    if (SendMessageBytes(pieces, shown)) code = ReadReply();
  }
  size_t length = 0;
  for (std::string_view p : pieces) length += p.size();
  OnProgress(shown, ClampInt32(length), ClampInt32(length));
  if (code != 250) return ReportError(code);
  return 0;
}

int CSmtpSocket::SendMessage(const SmtpEnvelope& envelope, std::string_view writtenMessage) {
  const std::string_view pieces[] = {writtenMessage};
  return SendEnvelopeAndData(envelope, pieces, writtenMessage);
}

int CSmtpSocket::SendMessage(const SmtpEnvelope& envelope, const WrittenMessage& message) {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * message.splices.size() + 1);
  message.ForEachPiece([&](std::string_view p) { pieces.push_back(p); });
  return SendEnvelopeAndData(envelope, pieces, message.text);
}

int CSmtpSocket::SendEnvelopeAndData(const SmtpEnvelope& envelope, std::span<const std::string_view> pieces,
                                     std::string_view shown) {
  if (envelope.from.empty() || (envelope.to.empty() && envelope.moreTo.empty())) return -1;
  int code = MailFrom(envelope.from);
  if (code != 0) return code;
  int accepted = 0;
  int lastRefusal = -1;
  auto rcpt = [&](const std::string& address) {
    int c = RcptTo(address);
    if (c == 0)
      ++accepted;
    else
      lastRefusal = c;
  };
  if (!envelope.to.empty()) rcpt(envelope.to);
  for (const auto& a : envelope.moreTo) rcpt(a);
  for (const auto& a : envelope.bcc) rcpt(a);
  if (accepted == 0) return ReportError(lastRefusal);
  return SendDataPieces(pieces, shown);
}

SmtpEnvelope CSmtpSocket::EnvelopeOf(const CMailMessage& message) {
  // The addresses in the form the headers show them.
  SmtpEnvelope e;
  e.from = WireAddress(message.from.address);
  e.to = WireAddress(message.to.address);
  for (const auto& a : message.moreTo) e.moreTo.push_back(WireAddress(a.address));
  for (const auto& a : message.bcc) e.bcc.push_back(WireAddress(a.address));
  return e;
}

int CSmtpSocket::SendMessage(CMailMessage& message) {
  WrittenMessage written;
  return SendMessage(message, written);
}

int CSmtpSocket::SendMessage(CMailMessage& message, WrittenMessage& written) {
  const SmtpEnvelope envelope = EnvelopeOf(message);
  if (envelope.from.empty() || (envelope.to.empty() && envelope.moreTo.empty())) return -1;
  MimeWriteError error;
  if (!message.WriteMessage(written, &error)) return FailLocally(-1, kv::text::FromAnsi(error.Text()));
  const int code = SendMessage(envelope, written);
  // The shared bodies are let go now; the buffers stay for the next message.
  written.splices.clear();
  return code;
}

int CSmtpSocket::Quit() {
  if (!dialogueOpen_) return 0;
  int code = SendCommand("QUIT\r\n");
  if (code != 221) ReportError(code);
  dialogueOpen_ = false;
  return code == 221 ? 0 : code;
}

void CSmtpSocket::Close() {
  if (dialogueOpen_) Quit();
  dialogueOpen_ = false;
  if (sock_.IsOpen()) {
    sock_.Shutdown();
    sock_.Close();
  }
  pending_.clear();
}

void CSmtpSocket::Interrupt() { sock_.Shutdown(); }

// ---------------------------------------------------------------- tunnel ---

int CSmtpSocket::TunnelFailure(int value, std::u16string text) {
  proxyFailure_ = value;
  lastReply_ = std::move(text);
  return value;
}

bool CSmtpSocket::TunnelSend(std::string_view bytes) {
  NetError err;
  if (sock_.SendAll(bytes, TimeoutMs(), &err)) return true;
  lastError_ = err.code;
  return false;
}

bool CSmtpSocket::TunnelReceive(char* buf, size_t n) {
  NetError err;
  if (sock_.ReceiveExact(buf, n, TimeoutMs(), &err)) return true;
  lastError_ = err.code;
  return false;
}

int CSmtpSocket::OpenTunnel() {
  proxyFailure_ = 0;
  switch (proxyType_) {
    case proxySocks4:
    case proxySocks4a:
      return TunnelSocks4();
    case proxySocks5:
      return TunnelSocks5();
    case proxyHttp11:
      return TunnelHttp();
    default:
      return TunnelFailure(kProxyRefused, u"Unknown proxy type " + U16(std::to_string(proxyType_)));
  }
}

namespace {
std::u16string IoFailureText(int error) {
  return u"The proxy connection failed: " + kv::text::FromAnsi(kv::net::WinsockErrorText(error));
}
void AppendPort(std::string& s, uint16_t port) {
  s += static_cast<char>(port >> 8);
  s += static_cast<char>(port & 0xFF);
}
void AppendAddr(std::string& s, uint32_t addr) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((addr >> shift) & 0xFF);
}
}  // namespace

// SOCKS4 and its 4a extension: a CONNECT request with an empty user id; for
// 4a the address 0.0.0.1 and the host name after the user id. The reply is
// always 8 bytes, all of which are read before the SMTP greeting.
int CSmtpSocket::TunnelSocks4() {
  std::string req;
  req += '\x04';
  req += '\x01';
  AppendPort(req, port_);
  if (targetAddr_ != 0) {
    AppendAddr(req, targetAddr_);
    req += '\0';
  } else {
    if (!IsValidTargetName(targetHost_))
      return TunnelFailure(kProxyRefused, u"The host name cannot be passed to the proxy");
    AppendAddr(req, 1);
    req += '\0';
    req += targetHost_;
    req += '\0';
  }
  if (!TunnelSend(req)) return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
  unsigned char reply[8];
  if (!TunnelReceive(reinterpret_cast<char*>(reply), sizeof reply))
    return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
  if (reply[0] != 0 || reply[1] != 90)
    return TunnelFailure(kProxyRefused,
                         u"The SOCKS proxy refused the connection (reply " + U16(std::to_string(reply[1])) + u")");
  return 0;
}

// SOCKS5, RFC 1928, with the user/password method of RFC 1929.
int CSmtpSocket::TunnelSocks5() {
  std::string greeting = proxyAuth_ ? std::string("\x05\x02\x02\x00", 4) : std::string("\x05\x01\x00", 3);
  if (!TunnelSend(greeting)) return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
  unsigned char choice[2];
  if (!TunnelReceive(reinterpret_cast<char*>(choice), 2)) return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
  switch (choice[1]) {
    case 0x00:
      break;
    case 0xFF:
      return TunnelFailure(kProxyNoMethod, u"The SOCKS5 proxy accepts none of the offered authentication methods");
    case 0x02: {
      if (!proxyAuth_)
        return TunnelFailure(kProxyNeedsCredentials, u"The SOCKS5 proxy requires a user name and password");
      const std::string user = kv::text::ToAnsi(proxyUser_);
      const std::string pass = kv::text::ToAnsi(proxyPassword_);
      if (user.size() > 255 || pass.size() > 255)
        return TunnelFailure(kProxyRefused, u"The proxy user name or password is longer than 255 bytes");
      std::string sub;
      sub += '\x01';
      sub += static_cast<char>(user.size());
      sub += user;
      sub += static_cast<char>(pass.size());
      sub += pass;
      if (!TunnelSend(sub)) return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
      unsigned char status[2];
      if (!TunnelReceive(reinterpret_cast<char*>(status), 2))
        return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
      // RFC 1929 section 2: any status but 0 is a failure and the proxy
      // closes the connection.
      if (status[1] != 0)
        return TunnelFailure(kProxyRefused, u"The SOCKS5 proxy did not accept the user name and password");
      break;
    }
    default:
      return TunnelFailure(kProxyUnexpectedMethod, u"The SOCKS5 proxy chose an unsupported authentication method (" +
                                                       U16(std::to_string(choice[1])) + u")");
  }

  std::string req("\x05\x01\x00", 3);
  if (targetAddr_ != 0) {
    req += '\x01';
    AppendAddr(req, targetAddr_);
  } else {
    if (!IsValidTargetName(targetHost_))
      return TunnelFailure(kProxyRefused, u"The host name cannot be passed to the proxy");
    req += '\x03';
    req += static_cast<char>(targetHost_.size());
    req += targetHost_;
  }
  AppendPort(req, port_);
  if (!TunnelSend(req)) return TunnelFailure(kProxyRefused, IoFailureText(lastError_));

  // VER REP RSV ATYP, then the bound address (its length by ATYP) and port:
  // the whole reply is read so that the greeting starts clean.
  unsigned char head[4];
  if (!TunnelReceive(reinterpret_cast<char*>(head), 4)) return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
  if (head[1] != 0)
    return TunnelFailure(kProxyRefused,
                         u"The SOCKS5 proxy refused the connection (reply " + U16(std::to_string(head[1])) + u")");
  size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      unsigned char len;
      if (!TunnelReceive(reinterpret_cast<char*>(&len), 1))
        return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
      rest = size_t{len} + 2;
      break;
    }
    default:
      return TunnelFailure(kProxyRefused, u"The SOCKS5 proxy sent a reply with an unknown address type");
  }
  char bound[257 + 2];
  if (!TunnelReceive(bound, rest)) return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
  return 0;
}

// HTTP CONNECT, RFC 9110 section 9.3.6, with Basic credentials (RFC 7617).
int CSmtpSocket::TunnelHttp() {
  if (!IsValidTargetName(targetHost_))
    return TunnelFailure(kProxyRefused, u"The host name cannot be passed to the proxy");
  const std::string hostPort = targetHost_ + ":" + std::to_string(port_);
  std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (proxyAuth_) {
    const std::string cred =
        Base64(kv::text::ToAnsi(proxyUser_) + ":" + kv::text::ToAnsi(proxyPassword_));
    req += "Authorization: Basic " + cred + "\r\n";
    req += "Proxy-Authorization: Basic " + cred + "\r\n";
  }
  req += "\r\n";
  if (!TunnelSend(req)) return TunnelFailure(kProxyRefused, IoFailureText(lastError_));

  // Read the status line and headers up to the blank line, within the
  // time-out and kMaxProxyAnswer bytes; what follows belongs to SMTP.
  std::string buf;
  size_t end = std::string::npos;
  const auto limit = Clock::now() + TimeoutMs();
  while (end == std::string::npos) {
    const auto now = Clock::now();
    if (now >= limit) {
      lastError_ = kv::net::WSAETIMEDOUT;
      return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
    }
    if (buf.size() >= kMaxProxyAnswer)
      return TunnelFailure(kProxyRefused, u"The HTTP proxy's answer is too long");
    char tmp[kPiece];
    NetError err;
    long n = sock_.Receive(tmp, std::min(sizeof tmp, kMaxProxyAnswer - buf.size()),
                           std::chrono::ceil<std::chrono::milliseconds>(limit - now), &err);
    if (n < 0) {
      if (err.code == kv::net::WSAETIMEDOUT && Clock::now() < limit) continue;
      lastError_ = err.code;
      return TunnelFailure(kProxyRefused, IoFailureText(lastError_));
    }
    if (n == 0) {
      lastError_ = kv::net::WSAECONNRESET;
      return TunnelFailure(kProxyRefused, u"The HTTP proxy closed the connection");
    }
    buf.append(tmp, static_cast<size_t>(n));
    if (buf.size() >= 5 && !kv::text::EqualsNoCaseAscii(std::string_view(buf).substr(0, 5), "HTTP/"))
      return TunnelFailure(kProxyRefused, u"The proxy did not answer as an HTTP proxy");
    end = buf.find("\r\n\r\n");
  }
  pending_ = buf.substr(end + 4);
  const std::string head = buf.substr(0, end);
  const std::string statusLine = head.substr(0, head.find("\r\n"));
  const size_t blank = head.find(' ');
  if (blank == std::string::npos || (blank + 1 < head.size() && head[blank + 1] == '2')) return 0;
  pending_.clear();
  return TunnelFailure(kProxyRefused, u"The HTTP proxy refused the connection: " + kv::text::FromAnsi(statusLine));
}

// ---------------------------------------------------------------- worker ---

CSmtpWorkerSocket::CSmtpWorkerSocket() { SetTimeout(10); }

CSmtpWorkerSocket::CSmtpWorkerSocket(int16_t threadIndex, SmtpSendingClient* client)
    : threadIndex_(threadIndex), client_(client) {
  SetTimeout(10);
}

bool CSmtpWorkerSocket::OnProgress(std::string_view, int32_t bytesSent, int32_t bytesTotal) {
  if (!client_ || client_->StopRequested()) return false;
  client_->PostProgressThread(threadIndex_, bytesSent, bytesTotal);
  return true;
}

bool CSmtpWorkerSocket::OnProgressNotices(std::string_view, std::span<const int32_t> bytesSent, int32_t bytesTotal) {
  if (!client_ || client_->StopRequested()) return false;
  client_->PostProgressThreads(threadIndex_, bytesSent, bytesTotal);
  // A stop that came while they were posted ends the transfer before the
  // next write, as it would have at the next notice posted one by one.
  return !client_->StopRequested();
}

}  // namespace kv::engine
