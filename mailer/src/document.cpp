/*
 * Connects the wxWidgets document and view framework to the one project held by the application,
 * so opening, saving and closing a document act on that shared object and not on data of the
 * document's own. Failed engine calls are mostly shown to the user and turned into false, which
 * makes the framework give up the step. A flag on the application carries a project prepared in
 * advance across the change from the old document to the new one. The view owns no window: it
 * passes changes on to the main frame.
 */
#include "mailer/src/document.h"

#include <unistd.h>
#include <wx/utils.h>

#include <climits>
#include <fstream>

#include "mailer/core/checks.h"
#include "mailer/core/startup.h"
#include "mailer/docs/document_rules.h"
#include "mailer/docs/legacy_archive.h"
#include "mailer/docs/legacy_import.h"
#include "mailer/src/app.h"
#include "mailer/src/main_frame.h"
#include "mailer/src/wx_prompter.h"
#include "mailer/src/wx_text.h"
#include "platform/com/bstr.h"

namespace kv::mailer {

wxIMPLEMENT_DYNAMIC_CLASS(MailerDocument, wxDocument);
wxIMPLEMENT_DYNAMIC_CLASS(MailerView, wxView);

namespace {
// Null when there is no top window or it is of another type, so callers test the result.
MainFrame* Frame() { return dynamic_cast<MainFrame*>(wxGetApp().GetTopWindow()); }

// True for any success code. On failure the user has already seen the message when this returns
// false, so callers just return.
bool Report(HRESULT hr) {
  if (SUCCEEDED(hr)) return true;
  wxGetApp().prompter().Message(EngineErrorText(hr), MsgButtons::Ok, MsgIcon::Error);
  return false;
}
}  // namespace

bool MailerDocument::OnNewDocument() {
  MailerApp& app = wxGetApp();
  const bool prepared = app.newProjectPrepared();
  // Cleared before anything can fail, so a prepared project counts for one New only.
  app.setNewProjectPrepared(false);
  // A prepared project skips CreateNew, which would replace its contents with an empty project.
  if (!prepared && !Report(app.project()->CreateNew(Bstr(u"")))) return false;
  if (!wxDocument::OnNewDocument()) return false;
  // Set after the base call, which gives the document a default title of its own.
  SetTitle("Untitled");
  UpdateAllViews();
  return true;
}

bool MailerDocument::OnCloseDocument() {
  // While the flag is set, the shared project already holds the next document's contents, so
  // closing the old document must leave it open. OnNewDocument clears the flag afterwards.
  if (!wxGetApp().newProjectPrepared()) wxGetApp().project()->Close();
  return wxDocument::OnCloseDocument();
}

namespace {
ComPtr<IKvDataProvider> Provider() {
  ComPtr<IKvDataProvider> dp;
  if (FAILED(wxGetApp().project()->get_DataProvider(dp.ReleaseAndGetAddressOf()))) return nullptr;
  return dp;
}

// `v` by reference: it is read after the getter that fills it has run.
bool IsTrue(HRESULT hr, const VARIANT_BOOL& v) { return SUCCEEDED(hr) && v == VARIANT_TRUE; }

// True when the file starts with the legacy archive's magic.
bool StartsLegacy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t head[8] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // A file that cannot be opened or has fewer than 8 bytes fails the count and is left to the
  // normal open, which reports any error.
  return in.gcount() == static_cast<std::streamsize>(sizeof head) && docs::IsLegacyArchive(head);
}
}  // namespace

bool MailerDocument::DoOpenDocument(const wxString& file) {
  IKvProject* project = wxGetApp().project();
  const std::string path = Utf8(file);
  // The format is chosen by content, not by file extension.
  if (StartsLegacy(path)) {
    docs::LegacyImportEnv env;
    env.charset = docs::AnsiWebCharset();
    const docs::ImportResult r = docs::ImportLegacyFile(project, path, env);
    if (r.ok()) return true;
    wxGetApp().prompter().Message(kv::Utf16ToUtf8(r.message), MsgButtons::Ok, MsgIcon::Error);
    // With the members in and only the data source missing, the project
    // stays open as far as it was read; a refused archive leaves it closed.
    return r.status == docs::ImportResult::Status::SourceFailed;
  }
  if (!Report(project->Open(Bstr(kv::Utf8ToUtf16(path))))) return false;
  if (auto dp = Provider()) {
    int32_t type = 0;
    VARIANT_BOOL range = VARIANT_FALSE, track = VARIANT_FALSE;
    // The range is checked only for a workbook source with both range settings on. A getter that
    // fails counts as off and does not stop the open.
    if (SUCCEEDED(dp->get_DatabaseType(&type)) && type == dtDXl && IsTrue(dp->get_xlTableAsRange(&range), range) &&
        IsTrue(dp->get_xlTrackRange(&track), track)) {
      EngineWorkbookRange source(dp.get());
      // What was applied is not in the project file yet, so the document is marked as changed.
      if (CheckExcelRange(source, false, wxGetApp().prompter()).applied) Modify(true);
    }
  }
  return true;
}

HRESULT MailerDocument::SaveEditorTexts() {
  // The Plain page's text into PlainText, the HTML page's into HtmlText.
  MainFrame* f = Frame();
  // Without a main frame there are no editors to read, and the save goes on.
  return f ? f->SaveEditorTexts() : S_OK;
}

bool MailerDocument::DoSaveDocument(const wxString& file) {
  IKvProject* project = wxGetApp().project();
  // Must come before Save, or text still held in the editors would be missing from the file.
  if (!Report(SaveEditorTexts())) return false;
  // The engine writes the project file whole (temporary file, then rename):
  // a failed save leaves the previous file as it was.
  if (!Report(project->Save(Bstr(kv::Utf8ToUtf16(Utf8(file)))))) return false;
  if (auto dp = Provider()) {
    int32_t type = 0;
    // Runs after the project file is written, so a failure here reports the save as failed
    // although that file is already updated.
    if (SUCCEEDED(dp->get_DatabaseType(&type)) && type == dtCsv && !Report(dp->csvSaveFile(Variant::Str(Bstr(u"")))))
      return false;
  }
  return true;
}

bool MailerDocument::OnSaveDocument(const wxString& file) {
  char cwd[PATH_MAX];
  // Stored before the save is tried, so it is kept even when the save fails.
  if (::getcwd(cwd, sizeof cwd)) wxGetApp().settings().WriteText(kv::shared::setting::LastDir, cwd);
  return wxDocument::OnSaveDocument(file);
}

bool MailerDocument::SaveAs() {
  FileQuestion q;
  q.open = false;
  q.defaultExt = "kvq";
  q.fileName = kv::Utf16ToUtf8(docs::ProposedSaveName(kv::Utf8ToUtf16(Utf8(GetFilename())),
                                                      kv::Utf8ToUtf16(Utf8(GetTitle())), true));
  q.filter = kv::Utf16ToUtf8(std::u16string(docs::kProjectFileFilter)) + "||";
  q.overwritePrompt = true;
  const auto chosen = wxGetApp().prompter().AskFile(q);
  // A cancelled dialog leaves the document as it was.
  if (!chosen) return false;
  wxBusyCursor wait;
  // The name, title and modified flag change only after a successful save, so a failed one keeps
  // the old name.
  if (!OnSaveDocument(Wx(*chosen))) return false;
  // Passing true notifies the views at once, before the new title is set. UpdateAllViews below
  // reaches the frame again when title and flag are in place.
  SetFilename(Wx(*chosen), true);
  SetTitle(wxFileNameFromPath(Wx(*chosen)));
  Modify(false);
  if (wxDocManager* m = GetDocumentManager()) m->AddFileToHistory(Wx(*chosen));
  UpdateAllViews();
  return true;
}

bool MailerView::OnCreate(wxDocument*, long) {
  // The view borrows the existing main frame instead of creating a window.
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
  // Deactivated and detached first, so the frame is told of the change when this view is no longer
  // the current one.
  Activate(false);
  SetFrame(nullptr);
  if (MainFrame* f = Frame()) f->DocumentChanged();
  return true;
}

}  // namespace kv::mailer
