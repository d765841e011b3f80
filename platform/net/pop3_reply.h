// POP3 replies (RFC 1939 section 3): a status line, "+OK" (in any case) or
// anything else, and for the commands that answer with several lines, the
// lines up to the one that holds only ".", byte-stuffing undone. A pure
// parser fed one line at a time, and a reader of one whole reply over the
// platform's line reader (which bounds each line's length). Every failure is
// a typed result, never a reply cut short without notice.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/net/net.h"

namespace kv::net {

enum class Pop3ReplyStatus {
  Positive,     // "+OK": for a multi-line reply, every line up to "." came
  Negative,     // any other status ("-ERR ..."); nothing follows it
  Closed,       // the server closed the connection before the reply's end (even
                //   amid its last line: a cut "." or status line is no end)
  LineTooLong,  // a line over the line reader's limit (error WSAEMSGSIZE)
  TooLarge,     // a multi-line reply over its size limit (error WSAEMSGSIZE)
  Failed,       // the socket failed: time-out, reset, shut down (error tells which)
};

// A status line is positive when it starts with "+OK" in any case.
bool IsPositiveStatus(std::string_view line);

class Pop3ReplyParser {
 public:
  enum class Step { NeedMore, Done, TooLarge };
  // `maxBody` bounds the lines after the status line of a multi-line reply,
  // their line ends counted.
  Pop3ReplyParser(bool multiLine, size_t maxBody) : multiLine_(multiLine), maxBody_(maxBody) {}
  // One line without its line end. Done once the reply is whole (a single
  // line, a negative status, or the "." line); nothing may be fed after
  // Done or TooLarge.
  Step Feed(std::string_view line);

  bool statusRead() const { return statusRead_; }
  const std::string& statusLine() const { return status_; }
  bool positive() const { return IsPositiveStatus(status_); }
  // The lines after the status line without the "." line, each with its
  // stuffed leading dot removed, joined by CR LF (none after the last).
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }

 private:
  bool multiLine_;
  size_t maxBody_;
  bool statusRead_ = false;
  bool anyLine_ = false;
  std::string status_;
  std::string body_;
};

struct Pop3Reply {
  Pop3ReplyStatus status = Pop3ReplyStatus::Failed;
  std::string statusLine;  // the first line, without its line end
  std::string body;        // as Pop3ReplyParser::body(); on Closed and Failed, what had come
  std::string cut;         // on Closed: a line the close cut before its line end
  NetError error;  // set unless Positive or Negative
};

// Reads one reply; `timeout` bounds the wait for each line. With
// `multiLine`, a positive status is followed by lines up to "."; a negative
// one ends the reply at once.
Pop3Reply ReadPop3Reply(LineReader& reader, bool multiLine, size_t maxBody,
                        std::chrono::milliseconds timeout);

}  // namespace kv::net
