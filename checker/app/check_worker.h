// The check worker of the window: CMailboxChecker, whose reports (buttons,
// error box, log view, end of the thread) are posted to the window's thread
// and stamped with the generation of the worker that made them.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "checker/app/checker_controller.h"
#include "checker/core/mailbox_check.h"

namespace kv::checker::app {

class CheckWorker : public ICheckWorker, private ICheckerWindow, private ILogView {
 public:
  // Hands a call to the window's thread without waiting (CallAfter).
  using Poster = std::function<void(std::function<void()>)>;

  explicit CheckWorker(Poster post);
  ~CheckWorker() override;
  // Where the posted reports go; set before the first Start.
  void SetController(CheckerController* controller) { controller_ = controller; }

  void Start(const CheckerSettings& settings, uint64_t generation) override;
  void SetSettings(const CheckerSettings& settings) override { checker_.SetSettings(settings); }
  void RequestStop() override { checker_.RequestStop(); }
  bool HasWorker() const override { return checker_.HasWorker(); }
  bool WorkerHasEnded() const override { return checker_.WorkerHasEnded(); }
  void Join() override { checker_.Stop(); }
  void Pause() override { checker_.Pause(); }
  void Resume() override { checker_.Resume(); }
  void LogCleared() override { length_ = 0; }

  CMailboxChecker& Checker() { return checker_; }

 private:
  // ICheckerWindow, from the worker's thread.
  void SetRunButtons(bool running) override;
  void ShowError(const std::string& text) override;
  void WorkerEnded() override;
  // ILogView, from the worker's thread. The length is the worker's own
  // count of what it sent, never read from the widget.
  size_t TextLength() override { return length_; }
  void Append(const std::string& text) override;
  void Clear() override;

  Poster post_;
  CheckerController* controller_ = nullptr;
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> length_{0};
  CMailboxChecker checker_;  // last: its worker ends before the rest goes
};

}  // namespace kv::checker::app
