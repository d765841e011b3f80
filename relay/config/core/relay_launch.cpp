#include "relay/config/core/relay_launch.h"

namespace kv::relaycfg {

std::function<WatchState()> RealRelayControl::WatchLaunch(int pid) {
  return [watch = LaunchWatch(pid, RelayLaunch::kLaunchLimit)] { return watch.Poll(); };
}

std::function<WatchState()> RealRelayControl::WatchStop() {
  return [watch = StopWatch(RelayLaunch::kStopLimit)] { return watch.Poll(); };
}

void RelayLaunch::Launch() {
  if (Busy()) return;
  if (page_.modified()) {
    switch (view_.Ask(launch_text::kApplyFirst, false)) {
      case ILaunchView::Answer::Cancel:
        return;
      case ILaunchView::Answer::Yes: {
        std::string message;
        if (!page_.Save(&message)) {
          view_.ShowWarning(message);
          return;
        }
        break;
      }
      case ILaunchView::Answer::No:
        break;
    }
  }
  // No root folder is no reason to do nothing: the start says why it fails.
  if (relay_.IsRunning(page_.rootPath()) && view_.Ask(launch_text::kAlreadyRunning, true) != ILaunchView::Answer::Yes)
    return;
  std::string error;
  const std::optional<int> pid = relay_.Launch(page_.rootPath(), &error);
  if (!pid) {
    view_.ShowWarning(std::string(launch_text::kCouldNotLaunch) + "\n\n" + error);
    return;
  }
  Follow(relay_.WatchLaunch(*pid), true);
}

void RelayLaunch::Stop() {
  if (Busy() || page_.rootPath().empty()) return;
  int pid = 0;
  std::string error;
  switch (relay_.RequestStop(&pid, &error)) {
    case StopRequest::NotRunning:
      view_.SetStatus(false);
      return;
    case StopRequest::Failed:
      return;
    case StopRequest::Signalled:
      break;
  }
  Follow(relay_.WatchStop(), false);
}

void RelayLaunch::Follow(std::function<WatchState()> watch, bool launching) {
  watch_ = std::move(watch);
  launching_ = launching;
  view_.SetBusy(true);
}

void RelayLaunch::Poll() {
  if (!watch_) return;
  const WatchState state = watch_();
  if (state == WatchState::Pending) return;
  watch_ = nullptr;
  view_.SetBusy(false);
  if (launching_) {
    if (state == WatchState::Done) {
      view_.SetStatus(true);
      view_.ShowInfo(launch_text::kLaunched);
    } else if (state == WatchState::NoListener) {
      view_.SetStatus(true);
      view_.ShowWarning(launch_text::kLaunchedWithoutListener);
    } else {
      view_.SetStatus(relay_.IsRunning(page_.rootPath()));
      const std::string problem = relay_.SettingsProblem();
      view_.ShowWarning(problem.empty() ? std::string(launch_text::kCouldNotLaunch)
                                        : std::string(launch_text::kCouldNotLaunch) + "\n\n" + problem);
    }
  } else {
    view_.SetStatus(relay_.IsRunning(page_.rootPath()));
    if (state == WatchState::Done) view_.ShowInfo(launch_text::kStopped);
  }
}

}  // namespace kv::relaycfg
