// The engine's own record worker: composition of a record's message under
// the client mutex, then connection and transmission without it.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "engine/src/errors.h"
#include "engine/src/mime/mime.h"
#include "engine/src/send/composer.h"
#include "engine/src/send/send_run.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

// Signalled by the local relay while it can take messages; reset while it
// is busy.
constexpr char kRelayBusyEvent[] = "KorvoMailer_SMTPServer_Busy";
constexpr int kConnectAttempts = 10;
constexpr int kHostNotFound = 11001;
constexpr int kConnectionReset = 10054;

class EngineRecordWorker final : public IRecordWorker, private RecordGate {
 public:
  explicit EngineRecordWorker(const WorkerStart& start)
      : run_(*start.run),
        index_(start.index),
        project_(start.project),
        provider_(start.provider),
        composer_(run_.settings(), run_.charsets()) {}

  void Compose(RecordJob& job) override {
    message_.emplace();
    message_->attachmentCache = &run_.attachmentCache();
    composer_.Compose(project_, provider_, *this, job, *message_);
  }

  void Transmit(RecordJob& job) override {
    socket_.emplace(index_, &run_);
    if (!Connect(job)) return;
    Send(job);
  }

  void Finish() override {
    if (socket_) socket_->Close();  // QUIT when the dialogue is open
    socket_.reset();
    message_.reset();
  }

 private:
  bool TakeDuplicate(std::u16string_view address) override { return run_.TakeDuplicate(address); }
  bool ListsAdmit(std::u16string_view address) const override { return run_.ListsAdmit(address); }

  void Cancelled(RecordJob& job) {
    job.result = seCancelled;
    job.text = MessageTableText(msg::Cancelled);
  }

  bool Connect(RecordJob& job) {
    const SendSettings& s = run_.settings();
    CSmtpWorkerSocket& socket = *socket_;
    socket.SetTimeout(s.timeout);
    socket.SetPort(s.smtpPort != 0 ? static_cast<uint16_t>(s.smtpPort) : DefaultSmtpPort());
    socket.SetProxy(s.proxyType, s.proxyHost, static_cast<uint16_t>(s.proxyPort), s.proxyUser, s.proxyPwd);
    if (!s.user.empty() && !s.password.empty()) socket.SetCredentials(s.user, s.password);

    if (s.HostIsLocal() && s.timeout > 0) {
      // Whatever the outcome: a busy relay only delays the connection.
      kv::sys::WaitNamedEvent(kRelayBusyEvent, std::chrono::seconds(s.timeout));
    }
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (socket.Connect(s.hostName)) {
        if (run_.StopRequested()) {
          Cancelled(job);
          return false;
        }
        return true;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (run_.StopRequested()) {
        Cancelled(job);
        return false;
      }
    }
    job.result = seConnect;
    job.text = FormatMessageText(msg::SmtpConnectFailed, socket.FailureText(kHostNotFound));
    return false;
  }

  void Send(RecordJob& job) {
    const SendSettings& s = run_.settings();
    if (!s.AllRecords() && !s.testEmail.empty()) message_->to.address = kv::text::ToAnsi(s.testEmail);
    if (socket_->SendMessage(*message_, written_) == 0) {
      job.result = seSuccess;
      return;
    }
    if (run_.StopRequested()) return Cancelled(job);
    job.result = seTransmit;
    job.text = FormatMessageText(msg::SmtpTransmitFailed, socket_->FailureText(kConnectionReset));
  }

  SendRun& run_;
  int16_t index_;
  IKvProject* project_;
  IKvDataProvider* provider_;
  MessageComposer composer_;
  std::optional<CMailMessage> message_;
  std::optional<CSmtpWorkerSocket> socket_;
  // The written text of every message of this worker: its buffers grow to
  // the largest message once instead of being made and freed per message.
  WrittenMessage written_;
};

}  // namespace

std::unique_ptr<IRecordWorker> CreateEngineRecordWorker(const WorkerStart& start) {
  try {
    return std::make_unique<EngineRecordWorker>(start);
  } catch (const EngineError&) {
    // A worker that cannot make its interpreter ends without records.
    return nullptr;
  }
}

}  // namespace kv::engine
