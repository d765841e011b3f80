// One running instance per program and user.
//
// The first start of a program holds the named mutex of its name (a flock in
// the runtime folder, see sys.h) and answers on the Unix socket
// "<name>.sock" beside it. A later start hands its request over that socket
// (a project path, or "" to only raise the first instance) and ends.
//
// Wire form of one request: a 4-byte little-endian length, then that many
// bytes; the answer is one byte, 'A' (taken) or 'R' (refused: too long).
// The receiver serves only peers of its own user (SO_PEERCRED), caps the
// length at kMaxRequest and gives each connection a short deadline, so a
// stuck or hostile client cannot hold it up.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "platform/sys/sys.h"

namespace kv::sys {

class SingleInstance {
 public:
  static constexpr size_t kMaxRequest = 16 * 1024;
  using Handler = std::function<void(const std::string& request)>;

  SingleInstance() = default;
  ~SingleInstance();  // stops answering, joins its thread, releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True for the first instance: lock taken, later starts answered. `handler`
  // runs on the listener's own thread for every request (a GUI posts it on
  // with CallAfter). False when another instance holds the lock, or on error
  // (`error` says which; it stays empty when another instance runs).
  bool Claim(const std::string& name, Handler handler, std::string* error = nullptr);
  // Stops answering and releases the lock (also done by the destructor).
  void Release();

  // A later start: hands `request` to the running instance, waiting at most
  // `timeout` for it to answer. True when it took the request.
  static bool Hand(const std::string& name, const std::string& request,
                   std::chrono::milliseconds timeout, std::string* error = nullptr);

 private:
  void Serve();
  void ServeOne(int fd);

  NamedMutex lock_;
  Handler handler_;
  std::string socketPath_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: Release() wakes the listener
  std::thread thread_;
};

}  // namespace kv::sys
