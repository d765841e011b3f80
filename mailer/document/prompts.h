// The questions the mailer asks its user, behind one interface: message
// boxes, file questions and the answers of the small application dialogs.
// The program answers them with real dialogs; tests script the answers.
#pragma once
#include <optional>
#include <string>

namespace kv::mailer {

enum class MsgIcon { None, Information, Warning, Error, Question };
enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class Answer { Ok, Cancel, Yes, No };

// An open or save question. `filter` is in the system's own form
// ("Name (*.x)|*.x|All files (*.*)|*.*||"); the dialog drops the trailing
// "||" itself.
struct FileQuestion {
  bool open = true;
  std::string defaultExt;   // without the dot, e.g. "log"
  std::string fileName;     // initial name
  std::string folder;       // where the dialog starts; empty: the toolkit's choice
  std::string filter;
  bool overwritePrompt = false;
};

struct AssociateAnswer {
  bool yes = false;
  bool neverCheckAgain = false;
};

enum class StartupAnswer { CreateNew, OpenExisting, Skip };

class ServerSetupLogic;

class IPrompter {
 public:
  virtual ~IPrompter() = default;
  // Caption: the program's title when empty.
  virtual Answer Message(const std::string& text, MsgButtons buttons, MsgIcon icon,
                         const std::string& caption = "") = 0;
  // The chosen path, or nullopt for Cancel.
  virtual std::optional<std::string> AskFile(const FileQuestion& q) = 0;

  // The association prompt: Yes/No and the never-check-again box.
  virtual AssociateAnswer AskAssociate() = 0;
  // The start-up choice: OK with one of the two radio buttons, or Skip.
  virtual StartupAnswer AskStartupChoice() = 0;
  // The first-run notice: the dialog drives `logic` until it closes.
  virtual void ShowServerSetup(ServerSetupLogic& logic) = 0;
  // The range-changed dialog: true for Apply, with the (possibly edited)
  // new range in *newRange.
  virtual bool AskRangeChanged(const std::string& oldRange, std::string* newRange) = 0;
};

}  // namespace kv::mailer
