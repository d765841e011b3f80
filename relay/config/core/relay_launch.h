// The General page's Launch Server and Stop Server without their widgets:
// the questions (apply the changed DNS list first, launch beside a relay
// that already runs), the start or the stop, following it on the page's
// timer, and the boxes that tell how it ended. The page binds its buttons,
// its timer and its status text to it; tests drive it over fakes.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "relay/config/core/pages.h"
#include "relay/config/core/relay_control.h"

namespace kv::relaycfg {

namespace launch_text {
inline constexpr const char* kConfirmCaption = "Confirm";
inline constexpr const char* kApplyFirst =
    "The list of DNS servers has been changed.\nApply the changes before launching the server?";
inline constexpr const char* kAlreadyRunning = "SMTP Server is already running.\nAre you sure you want to launch it ?";
inline constexpr const char* kCouldNotLaunch = "Couldn't launch the server";
inline constexpr const char* kLaunched = "The server has been successfully launched";
inline constexpr const char* kLaunchedWithoutListener =
    "The server has been launched, but it cannot accept messages: its listening port could not be opened "
    "(another program may be using it, or it needs privileges).\nMessages already queued are still delivered.";
inline constexpr const char* kStopped = "Server has been stopped";
// Followed by ": " and the root folder.
inline constexpr const char* kAlreadyServed = "Another relay is already serving this queue";
}  // namespace launch_text

// The relay as the launch flow sees it; RealRelayControl is relay_control.h.
class IRelayControl {
 public:
  virtual ~IRelayControl() = default;
  // Followers of a start and of a stop: each call tells where it stands.
  using Follower = std::function<WatchReport()>;
  virtual bool IsRunning(const std::string& rootPath) = 0;
  // Starts the relay; the follower of its start, or an empty one with the
  // reason in *error when it cannot be started.
  virtual Follower Launch(const std::string& rootPath, std::string* error) = 0;
  virtual std::string SettingsProblem() = 0;
  virtual StopRequest RequestStop(int* pid, std::string* error) = 0;
  virtual Follower WatchStop() = 0;
};

class RealRelayControl final : public IRelayControl {
 public:
  bool IsRunning(const std::string& rootPath) override { return IsRelayRunning(rootPath); }
  Follower Launch(const std::string& rootPath, std::string* error) override;
  std::string SettingsProblem() override { return RelaySettingsProblem(); }
  StopRequest RequestStop(int* pid, std::string* error) override { return RequestRelayStop(pid, error); }
  Follower WatchStop() override;
};

// The page as the launch flow sees it.
class ILaunchView {
 public:
  virtual ~ILaunchView() = default;
  enum class Answer { Yes, No, Cancel };
  // A Yes/No/Cancel question ("Confirm"); `warning` picks the warning icon.
  virtual Answer Ask(const std::string& question, bool warning) = 0;
  virtual void ShowInfo(const std::string& text) = 0;
  virtual void ShowWarning(const std::string& text) = 0;
  virtual void SetStatus(bool running) = 0;
  // While a start or stop is followed: both buttons disabled, a busy
  // cursor, the timer calling Poll.
  virtual void SetBusy(bool busy) = 0;
};

class RelayLaunch {
 public:
  static constexpr std::chrono::seconds kLaunchLimit{30};
  static constexpr std::chrono::seconds kStopLimit{60};

  RelayLaunch(GeneralPage& page, IRelayControl& relay, ILaunchView& view) : page_(page), relay_(relay), view_(view) {}

  // The buttons: nothing while a start or stop is being followed.
  void Launch();
  void Stop();
  // The timer's tick while busy: ends the follow and says how it went.
  void Poll();
  bool Busy() const { return static_cast<bool>(watch_); }
  // The status when the page opens.
  void ShowStatus() { view_.SetStatus(relay_.IsRunning(page_.rootPath())); }

 private:
  void Follow(IRelayControl::Follower watch, bool launching);

  GeneralPage& page_;
  IRelayControl& relay_;
  ILaunchView& view_;
  IRelayControl::Follower watch_;
  bool launching_ = false;
};

}  // namespace kv::relaycfg
