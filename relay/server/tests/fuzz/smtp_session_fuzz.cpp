// Fuzz target: any bytes as what a client sends to an SMTP session, given to
// the session whole and then one byte at a time. The first byte chooses the
// conditions (bit 0: the queue's disk is nearly full, bit 1: every commit
// fails, bit 2: a remote client); the rest is the client's input.
//
// Aborts when the two runs differ in replies or queue, when a reply is not a
// well-formed reply line, or when a stored message could read as more than one
// message to a next hop: a bare CR or LF, a line "." before its end, or no
// final ".".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/net.h"
#include "relay/server/queue_store.h"
#include "relay/server/smtp_session.h"

namespace {

using namespace kv::relay;

class FuzzIo final : public SessionIo {
 public:
  FuzzIo(std::string_view input, size_t chunk)
      : input_(input),
        chunk_(chunk),
        reader_([this](char* buf, size_t max, std::chrono::milliseconds, kv::net::NetError*) {
          const size_t n = input_.substr(pos_).copy(buf, std::min(chunk_, max));
          pos_ += n;
          return static_cast<long>(n);
        }) {}
  bool ReadPiece(size_t max, std::string* text, bool* ended, Deadline) override {
    return reader_.ReadPiece(max, text, ended, std::chrono::milliseconds(-1), nullptr) ==
           kv::net::LineReader::Result::Line;
  }
  bool Send(std::string_view d) override {
    out.append(d);
    return true;
  }
  std::string out;

 private:
  std::string_view input_;
  size_t chunk_;
  size_t pos_ = 0;
  kv::net::LineReader reader_;
};

bool OnlyCrLfLineEnds(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return false;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every reply line: three digits, ' ' or '-', text, CR LF.
void CheckReplies(std::string_view out) {
  Check(OnlyCrLfLineEnds(out));
  size_t i = 0;
  while (i < out.size()) {
    size_t end = out.find("\r\n", i);
    Check(end != std::string_view::npos);
    std::string_view line = out.substr(i, end - i);
    Check(line.size() >= 4);
    for (int k = 0; k < 3; ++k) Check(line[k] >= '0' && line[k] <= '9');
    Check(line[3] == ' ' || line[3] == '-');
    i = end + 2;
  }
}

// The message with the values of the Message-IDs the session made masked, so
// two runs compare equal.
std::string Masked(const std::string& m) {
  std::string out;
  size_t i = 0;
  while (i < m.size()) {
    size_t end = m.find("\r\n", i);
    if (end == std::string::npos) end = m.size();
    std::string_view line(m.data() + i, end - i);
    if (line.rfind("Message-ID: <", 0) == 0 && line.size() > 23 &&
        line.substr(line.size() - 10) == "@KvMailer>")
      out += "Message-ID: <made>";
    else
      out += line;
    out += "\r\n";
    i = end + 2;
  }
  return out;
}

struct Outcome {
  std::string replies;
  std::vector<std::string> names;
  std::vector<QueueHeader> headers;
  std::vector<std::string> messages;
};

Outcome RunOnce(std::string_view input, size_t chunk, uint8_t flags) {
  MemoryQueueStore store(60, [] { return 1000u; });
  if (flags & 1) store.SetFreeBytes(1000);
  if (flags & 2) store.FailCommits(true);
  SessionConfig cfg;
  cfg.store = &store;
  cfg.resultsFolder = "/nonexistent-results-folder";
  cfg.acceptResultsPath = (flags & 4) == 0;
  cfg.maxMessageBytes = 64 * 1024;
  cfg.maxRecipients = 40;
  cfg.maxTransactionBytes = 256 * 1024;
  cfg.minFreeBytes = 100;
  const Deadline start = SessionClock::now();
  cfg.now = [start] { return start; };  // no deadline ever passes
  FuzzIo io(input, chunk);
  SmtpSession(io, cfg).Run();

  Outcome o;
  o.replies = io.out;
  o.names = store.List();
  for (const auto& name : o.names) {
    QueueHeader h;
    std::string m;
    Check(store.Get(name, &h, &m));
    o.headers.push_back(h);
    o.messages.push_back(Masked(m));
    // Stored as a next hop must read it: CR LF lines, one "." at the end.
    Check(OnlyCrLfLineEnds(m));
    Check(m.size() >= 5 && m.compare(m.size() - 5, 5, "\r\n.\r\n") == 0);
    size_t i = 0;
    while (i + 3 < m.size()) {
      size_t end = m.find("\r\n", i);
      Check(std::string_view(m).substr(i, end - i) != ".");
      i = end + 2;
    }
    Check(h.recipient.find_first_of("\r\n") == std::string::npos);
    Check(h.sender.find_first_of("\r\n") == std::string::npos);
    Check(h.resultsPath.empty());  // no results folder exists
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = RunOnce(input, input.size() + 1, flags);
  Outcome bytes = RunOnce(input, 1, flags);
  CheckReplies(whole.replies);
  Check(whole.replies == bytes.replies);
  Check(whole.names == bytes.names);
  Check(whole.headers == bytes.headers);
  Check(whole.messages == bytes.messages);
  // Every acknowledged message left at least one entry.
  size_t accepted = 0;
  for (size_t i = 0; (i = whole.replies.find("\r\n250 Mail Received OK\r\n", i)) != std::string::npos; ++i)
    ++accepted;
  Check(whole.names.size() >= accepted);
  if (flags & 2) Check(accepted == 0);
  return 0;
}
