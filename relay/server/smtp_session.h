// The relay's inbound SMTP session: a fixed subset of RFC 5321 (HELO, MAIL,
// RCPT, DATA, HELP, QUIT, RSET, NOOP) with a strict order rule. Lines end
// with CR LF only; the message ends only at CR LF "." CR LF. Every
// accepted message becomes one queue entry per recipient; while it is
// stored, its header is edited (see header_edits.h).
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/server/queue_store.h"
#include "relay/server/relay_log.h"

namespace kv::relay {

using SessionClock = std::chrono::steady_clock;
using Deadline = SessionClock::time_point;

// The time from now to `deadline` as a reader's time-out: never negative
// (which would mean no limit), and no limit for Deadline::max().
std::chrono::milliseconds TimeLeft(Deadline deadline);

// The connection as the session sees it.
class SessionIo {
 public:
  virtual ~SessionIo() = default;
  // The next piece of a line, complete by `deadline`: the piece mode of the
  // platform's line reader (only CR LF ends a line; a line longer than `max`
  // comes in pieces and only its last is `ended`). False when the input
  // ended, failed or timed out before a whole piece.
  virtual bool ReadPiece(size_t max, std::string* text, bool* ended, Deadline deadline) = 0;
  virtual bool Send(std::string_view data) = 0;
};

// Turns the lines of a message as received into the lines to store. A bare
// CR or LF inside a line ends a stored line of its own (as CR LF), and a
// stored line that such a break begins is dot-stuffed, so the stored message
// holds no line end but CR LF and no line "." but its last: no next hop can
// read a message or command of its own out of it.
class DataLineSplitter {
 public:
  struct Segment {
    std::string text;
    bool starts = false;  // begins a stored line
    bool ends = false;    // ends a stored line (CR LF follows)
  };
  // One piece as SessionIo::ReadPiece gives it; `lineStart` when it begins a line as
  // received. Appends the segments to *out (cleared first).
  void Split(std::string_view piece, bool lineStart, bool ended, std::vector<Segment>* out);
  // Bare CR or LF seen so far.
  size_t bareBreaks() const { return bare_; }

 private:
  bool afterBreak_ = false;  // the next piece goes on after a bare break
  size_t bare_ = 0;
};

struct SessionConfig {
  QueueStore* store = nullptr;
  LogFn log;
  ResultsFolders resultsFolder;       // X-Log must name a file they take
  bool acceptResultsPath = true;      // false: X-Log is dropped unread (remote clients)
  uint64_t maxMessageBytes = 50u * 1024 * 1024;
  size_t maxRecipients = 1000;
  uint64_t maxTransactionBytes = 100u * 1024 * 1024;  // message bytes x recipients
  uint64_t minFreeBytes = 100u * 1024 * 1024;         // free space the queue keeps
  // Every command line and every message line within `lineTimeout`, the
  // message within `dataTimeout` of its 354, the whole connection within
  // `sessionTimeout`.
  std::chrono::milliseconds lineTimeout{30000};
  std::chrono::milliseconds dataTimeout{300000};
  std::chrono::milliseconds sessionTimeout{600000};
  std::function<Deadline()> now;      // SessionClock::now when empty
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
  // failed or timed-out read, the end of the session's time or a queue that
  // cannot take the message.
  void Run();

  // Where the session stands in the order rule: RCPT only after MAIL or
  // RCPT, DATA only right after RCPT. Every other command (and a refused
  // DATA or an unknown one) leaves no transaction in order; a refused MAIL
  // or RCPT leaves the state as it was.
  enum class State { kReady, kHaveSender, kHaveRecipients };

  // One command of the table: `check` refuses it (sending the reply) where
  // it is not taken; `proceed` carries it out and returns false when the
  // session must end.
  struct Command {
    std::string_view verb;
    bool (SmtpSession::*check)(std::string_view line);
    bool (SmtpSession::*proceed)(std::string_view line);
  };
  // The command of a line, by its first four characters in any case;
  // nullptr when it is none of ours.
  static const Command* FindCommand(std::string_view line);
  // The address of a MAIL or RCPT line; false when it cannot be parsed. A
  // MAIL with the null reverse path "<>" gives the HELO domain.
  static bool ParseAddress(std::string_view line, bool isMail, const std::string& heloDomain, std::string* out);
  static std::string HelpReply();

  const std::vector<std::string>& recipients() const { return recipients_; }
  State state() const { return state_; }

 private:
  static const Command kCommands[];

  bool Taken(std::string_view line);
  bool CheckMail(std::string_view line);
  bool CheckRcpt(std::string_view line);
  bool CheckData(std::string_view line);
  bool ProceedHelo(std::string_view line);
  bool ProceedMail(std::string_view line);
  bool ProceedRcpt(std::string_view line);
  bool ProceedData(std::string_view line);
  bool ProceedHelp(std::string_view line);
  bool ProceedQuit(std::string_view line);
  bool ProceedRset(std::string_view line);
  bool ProceedNoop(std::string_view line);

  void Reply(const std::string& text, const std::string& logText);
  void Log(const std::string& text) {
    if (cfg_.log) cfg_.log(text);
  }
  // False when the session must end.
  bool DataPhase();
  bool DrainData(Deadline deadline);
  Deadline Now() const { return cfg_.now ? cfg_.now() : SessionClock::now(); }
  // The deadline of the next line: the line time-out, never past `limit`.
  Deadline LineDeadline(Deadline limit) const;
  bool QueueHasRoom(uint64_t bytes);

  SessionIo& io_;
  SessionConfig cfg_;
  State state_ = State::kReady;
  std::string sender_, helo_;
  std::string address_;  // of the MAIL or RCPT being taken
  std::vector<std::string> recipients_;
  int unrecognised_ = 0;
  Deadline sessionEnd_{};
  std::unique_ptr<IncomingMessage> incoming_;  // kept from message to message
};

}  // namespace kv::relay
