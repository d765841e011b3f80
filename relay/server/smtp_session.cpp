#include "relay/server/smtp_session.h"

#include <algorithm>
#include <optional>

#include "platform/text/text.h"
#include "relay/server/header_edits.h"

namespace kv::relay {

using kv::text::EqualsNoCaseAscii;
using kv::text::StartsWithNoCaseAscii;

std::chrono::milliseconds TimeLeft(Deadline deadline) {
  if (deadline == Deadline::max()) return std::chrono::milliseconds(-1);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SessionClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// ------------------------------------------------------- data line splitter ---

namespace {

// The first CR or LF of `s` at or after `from`, npos when there is none. Two
// scans for one byte each: find_first_of would look every byte up in the set.
size_t FindBreak(std::string_view s, size_t from) {
  const size_t cr = s.find('\r', from);
  const size_t lf = s.find('\n', from);
  return std::min(cr, lf);
}

}  // namespace

void DataLineSplitter::Split(std::string_view piece, bool lineStart, bool ended, std::vector<Segment>* out) {
  // The segments already in *out are filled again, so that their texts keep
  // their memory from piece to piece.
  size_t used = 0;
  auto next = [&]() -> Segment& {
    if (used == out->size()) out->emplace_back();
    Segment& seg = (*out)[used++];
    seg.text.clear();
    return seg;
  };
  bool starts = lineStart || afterBreak_;
  bool received = lineStart;  // begins a line as the client sent it
  size_t i = 0;
  for (;;) {
    size_t j = FindBreak(piece, i);
    std::string_view part = piece.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (j == std::string_view::npos && part.empty() && !ended && i > 0) {
      afterBreak_ = true;  // the piece ended with a bare break
      break;
    }
    Segment& seg = next();
    seg.starts = starts;
    // A line that a bare break begins was never dot-stuffed by the client.
    if (starts && !received && !part.empty() && part[0] == '.') seg.text.push_back('.');
    seg.text.append(part);
    if (j == std::string_view::npos) {
      seg.ends = ended;
      afterBreak_ = false;
      break;
    }
    ++bare_;
    // A line as received that begins "." and a bare break: its dot is the
    // client's transparency dot (RFC 5321 4.5.2), and the line stored for it
    // is empty rather than the "." that would end the message.
    if (received && seg.text == ".") seg.text.clear();
    seg.ends = true;
    i = j + 1;
    starts = true;
    received = false;
  }
  out->resize(used);
}

// ----------------------------------------------------------------- helpers ---

namespace {

// Splits at any of `seps`, skipping empty pieces.
std::vector<std::string_view> Split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find_first_of(seps, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

const SmtpSession::Command SmtpSession::kCommands[] = {
    {"HELO", &SmtpSession::Taken, &SmtpSession::ProceedHelo},
    {"MAIL", &SmtpSession::CheckMail, &SmtpSession::ProceedMail},
    {"RCPT", &SmtpSession::CheckRcpt, &SmtpSession::ProceedRcpt},
    {"DATA", &SmtpSession::CheckData, &SmtpSession::ProceedData},
    {"HELP", &SmtpSession::Taken, &SmtpSession::ProceedHelp},
    {"QUIT", &SmtpSession::Taken, &SmtpSession::ProceedQuit},
    {"RSET", &SmtpSession::Taken, &SmtpSession::ProceedRset},
    {"NOOP", &SmtpSession::Taken, &SmtpSession::ProceedNoop},
};

const SmtpSession::Command* SmtpSession::FindCommand(std::string_view line) {
  for (const Command& c : kCommands)
    if (StartsWithNoCaseAscii(line, c.verb)) return &c;
  return nullptr;
}

bool SmtpSession::ParseAddress(std::string_view line, bool isMail, const std::string& heloDomain, std::string* out) {
  std::string_view addr;
  bool found = false;
  if (line.find('<') != std::string_view::npos) {
    auto pieces = Split(line, "<>");
    if (pieces.size() >= 2) {
      addr = pieces[1];
      found = true;
    } else if (isMail && line.find("<>") != std::string_view::npos) {
      if (heloDomain.size() > kMaxAddress) return false;
      *out = heloDomain;
      return true;
    }
  } else {
    // No angle brackets: the text after the first ':' up to the next one,
    // spaces included.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      size_t next = line.find(':', colon + 1);
      addr = line.substr(colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1);
      found = true;
    }
  }
  if (!found || addr.empty() || addr.size() > kMaxAddress) return false;
  if (addr.find('\0') != std::string_view::npos) return false;
  out->assign(addr);
  return true;
}

std::string SmtpSession::HelpReply() {
  // The last line carries "214 " so that clients know the reply is complete
  // (RFC 5321 4.2.1).
  return "214- Korvo Mailer SMTP Relay \r\n"
         "214- Local delivery service for Korvo Mailer \r\n"
         "214- ======================================================= \r\n"
         "214- Commands Accepted: \r\n"
         "214-    HELO   MAIL   RCPT   DATA   HELP   QUIT \r\n"
         "214-    NOOP   RSET  \r\n"
         "214- Normal Communication Sequence: \r\n"
         "214-    HELO mycomputer.example.com \r\n"
         "214-    MAIL From:<sender@example.com> \r\n"
         "214-    RCPT To:<recipient@example.com> \r\n"
         "214-    DATA \r\n"
         "214-    <<send email message here>> \r\n"
         "214-    QUIT \r\n"
         "214  ======================================================= \r\n";
}

// ----------------------------------------------------------------- session ---

SmtpSession::SmtpSession(SessionIo& io, SessionConfig config) : io_(io), cfg_(std::move(config)) {}

void SmtpSession::Reply(const std::string& text, const std::string& logText) {
  io_.Send(text);
  if (!logText.empty()) Log("Response: " + logText);
}

Deadline SmtpSession::LineDeadline(Deadline limit) const { return std::min(Now() + cfg_.lineTimeout, limit); }

bool SmtpSession::QueueHasRoom(uint64_t bytes) {
  if (!cfg_.store) return true;
  std::optional<uint64_t> free = cfg_.store->FreeBytes();
  if (!free) return true;  // unknown: the write itself will tell
  return *free >= bytes && *free - bytes >= cfg_.minFreeBytes;
}

void SmtpSession::Run() {
  sessionEnd_ = Now() + cfg_.sessionTimeout;
  io_.Send("220 Korvo Mailer SMTP Service Ready\r\n");
  // Reads the next command line, or its next piece; false when the session
  // must end (closed, or no line in time).
  auto read = [&](std::string* text, bool* ended) {
    const Deadline deadline = LineDeadline(sessionEnd_);
    if (io_.ReadPiece(kMaxCommandLine, text, ended, deadline)) return true;
    if (Now() >= deadline) {
      Reply("421 Timeout - Closing Connection\r\n",
            Now() >= sessionEnd_ ? "Session time limit reached" : "No command line in time");
    }
    return false;
  };
  // A line that is no command: 5xx, and the fifth one ends the session.
  auto unrecognised = [&](const std::string& reply, const std::string& logText) {
    state_ = State::kReady;
    Reply(reply, logText);
    if (++unrecognised_ >= kMaxUnrecognised) {
      Log("Too many unrecognized commands - connection aborted");
      return false;
    }
    return true;
  };
  for (;;) {
    std::string line;
    bool ended = false;
    if (!read(&line, &ended)) return;
    if (!ended) {
      // An overlong command line is refused whole; its tail is never taken
      // for a command of its own.
      std::string rest;
      do {
        if (!read(&rest, &ended)) return;
      } while (!ended);
      if (!unrecognised("500 Line too long\r\n", "Line too long")) return;
      continue;
    }
    if (line.find_first_of("\r\n") != std::string::npos) {
      // Only CR LF ends a command; a line holding a bare CR or LF is refused
      // whole, so nothing after such a break is read as a command.
      if (!unrecognised("500 Bare CR Or LF In Command Line\r\n", "Bare CR or LF in command line")) return;
      continue;
    }
    Log("Command: " + line);
    const Command* command = FindCommand(line);
    if (!command) {
      if (!unrecognised("502 Command Not Implemented\r\n", "Unrecognized command")) return;
      continue;
    }
    if (!(this->*command->check)(line)) continue;
    if (!(this->*command->proceed)(line)) return;
  }
}

// ---------------------------------------------------------------- commands ---

bool SmtpSession::Taken(std::string_view) { return true; }

bool SmtpSession::CheckMail(std::string_view line) {
  if (!ParseAddress(line, true, helo_, &address_)) {
    Reply("501 Syntax Error In Parameters Or Arguments.\r\n", "MAIL command - syntax error");
    return false;
  }
  if (!QueueHasRoom(0)) {
    // RFC 5321 4.5.3.1.9: too little room for new mail is a temporary
    // failure.
    Reply("452 Insufficient System Storage\r\n", "MAIL command - insufficient system storage");
    return false;
  }
  // A queue folder that cannot be written is a temporary local failure too;
  // the store tells why in the log when it starts and when it ends.
  if (std::string why; cfg_.store && !cfg_.store->CanStore(&why)) {
    Reply("451 Requested Action Aborted - Error In Processing\r\n", "MAIL command - queue folder cannot be written");
    return false;
  }
  return true;
}

bool SmtpSession::CheckRcpt(std::string_view line) {
  if (state_ != State::kHaveSender && state_ != State::kHaveRecipients) {
    Reply("503 Bad Sequence Of Commands.\r\n", "RCPT command - bad command sequence. Use MAIL first");
    return false;
  }
  if (!ParseAddress(line, false, helo_, &address_)) {
    Reply("501 Syntax Error In Parameters Or Arguments.\r\n", "RCPT command - syntax error");
    return false;
  }
  if (recipients_.size() >= cfg_.maxRecipients) {
    // RFC 5321 4.5.3.1.10: too many recipients is a temporary failure.
    Reply("452 Too many recipients\r\n", "RCPT command - too many recipients");
    return false;
  }
  return true;
}

bool SmtpSession::CheckData(std::string_view) {
  if (state_ != State::kHaveRecipients) {
    // A refused DATA breaks the order too: the client starts again with MAIL.
    state_ = State::kReady;
    Reply("503 Bad Sequence Of Commands.\r\n", "DATA command - bad command sequence. Use RCPT first");
    return false;
  }
  return true;
}

bool SmtpSession::ProceedHelo(std::string_view line) {
  state_ = State::kReady;
  auto words = Split(line, " ");
  helo_ = words.size() >= 2 ? std::string(words[1].substr(0, kMaxAddress)) : std::string();
  std::string r = EqualsNoCaseAscii(helo_, "KvMailer") ? "501 Local-To-Local Connections Are Not Allowed."
                                                       : "250 KvMailer " + helo_;
  Reply(r + "\r\n", r);
  return true;
}

bool SmtpSession::ProceedMail(std::string_view) {
  state_ = State::kHaveSender;
  sender_ = address_;
  recipients_.clear();
  Reply("250 OK " + address_ + "\r\n", "250 OK " + address_);
  return true;
}

bool SmtpSession::ProceedRcpt(std::string_view) {
  state_ = State::kHaveRecipients;
  recipients_.push_back(address_);
  if (recipients_.size() > 32) Log("RCPT list - too many entries");
  Reply("250 OK " + address_ + "\r\n", "250 OK " + address_);
  return true;
}

bool SmtpSession::ProceedData(std::string_view) {
  state_ = State::kReady;
  io_.Send("354 Start mail input, end with <CRLF>.<CRLF>\r\n");
  return DataPhase();
}

bool SmtpSession::ProceedHelp(std::string_view) {
  state_ = State::kReady;
  Reply(HelpReply(), "HELP command OK");
  return true;
}

bool SmtpSession::ProceedQuit(std::string_view) {
  Reply("221 Goodbye\r\n", "QUIT command. Terminating session...");
  return false;
}

bool SmtpSession::ProceedRset(std::string_view) {
  state_ = State::kReady;
  recipients_.clear();
  Reply("250 Ok\r\n", "RSET command OK");
  return true;
}

bool SmtpSession::ProceedNoop(std::string_view) {
  state_ = State::kReady;
  Reply("250 Requested Mail Action OK, Completed\r\n", "NOOP command OK");
  return true;
}

// -------------------------------------------------------------- data phase ---

bool SmtpSession::DrainData(Deadline deadline) {
  std::string piece;
  bool ended = false, atStart = true;
  for (;;) {
    if (!io_.ReadPiece(kMaxDataPiece, &piece, &ended, LineDeadline(deadline))) return false;
    if (atStart && ended && piece == ".") return true;
    atStart = ended;
  }
}

bool SmtpSession::DataPhase() {
  const Deadline dataEnd = std::min(Now() + cfg_.dataTimeout, sessionEnd_);
  std::string error;
  // One incoming message serves every message of the connection, so its
  // buffers are allocated once; it is emptied whatever becomes of this one.
  if (incoming_) {
    if (!incoming_->Restart(&error)) incoming_.reset();
  } else if (cfg_.store) {
    incoming_ = cfg_.store->Begin(&error);
  }
  IncomingMessage* in = incoming_.get();
  struct Emptied {
    IncomingMessage* in;
    ~Emptied() {
      if (in) in->Clear();
    }
  } emptied{in};
  if (!in) {
    // Read the message to its end so that the reply is not mistaken for one
    // to a line of it, then refuse it.
    DrainData(dataEnd);
    Reply("451 Requested Action Aborted - Error In Processing\r\n", "DATA command - error creating que file");
    return false;
  }

  // Every recipient gets a queue entry of its own, so the message is on disk
  // once per recipient: its size is bounded by the transaction's share too.
  const uint64_t copies = std::max<uint64_t>(recipients_.size(), 1);
  const uint64_t transactionShare = cfg_.maxTransactionBytes / copies;
  const uint64_t limit = std::min(cfg_.maxMessageBytes, transactionShare);

  bool tooBig = false, writeFailed = false;
  auto store = [&](std::string_view text, bool withEnd) {
    if (tooBig || writeFailed) return;
    if (in->size() + text.size() + 2 > limit) {
      tooBig = true;
      return;
    }
    if (!in->Append(text, &error) || (withEnd && !in->Append("\r\n", &error))) writeFailed = true;
  };
  HeaderEdits edits(store, MakeMessageId);

  DataLineSplitter splitter;
  std::vector<DataLineSplitter::Segment> segments;
  std::string piece;
  bool ended = false, atStart = true;
  for (;;) {
    if (!io_.ReadPiece(kMaxDataPiece, &piece, &ended, LineDeadline(dataEnd))) {
      if (Now() >= dataEnd) Log(Now() >= sessionEnd_ ? "Session time limit reached" : "DATA time limit reached");
      Reply("554 Transaction Failed\r\n", "DATA command - error receiving data");
      return false;  // the half-received message is discarded
    }
    bool lineStart = atStart;
    atStart = ended;
    // Only a whole line "." ends the data (RFC 5321 4.1.1.4), never the
    // piece of a long line that happens to read ".".
    if (lineStart && ended && piece == ".") break;
    splitter.Split(piece, lineStart, ended, &segments);
    for (const auto& seg : segments) edits.Feed(seg.text, seg.starts, seg.ends);
  }
  edits.Finish();
  store(".", true);
  if (splitter.bareBreaks() > 0)
    Log("DATA command - " + std::to_string(splitter.bareBreaks()) + " bare CR or LF stored as line ends");

  if (tooBig) {
    if (limit < cfg_.maxMessageBytes) {
      Reply("552 Message Size Times Recipients Exceeds Storage Allocation\r\n",
            "DATA command - message too large for its number of recipients");
    } else {
      // RFC 5321 4.5.3.1.10 / RFC 1870: the message is larger than we take.
      Reply("552 Requested mail action aborted: exceeded storage allocation\r\n",
            "DATA command - message too large");
    }
    return true;
  }
  std::string projectId = edits.projectId(), resultsPath = edits.resultsPath();
  if (!ValidProjectId(projectId)) {
    Log("Project identifier refused: " + projectId);
    projectId.clear();
  }
  if (!resultsPath.empty() && !cfg_.acceptResultsPath) {
    Log("Results file refused from a remote client: " + resultsPath);
    resultsPath.clear();
  }
  if (!resultsPath.empty() &&
      (resultsPath.size() > kMaxResultsPath || !cfg_.resultsFolder.Allows(resultsPath))) {
    Log("Results file refused: " + resultsPath);
    resultsPath.clear();
  }
  if (!writeFailed && !QueueHasRoom(in->size() * copies)) {
    Reply("452 Insufficient System Storage\r\n", "DATA command - insufficient system storage");
    return true;
  }
  std::vector<std::string> names;
  if (writeFailed || !in->Commit(sender_, recipients_, projectId, resultsPath, &names, &error)) {
    Log("Error storing message: " + error);
    Reply("451 Requested Action Aborted - Error In Processing\r\n", "DATA command - error storing message");
    return true;
  }
  Log("Response: DATA command - data finished");
  Reply("250 Mail Received OK\r\n", "DATA command - mail received OK");
  return true;
}

}  // namespace kv::relay
