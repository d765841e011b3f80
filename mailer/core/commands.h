// The main frame's commands: one table gives every menu and tool bar entry
// (identifier, menu, text, help, tool bar), and the enable rules of the Edit
// commands with their routing to the active editor live here, so the frame
// only builds its menus from the table and asks.
#pragma once
#include <string>
#include <vector>

namespace kv::mailer {

namespace cmd {
// Identifiers of the toolkit's menus must stay below 0x7FFF: the commands
// have their own range.
inline constexpr int kFirst = 20000;
// File
inline constexpr int kFileNew = 20001;
inline constexpr int kFileOpen = 20002;
inline constexpr int kFileSave = 20003;
inline constexpr int kFileSaveAs = 20004;
inline constexpr int kAppExit = 20005;
// The File menu's recent files: kFileRecent1 to kFileRecent1 + 3.
inline constexpr int kFileRecent1 = 20011;
// Edit
inline constexpr int kEditUndo = 20101;
inline constexpr int kEditRedo = 20102;
inline constexpr int kEditCut = 20103;
inline constexpr int kEditCopy = 20104;
inline constexpr int kEditPaste = 20105;
inline constexpr int kEditClear = 20106;
inline constexpr int kEditSelectAll = 20107;
inline constexpr int kEditFind = 20108;
inline constexpr int kEditFindNext = 20109;
inline constexpr int kEditReplace = 20110;
inline constexpr int kEditGoto = 20111;
// View: show or hide one docking bar each
inline constexpr int kViewMainToolbar = 20201;
inline constexpr int kViewEditToolbar = 20202;
inline constexpr int kViewPropertiesBar = 20203;
inline constexpr int kViewOutputBar = 20204;
// Mail
inline constexpr int kMailSend = 20301;
inline constexpr int kMailTestRun = 20302;
inline constexpr int kMailStop = 20303;
inline constexpr int kMailListRestrictions = 20304;
inline constexpr int kMailMergeInfo = 20305;
inline constexpr int kMailProcessResults = 20306;
inline constexpr int kMailOptions = 20307;
// The message editors' insert commands (the properties bar's buttons too).
inline constexpr int kMailInsertField = 20320;
inline constexpr int kMailInsertIf = 20321;
inline constexpr int kMailAttachFile = 20322;
// Database
inline constexpr int kDbRefresh = 20401;
inline constexpr int kDbFieldTypes = 20402;
inline constexpr int kDbFilter = 20403;
inline constexpr int kDbChange = 20404;
// Tools: the companion programs
inline constexpr int kToolsRelayConfig = 20501;
inline constexpr int kToolsChecker = 20502;
inline constexpr int kToolsScheduler = 20503;
// Help
inline constexpr int kHelpGettingStarted = 20903;
inline constexpr int kHelpSupport = 20904;
inline constexpr int kHelpIndex = 20901;
inline constexpr int kAppAbout = 20902;
inline constexpr int kLast = 29999;
}  // namespace cmd

enum class Toolbar { None, Main, Edit };
enum class ItemKind { Normal, Check, Separator };

struct CommandSpec {
  int id;
  std::string menu;      // "&File", "&Edit", ...
  std::string text;      // menu text with mnemonic and "\t" accelerator
  std::string help;      // status-bar help
  Toolbar toolbar;
  std::string art;       // the toolkit's stock art name for the tool bar and menu image
  ItemKind kind = ItemKind::Normal;
};

// Every entry in menu order; separators have id 0. Later commands are added
// to this table, in the menu where they belong.
const std::vector<CommandSpec>& CommandTable();
const CommandSpec* FindCommand(int id);
// The menus in order, by their titles.
std::vector<std::string> MenuTitles();

// What the Edit commands act on: the active message editor or the active CSV
// editor (or neither).
class IEditTarget {
 public:
  enum class Kind { Editor, CsvEditor };
  virtual ~IEditTarget() = default;
  virtual Kind kind() const = 0;
  // Editor state (only asked for Kind::Editor).
  virtual bool CanUndo() { return false; }
  virtual bool CanRedo() { return false; }
  virtual bool CanCut() { return false; }
  virtual bool CanCopy() { return false; }
  virtual bool CanPaste() { return false; }
  virtual bool TextEmpty() { return true; }
  virtual bool Enabled() { return false; }
  // Operations; the CSV editor implements Cut, Copy, Paste and Clear.
  virtual void Undo() {}
  virtual void Redo() {}
  virtual void Cut() {}
  virtual void Copy() {}
  virtual void Paste() {}
  virtual void Clear() {}
  virtual void SelectAll() {}
  enum class EditorCommand { Find, FindNext, Replace, Goto };
  virtual void Execute(EditorCommand) {}
};

// True for the Edit command identifiers of the table above.
bool IsEditCommand(int id);
// The Edit command's enable rule; `target` is null when no editor is active.
bool EditCommandEnabled(int id, bool projectOpen, IEditTarget* target);
// Runs an Edit command on the target when it is enabled; false otherwise.
bool RouteEditCommand(int id, bool projectOpen, IEditTarget* target);

}  // namespace kv::mailer
