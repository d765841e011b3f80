/*
 * Holds the main menu as one table and decides when an Edit command may run and where it goes.
 * FindCommand and MenuTitles only read the table, so the order of menus and items follows from its
 * rows alone. RouteEditCommand asks EditCommandEnabled first, which in turn asks IsEditCommand, so
 * a disabled or foreign identifier never reaches the target. A new Edit command has to be added to
 * all three: if one of them lacks it, the routing returns false.
 */
#include "mailer/core/commands.h"

#include <algorithm>

namespace kv::mailer {

// The table is built on the first call and then lives until the program ends, so the reference and
// the pointers that FindCommand returns stay good.
const std::vector<CommandSpec>& CommandTable() {
  using enum Toolbar;
  // A row without a seventh value is a Normal item. The rows of one menu stand together, because
  // their order here is the order in the menu.
  static const std::vector<CommandSpec> table{
      {cmd::kFileNew, "&File", "&New\tCtrl+N", "Create a new e-mail merge", Main, "wxART_NEW"},
      {cmd::kFileOpen, "&File", "&Open...\tCtrl+O", "Open an existing e-mail merge", Main, "wxART_FILE_OPEN"},
      {cmd::kFileSave, "&File", "&Save\tCtrl+S", "Save the e-mail merge", Main, "wxART_FILE_SAVE"},
      {cmd::kFileSaveAs, "&File", "Save &As...", "Save the e-mail merge with a new name", None,
       "wxART_FILE_SAVE_AS"},
      {0, "&File", "", "", None, "", ItemKind::Separator},
      {cmd::kAppExit, "&File", "E&xit", "Quit the application", None, "wxART_QUIT"},

      {cmd::kEditUndo, "&Edit", "&Undo\tCtrl+Z", "Undo the last action", Edit, "wxART_UNDO"},
      {cmd::kEditRedo, "&Edit", "&Redo\tCtrl+Y", "Redo the previously undone action", Edit, "wxART_REDO"},
      {0, "&Edit", "", "", None, "", ItemKind::Separator},
      {cmd::kEditCut, "&Edit", "Cu&t\tCtrl+X", "Cut the selection and put it on the Clipboard", Edit,
       "wxART_CUT"},
      {cmd::kEditCopy, "&Edit", "&Copy\tCtrl+C", "Copy the selection and put it on the Clipboard", Edit,
       "wxART_COPY"},
      {cmd::kEditPaste, "&Edit", "&Paste\tCtrl+V", "Insert Clipboard contents", Edit, "wxART_PASTE"},
      {cmd::kEditClear, "&Edit", "Cle&ar\tDel", "Erase the selection", None, "wxART_DELETE"},
      {cmd::kEditSelectAll, "&Edit", "Select &All\tCtrl+A", "Select the entire document", None, ""},
      {0, "&Edit", "", "", None, "", ItemKind::Separator},
      {cmd::kEditFind, "&Edit", "&Find...\tCtrl+F", "Find the specified text", Edit, "wxART_FIND"},
      {cmd::kEditFindNext, "&Edit", "Find &Next\tF3", "Repeat the last find", None, ""},
      {cmd::kEditReplace, "&Edit", "R&eplace...\tCtrl+H", "Replace specific text with different text", Edit,
       "wxART_FIND_AND_REPLACE"},
      {cmd::kEditGoto, "&Edit", "&Go to...\tCtrl+G", "Go to a line", None, "wxART_GOTO_LAST"},

      {cmd::kViewMainToolbar, "&View", "&Main toolbar", "Show or hide the main toolbar", None, "",
       ItemKind::Check},
      {cmd::kViewEditToolbar, "&View", "&Edit toolbar", "Show or hide the edit toolbar", None, "",
       ItemKind::Check},
      {cmd::kViewPropertiesBar, "&View", "Message &properties", "Show or hide the message properties bar", None,
       "", ItemKind::Check},
      {cmd::kViewOutputBar, "&View", "&Output", "Show or hide the output bar", None, "", ItemKind::Check},

      {cmd::kMailSend, "&Mail", "&Send Mail\tCtrl+M", "Send the merged messages to every recipient", Main,
       "wxART_GO_FORWARD"},
      {cmd::kMailTestRun, "&Mail", "&Test Run", "Run every message through the processor without sending", Main,
       "wxART_TICK_MARK"},
      {cmd::kMailStop, "&Mail", "Stop &run", "Stop the run in progress", Main, "wxART_CROSS_MARK"},
      {0, "&Mail", "", "", None, "", ItemKind::Separator},
      {cmd::kMailInsertField, "&Mail", "Insert &Field\tCtrl+D", "Insert a data field at the caret", Edit,
       "wxART_ADD_BOOKMARK"},
      {cmd::kMailInsertIf, "&Mail", "Insert &IF\tCtrl+I", "Insert a conditional block at the caret", None, ""},
      {cmd::kMailAttachFile, "&Mail", "&Attach File\tCtrl+E", "Insert an attachment statement at the caret", None,
       ""},
      {0, "&Mail", "", "", None, "", ItemKind::Separator},
      {cmd::kMailListRestrictions, "&Mail", "&List Restrictions...", "Choose include and exclude lists", None, ""},
      {cmd::kMailMergeInfo, "&Mail", "&Mail merge information...", "Change the message information", None, ""},
      {cmd::kMailProcessResults, "&Mail", "&Process results...", "Process the results of a run", None, ""},
      {0, "&Mail", "", "", None, "", ItemKind::Separator},
      {cmd::kMailOptions, "&Mail", "Program &options...", "Change the program options", None, ""},

      {cmd::kDbRefresh, "&Database", "&Refresh Database\tCtrl+R", "Read the data source again", Main,
       "wxART_REDO"},
      {cmd::kDbFieldTypes, "&Database", "Field &Types...\tCtrl+T", "Set the types of the data fields", None, ""},
      {cmd::kDbFilter, "&Database", "Set &Filter...", "Choose which records receive the message", None, ""},
      {cmd::kDbChange, "&Database", "&Change...", "Change the data source of the merge", None, ""},

      {cmd::kToolsRelayConfig, "&Tools", "Launch SMTP &Config...", "Start the relay configuration program", None,
       ""},
      {cmd::kToolsChecker, "&Tools", "Launch &Ravelin...", "Start the bounce checker", None, ""},
      {cmd::kToolsScheduler, "&Tools", "Launch Sch&eduler", "Start the scheduler", None, ""},

      {cmd::kHelpIndex, "&Help", "&Contents\tF1", "List Help topics", None, "wxART_HELP_BOOK"},
      {cmd::kHelpGettingStarted, "&Help", "&Getting started...", "Open the getting-started web page", None, ""},
      {cmd::kHelpSupport, "&Help", "&Support...", "Open the support web page", None, ""},
      {0, "&Help", "", "", None, "", ItemKind::Separator},
      {cmd::kAppAbout, "&Help", "&About Korvo Mailer...",
       "Display program information, version number and copyright", Main, "wxART_HELP"},
  };
  return table;
}

const CommandSpec* FindCommand(int id) {
  // The separators all have id 0; without this test a search for 0 would return the first
  // separator of the File menu as if it were a command.
  if (id == 0) return nullptr;
  for (const CommandSpec& c : CommandTable()) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::vector<std::string> MenuTitles() {
  std::vector<std::string> titles;
  for (const CommandSpec& c : CommandTable()) {
    // A title is taken when it is first met, so the result runs &File, &Edit, &View, &Mail,
    // &Database, &Tools, &Help. Separator rows are looked at too but add nothing, since a command
    // of the same menu comes before each of them.
    if (std::find(titles.begin(), titles.end(), c.menu) == titles.end()) titles.push_back(c.menu);
  }
  return titles;
}

// Names each identifier instead of testing a range, so a free number such as 20150 does not count
// as an Edit command.
bool IsEditCommand(int id) {
  switch (id) {
    case cmd::kEditUndo: case cmd::kEditRedo: case cmd::kEditCut: case cmd::kEditCopy:
    case cmd::kEditPaste: case cmd::kEditClear: case cmd::kEditSelectAll: case cmd::kEditFind:
    case cmd::kEditFindNext: case cmd::kEditReplace: case cmd::kEditGoto:
      return true;
    default:
      return false;
  }
}

bool EditCommandEnabled(int id, bool projectOpen, IEditTarget* t) {
  // A null target has to be caught here, before kind() is called on it.
  if (!projectOpen || !t || !IsEditCommand(id)) return false;
  const bool editor = t->kind() == IEditTarget::Kind::Editor;
  const bool csv = t->kind() == IEditTarget::Kind::CsvEditor;
  switch (id) {
    case cmd::kEditUndo: return editor && t->CanUndo();
    case cmd::kEditRedo: return editor && t->CanRedo();
    // A message editor must confirm that it can cut, while a CSV editor is accepted without being
    // asked: for it `editor` is false, so CanCut is not called, and `csv` alone makes the result
    // true. Copy and Paste follow the same rule.
    case cmd::kEditCut: return (editor && t->CanCut()) || csv;
    case cmd::kEditCopy: return (editor && t->CanCopy()) || csv;
    case cmd::kEditPaste: return (editor && t->CanPaste()) || csv;
    // Clear depends on the kind of target alone; neither editor is asked whether there is a
    // selection.
    case cmd::kEditClear: return editor || csv;
    case cmd::kEditSelectAll: return editor && !t->TextEmpty();
    // The three search commands share one rule: a message editor that reports itself enabled. A
    // CSV editor has no search.
    case cmd::kEditFind:
    case cmd::kEditFindNext:
    case cmd::kEditReplace: return editor && t->Enabled();
    // Go to needs only a message editor, even one that is empty or not enabled.
    case cmd::kEditGoto: return editor;
    default: return false;
  }
}

bool RouteEditCommand(int id, bool projectOpen, IEditTarget* t) {
  // The rule is applied at the moment of the call, so callers need not check first. Passing it
  // also proves that `t` is not null for the lines below.
  if (!EditCommandEnabled(id, projectOpen, t)) return false;
  const bool editor = t->kind() == IEditTarget::Kind::Editor;
  using C = IEditTarget::EditorCommand;
  switch (id) {
    case cmd::kEditUndo: t->Undo(); break;
    case cmd::kEditRedo: t->Redo(); break;
    // Cut, Copy, Paste and Clear can arrive here for either kind of target. The other commands
    // reach a message editor only, because the enable rule refuses them for a CSV editor.
    case cmd::kEditCut: t->Cut(); break;
    case cmd::kEditCopy: t->Copy(); break;
    case cmd::kEditPaste: t->Paste(); break;
    case cmd::kEditClear: t->Clear(); break;
    case cmd::kEditSelectAll: if (editor) t->SelectAll(); break;
    // The search commands and Go to share one entry point and differ only in the value passed.
    case cmd::kEditFind: t->Execute(C::Find); break;
    case cmd::kEditFindNext: t->Execute(C::FindNext); break;
    case cmd::kEditReplace: t->Execute(C::Replace); break;
    case cmd::kEditGoto: t->Execute(C::Goto); break;
    default: return false;
  }
  // True means that the command was handed to the target, not that it changed anything: the
  // operations return no result.
  return true;
}

}  // namespace kv::mailer
