/*
 * Puts a remembered last error on top of the socket: a call that fails returns false and leaves
 * its reason in error_. A successful Connect clears it, while a successful Send or readability
 * test leaves an older error standing.
 */
#include "platform/net/tcp_socket.h"

#include <poll.h>

#include <cerrno>

namespace kv::net {

void CTcpSocket::SetLastError(int code, std::string text) {
  error_.code = code;
  error_.text = text.empty() ? WinsockErrorText(code) : std::move(text);
}

bool CTcpSocket::Connect(const std::string& address, uint16_t port, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* cancel) {
  NetError err;
  if (socket_.Connect(address, port, timeout, &err, cancel)) {
    error_ = {};
    return true;
  }
  // A name that neither parses nor resolves is reported as an invalid argument.
  if (err.code == WSAHOST_NOT_FOUND || err.code == WSATRY_AGAIN ||
      err.code == WSANO_DATA) {
    SetLastError(WSAEINVAL, "Unknown server name '" + address + "'");
  } else {
    error_ = std::move(err);
  }
  return false;
}

bool CTcpSocket::Send(const char* data, size_t length) {
  NetError err;
  // The 20 seconds bound each stall, so a long send that keeps moving may take more.
  if (socket_.SendAll(std::string_view(data, length), std::chrono::seconds(20), &err)) return true;
  error_ = std::move(err);
  return false;
}

bool CTcpSocket::IsReadable(bool* readable) {
  *readable = false;
  if (!socket_.IsOpen()) {
    SetLastError(WSAENOTCONN);
    return false;
  }
  for (;;) {
    pollfd p{socket_.fd(), POLLIN, 0};
    // poll() also reports a hangup or socket error unasked, so readable can mean that the next
    // read gives EOF or fails.
    int rc = poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      error_ = ErrorFromErrno(errno);
      return false;
    }
    *readable = rc > 0;
    return true;
  }
}

}  // namespace kv::net
