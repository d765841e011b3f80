// The record search behind the preview's skip box: walks the project's data
// source forward or backward and stops at the first record whose filter
// merges to "1", on a worker thread that reports through callbacks and
// never touches a window.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

#include "engine/KvEngineLib.h"
#include "mailer/preview/preview.h"

namespace kv::mailer::preview {

// Called for every record examined, with its number (AbsolutePosition + 1),
// on the searching thread: keep it cheap (a window stores the number and
// shows it from its own thread).
using SearchProgress = std::function<void(long recordNumber)>;

// The search itself, on the calling thread. `parser` is the search's own
// parser; the project's Filter is read again for every record. Returns the
// position of the matching record, or the position the search started from
// when none matched, the search was stopped or an engine call failed (the
// data source is then left at BOF, EOF or where it stopped). A filter that
// fails to merge counts as no match and reports nothing. `stop` is checked
// before each record: a record in progress is finished first.
long SearchRecords(IKvProject* project, IKvParser* parser, const SearchParams& params,
                   const std::atomic<bool>& stop, const SearchProgress& progress);

// One search on a worker thread. Stop() may come at any time after
// construction, even before Start(): it is never lost. The owner joins the
// worker (Wait or the destructor, which stops it first).
class RecordSearch {
 public:
  // Called once on the worker when it ends, with the result position.
  using Done = std::function<void(long position)>;

  explicit RecordSearch(ParserFactory parsers);
  ~RecordSearch();
  RecordSearch(const RecordSearch&) = delete;
  RecordSearch& operator=(const RecordSearch&) = delete;

  // Starts the worker (once). The project and its data source must not be
  // used by anyone else until `done` has been called. False when a worker
  // was started already.
  bool Start(IKvProject* project, const SearchParams& params, SearchProgress progress, Done done);
  // The same over the session's project.
  bool Start(const document::Session& session, const SearchParams& params, SearchProgress progress, Done done);
  void Stop() { stop_.store(true); }
  bool StopRequested() const { return stop_.load(); }
  // Joins the worker; the result position (valid after `done`).
  long Wait();
  // The last record number reported (0 before the first).
  long Examining() const { return examining_.load(); }

 private:
  ParserFactory parsers_;
  std::atomic<bool> stop_{false};
  std::atomic<long> examining_{0};
  std::atomic<long> position_{-1};
  std::thread worker_;
};

}  // namespace kv::mailer::preview
