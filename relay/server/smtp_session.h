// The relay's inbound SMTP session: a fixed subset of RFC 5321 (HELO, MAIL,
// RCPT, DATA, HELP, QUIT, RSET, NOOP) with a strict order rule. Every
// accepted message becomes one queue entry per recipient; while it is
// stored, the project identifier is taken from X-Mailer, the results file
// from X-Log (that line is dropped), X-RecNum lines are dropped and a
// Message-ID is added when the header has none.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/server/queue_store.h"
#include "relay/server/relay_log.h"

namespace kv::relay {

// Splits an input stream into pieces of lines. A line longer than the
// caller's limit comes in several pieces; only its last piece is marked as
// ended. CR LF and a bare LF both end a line; the line end is not returned.
class PieceReader {
 public:
  // `fill` appends more input to its argument; false when there is none
  // (closed, failed or timed out).
  explicit PieceReader(std::function<bool(std::string*)> fill) : fill_(std::move(fill)) {}
  // False when the input ended before a piece was complete.
  bool Next(size_t max, std::string* text, bool* ended);

 private:
  std::function<bool(std::string*)> fill_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The connection as the session sees it.
class SessionIo {
 public:
  virtual ~SessionIo() = default;
  virtual bool ReadPiece(size_t max, std::string* text, bool* ended) = 0;
  virtual bool Send(std::string_view data) = 0;
};

struct SessionConfig {
  QueueStore* store = nullptr;
  LogFn log;
  std::string resultsFolder;          // X-Log must name a file below it
  uint64_t maxMessageBytes = 50u * 1024 * 1024;
  size_t maxRecipients = 1000;
};

class SmtpSession {
 public:
  // Command lines: 512 bytes with CR LF (RFC 5321 4.5.3.1.4).
  static constexpr size_t kMaxCommandLine = 510;
  // Message lines are handled in pieces of this size; a longer line is
  // stored whole, piece by piece.
  static constexpr size_t kMaxDataPiece = 4096;
  static constexpr int kMaxUnrecognised = 5;

  SmtpSession(SessionIo& io, SessionConfig config);
  // Serves the connection until QUIT, the fifth unrecognised command, a
  // failed read or a queue that cannot take the message.
  void Run();

  // 1 HELO, 2 MAIL, 3 RCPT, 4 DATA, 5 HELP, 6 QUIT, 7 RSET, 8 NOOP, 0 other:
  // the first four characters of the line, any case.
  static int CommandCode(std::string_view line);
  // The address of a MAIL or RCPT line; false when it cannot be parsed. A
  // MAIL with the null reverse path "<>" gives the HELO domain.
  static bool ParseAddress(std::string_view line, bool isMail, const std::string& heloDomain, std::string* out);
  static std::string HelpReply();

  const std::vector<std::string>& recipients() const { return recipients_; }

 private:
  enum Code { kOther = 0, kHelo, kMail, kRcpt, kData, kHelp, kQuit, kRset, kNoop };
  void Reply(const std::string& text, const std::string& logText);
  void Log(const std::string& text) {
    if (cfg_.log) cfg_.log(text);
  }
  // False when the session must end.
  bool DataPhase();
  bool DrainData();

  SessionIo& io_;
  SessionConfig cfg_;
  int code_ = 0, previous_ = 0;
  std::string sender_, helo_;
  std::vector<std::string> recipients_;
  int unrecognised_ = 0;
};

}  // namespace kv::relay
