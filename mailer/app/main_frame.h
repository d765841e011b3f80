// The mailer's main window: menus and two tool bars from the command table,
// the status bar with its pane sets and clock, the tab container with the
// pages, the output bar, Edit command routing, and the engine's event sink
// whose feedback the run's windows show (mailer/views/run_windows.h). The
// frame binds controls only: the rules and texts are mailer/core's.
#pragma once
#include <wx/aui/aui.h>
#include <wx/docview.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <string>

#include "mailer/core/codepage_table.h"
#include "mailer/core/recent_files.h"
#include "mailer/core/send_feedback.h"
#include "mailer/document/session.h"
#include "mailer/views/props_bar.h"
#include "mailer/views/run_pacing.h"
#include "mailer/wizard/new_project.h"
#include "platform/com/types.h"

class wxNotebook;
class wxAuiToolBar;

namespace kv::mailer {

class WxPrompter;
class MailerStatusBar;
class OutputBar;
class RunWindows;
class TabPage;
class EditDataPage;
class PropsBarWindow;
class FieldListWindow;
class IInsertTarget;
class MailingCommands;
class LoopProbe;

// What the frame uses of the program besides the session.
struct FrameServices {
  kv::shared::SharedSettings* settings = nullptr;
  WxPrompter* prompter = nullptr;
  RecentFiles* recentFiles = nullptr;
  std::string rootPath;  // the relay's root folder (the Server Log's files)
  std::string programDir;  // the folder of the program and its companions
  // The code pages the converter knows (built at the first use).
  std::function<const CodePageTable&()> codePages;
  // What File New, Field Types and Mail merge information use of the program.
  std::function<NewProjectServices()> newProject;
  // Opens a project as the document; false when it did not open.
  std::function<bool(const std::string& path)> openProject;
};

class MainFrame final : public wxDocParentFrame {
 public:
  MainFrame(wxDocManager* manager, document::Session& session, FrameServices services);
  ~MainFrame() override;

  // Shown maximised; where no window manager maximises, sized to the
  // display's work area.
  void ShowMaximised();
  void UpdateTitle();
  // The views show the project again; `sameProject` when they showed it
  // before (the editors keep their undo history then).
  void DocumentChanged(bool sameProject = false);
  // The recipient-field list of the properties bar filled with the
  // source's field names; while the record set is closed it keeps what it
  // holds.
  void RefillRecipientFields();
  // The File menu's recent-files entries, from the list.
  void RefreshRecentFiles();
  // The hand-off's raise: restore, bring to the front, focus.
  void BringToFront();

  TabPage* ActivePage() const;
  void SetEditDataPage(bool present);
  // The "Edit data" page while the data source is a CSV file, else null.
  EditDataPage* editDataPage() const { return editData_; }
  // The Plain and HTML pages' texts into the project (before a save).
  HRESULT SaveEditorTexts();
  PropsBarWindow* propertiesBar() const { return props_; }
  // The properties bar shows the project's values and is enabled while a
  // message editor is the active page.
  void SyncPropertiesBar();
  views::ActiveView ActiveViewKind() const;
  MailingCommands* mailing() const { return mailing_.get(); }
  OutputBar* outputBar() const { return output_; }
  MailerStatusBar* statusBar() const { return status_; }

 private:
  // The document the frame shows, or null.
  wxDocument* CurrentDocument() const { return m_docManager ? m_docManager->GetCurrentDocument() : nullptr; }
  void BuildMenus();
  void BuildToolbars();
  void BuildPages();
  void ConnectEvents();
  void DisconnectEvents();
  void ShowOutputBar();
  void RefreshPreviewIfActive();
  // Whether the frame's area to repaint lies wholly under a shown log window.
  bool RepaintCoveredByLog() const;
  void OnEditCommand(wxCommandEvent& e);
  void OnEditUpdate(wxUpdateUIEvent& e);
  void OnViewBar(wxCommandEvent& e);
  void OnViewBarUpdate(wxUpdateUIEvent& e);
  void OnIdleUpdate(wxIdleEvent& e);
  void OnPaneDoubleClick(int paneId);
  void OnClose(wxCloseEvent& e);
  void BindMailingCommands();
  void BindInsertCommands();
  void ShowFieldList();
  bool ProjectOpen() const;
  void OnRecentFile(size_t index);

  document::Session& session_;
  FrameServices services_;
  int subscription_ = 0;
  wxAuiManager aui_;
  // Above the docking manager on the frame: repaints hidden under a log
  // window stop there (RepaintCoveredByLog).
  wxEvtHandler coveredPaint_;
  MailerStatusBar* status_ = nullptr;
  wxNotebook* tabs_ = nullptr;
  EditDataPage* editData_ = nullptr;
  OutputBar* output_ = nullptr;
  wxPanel* propertiesBar_ = nullptr;
  PropsBarWindow* props_ = nullptr;
  // The floating field list, made at the first Insert Field and kept.
  FieldListWindow* fieldList_ = nullptr;
  std::unique_ptr<IInsertTarget> fieldTarget_;
  wxMenu* fileMenu_ = nullptr;
  wxMenuItem* recentSeparator_ = nullptr;
  wxAuiToolBar* mainBar_ = nullptr;
  wxAuiToolBar* editBar_ = nullptr;
  std::unique_ptr<MailingCommands> mailing_;
  std::unique_ptr<LoopProbe> probe_;  // the benchmark's, when asked for
  wxTimer clock_;
  views::IdlePacer idlePacer_;

  EngineRunInfo runInfo_;
  std::unique_ptr<RunWindows> run_;
  std::unique_ptr<SendFeedback> feedback_;
  ComPtr<SendEventSink> sink_;
  DWORD cookie_ = 0;
  bool torn_down_ = false;
};

}  // namespace kv::mailer
