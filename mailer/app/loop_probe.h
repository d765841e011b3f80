// The benchmark's probe of the main loop (bench/mailer/send_responsiveness.sh):
// with KVMAILER_LOOP_PROBE naming a file, a 20 ms timer of the main frame
// measures how late each of its ticks comes while a run is going on, and
// the largest delay of every run is appended to that file when the run
// ends. Without the variable nothing is created.
#pragma once
#include <wx/timer.h>

#include <chrono>
#include <memory>
#include <string>

namespace kv::mailer {

class LoopProbe final : public wxTimer {
 public:
  static constexpr int kIntervalMs = 20;
  // Null unless KVMAILER_LOOP_PROBE is set.
  static std::unique_ptr<LoopProbe> FromEnvironment();

  explicit LoopProbe(std::string path);
  ~LoopProbe() override;
  // A run starts (true) or ends (false); the end writes the run's line.
  void SetRunning(bool running);
  void Notify() override;

 private:
  using Clock = std::chrono::steady_clock;
  std::string path_;
  bool running_ = false;
  Clock::time_point last_;
  Clock::time_point runStart_;
  std::chrono::microseconds largest_{0};
  Clock::duration largestAt_{};  // from the run's start
  long ticks_ = 0;
};

}  // namespace kv::mailer
