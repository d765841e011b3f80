// A program started detached whose start is followed by its starter, and
// the started program's side of it.
//
// A background program (the relay) that cannot start says why on its
// standard error, which a detached start sends to /dev/null. Started with
// FollowedStart::Spawn instead, its standard error goes to a pipe that the
// starter keeps, and descriptor 3 is a second pipe, named to the program by
// the environment variable kStartReportFdEnv: once the program knows how its
// start went (it runs, or another copy does the work) it writes one line
// there and closes it (StartReport::Send). A program that ends without the
// line has failed to start, and what it wrote on its standard error is why.
// A program that knows nothing of this simply never writes the line; its
// standard error is still kept until it ends.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/file_write.h"

namespace kv::sys {

inline constexpr const char* kStartReportFdEnv = "KORVO_START_REPORT_FD";

class FollowedStart {
 public:
  enum class State {
    Pending,   // neither the line nor the end has come yet
    Reported,  // the program wrote its line: report()
    Ended,     // it closed both pipes without a line (it ended)
  };
  // What is kept of the standard error and of the line; the rest is read
  // and dropped, so the program never blocks on a full pipe.
  static constexpr size_t kMaxErrorOutput = 4096;
  static constexpr size_t kMaxReport = 256;

  // Over pipes the caller made: `errors` and `report` are the read ends
  // (tests write the other ends themselves). They are made non-blocking.
  FollowedStart(int pid, UniqueFd errors, UniqueFd report);

  // Starts `program` as SpawnDetached does (new session, descriptors beyond
  // the ones above closed, `workDir` as its folder when not empty), with its
  // standard error and descriptor 3 on the two pipes. nullopt with the
  // reason in *error when it cannot be started.
  static std::optional<FollowedStart> Spawn(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& workDir, std::string* error);

  int pid() const { return pid_; }
  // Reads what has come; while nothing decides the state, waits up to
  // `wait` for more (poll(2), no spinning).
  State Poll(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  State state() const { return state_; }
  // The program's line, without its line break.
  const std::string& report() const { return report_; }
  // What it wrote on its standard error until the line or its end.
  const std::string& errorOutput() const { return errors_; }

 private:
  // Reads `fd` until it has nothing more now; closes it at its end.
  void Drain(UniqueFd& fd, std::string& into, size_t limit, bool* lineComplete);

  int pid_ = -1;
  UniqueFd errFd_;
  UniqueFd reportFd_;
  std::string errors_;
  std::string report_;
  bool reportDone_ = false;
  State state_ = State::Pending;
};

// The started program's side: the descriptor its starter gave it, if any.
class StartReport {
 public:
  // Takes the descriptor named by kStartReportFdEnv and removes the variable,
  // so that nothing this program starts inherits it. Call first thing in
  // main, before any thread runs.
  static StartReport Take();

  StartReport() = default;
  StartReport(StartReport&&) = default;
  StartReport& operator=(StartReport&&) = default;

  bool active() const { return fd_.ok(); }
  // Writes `line` once and closes the descriptor; then points standard error
  // at /dev/null, since the starter reads no more of it. Nothing when the
  // program was not started so, or after the first call.
  void Send(const std::string& line);

 private:
  UniqueFd fd_;
};

}  // namespace kv::sys
