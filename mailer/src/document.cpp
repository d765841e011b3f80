#include "mailer/src/document.h"

#include "mailer/core/startup.h"
#include "mailer/src/app.h"
#include "mailer/src/main_frame.h"
#include "mailer/src/wx_prompter.h"
#include "mailer/src/wx_text.h"
#include "platform/com/bstr.h"

namespace kv::mailer {

wxIMPLEMENT_DYNAMIC_CLASS(MailerDocument, wxDocument);
wxIMPLEMENT_DYNAMIC_CLASS(MailerView, wxView);

namespace {
MainFrame* Frame() { return dynamic_cast<MainFrame*>(wxGetApp().GetTopWindow()); }

bool Report(HRESULT hr) {
  if (SUCCEEDED(hr)) return true;
  wxGetApp().prompter().Message(EngineErrorText(hr), MsgButtons::Ok, MsgIcon::Error);
  return false;
}
}  // namespace

bool MailerDocument::OnNewDocument() {
  if (!Report(wxGetApp().project()->CreateNew(Bstr(u"")))) return false;
  if (!wxDocument::OnNewDocument()) return false;
  SetTitle("Untitled");
  UpdateAllViews();
  return true;
}

bool MailerDocument::OnCloseDocument() {
  wxGetApp().project()->Close();
  return wxDocument::OnCloseDocument();
}

bool MailerDocument::DoOpenDocument(const wxString& file) {
  return Report(wxGetApp().project()->Open(Bstr(kv::Utf8ToUtf16(Utf8(file)))));
}

bool MailerDocument::DoSaveDocument(const wxString& file) {
  return Report(wxGetApp().project()->Save(Bstr(kv::Utf8ToUtf16(Utf8(file)))));
}

bool MailerView::OnCreate(wxDocument*, long) {
  if (MainFrame* f = Frame()) SetFrame(f);
  Activate(true);
  return true;
}

void MailerView::OnUpdate(wxView*, wxObject*) {
  if (MainFrame* f = Frame()) f->DocumentChanged();
}

void MailerView::OnChangeFilename() {
  if (MainFrame* f = Frame()) f->UpdateTitle();
}

bool MailerView::OnClose(bool) {
  // The frame outlives every document: only the document closes here.
  if (GetDocument() && !GetDocument()->Close()) return false;
  Activate(false);
  SetFrame(nullptr);
  if (MainFrame* f = Frame()) f->DocumentChanged();
  return true;
}

}  // namespace kv::mailer
