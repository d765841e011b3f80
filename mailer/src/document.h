// The one document type: a project held by the application's single
// KvProject, and the view that ties it to the main frame.
#pragma once
// Before any toolkit header: GLib defines TRUE and FALSE as macros.
#include "platform/com/types.h"
#include <wx/docview.h>

namespace kv::mailer {

class MailerDocument final : public wxDocument {
 public:
  bool OnNewDocument() override;
  // The next new document takes the project as it is (File New made it
  // from the wizard's results) instead of an empty one.
  static void KeepProjectOnNextNew();
  bool OnCloseDocument() override;
  bool OnSaveDocument(const wxString& file) override;
  // Save As with the mailer's proposed name and file dialog.
  bool SaveAs() override;
  // The editors' texts into the project.
  HRESULT SaveEditorTexts();

 protected:
  bool DoOpenDocument(const wxString& file) override;
  bool DoSaveDocument(const wxString& file) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(MailerDocument);
};

class MailerView final : public wxView {
 public:
  bool OnCreate(wxDocument* doc, long flags) override;
  void OnDraw(wxDC*) override {}
  void OnUpdate(wxView* sender, wxObject* hint) override;
  void OnChangeFilename() override;
  bool OnClose(bool deleteWindow) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(MailerView);
};

}  // namespace kv::mailer
