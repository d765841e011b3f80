/*
 * Ties the wxWidgets document/view framework to the single session behind the hooks. A document
 * holds no project data: new, open, save and close all go to the session, and failures are shown
 * through the prompter. The template passes its hooks to each document it creates, and a view
 * reaches them through its document. The modified flag exists in both the session and the
 * framework, and changes on either side are carried to the other.
 */
#include "mailer/app/document.h"

#include <wx/utils.h>

#include <fstream>
#include <utility>

#include "mailer/core/checks.h"
#include "mailer/document/prompts.h"
#include "mailer/core/startup.h"
#include "mailer/core/texts.h"
#include "mailer/document/document_rules.h"
#include "mailer/document/legacy_archive.h"
#include "mailer/document/legacy_import.h"
#include "shared/wx/text.h"
#include "platform/com/bstr.h"

namespace kv::mailer {

wxIMPLEMENT_DYNAMIC_CLASS(MailerDocument, wxDocument);
wxIMPLEMENT_DYNAMIC_CLASS(MailerView, wxView);

MailerTemplate::MailerTemplate(wxDocManager* manager, DocumentHooks& hooks)
    : wxDocTemplate(manager, "Korvo Mailer Files (*.kvq)", "*.kvq", "", texts::kProjectExt, texts::kProjectFileTypeId,
                    texts::kProjectTypeName, CLASSINFO(MailerDocument), CLASSINFO(MailerView)),
      hooks_(hooks) {}

// Overrides creation through the class info, which could only use a default constructor and so
// could not pass the hooks.
wxDocument* MailerTemplate::DoCreateDocument() { return new MailerDocument(hooks_); }

wxView* MailerTemplate::DoCreateView() { return new MailerView; }

MailerDocument::MailerDocument(DocumentHooks& hooks) : hooks_(&hooks) {
  // The session's modified flag is the document's.
  subscription_ = hooks_->session->Subscribe([this](document::SessionChange c) {
    // Calls the base version on purpose: the override would set the session's flag again from
    // within its own notification.
    if (c == document::SessionChange::Modified) wxDocument::Modify(hooks_->session->modified());
  });
}

MailerDocument::~MailerDocument() {
  // The callback captures this document, so it has to be removed before the object goes away.
  if (hooks_ && hooks_->session) hooks_->session->Unsubscribe(subscription_);
}

void MailerDocument::Modify(bool modified) {
  if (!hooks_) return wxDocument::Modify(modified);
  hooks_->session->SetModified(modified);
  wxDocument::Modify(modified);
}

bool MailerDocument::Report(HRESULT hr) {
  // SUCCEEDED accepts every non-negative code, so S_FALSE passes without a message.
  if (SUCCEEDED(hr)) return true;
  if (hooks_ && hooks_->prompter) hooks_->prompter->Message(EngineErrorText(hr), MsgButtons::Ok, MsgIcon::Error);
  return false;
}

bool MailerDocument::OnNewDocument() {
  // Reads and clears the request in one step, before anything can fail, so it applies to one New
  // only.
  const bool keep = std::exchange(hooks_->keepProjectOnNextNew, false);
  if (keep) {
    hooks_->session->Adopted();
  } else if (!Report(hooks_->session->CreateNew())) {
    return false;
  }
  if (!wxDocument::OnNewDocument()) return false;
  SetTitle("Untitled");
  UpdateAllViews();
  return true;
}

bool MailerDocument::OnCloseDocument() {
  // The session closes first. The base call then ends in Modify(false), which through the override
  // clears the session's flag too.
  hooks_->session->Close();
  return wxDocument::OnCloseDocument();
}

void MailerDocument::UpdateAllViews(wxView*, wxObject*) {
  // The one way the views show the project again: the session stores what
  // the editors hold first.
  Report(hooks_->session->ReloadViews());
}

namespace {
// True when the file starts with the legacy archive's magic.
bool StartsLegacy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t head[8] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // A file shorter than 8 bytes, or one that cannot be opened, fails the count: 5 bytes read is
  // not 8. It then takes the normal path, where the session's Open reports the error.
  return in.gcount() == static_cast<std::streamsize>(sizeof head) && document::IsLegacyArchive(head);
}
}  // namespace

bool MailerDocument::DoOpenDocument(const wxString& file) {
  document::Session& session = *hooks_->session;
  const std::string path = wxui::FromWx(file);
  if (StartsLegacy(path)) {
    document::LegacyImportEnv env;
    env.charset = document::AnsiWebCharset();
    const document::ImportResult r = document::ImportLegacyFile(session, path, env);
    if (r.ok()) {
      session.Adopted();
      if (hooks_->fileUsed) hooks_->fileUsed(path);
      return true;
    }
    hooks_->prompter->Message(kv::Utf16ToUtf8(r.message), MsgButtons::Ok, MsgIcon::Error);
    // With the members in and only the data source missing, the project
    // stays open as far as it was read; a refused archive leaves it closed.
    const bool keep = r.status == document::ImportResult::Status::SourceFailed;
    if (keep) session.Adopted();
    // A project kept after a failed data source counts as opened, but is not passed to fileUsed.
    return keep;
  }
  if (!Report(session.Open(kv::Utf8ToUtf16(path)))) return false;
  if (hooks_->fileUsed) hooks_->fileUsed(path);
  if (session.TrackedExcelRange()) {
    EngineWorkbookRange source(session);
    if (CheckExcelRange(source, false, *hooks_->prompter).applied) Modify(true);
  }
  return true;
}

HRESULT MailerDocument::SaveEditorTexts() { return hooks_->session->StoreTexts(); }

bool MailerDocument::DoSaveDocument(const wxString& file) {
  // The engine writes the project file whole (temporary file, then rename):
  // a failed save leaves the previous file as it was.
  return Report(hooks_->session->Save(kv::Utf8ToUtf16(wxui::FromWx(file))));
}

bool MailerDocument::OnSaveDocument(const wxString& file) {
  // Runs before the save, so the folder is stored even when the save then fails.
  if (hooks_->storeLastDir) hooks_->storeLastDir();
  return wxDocument::OnSaveDocument(file);
}

bool MailerDocument::SaveAs() {
  FileQuestion q;
  q.open = false;
  q.defaultExt = "kvq";
  q.fileName = kv::Utf16ToUtf8(document::ProposedSaveName(kv::Utf8ToUtf16(wxui::FromWx(GetFilename())),
                                                      kv::Utf8ToUtf16(wxui::FromWx(GetTitle())), true));
  q.filter = kv::Utf16ToUtf8(std::u16string(document::kProjectFileFilter)) + "||";
  q.overwritePrompt = true;
  const auto chosen = hooks_->prompter->AskFile(q);
  if (!chosen) return false;
  wxBusyCursor wait;
  // Name, title and modified flag change only after the file is written, so a failed save leaves
  // the document under its old name and still modified.
  if (!OnSaveDocument(wxui::ToWx(*chosen))) return false;
  SetFilename(wxui::ToWx(*chosen), true);
  SetTitle(wxFileNameFromPath(wxui::ToWx(*chosen)));
  Modify(false);
  if (hooks_->fileUsed) hooks_->fileUsed(*chosen);
  UpdateAllViews();
  return true;
}

namespace {
DocumentHooks* HooksOf(wxDocument* doc) {
  // The cast gives null for a null document or one of another class, so callers test the result.
  auto* d = dynamic_cast<MailerDocument*>(doc);
  return d ? &d->hooks() : nullptr;
}
}  // namespace

bool MailerView::OnCreate(wxDocument* doc, long) {
  if (DocumentHooks* h = HooksOf(doc); h && h->frame) SetFrame(h->frame);
  Activate(true);
  return true;
}

void MailerView::OnChangeFilename() {
  // The base version is not called, as it would put the document's name in the frame's title
  // itself.
  if (DocumentHooks* h = HooksOf(GetDocument()); h && h->titleChanged) h->titleChanged();
}

bool MailerView::OnClose(bool) {
  // The frame outlives every document: only the document closes here.
  if (GetDocument() && !GetDocument()->Close()) return false;
  Activate(false);
  // Only lets go of the shared frame. A refused close has already returned above, leaving the view
  // active and attached.
  SetFrame(nullptr);
  return true;
}

}  // namespace kv::mailer
