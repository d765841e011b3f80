// How often the windows follow a run. The engine's events wake the main
// loop hundreds of times a second; the window is repainted once per burst
// of them, at most once per interval (FlushPacer), and the idle-time updates
// of status panes and menu states run at most once per interval while a run
// goes on (IdlePacer). Times are milliseconds on any clock that only moves
// forward; a clock that steps back lets the next flush or update through.
#pragma once
#include <cstdint>
#include <optional>

namespace kv::mailer::views {

class FlushPacer {
 public:
  explicit FlushPacer(int64_t intervalMs) : intervalMs_(intervalMs) {}

  // A change waits to be shown. nullopt: a flush is due already; 0: flush
  // after the events waiting now; else flush after that many milliseconds.
  std::optional<int64_t> Schedule(int64_t nowMs);
  // The flush runs now: false when none is due (the second of two
  // scheduled flushes of one burst).
  bool Begin(int64_t nowMs);
  bool pending() const { return pending_; }

 private:
  int64_t intervalMs_;
  int64_t lastFlushMs_ = 0;
  bool pending_ = false;
};

class IdlePacer {
 public:
  explicit IdlePacer(int64_t intervalMs) : intervalMs_(intervalMs) {}
  // Whether the updates run now; when they do, the interval starts again.
  bool Due(int64_t nowMs);

 private:
  int64_t intervalMs_;
  int64_t lastMs_ = 0;
};

}  // namespace kv::mailer::views
