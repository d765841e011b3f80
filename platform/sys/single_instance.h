// One running instance per program and user.
//
// The first start of a program holds the named mutex of its name (a flock in
// the runtime folder, see sys.h) and answers on the Unix socket
// "<name>.sock" beside it. A later start hands its request over that socket
// (a project path, or "" to only raise the first instance) and ends.
//
// Wire form of one request: a 4-byte little-endian length, then that many
// bytes; the answer is one byte, 'A' (taken) or 'R' (refused: too long).
// With ClaimDeferred the answer waits until the receiver takes the request
// (PendingRequest::Take); a sender that gave up waiting has closed its end
// by then, and its request is dropped instead of being carried out later.
// The receiver serves only peers of its own user (SO_PEERCRED), caps the
// length at kMaxRequest and gives each connection a short deadline, so a
// stuck or hostile client cannot hold it up.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/sys/sys.h"

namespace kv::sys {

// A request read from a later start whose sender still waits for the answer.
class PendingRequest {
 public:
  PendingRequest(int fd, std::string text) : fd_(fd), text_(std::move(text)) {}
  ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  const std::string& text() const { return text_; }
  // Answers 'A' when the sender still waits: true, and the request is the
  // receiver's to carry out. False when the sender has gone (it gave up
  // waiting and reported that nothing was taken) or on a second call.
  bool Take();

 private:
  int fd_;
  std::string text_;
};

class SingleInstance {
 public:
  static constexpr size_t kMaxRequest = 16 * 1024;
  using Handler = std::function<void(const std::string& request)>;
  using DeferredHandler = std::function<void(std::shared_ptr<PendingRequest> request)>;

  SingleInstance() = default;
  ~SingleInstance();  // stops answering, joins its thread, releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True for the first instance: lock taken, later starts answered. `handler`
  // runs on the listener's own thread for every request (a GUI posts it on
  // with CallAfter). False when another instance holds the lock, or on error
  // (`error` says which; it stays empty when another instance runs).
  bool Claim(const std::string& name, Handler handler, std::string* error = nullptr);
  // As Claim, but the sender gets its answer only when `handler`'s request
  // is taken (on any thread, at any later time; a request never taken is
  // answered by closing it).
  bool ClaimDeferred(const std::string& name, DeferredHandler handler, std::string* error = nullptr);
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
  DeferredHandler handler_;
  std::string socketPath_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: Release() wakes the listener
  std::thread thread_;
};

}  // namespace kv::sys
