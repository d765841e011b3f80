/*
 * Steps a cursor through the data source, merging the project's filter at each stop until one
 * merge gives "1". RecordSearch runs that walk on its own thread, publishes the result through an
 * atomic and hands it to the callback. A stop request raises a flag that the loop tests between
 * records. The thread uses this object's members, so Wait or the destructor has to join it before
 * they go away.
 */
#include "mailer/preview/record_search.h"

#include <utility>

namespace kv::mailer::preview {
namespace {

bool Flag(IKvDataProvider* provider, HRESULT (IKvDataProvider::*get)(VARIANT_BOOL*)) {
  VARIANT_BOOL v = VARIANT_FALSE;
  // A flag that cannot be read ends the search as the end of the data does.
  return FAILED((provider->*get)(&v)) || v != VARIANT_FALSE;
}

}  // namespace

long SearchRecords(IKvProject* project, IKvParser* parser, const SearchParams& params,
                   const std::atomic<bool>& stop, const SearchProgress& progress) {
  if (!project || !parser) return -1;
  ComPtr<IKvDataProvider> provider;
  if (FAILED(project->get_DataProvider(provider.ReleaseAndGetAddressOf())) || !provider) return -1;
  parser->putref_DataProvider(provider.get());

  // The start position is the result unless a match replaces it, so it is read before MoveLast or
  // MoveFirst moves the cursor.
  LONG start = -1;
  provider->get_AbsolutePosition(&start);
  long position = start;
  if (params.start == 1) provider->MoveLast();
  if (params.start == -1) provider->MoveFirst();

  auto step = [&] { return params.forward ? provider->MoveNext() : provider->MovePrev(); };
  HRESULT (IKvDataProvider::*atEnd)(VARIANT_BOOL*) = params.forward ? &IKvDataProvider::get_EOF : &IKvDataProvider::get_BOF;
  // With start 0 the current record is left behind before the loop: from position 1 forward, the
  // first one examined is 2. After a jump to either end, the record landed on is itself a
  // candidate.
  HRESULT moved = params.start == 0 ? step() : S_OK;
  while (SUCCEEDED(moved) && !stop.load() && !Flag(provider.get(), atEnd)) {
    LONG here = -1;
    if (FAILED(provider->get_AbsolutePosition(&here))) break;
    if (progress) progress(static_cast<long>(here) + 1);
    Bstr filter;
    project->get_Filter(&filter);
    if (SUCCEEDED(parser->Parse(filter))) {
      Bstr parsed;
      parser->get_ParsedText(&parsed);
      if (parsed == u"1") {
        position = here;
        break;
      }
    }
    moved = step();
  }
  // Nothing is reported: a filter that does not merge is no match, and the
  // caller moves back on the starting position.
  SetErrorInfo(0, nullptr);
  parser->putref_DataProvider(nullptr);
  return position;
}

RecordSearch::RecordSearch(ParserFactory parsers) : parsers_(std::move(parsers)) {}

RecordSearch::~RecordSearch() {
  // Stopping first limits the join to the record in progress and the callback.
  Stop();
  if (worker_.joinable()) worker_.join();
}

bool RecordSearch::Start(const document::Session& session, const SearchParams& params, SearchProgress progress,
                         Done done) {
  return Start(session.project(), params, std::move(progress), std::move(done));
}

bool RecordSearch::Start(IKvProject* project, const SearchParams& params, SearchProgress progress, Done done) {
  if (worker_.joinable()) return false;
  // The lambda copies this reference, which keeps the project alive until the worker ends.
  ComPtr<IKvProject> held(project);
  worker_ = std::thread([this, held, params, progress = std::move(progress), done = std::move(done)] {
    long position = -1;
    ComPtr<IKvParser> parser;
    if (held && SUCCEEDED(parsers_(&parser)) && parser) {
      position = SearchRecords(held.get(), parser.get(), params, stop_, [&](long n) {
        examining_.store(n);
        if (progress) progress(n);
      });
    } else {
      // Without a parser nothing can match: the cursor stays.
      ComPtr<IKvDataProvider> provider;
      LONG here = -1;
      if (held && SUCCEEDED(held->get_DataProvider(provider.ReleaseAndGetAddressOf())) && provider)
        provider->get_AbsolutePosition(&here);
      position = here;
      SetErrorInfo(0, nullptr);
    }
    // Stored before the callback, so the result is already in place for whoever `done` wakes.
    position_.store(position);
    if (done) done(position);
  });
  return true;
}

long RecordSearch::Wait() {
  if (worker_.joinable()) worker_.join();
  return position_.load();
}

}  // namespace kv::mailer::preview
