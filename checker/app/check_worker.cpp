/*
 * Turns the checker's callbacks, which come from the worker's thread, into controller calls posted
 * to the window's thread. Each posted call holds its own copy of the controller pointer, the
 * generation and the text, so it never reaches back into this object.
 */
#include "checker/app/check_worker.h"

namespace kv::checker::app {

CheckWorker::CheckWorker(Poster post)
    : post_(std::move(post)), checker_(static_cast<ICheckerWindow*>(this), static_cast<ILogView*>(this)) {}

CheckWorker::~CheckWorker() { checker_.Stop(); }

void CheckWorker::Start(const CheckerSettings& settings, uint64_t generation) {
  // No worker exists here, so every report from now on is the new one's.
  generation_ = generation;
  checker_.SetSettings(settings);
  checker_.Start();
}

void CheckWorker::SetRunButtons(bool running) {
  post_([c = controller_, g = generation_.load(), running] { c->OnRunButtons(g, running); });
}

void CheckWorker::ShowError(const std::string& text) {
  post_([c = controller_, g = generation_.load(), text] { c->OnRunError(g, text); });
}

void CheckWorker::WorkerEnded() {
  post_([c = controller_, g = generation_.load()] { c->OnWorkerEnded(g); });
}

void CheckWorker::Append(const std::string& text) {
  // Counted when sent, so TextLength already includes text that the window has yet to show.
  length_ += text.size();
  post_([c = controller_, g = generation_.load(), text] { c->OnLogAppend(g, text); });
}

void CheckWorker::Clear() {
  length_ = 0;
  post_([c = controller_, g = generation_.load()] { c->OnLogClear(g); });
}

}  // namespace kv::checker::app
