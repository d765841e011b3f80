// A thin TCP socket for the POP3 client, on top of platform/net.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/net.h"

namespace kv::net {

class CTcpSocket {
 public:
  CTcpSocket() = default;
  ~CTcpSocket() { Close(); }
  CTcpSocket(const CTcpSocket&) = delete;
  CTcpSocket& operator=(const CTcpSocket&) = delete;

  // Nothing to allocate before the connect: the socket is made by Connect.
  bool Create() { return true; }
  // Connects to address:port. A name that does not resolve gives WSAEINVAL.
  // `cancel` turning true (from another thread) ends a pending connect.
  bool Connect(const std::string& address, uint16_t port, std::chrono::milliseconds timeout,
               const std::atomic<bool>* cancel = nullptr);
  // Sends all of the bytes (the socket is blocking; a partial write is finished).
  bool Send(const char* data, size_t length);
  // The connected socket, for a line reader over it.
  Socket& Raw() { return socket_; }
  void Close() { socket_.Close(); }
  bool IsOpen() const { return socket_.IsOpen(); }
  // Zero-wait readability test; false when the test itself fails.
  bool IsReadable(bool* readable);
  // Wakes a Receive blocked on another thread; later calls fail at once.
  void Shutdown() { socket_.Shutdown(); }

  const NetError& LastError() const { return error_; }
  void SetLastError(int code, std::string text = {});

 private:
  Socket socket_;
  NetError error_;
};

}  // namespace kv::net
