// The open mailing without a window: the program's project, sending client,
// script manager and the project's data provider, the typed operations the
// windows ask for, and the changes they subscribe to. The document, the
// frame, the wizard and the commands hold a reference to it; none of them
// keeps an engine object of its own.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"

namespace kv::mailer::document {

// What changed; each listener hears every change.
enum class SessionChange {
  Opened,         // a project was created or opened
  Closed,         // the project was closed
  SourceChanged,  // the data source was replaced or read again
  FieldsChanged,  // the source's field names may differ from before
  TextsChanged,   // the views show the project again (its texts included)
  Modified,       // the project differs from its file (see Session::modified)
};

class Session {
 public:
  // Takes a reference on each object; the client and the script manager may
  // be null (the program ends before it needs them).
  Session(IKvProject* project, IKvSmtpClient* client, IKvScriptManager* scripts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  IKvProject* project() const { return project_.get(); }
  IKvSmtpClient* client() const { return client_.get(); }
  IKvScriptManager* scripts() const { return scripts_.get(); }
  void SetScripts(IKvScriptManager* scripts) { scripts_ = ComPtr<IKvScriptManager>(scripts); }
  // The project's data provider; null without one.
  ComPtr<IKvDataProvider> provider() const;
  // Closes the project and lets the objects go; safe to call twice.
  void Release();

  // ---- changes -----------------------------------------------------------
  using Listener = std::function<void(SessionChange)>;
  // Returns a key for Unsubscribe.
  int Subscribe(Listener listener);
  void Unsubscribe(int key);

  // ---- the project ---------------------------------------------------------
  bool IsOpen() const;
  // The project has a data provider.
  bool HasSource() const { return provider() != nullptr; }
  // An empty project ("untitled" when `name` is empty).
  HRESULT CreateNew(std::u16string_view name = u"");
  HRESULT Open(std::u16string_view path);
  // Stores the editors' texts, writes the project file (the engine writes a
  // temporary file, then renames it) and a CSV source's data.
  HRESULT Save(std::u16string_view path);
  void Close();
  // The project was made elsewhere (the legacy import, the wizard's File
  // New): the views are to show it as a newly opened one.
  void Adopted();

  bool modified() const { return modified_; }
  void SetModified(bool modified);

  // ---- the message texts -----------------------------------------------------
  // Who holds the texts while the user edits them: writes them into the
  // project. The main window sets it; without one StoreTexts does nothing.
  void SetTextKeeper(std::function<HRESULT()> keeper) { keeper_ = std::move(keeper); }
  // The editors' texts into the project, when the editors show this
  // project (after an open they show the old one until the views reload).
  HRESULT StoreTexts();
  // The views show the project again. The editors' texts go into the
  // project first, so that nothing typed is lost; then TextsChanged.
  HRESULT ReloadViews();
  // True while the editors show this project's texts.
  bool editorsLoaded() const { return editorsLoaded_; }

  // ---- the data source ---------------------------------------------------------
  int32_t SourceType() const;  // dtCsv, dtDXl, ...; -1 without a provider
  bool IsDbOpen() const;
  bool IsRstOpen() const;
  long RecordCount() const;  // 0 while the record set is closed
  // A workbook opened directly whose table is a tracked range.
  bool TrackedExcelRange() const;
  // The source's field names; nullopt while its record set is closed.
  std::optional<std::vector<std::u16string>> FieldNames() const;
  // Reads the source again (the provider's Refresh): SourceChanged and
  // FieldsChanged.
  HRESULT RefreshSource();
  // Closes the current provider's record set and database and hands
  // `next` to the project: SourceChanged and FieldsChanged.
  HRESULT ReplaceSource(IKvDataProvider* next);
  // Writes a CSV source's data to its file.
  HRESULT SaveCsv();
  // Columns were added, renamed or deleted in the source: FieldsChanged.
  void FieldsEdited();

  // ---- project values ------------------------------------------------------------
  std::u16string RecipientField() const;
  HRESULT SetRecipientField(std::u16string_view name);
  std::u16string ProjectId() const;
  std::u16string Charset() const;
  // The project's Reply-To address ("" without one).
  std::u16string ReplyToEmail() const;
  std::u16string ScriptLanguage() const;
  // The script languages the script manager offers, in its order.
  HRESULT ScriptLanguages(std::vector<std::u16string>* names) const;
  // The record filter expression.
  HRESULT Filter(std::u16string* filter) const;
  HRESULT SetFilter(std::u16string_view filter);
  bool EncodeHeaders() const;
  // The project's message bodies ("" without a project).
  std::u16string PlainText() const;
  std::u16string HtmlText() const;
  HRESULT StorePlainText(std::u16string_view text);
  HRESULT StoreHtmlText(std::u16string_view text);

  // ---- runs ------------------------------------------------------------------------
  bool IsSending() const;
  // The address every message of a test run goes to.
  HRESULT SetTestEmail(std::u16string_view address);
  HRESULT StartRun(bool testRun);
  HRESULT StopRun();

 private:
  void Notify(SessionChange change);
  // A text property of the project ("" without a project or an answer).
  std::u16string ProjectText(HRESULT (IKvProject::*get)(Bstr*)) const;

  ComPtr<IKvProject> project_;
  ComPtr<IKvSmtpClient> client_;
  ComPtr<IKvScriptManager> scripts_;
  std::function<HRESULT()> keeper_;
  std::map<int, Listener> listeners_;
  int nextKey_ = 1;
  bool modified_ = false;
  bool editorsLoaded_ = false;
};

}  // namespace kv::mailer::document
