// The Send Log during a fast send, under Xvfb: a worker posts the events of
// a 10,000-record run (a result line and two per-thread progress events per
// record, four workers) as fast as it can through the path the program's
// engine events take (a queue drained on the main loop after one CallAfter
// per wake-up); each drain appends the lines to a real LogView with its log
// file and asks for one flush. A 10 ms timer on the main loop records how
// late its ticks come. Prints the run's time, the largest and the 99th
// percentile timer delay (the gap from the last tick to the end counts as
// well), and what the window and the file hold. `rate` limits the worker to
// that many records per second (0: as fast as it can).
//   sendlog_bench [records] [rate]
#include "platform/com/types.h"
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "mailer/views/log_view.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTimerMs = 10;

struct Event {
  int record;
  int kind;  // 0: result line, 1-2: progress of a worker
};

class BenchApp final : public wxApp {
 public:
  bool OnInit() override {
    records_ = argc > 1 ? std::max(1, std::atoi(argv[1].utf8_str())) : 10000;
    rate_ = argc > 2 ? std::max(0, std::atoi(argv[2].utf8_str())) : 0;
    dir_ = std::filesystem::temp_directory_path() / ("sendlog_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    frame_ = new wxFrame(nullptr, wxID_ANY, "sendlog_bench", wxDefaultPosition, wxSize(900, 600));
    view_ = new kv::mailer::LogView(frame_, 1);
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(view_, 1, wxEXPAND);
    frame_->SetSizer(s);
    view_->SetLogFile((dir_ / "kvmailer.log").string());
    frame_->Show();
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnTick(); });
    // Let the window appear before the run starts.
    CallAfter([this] {
      timer_.Start(kTimerMs);
      lastTick_ = start_ = Clock::now();
      worker_ = std::thread([this] { Produce(); });
    });
    return true;
  }
  int OnExit() override {
    if (worker_.joinable()) worker_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    return 0;
  }

 private:
  void Produce() {
    const auto begin = Clock::now();
    for (int i = 0; i < records_; ++i) {
      for (int k : {1, 2, 0}) Post({i, k});
      if (rate_ > 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000LL * (i + 1) / rate_));
    }
  }
  void Post(Event e) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      wake = queue_.empty() && !drainQueued_;
      queue_.push_back(e);
      if (wake) drainQueued_ = true;
    }
    if (wake) CallAfter([this] { Drain(); });
  }
  void Drain() {
    std::deque<Event> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      drainQueued_ = false;
    }
    for (const Event& e : batch) {
      if (e.kind != 0) continue;  // progress: bars only, no line
      char line[128];
      std::snprintf(line, sizeof line, "r%d@example.test, Message sent successfully (worker %d)", e.record,
                    e.record % 4 + 1);
      view_->Append(line, e.record % 50 == 0 ? kv::mailer::kDarkRed : kv::mailer::kBlack, false);
      if (++done_ == records_) {
        view_->Append("-------- Statistics --------", kv::mailer::kNavy, false);
        view_->Append("Complete.", kv::mailer::kDarkGreen, true);
      }
    }
    if (!flushQueued_) {
      flushQueued_ = true;
      CallAfter([this] {
        flushQueued_ = false;
        view_->Flush();
        // As the output bar does at the frame's flush.
        if (auto* f = view_->logFile()) f->Sync();
        if (done_ == records_ && !finished_) Finish();
      });
    }
  }
  void OnTick() {
    const auto now = Clock::now();
    const double late = std::chrono::duration<double, std::milli>(now - lastTick_).count() - kTimerMs;
    delays_.push_back(std::max(0.0, late));
    lastTick_ = now;
  }
  void Finish() {
    finished_ = true;
    OnTick();  // the gap since the last tick
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    timer_.Stop();
    std::sort(delays_.begin(), delays_.end());
    const double maxDelay = delays_.empty() ? 0 : delays_.back();
    const double p99 = delays_.empty() ? 0 : delays_[delays_.size() * 99 / 100];
    std::printf("records=%d rate=%d elapsed_ms=%.0f ticks=%zu max_timer_delay_ms=%.1f p99_timer_delay_ms=%.1f "
                "window_lines=%zu window_chars=%zu file_bytes=%llu\n",
                records_, rate_, elapsed, delays_.size(), maxDelay, p99, view_->lineCount(), view_->buffer().size(),
                static_cast<unsigned long long>(std::filesystem::file_size(dir_ / "kvmailer.log")));
    std::fflush(stdout);
    frame_->Destroy();
  }

  int records_ = 10000;
  int rate_ = 0;
  std::filesystem::path dir_;
  wxFrame* frame_ = nullptr;
  kv::mailer::LogView* view_ = nullptr;
  wxTimer timer_;
  Clock::time_point start_, lastTick_;
  std::vector<double> delays_;
  std::thread worker_;
  std::mutex mutex_;
  std::deque<Event> queue_;
  bool drainQueued_ = false;
  bool flushQueued_ = false;
  bool finished_ = false;
  int done_ = 0;
};

}  // namespace

wxIMPLEMENT_APP(BenchApp);
