// The one document type over the program's session (one project at a
// time), the view that ties it to the main frame, and the template that
// hands both what they need.
#pragma once
#include <wx/docview.h>

#include <functional>

#include "mailer/document/session.h"
#include "platform/com/types.h"

namespace kv::mailer {

class IPrompter;

// What the document and its view need from the program.
struct DocumentHooks {
  document::Session* session = nullptr;
  IPrompter* prompter = nullptr;
  // Where General\LastDir is written on a save.
  std::function<void()> storeLastDir;
  // The main frame, once it exists: the view's frame and its updates.
  wxFrame* frame = nullptr;
  std::function<void()> titleChanged;
  // A project file was opened or saved under a new name (the recent files).
  std::function<void(const std::string& path)> fileUsed;
  // The next new document takes the project as it is (File New made it
  // from the wizard's results) instead of an empty one; cleared by it.
  bool keepProjectOnNextNew = false;
};

class MailerTemplate final : public wxDocTemplate {
 public:
  MailerTemplate(wxDocManager* manager, DocumentHooks& hooks);
  wxDocument* DoCreateDocument() override;
  wxView* DoCreateView() override;

 private:
  DocumentHooks& hooks_;
};

class MailerDocument final : public wxDocument {
 public:
  MailerDocument() = default;
  explicit MailerDocument(DocumentHooks& hooks);
  ~MailerDocument() override;
  DocumentHooks& hooks() { return *hooks_; }
  void Modify(bool modified) override;
  bool OnNewDocument() override;
  bool OnCloseDocument() override;
  bool OnSaveDocument(const wxString& file) override;
  // Save As with the mailer's proposed name and file dialog.
  bool SaveAs() override;
  // The editors' texts into the project.
  HRESULT SaveEditorTexts();
  // The views show the project again; the editors' texts go into it first.
  void UpdateAllViews(wxView* sender = nullptr, wxObject* hint = nullptr) override;

 protected:
  bool DoOpenDocument(const wxString& file) override;
  bool DoSaveDocument(const wxString& file) override;

 private:
  bool Report(HRESULT hr);
  DocumentHooks* hooks_ = nullptr;
  int subscription_ = 0;
  wxDECLARE_DYNAMIC_CLASS(MailerDocument);
};

class MailerView final : public wxView {
 public:
  bool OnCreate(wxDocument* doc, long flags) override;
  void OnDraw(wxDC*) override {}
  // The frame hears the session's changes itself.
  void OnUpdate(wxView*, wxObject*) override {}
  void OnChangeFilename() override;
  bool OnClose(bool deleteWindow) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(MailerView);
};

}  // namespace kv::mailer
