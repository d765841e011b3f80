// Helpers for the tests that use the project's dovecot peer.
#pragma once
#include <string>

namespace kv::checker::test {

// Files in USER's Maildir (new and cur) under a pop3 peer's folder: the
// messages still on the server.
int MaildirFiles(const std::string& peerDir, const std::string& user);
// Reads a fixture file from checker/tests/data.
std::string ReadFixture(const std::string& name);
// LF line ends to CRLF.
std::string Crlf(const std::string& lf);

}  // namespace kv::checker::test
