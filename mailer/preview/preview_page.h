// The Preview page: the current record's message as a run would compose
// it (the merged plain body, the merged HTML in a web view, the attachment
// list), the record navigation with the filter skip, and Send This Message.
// The rules are mailer/preview's; this page binds them to controls.
#pragma once
#include <functional>
#include <memory>

#include "mailer/core/codepage_table.h"
#include "mailer/preview/preview.h"
#include "mailer/document/prompts.h"
#include "mailer/document/session.h"
#include "mailer/ui/tab_page.h"
#include "mailer/views/props_bar.h"
#include "platform/com/types.h"
#include "shared/sending_settings.h"

class wxButton;
class wxCheckBox;
class wxListCtrl;
class wxNotebook;
class wxSplitterWindow;
class wxStaticText;
class wxTextCtrl;
class wxWebView;

namespace kv::mailer {

class OutputBar;
class PropsBarWindow;
struct NavigationGuard;

// What the page needs of the program and the main window.
struct PreviewPageHooks {
  IPrompter* prompter = nullptr;
  kv::shared::SharedSettings* settings = nullptr;
  std::function<const CodePageTable&()> codePages;
  // The owner of the page's dialogs.
  wxWindow* dialogParent = nullptr;
  std::function<OutputBar*()> outputBar;
  std::function<PropsBarWindow*()> propertiesBar;
  // The Plain and HTML pages' texts into the project.
  std::function<HRESULT()> saveEditorTexts;
  std::function<views::ActiveView()> activeView;
  std::function<void()> showProgress;
  // The client set up for the current record only (Send This Message).
  std::function<bool()> configureSingleMessage;
};

class PreviewPage final : public TabPage {
 public:
  PreviewPage(wxWindow* parent, document::Session& session, PreviewPageHooks hooks);
  ~PreviewPage() override;

  // TabPage: activation renders (the first record, or the current one
  // while a run owns the cursor).
  void OnActivate() override;
  void OnDocumentChanged() override;

  // Renders the data source's current record.
  void Render();
  // The path of the HTML file the web view shows ("" before the first
  // record was rendered).
  const std::string& HtmlPath() const { return renderer_.HtmlPath(); }

 private:
  void BuildControls();
  // Makes the HTML view once (null when the toolkit has none).
  void EnsureWebView();
  void OnNavigate(preview::NavButton button);
  void OnGo();
  void OnSendThis();
  void OnLeave();
  void ShowNumber(long shown);
  void ShowRecordNumber();
  void ShowRecordCount();
  void ShowPlain(const preview::RenderResult& r);
  void ShowHtml(const std::string& path);
  void ShowAttachments(const preview::RenderResult& r);
  void ShowMergedHeader();
  void EnableNavigation(bool enable);
  void FitColumns();
  // The properties bar and the output bar (null while the frame has none).
  PropsBarWindow* Bar() const;
  OutputBar* Output() const;
  Answer Message(const std::string& text, MsgButtons buttons, MsgIcon icon) const;

  document::Session& session_;
  PreviewPageHooks hooks_;
  preview::PreviewRenderer renderer_;
  // The address the web view may show (the preview file), shared with its
  // navigation handlers.
  std::shared_ptr<NavigationGuard> navigation_;
  wxSplitterWindow* splitter_ = nullptr;
  wxNotebook* bodies_ = nullptr;
  wxTextCtrl* plain_ = nullptr;
  wxWebView* web_ = nullptr;
  bool webTried_ = false;
  wxListCtrl* attachments_ = nullptr;
  wxButton* first_ = nullptr;
  wxButton* prev_ = nullptr;
  wxButton* next_ = nullptr;
  wxButton* last_ = nullptr;
  wxTextCtrl* number_ = nullptr;
  wxButton* go_ = nullptr;
  wxStaticText* count_ = nullptr;
  wxButton* send_ = nullptr;
  wxCheckBox* skip_ = nullptr;
  bool active_ = false;
  bool sashPlaced_ = false;
};

}  // namespace kv::mailer
