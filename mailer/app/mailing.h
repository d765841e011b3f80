// The mailing commands of the main frame over the program's engine objects:
// the enable state the command rules look at, Send Mail and Test Run (the
// host of RunMailing), Stop, Refresh Database, and the launches of the
// companion programs.
#pragma once
#include <wx/window.h>

class wxDocument;

#include <functional>
#include <memory>
#include <string>

#include "mailer/document/mail_commands.h"
#include "mailer/document/session.h"
#include "platform/com/types.h"
#include "shared/relay_starter.h"
#include "shared/smtp_client_config.h"

namespace kv::mailer {

class EditDataPage;
class IPrompter;
struct NewProjectServices;

// Everything the enable rules look at, read from the session now. The
// recipient field is the project's until the properties bar offers its box.
document::CommandState ReadCommandState(const document::Session& session, bool activeViewIsEditor);

// What the commands use of the program.
struct MailingServices {
  document::Session* session = nullptr;
  IPrompter* prompter = nullptr;
  kv::shared::SharedSettings* settings = nullptr;
  std::string programDir;
  // The open document, or null.
  std::function<wxDocument*()> currentDocument;
  // What Data Source Change's wizard uses of the program.
  std::function<NewProjectServices()> newProject;
};

// What the commands need of the main window.
struct MailingWindow {
  wxWindow* parent = nullptr;
  // The editors' texts and the properties bar's fields into the project.
  std::function<HRESULT()> storeMessage;
  std::function<void()> showProgress;
  // The "Edit data" page while there is one, else null.
  std::function<EditDataPage*()> csvPage;
  // Adds (or reloads) the "Edit data" page, or removes it.
  std::function<void(bool shown)> showCsvTab;
  std::function<bool()> previewActive;
  std::function<void()> renderPreview;
  // The properties bar shows the project's recipient field.
  std::function<void()> showRecipient;
};

class MailingCommands {
 public:
  MailingCommands(MailingServices services, MailingWindow window);
  ~MailingCommands();

  document::RunOutcome Run(document::RunKind kind);
  // The client set up for the current record only, with one thread (Send
  // This Message); false when it could not be (the user has been told).
  bool ConfigureSingleMessage();
  void Stop();
  document::SourceOutcome Refresh();
  // Data Source Change: the wizard on a new provider.
  document::SourceOutcome ChangeSource();
  // Starts a companion program from the program's folder; a missing or
  // failing program is reported.
  void Launch(const std::string& name);
  // A page of the Help menu (texts::kGettingStartedPage, kSupportPage).
  void OpenWebPage(const std::string& page);

 private:
  kv::shared::ConfigureEnvironment Environment();

  MailingServices services_;
  document::Session& session_;
  MailingWindow window_;
  kv::shared::DetachedProgramStarter starter_;
  std::unique_ptr<kv::shared::RelayStarter> relay_;
  kv::shared::Pop3LoginBeforeSend pop3_;
};

}  // namespace kv::mailer
