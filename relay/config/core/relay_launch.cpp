#include "relay/config/core/relay_launch.h"

namespace kv::relaycfg {

IRelayControl::Follower RealRelayControl::Launch(const std::string& rootPath, std::string* error) {
  std::optional<LaunchWatch> watch = LaunchRelay(rootPath, error, RelayLaunch::kLaunchLimit);
  if (!watch) return nullptr;
  return [watch = std::move(*watch)] { return watch.Poll(); };
}

IRelayControl::Follower RealRelayControl::WatchStop() {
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
  IRelayControl::Follower watch = relay_.Launch(page_.rootPath(), &error);
  if (!watch) {
    view_.ShowWarning(std::string(launch_text::kCouldNotLaunch) + "\n\n" + error);
    return;
  }
  Follow(std::move(watch), true);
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

void RelayLaunch::Follow(IRelayControl::Follower watch, bool launching) {
  watch_ = std::move(watch);
  launching_ = launching;
  view_.SetBusy(true);
}

void RelayLaunch::Poll() {
  if (!watch_) return;
  const WatchReport report = watch_();
  const WatchState state = report.state;
  if (state == WatchState::Pending) return;
  watch_ = nullptr;
  view_.SetBusy(false);
  // The relay's own words, where it gave any, after the page's text.
  auto withReason = [](std::string text, const std::string& reason) {
    return reason.empty() ? text : text + "\n\n" + reason;
  };
  if (launching_) {
    if (state == WatchState::Done) {
      view_.SetStatus(true);
      view_.ShowInfo(launch_text::kLaunched);
    } else if (state == WatchState::NoListener) {
      view_.SetStatus(true);
      view_.ShowWarning(withReason(launch_text::kLaunchedWithoutListener, report.reason));
    } else if (state == WatchState::Served) {
      // Not a failure: the queue is served, by a relay this session does
      // not see (started from another login, cron or su).
      view_.SetStatus(relay_.IsRunning(page_.rootPath()));
      view_.ShowInfo(std::string(launch_text::kAlreadyServed) + ": " + page_.rootPath());
    } else {
      view_.SetStatus(relay_.IsRunning(page_.rootPath()));
      // Its settings' problem is the likely cause when it ended silently.
      view_.ShowWarning(withReason(launch_text::kCouldNotLaunch,
                                   report.reason.empty() ? relay_.SettingsProblem() : report.reason));
    }
  } else {
    view_.SetStatus(relay_.IsRunning(page_.rootPath()));
    if (state == WatchState::Done) view_.ShowInfo(launch_text::kStopped);
  }
}

}  // namespace kv::relaycfg
