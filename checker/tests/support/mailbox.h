// Helpers for the tests that use the project's dovecot peer.
#pragma once
#include <string>

#include "tests/peers/peer.h"

namespace kv::checker::test {

using kv::test::Crlf;
using kv::test::MaildirFiles;
// Reads a fixture file from checker/tests/data.
std::string ReadFixture(const std::string& name);

}  // namespace kv::checker::test
