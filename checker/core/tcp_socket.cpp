/*
 * Wraps a socket so that a failed call leaves its code and text in error_, using Winsock error
 * numbers on top of POSIX calls. Connect() clears the error on success, while Send() and
 * IsReadable() leave an earlier one in place.
 */
#include "checker/core/tcp_socket.h"

#include <poll.h>

#include <cerrno>

namespace kv::checker {

void CTcpSocket::SetLastError(int code, std::string text) {
  error_.code = code;
  // An empty text selects the standard wording for the code.
  error_.text = text.empty() ? kv::net::WinsockErrorText(code) : std::move(text);
}

bool CTcpSocket::Connect(const std::string& address, uint16_t port, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* cancel) {
  kv::net::NetError err;
  if (socket_.Connect(address, port, timeout, &err, cancel)) {
    error_ = {};
    return true;
  }
  // A name that neither parses nor resolves is reported as an invalid argument.
  if (err.code == kv::net::WSAHOST_NOT_FOUND || err.code == kv::net::WSATRY_AGAIN ||
      err.code == kv::net::WSANO_DATA) {
    SetLastError(kv::net::WSAEINVAL, "Unknown server name '" + address + "'");
  } else {
    error_ = std::move(err);
  }
  return false;
}

bool CTcpSocket::Send(const char* data, size_t length) {
  kv::net::NetError err;
  if (socket_.SendAll(std::string_view(data, length), std::chrono::seconds(20), &err)) return true;
  error_ = std::move(err);
  return false;
}

bool CTcpSocket::IsReadable(bool* readable) {
  *readable = false;
  if (!socket_.IsOpen()) {
    SetLastError(kv::net::WSAENOTCONN);
    return false;
  }
  for (;;) {
    pollfd p{socket_.fd(), POLLIN, 0};
    // A zero timeout makes this a check that does not wait. An rc above 0 also covers a hang-up or
    // socket error, so readable does not promise data: the next read may report the end.
    int rc = poll(&p, 1, 0);
    // A signal cut the call short, which is no socket error.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      error_ = kv::net::ErrorFromErrno(errno);
      return false;
    }
    *readable = rc > 0;
    return true;
  }
}

}  // namespace kv::checker
