// Starts a private dovecot POP3 server on a free 127.0.0.1 port with one
// passwd-file user and a Maildir, for the tests that need a real server.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kv::checker::test {

class Dovecot {
 public:
  Dovecot() = default;
  ~Dovecot() { Stop(); }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // False with the reason in *error when dovecot is missing or does not start.
  bool Start(const std::string& user, const std::string& password, std::string* error);
  void Stop();
  // Delivers an RFC 5322 text (LF or CRLF line ends); messages are numbered
  // in the order they were added.
  bool AddMessage(const std::string& text);
  // Files in the Maildir (new and cur): the messages still on the server.
  int MessageFiles() const;
  uint16_t Port() const { return port_; }
  std::string Log() const;

 private:
  std::string dir_;
  std::string maildir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int added_ = 0;
};

// Reads a fixture file from the tests' data folder.
std::string ReadFixture(const std::string& relative);

}  // namespace kv::checker::test
