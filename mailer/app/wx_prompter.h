// IPrompter with the toolkit's message boxes, file dialogs and the
// application dialogs, parented on the main window once it exists.
#pragma once
#include <wx/window.h>

#include "mailer/document/prompts.h"

namespace kv::mailer {

class WxPrompter final : public IPrompter {
 public:
  explicit WxPrompter(std::string programDir) : programDir_(std::move(programDir)) {}

  Answer Message(const std::string& text, MsgButtons buttons, MsgIcon icon, const std::string& caption = "") override;
  std::optional<std::string> AskFile(const FileQuestion& q) override;
  AssociateAnswer AskAssociate() override;
  StartupAnswer AskStartupChoice() override;
  void ShowServerSetup(ServerSetupLogic& logic) override;
  bool AskRangeChanged(const std::string& oldRange, std::string* newRange) override;
  // The main window, once it exists (dialogs before it have no parent).
  void SetParent(wxWindow* parent) { parent_ = parent; }

 private:
  wxWindow* Parent() const;
  wxWindow* parent_ = nullptr;
  std::string programDir_;
};

}  // namespace kv::mailer
