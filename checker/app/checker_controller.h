// The main window of the bounce checker without its widgets: the Start/Stop,
// Pause/Resume and Close state table, the worker's reports, the File menu's
// configuration files, the Setup page's buttons and the Results page's.
// Every method runs on the window's thread; the worker's reports reach it
// there (posted) and carry the generation of the worker that sent them, so
// that what an abandoned run still sends is dropped.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "checker/app/setup_exchange.h"
#include "checker/core/mailbox_check.h"

namespace kv::checker::app {

namespace text {
inline constexpr const char* kTitle = "Korvo Ravelin";                             // 128
inline constexpr const char* kSpecifyServer = "Please, specify POP3 server name";  // 61406
inline constexpr const char* kErrorCaption = "Ravelin Error";
inline constexpr const char* kStart = "&Start";
inline constexpr const char* kStop = "&Stop";
inline constexpr const char* kPause = "&Pause";
inline constexpr const char* kResume = "&Resume";
inline constexpr const char* kClearExclusionList = "Clear exclusion list file ?";
inline constexpr const char* kExclusionListInUse =
    "The exclusion list file is in use by the check under way; stop it first.";
inline constexpr const char* kUnableToDelete = "Unable to delete file %s";
inline constexpr const char* kHelpPage = "ravelin.html";
}  // namespace text

// Where the window's run stands. Only Idle lets Close end the program.
enum class RunState {
  Idle,              // no run under way (a worker may sleep between runs)
  WaitingForWorker,  // Start pressed; the previous worker is still ending
  Launched,          // a worker started; its run not yet reported
  Running,
  Paused,            // a run under way, held
};

// What moves the state: the buttons and the worker's reports.
enum class RunEvent {
  Reset,        // Start/Stop pressed: whatever ran is ended
  Start,        // a worker is started
  StartLater,   // Start waits for the previous worker's end
  WorkerEnded,  // that worker has ended: the waiting start goes ahead
  Pause,
  Resume,
  RunBegins,    // the worker reports a run under way
  RunEnds,      // the worker reports its run over
};

// The state after `event` in `from`; nullopt when the event does not apply
// there (the state stays).
std::optional<RunState> NextRunState(RunState from, RunEvent event);

// The check worker as the window drives it.
class ICheckWorker {
 public:
  virtual ~ICheckWorker() = default;
  // Starts a worker on `settings` (a run, then while the interval is not 0
  // a sleep and another run); its reports carry `generation`. Only called
  // when no worker exists (none started, or the last one joined).
  virtual void Start(const CheckerSettings& settings, uint64_t generation) = 0;
  // The settings the next run of an existing worker reads.
  virtual void SetSettings(const CheckerSettings& settings) = 0;
  // Tells the worker to end; never waits. Its end is reported.
  virtual void RequestStop() = 0;
  virtual bool HasWorker() const = 0;      // started and not joined
  virtual bool WorkerHasEnded() const = 0;  // Join would not wait
  virtual void Join() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // The log view was emptied by the user.
  virtual void LogCleared() = 0;
};

// The window as the controller sees it.
class ICheckerView {
 public:
  virtual ~ICheckerView() = default;
  virtual void SetStartStop(const std::string& label) = 0;
  virtual void SetPause(const std::string& label, bool enabled) = 0;
  // Exclamation box with the program's title as caption.
  virtual void ShowMessage(const std::string& text) = 0;
  // The run's error box ("Ravelin Error").
  virtual void ShowRunError(const std::string& text) = 0;
  virtual bool AskYesNo(const std::string& question) = 0;
  virtual std::optional<std::string> ChooseFile(FileDialog which) = 0;
  virtual void AppendLog(const std::string& text) = 0;
  virtual void ClearLog() = 0;
  virtual void OpenUrl(const std::string& url) = 0;
  // Removes the tray icon and ends the program.
  virtual void EndProgram() = 0;
};

class CheckerController {
 public:
  // `helpBase` gives the base address of the help pages.
  CheckerController(ICheckerView* view, ISetupFields* fields, ICheckWorker* worker,
                    std::function<std::string()> helpBase);
  ~CheckerController();
  CheckerController(const CheckerController&) = delete;
  CheckerController& operator=(const CheckerController&) = delete;

  // Fills the controls from the record and shows the idle buttons.
  void Init();

  // Commands.
  void StartStop();
  void PauseResume();
  // True when the program ends; ignored (false) while a run is under way
  // or paused.
  bool Close();
  void Help();
  void LoadConfig();
  bool LoadConfigPath(const std::string& path);
  void SaveConfig();
  void SaveConfigAs();
  void BrowseExclusionList();
  void BrowseLogFile();
  void ResetUnsubscribeWords();
  void ResetBouncedWords();
  void ClearLog();
  void ClearExclusionList();
  // Ends a worker for good and waits for it (the program ends).
  void Shutdown();

  // The worker's reports.
  void OnRunButtons(uint64_t generation, bool running);
  void OnRunError(uint64_t generation, const std::string& text);
  void OnLogAppend(uint64_t generation, const std::string& text);
  void OnLogClear(uint64_t generation);
  void OnWorkerEnded(uint64_t generation);

  RunState State() const { return state_; }
  bool Idle() const { return state_ == RunState::Idle; }
  bool Paused() const { return state_ == RunState::Paused; }
  bool RunActive() const { return state_ == RunState::Running || state_ == RunState::Paused; }
  bool StartPending() const { return state_ == RunState::WaitingForWorker; }
  const CheckerSettings& Settings() const { return settings_; }
  const std::string& CurrentConfig() const { return currentConfig_; }

 private:
  bool Apply(RunEvent event);  // false when the event does not apply
  void ShowButtons();
  void EndWorker();
  void Launch();
  void Browse(FileDialog which, std::string CheckerSettings::*setting);
  void ResetWords(std::string CheckerSettings::*setting, const char* words);
  bool Transfer();  // controls into the record, then to the worker
  bool SaveTo(const std::string& path);

  ICheckerView* view_;
  ISetupFields* fields_;
  ICheckWorker* worker_;
  std::function<std::string()> helpBase_;

  CheckerSettings settings_;
  std::string currentConfig_;
  RunState state_ = RunState::Idle;
  uint64_t nextGeneration_ = 0;
  uint64_t liveGeneration_ = 0;    // whose reports are shown; 0 = none
  uint64_t workerGeneration_ = 0;  // of the worker not yet joined; 0 = none
};

}  // namespace kv::checker::app
