// The scheduler with a schedule of many tasks (10,000 by default): what it
// does before its window shows (the file parsed, one row per task, every
// row's texts), the due check its timer runs every ten seconds, and one save
// of the file (what the start and the end of every run add). The parse alone
// is the floor of any opening of the same file.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "scheduler/core/schedule_doc.h"
#include "scheduler/core/task_model.h"
#include "scheduler/core/task_runner.h"

namespace {

using namespace kv::sched;

class FixedClock final : public IClock {
 public:
  SchedTime now = FromCivil({2026, 3, 14, 10, 0, 30});
  SchedTime Now() override { return now; }
};

// A send backend that is never asked for anything: no task is due.
class IdleClient final : public kv::shared::ISmtpClientSettingsTarget {
 public:
  HRESULT put_HostName(const std::string&) override { return S_OK; }
  HRESULT get_HostName(std::string* out) override {
    out->clear();
    return S_OK;
  }
  HRESULT put_User(const std::string&) override { return S_OK; }
  HRESULT put_Password(const std::string&) override { return S_OK; }
  HRESULT put_DisableDuplicates(bool) override { return S_OK; }
  HRESULT put_ConcatLines(bool) override { return S_OK; }
  HRESULT put_WrapText(int16_t) override { return S_OK; }
  HRESULT put_Charset(const std::string&) override { return S_OK; }
  HRESULT put_EncodeHeaders(bool) override { return S_OK; }
  HRESULT put_ProcessAllRecords(bool) override { return S_OK; }
  HRESULT put_ThreadCount(int16_t) override { return S_OK; }
  HRESULT put_ThreadPriority(int32_t) override { return S_OK; }
  HRESULT put_Timeout(int16_t) override { return S_OK; }
  HRESULT put_RetryCount(int16_t) override { return S_OK; }
  HRESULT put_ResendDelay(int32_t) override { return S_OK; }
  HRESULT put_SmtpPort(int16_t) override { return S_OK; }
  HRESULT put_ProxyType(int32_t) override { return S_OK; }
  HRESULT put_ProxyHost(const std::string&) override { return S_OK; }
  HRESULT put_ProxyPort(int16_t) override { return S_OK; }
  HRESULT put_ProxyUser(const std::string&) override { return S_OK; }
  HRESULT put_ProxyPwd(const std::string&) override { return S_OK; }
  HRESULT put_LogFile(const std::string&) override { return S_OK; }
};

class IdleBackend final : public ISendBackend {
 public:
  bool OpenProject(const std::string&, std::string* error) override {
    *error = "not in this benchmark";
    return false;
  }
  void CloseProject() override {}
  bool ReadProject(kv::shared::SendingProject*, std::string*) override { return false; }
  kv::shared::ISmtpClientSettingsTarget& Client() override { return client_; }
  std::string TakeErrorDescription() override { return {}; }
  bool SendMail(std::string*) override { return false; }
  void Stop() override {}

 private:
  IdleClient client_;
};

// A scratch folder with a schedule file of `tasks` tasks: a third cyclic
// (daily, last run this morning), a third that ran once, a third still to
// come; each with a run report of a few lines. None is due at the clock's
// time.
class ScheduleFile {
 public:
  explicit ScheduleFile(int tasks) {
    std::string dir = (std::filesystem::temp_directory_path() / "sched-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return;
    dir_ = dir;
    path_ = dir + "/schedule.xml";
    ScheduleDocument doc;
    std::string reason;
    if (!doc.LoadXml(kNewScheduleText, &reason)) return;
    const SchedTime morning = FromCivil({2026, 3, 14, 8, 0, 0});
    const std::string report =
        "Retry 1 of 1:\r\nSent successfully:\t 250 e-mails\r\nFailed:\t 3 e-mails\r\n"
        "bad@example.test: 550 mailbox unavailable\r\n";
    // Written through the document and saved once (a save per task would
    // time the writing of the file, not of the scheduler).
    for (int i = 0; i < tasks; ++i) {
      const std::string n = std::to_string(i);
      int id = 0;
      XmlNode task = doc.CreateTaskElement(&id);
      if (!task) return;
      XmlNode cyclic = doc.Select(task, "cyclic_mode");
      SchedTime start = morning;
      if (i % 3 == 2) start = FromCivil({2026, 4, 1 + i % 28, 9, 30, 0});
      bool ok = doc.SetText(task, "name", "Mailing " + n) &&
                doc.SetText(task, "project_file", "/home/user/mailings/project-" + n + ".kvq") &&
                doc.SetDate(task, "start_time", start) && ScheduleDocument::SetFirstAttrInt(cyclic, i % 3 == 0);
      if (i % 3 == 0) ok = ok && doc.SetDate(cyclic, "period", kZeroDate + kDay);
      if (i % 3 != 2) {
        ok = ok && doc.SetDate(task, ".//last_start_time", morning) &&
             doc.SetDate(task, ".//last_finish_time", morning + 5 * kMinute) && doc.SetText(task, ".//log", report) &&
             ScheduleDocument::SetFirstAttrInt(doc.Select(task, "history"), 1);
      }
      if (!ok) return;
    }
    std::string error;
    ok_ = doc.Save(path_, &error);
  }
  ~ScheduleFile() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  bool ok_ = false;
};

// The floor: libxml2's parse of the file.
void ParseFile(benchmark::State& state) {
  ScheduleFile file(static_cast<int>(state.range(0)));
  if (!file.ok()) return state.SkipWithError("no schedule file");
  for (auto _ : state) {
    ScheduleDocument doc;
    std::string reason;
    if (!doc.Load(file.path(), &reason)) state.SkipWithError(reason.c_str());
  }
}

// Opening: the file loaded, one row per task, every row's texts (what the
// window shows).
void OpenAndView(benchmark::State& state) {
  ScheduleFile file(static_cast<int>(state.range(0)));
  if (!file.ok()) return state.SkipWithError("no schedule file");
  FixedClock clock;
  for (auto _ : state) {
    ScheduleDocument doc;
    std::string reason;
    if (!doc.Load(file.path(), &reason)) state.SkipWithError(reason.c_str());
    TaskModel model(doc, file.path(), clock);
    model.LoadRows();
    size_t chars = 0;
    for (const auto& row : model.rows()) chars += model.View(row.id).nextRun.size();
    benchmark::DoNotOptimize(chars);
    if (model.rows().size() != static_cast<size_t>(state.range(0))) state.SkipWithError("rows missing");
  }
}

// One due check over every task, none of them due.
void DueCheck(benchmark::State& state) {
  ScheduleFile file(static_cast<int>(state.range(0)));
  if (!file.ok()) return state.SkipWithError("no schedule file");
  FixedClock clock;
  ScheduleDocument doc;
  std::string reason;
  if (!doc.Load(file.path(), &reason)) return state.SkipWithError(reason.c_str());
  TaskModel model(doc, file.path(), clock);
  model.LoadRows();
  IdleBackend backend;
  kv::shared::ConfigureEnvironment env;
  TaskRunner runner(model, backend, env);
  for (auto _ : state) {
    runner.DueCheck();
    if (runner.busy() || !runner.queue().empty()) state.SkipWithError("a task was due");
  }
}

// One save of the whole file (temporary file, fsync, rename).
void SaveFile(benchmark::State& state) {
  ScheduleFile file(static_cast<int>(state.range(0)));
  if (!file.ok()) return state.SkipWithError("no schedule file");
  ScheduleDocument doc;
  std::string reason, error;
  if (!doc.Load(file.path(), &reason)) return state.SkipWithError(reason.c_str());
  for (auto _ : state) {
    if (!doc.Save(file.path(), &error)) state.SkipWithError(error.c_str());
  }
}

BENCHMARK(ParseFile)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenAndView)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(DueCheck)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveFile)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
