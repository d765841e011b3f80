// The scheduler's engine objects: one KvProject and one KvSmtpClient,
// created through the COM layer by class identifier after the engine library
// beside the program has registered its classes. The client's events come
// back on the creating thread's event queue and go to an IRunEvents.
#pragma once
#include <memory>
#include <string>

#include "engine/KvEngineLib.h"
#include "scheduler/core/task_runner.h"
#include "shared/smtp_client_adapter.h"

namespace kv::sched {

extern const char kEngineInitError[];  // "Unable to initialize KorvoEngine component..."

// Registers the engine library `libraryPath` (default: libkvengine.so beside
// the running program). False with the reason when it cannot be loaded.
bool RegisterEngineLibrary(const std::string& libraryPath, std::string* error);

class EngineBackend final : public ISendBackend {
 public:
  ~EngineBackend() override;
  // Creates the project and the client and sets the client's project.
  // Null with kEngineInitError in *error when any step fails.
  static std::unique_ptr<EngineBackend> Create(std::string* error);

  // Connects `events` to the client's outgoing interface (null disconnects).
  bool Connect(IRunEvents* events);

  bool OpenProject(const std::string& path, std::string* error) override;
  void CloseProject() override;
  bool ReadProject(kv::shared::SendingProject* out, std::string* error) override;
  kv::shared::ISmtpClientSettingsTarget& Client() override { return adapter_; }
  std::string TakeErrorDescription() override;
  bool SendMail(std::string* error) override;
  void Stop() override;
  std::string ResultsFileError() override;

  IKvProject* project() const { return project_.get(); }
  IKvSmtpClient* client() const { return client_.get(); }
  bool IsSending() const;

 private:
  EngineBackend(ComPtr<IKvProject> project, ComPtr<IKvSmtpClient> client);
  // The description of the failed call's error object, else the system's
  // text for its result.
  std::string Describe(HRESULT hr);

  ComPtr<IKvProject> project_;
  ComPtr<IKvSmtpClient> client_;
  kv::shared::SmtpClientAdapter<IKvSmtpClient> adapter_;
  ComPtr<IDispatch> sink_;
  DWORD cookie_ = 0;
};

}  // namespace kv::sched
