/*
 * Takes lateness as the gap between two neighbouring ticks less the 20 ms interval, so a gap of 75
 * ms counts as 55 ms late. The timer ticks between runs as well; SetRunning clears the figures
 * when a run starts and appends a line when it ends.
 */
#include "mailer/app/loop_probe.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kv::mailer {

std::unique_ptr<LoopProbe> LoopProbe::FromEnvironment() {
  const char* path = std::getenv("KVMAILER_LOOP_PROBE");
  if (!path || !*path) return nullptr;
  return std::make_unique<LoopProbe>(path);
}

LoopProbe::LoopProbe(std::string path) : path_(std::move(path)) {
  last_ = Clock::now();
  Start(kIntervalMs);
}

LoopProbe::~LoopProbe() { Stop(); }

void LoopProbe::SetRunning(bool running) {
  if (running == running_) return;
  running_ = running;
  if (running) {
    largest_ = std::chrono::microseconds(0);
    ticks_ = 0;
    runStart_ = Clock::now();
    // The first tick of a run is measured from here; if it comes early its delay is negative and
    // cannot beat the zero in largest_.
    last_ = runStart_;
    return;
  }
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  char line[200];
  std::snprintf(line, sizeof line, "run %.0f ms, %ld ticks, largest timer delay %.1f ms (%.0f ms into the run)\n",
                ms(Clock::now() - runStart_), ticks_, ms(largest_), ms(largestAt_));
  std::ofstream(path_, std::ios::app) << line;
}

void LoopProbe::Notify() {
  const Clock::time_point now = Clock::now();
  if (running_) {
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - last_) -
                      std::chrono::milliseconds(kIntervalMs);
    if (late > largest_) {
      largest_ = late;
      largestAt_ = now - runStart_;
    }
    ++ticks_;
  }
  last_ = now;
}

}  // namespace kv::mailer
