/*
 * Decides from the caller's times when a repaint or idle update may run; it starts no timer.
 */
#include "mailer/views/run_pacing.h"

namespace kv::mailer::views {

std::optional<int64_t> FlushPacer::Schedule(int64_t nowMs) {
  if (pending_) return std::nullopt;
  pending_ = true;
  const int64_t since = nowMs - lastFlushMs_;
  if (since >= intervalMs_ || since < 0) return 0;
  // With an interval of 100, a flush at 1000 and a change at 1030 give 70.
  return intervalMs_ - since;
}

bool FlushPacer::Begin(int64_t nowMs) {
  if (!pending_) return false;
  pending_ = false;
  lastFlushMs_ = nowMs;
  return true;
}

bool IdlePacer::Due(int64_t nowMs) {
  if (nowMs - lastMs_ < intervalMs_ && nowMs >= lastMs_) return false;
  lastMs_ = nowMs;
  return true;
}

}  // namespace kv::mailer::views
