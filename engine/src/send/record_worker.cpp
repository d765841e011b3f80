// The engine's own record worker: composition of a record's message and its
// transmission. Until composition lands here, every record ends with a
// merge failure that says so, and nothing is sent.
#include "engine/src/errors.h"
#include "engine/src/send/send_run.h"

namespace kv::engine {
namespace {

class PendingRecordWorker final : public IRecordWorker {
 public:
  void Compose(RecordJob& job) override {
    job.result = seParse;
    job.text = FormatMessageText(msg::SmtpParseFailed, u"plain text", u"message composition is not available");
  }
  void Transmit(RecordJob&) override {}
};

}  // namespace

std::unique_ptr<IRecordWorker> CreateEngineRecordWorker(const WorkerStart&) {
  return std::make_unique<PendingRecordWorker>();
}

}  // namespace kv::engine
