/*
 * Turns the program's questions into modal toolkit dialogs and the user's replies into plain
 * values, so that callers behind IPrompter handle no wx types. Each call builds its dialog on the
 * stack, asks Parent() for the owner at that moment, and reads the result before the dialog is
 * destroyed. Strings cross through wxui::ToWx and wxui::FromWx.
 */
#include "mailer/app/wx_prompter.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include "mailer/core/checks.h"
#include "mailer/core/texts.h"
#include "mailer/app/dialogs.h"
#include "shared/wx/text.h"

namespace kv::mailer {

// A hidden main window counts as no parent, so a question asked during startup does not hang on a
// window the user cannot see.
wxWindow* WxPrompter::Parent() const { return parent_ && parent_->IsShown() ? parent_ : nullptr; }

Answer WxPrompter::Message(const std::string& text, MsgButtons buttons, MsgIcon icon, const std::string& caption) {
  long style = 0;
  switch (buttons) {
    case MsgButtons::Ok: style |= wxOK; break;
    case MsgButtons::OkCancel: style |= wxOK | wxCANCEL; break;
    case MsgButtons::YesNo: style |= wxYES_NO; break;
    case MsgButtons::YesNoCancel: style |= wxYES_NO | wxCANCEL; break;
  }
  switch (icon) {
    case MsgIcon::None: style |= wxICON_NONE; break;
    case MsgIcon::Information: style |= wxICON_INFORMATION; break;
    case MsgIcon::Warning: style |= wxICON_WARNING; break;
    case MsgIcon::Error: style |= wxICON_ERROR; break;
    case MsgIcon::Question: style |= wxICON_QUESTION; break;
  }
  wxMessageDialog dlg(Parent(), wxui::ToWx(text), wxui::ToWx(caption.empty() ? texts::kAppTitle : caption), style);
  switch (dlg.ShowModal()) {
    case wxID_OK: return Answer::Ok;
    case wxID_YES: return Answer::Yes;
    case wxID_NO: return Answer::No;
    // Closing the box without a listed button also lands here, so callers must expect Cancel even
    // after a plain YesNo question.
    default: return Answer::Cancel;
  }
}

std::optional<std::string> WxPrompter::AskFile(const FileQuestion& q) {
  // The chosen folder becomes the current one, as the system's file dialog
  // leaves it: General\LastDir is written from the current folder.
  long style = (q.open ? (wxFD_OPEN | wxFD_FILE_MUST_EXIST) : wxFD_SAVE) | wxFD_CHANGE_DIR;
  if (!q.open && q.overwritePrompt) style |= wxFD_OVERWRITE_PROMPT;
  wxFileDialog dlg(Parent(), q.open ? "Open" : "Save As", wxui::ToWx(q.folder), wxui::ToWx(q.fileName),
                   wxui::ToWx(DialogFilter(q.filter)), style);
  if (dlg.ShowModal() != wxID_OK) return std::nullopt;
  wxFileName name(dlg.GetPath());
  // Only a save name typed without an extension is completed: with "log" as default, "run" becomes
  // "run.log" while "run.txt" stays.
  if (!q.open && !q.defaultExt.empty() && !name.HasExt()) name.SetExt(wxui::ToWx(q.defaultExt));
  return wxui::FromWx(name.GetFullPath());
}

AssociateAnswer WxPrompter::AskAssociate() {
  AssociateDialog dlg(Parent());
  return dlg.Ask();
}

StartupAnswer WxPrompter::AskStartupChoice() {
  StartupDialog dlg(Parent());
  return dlg.Ask();
}

void WxPrompter::ShowServerSetup(ServerSetupLogic& logic) {
  ServerSetupDialog dlg(Parent(), logic, programDir_);
  dlg.ShowModal();
}

// newRange must not be null: it carries the proposal in and the user's choice out, and keeps the
// proposal on cancel.
bool WxPrompter::AskRangeChanged(const std::string& oldRange, std::string* newRange) {
  RangeChangedDialog dlg(Parent(), oldRange, *newRange);
  if (dlg.ShowModal() != wxID_OK) return false;
  *newRange = dlg.newRange();
  return true;
}

}  // namespace kv::mailer
