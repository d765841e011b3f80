#include "relay/server/smtp_session.h"

#include <algorithm>
#include <cctype>

namespace kv::relay {

// ------------------------------------------------------------ piece reader ---

bool PieceReader::Next(size_t max, std::string* text, bool* ended) {
  for (;;) {
    size_t avail = buf_.size() - pos_;
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ <= max) {
        text->assign(buf_, pos_, end - pos_);
        *ended = true;
        pos_ = nl + 1;
        return true;
      }
    }
    // A piece of a longer line; a CR that may be the start of the line end
    // waits for the byte after it.
    if (avail > max + 1 || (avail == max + 1 && buf_[pos_ + max] != '\r') || (nl != std::string::npos)) {
      text->assign(buf_, pos_, max);
      *ended = false;
      pos_ += max;
      return true;
    }
    if (eof_) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (!fill_(&buf_)) eof_ = true;
  }
}

// ----------------------------------------------------------------- helpers ---

namespace {

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsNoCase(a, b); }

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

int SmtpSession::CommandCode(std::string_view line) {
  static constexpr std::string_view names[] = {"HELO", "MAIL", "RCPT", "DATA", "HELP", "QUIT", "RSET", "NOOP"};
  if (line.size() < 4) return kOther;
  for (size_t i = 0; i < std::size(names); ++i)
    if (StartsNoCase(line, names[i])) return static_cast<int>(i) + 1;
  return kOther;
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

void SmtpSession::Run() {
  io_.Send("220 Korvo Mailer SMTP Service Ready\r\n");
  for (;;) {
    std::string line;
    bool ended = false;
    if (!io_.ReadPiece(kMaxCommandLine, &line, &ended)) return;
    if (!ended) {
      // An overlong command line is refused whole; its tail is never taken
      // for a command of its own.
      std::string rest;
      do {
        if (!io_.ReadPiece(kMaxCommandLine, &rest, &ended)) return;
      } while (!ended);
      previous_ = code_;
      code_ = kOther;
      Reply("500 Line too long\r\n", "Line too long");
      if (++unrecognised_ >= kMaxUnrecognised) {
        Log("Too many unrecognized commands - connection aborted");
        return;
      }
      continue;
    }
    Log("Command: " + line);
    previous_ = code_;
    code_ = CommandCode(line);
    switch (code_) {
      case kHelo: {
        auto words = Split(line, " ");
        helo_ = words.size() >= 2 ? std::string(words[1].substr(0, kMaxAddress)) : std::string();
        std::string r = EqualsNoCase(helo_, "KvMailer") ? "501 Local-To-Local Connections Are Not Allowed."
                                                        : "250 KvMailer " + helo_;
        Reply(r + "\r\n", r);
        break;
      }
      case kMail: {
        std::string addr;
        if (!ParseAddress(line, true, helo_, &addr)) {
          Reply("501 Syntax Error In Parameters Or Arguments.\r\n", "MAIL command - syntax error");
          code_ = previous_;
          break;
        }
        sender_ = addr;
        recipients_.clear();
        Reply("250 OK " + addr + "\r\n", "250 OK " + addr);
        break;
      }
      case kRcpt: {
        if (previous_ != kMail && previous_ != kRcpt) {
          Reply("503 Bad Sequence Of Commands.\r\n", "RCPT command - bad command sequence. Use MAIL first");
          code_ = previous_;
          break;
        }
        std::string addr;
        if (!ParseAddress(line, false, helo_, &addr)) {
          Reply("501 Syntax Error In Parameters Or Arguments.\r\n", "RCPT command - syntax error");
          code_ = previous_;
          break;
        }
        if (recipients_.size() >= cfg_.maxRecipients) {
          // RFC 5321 4.5.3.1.10: too many recipients is a temporary failure.
          Reply("452 Too many recipients\r\n", "RCPT command - too many recipients");
          code_ = previous_;
          break;
        }
        recipients_.push_back(addr);
        if (recipients_.size() > 32) Log("RCPT list - too many entries");
        Reply("250 OK " + addr + "\r\n", "250 OK " + addr);
        break;
      }
      case kData:
        if (previous_ != kRcpt) {
          Reply("503 Bad Sequence Of Commands.\r\n", "DATA command - bad command sequence. Use RCPT first");
          break;
        }
        io_.Send("354 Start mail input, end with <CRLF>.<CRLF>\r\n");
        if (!DataPhase()) return;
        break;
      case kHelp:
        Reply(HelpReply(), "HELP command OK");
        break;
      case kQuit:
        Reply("221 Goodbye\r\n", "QUIT command. Terminating session...");
        return;
      case kRset:
        recipients_.clear();
        Reply("250 Ok\r\n", "RSET command OK");
        break;
      case kNoop:
        Reply("250 Requested Mail Action OK, Completed\r\n", "NOOP command OK");
        break;
      default:
        Reply("502 Command Not Implemented\r\n", "Unrecognized command");
        if (++unrecognised_ >= kMaxUnrecognised) {
          Log("Too many unrecognized commands - connection aborted");
          return;
        }
        break;
    }
  }
}

bool SmtpSession::DrainData() {
  std::string piece;
  bool ended = false, atStart = true;
  for (;;) {
    if (!io_.ReadPiece(kMaxDataPiece, &piece, &ended)) return false;
    if (atStart && ended && piece == ".") return true;
    atStart = ended;
  }
}

bool SmtpSession::DataPhase() {
  std::string error;
  auto in = cfg_.store ? cfg_.store->Begin(&error) : nullptr;
  if (!in) {
    // Read the message to its end so that the reply is not mistaken for one
    // to a line of it, then refuse it.
    DrainData();
    Reply("451 Requested Action Aborted - Error In Processing\r\n", "DATA command - error creating que file");
    return false;
  }

  std::string projectId, resultsPath;
  bool inHeader = true, atStart = true, dropping = false, sawMessageId = false;
  bool tooBig = false, writeFailed = false;
  auto store = [&](std::string_view text, bool withEnd) {
    if (tooBig || writeFailed) return;
    if (in->size() + text.size() + 2 > cfg_.maxMessageBytes) {
      tooBig = true;
      return;
    }
    std::string chunk(text);
    if (withEnd) chunk += "\r\n";
    if (!in->Append(chunk, &error)) writeFailed = true;
  };
  auto addMessageId = [&] {
    if (!sawMessageId) store("Message-ID: " + MakeMessageId(), true);
    sawMessageId = true;
  };

  std::string piece;
  bool ended = false;
  for (;;) {
    if (!io_.ReadPiece(kMaxDataPiece, &piece, &ended)) {
      Reply("554 Transaction Failed\r\n", "DATA command - error receiving data");
      return false;  // the half-received message is discarded with `in`
    }
    bool lineStart = atStart;
    atStart = ended;
    // Only a whole line "." ends the data (RFC 5321 4.1.1.4), never the
    // piece of a long line that happens to read ".".
    if (lineStart && ended && piece == ".") break;
    if (!inHeader || !lineStart) {
      // Body lines, and the rest of a long header line, go in as they came,
      // unless that header line is being dropped.
      if (!(inHeader && dropping)) store(piece, ended);
      continue;
    }
    // A header line (RFC 5322 2.2): the edits below apply to the header only.
    if (piece.empty()) {
      inHeader = false;
      dropping = false;
      addMessageId();
      store("", true);
      continue;
    }
    if (dropping && (piece[0] == ' ' || piece[0] == '\t')) continue;  // folded part of a dropped line
    dropping = false;
    if (StartsNoCase(piece, "X-Mailer:")) {
      size_t open = piece.find("PID{");
      size_t close = open == std::string::npos ? open : piece.find('}', open + 4);
      projectId = close == std::string::npos ? std::string() : piece.substr(open + 4, close - open - 4);
      store(piece, ended);
    } else if (StartsNoCase(piece, "X-Log:")) {
      size_t sep = piece.find(": ");
      resultsPath = sep == std::string::npos ? std::string() : piece.substr(sep + 2);
      if (!ended) resultsPath.clear();  // longer than any results path we accept
      dropping = true;
    } else if (StartsNoCase(piece, "X-RecNum:")) {
      dropping = true;
    } else {
      if (StartsNoCase(piece, "Message-Id:")) sawMessageId = true;
      store(piece, ended);
    }
  }
  if (inHeader) addMessageId();  // a message that is all header
  store(".", true);

  if (tooBig) {
    // RFC 5321 4.5.3.1.10 / RFC 1870: the message is larger than we take.
    Reply("552 Requested mail action aborted: exceeded storage allocation\r\n",
          "DATA command - message too large");
    return true;
  }
  if (!ValidProjectId(projectId)) {
    Log("Project identifier refused: " + projectId);
    projectId.clear();
  }
  if (!resultsPath.empty() &&
      (resultsPath.size() > kMaxResultsPath || !ResultsPathAllowed(resultsPath, cfg_.resultsFolder))) {
    Log("Results file refused: " + resultsPath);
    resultsPath.clear();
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
