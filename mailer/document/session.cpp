/*
 * Wraps the engine's project, client and script manager in typed calls and tells subscribers what
 * changed. Getters fall back to a neutral value when an object is absent or a call fails, while
 * most operations return an HRESULT, E_POINTER for an absent object. The data provider is fetched
 * from the project on each use, so a replaced source is seen at once. editorsLoaded_ guards the
 * texts: it is false from the moment another project comes in until ReloadViews, and StoreTexts
 * writes nothing meanwhile.
 */
#include "mailer/document/session.h"

#include "mailer/document/source_openers.h"

namespace kv::mailer::document {
namespace {

// `v` by reference: it is read after the getter that fills it has run.
bool Flag(HRESULT hr, const VARIANT_BOOL& v) { return SUCCEEDED(hr) && v == VARIANT_TRUE; }

}  // namespace

Session::Session(IKvProject* project, IKvSmtpClient* client, IKvScriptManager* scripts)
    : project_(project), client_(client), scripts_(scripts) {}

Session::~Session() = default;

// The project is closed while it is still held. Listeners are not told, and after this the calls
// act as they do without a project or client.
void Session::Release() {
  if (project_) project_->Close();
  keeper_ = nullptr;
  listeners_.clear();
  scripts_ = nullptr;
  client_ = nullptr;
  project_ = nullptr;
}

ComPtr<IKvDataProvider> Session::provider() const {
  ComPtr<IKvDataProvider> dp;
  // On success without a provider dp is still null, so callers need just the one null check.
  if (project_ && FAILED(project_->get_DataProvider(dp.ReleaseAndGetAddressOf()))) return nullptr;
  return dp;
}

int Session::Subscribe(Listener listener) {
  // Keys only count up, so a key that was unsubscribed does not come to name a later listener.
  const int key = nextKey_++;
  listeners_.emplace(key, std::move(listener));
  return key;
}

void Session::Unsubscribe(int key) { listeners_.erase(key); }

void Session::Notify(SessionChange change) {
  // A listener may subscribe or unsubscribe while it hears the change.
  const std::map<int, Listener> now = listeners_;
  // The lookup skips a listener removed by an earlier one during this same change. One added
  // meanwhile is not in the copy and first hears the next change. Keys are ordered, so listeners
  // are called in the order they subscribed.
  for (const auto& [key, listener] : now)
    if (listeners_.count(key)) listener(change);
}

// ---- the project -------------------------------------------------------------

bool Session::IsOpen() const {
  VARIANT_BOOL open = VARIANT_FALSE;
  return project_ && Flag(project_->get_IsProjectOpen(&open), open);
}

HRESULT Session::CreateNew(std::u16string_view name) {
  if (!project_) return E_POINTER;
  // Cleared before the engine call, so a text store in between cannot write the old project's
  // texts into the new one.
  editorsLoaded_ = false;
  const HRESULT hr = project_->CreateNew(Bstr(std::u16string(name)));
  if (SUCCEEDED(hr)) Adopted();
  return hr;
}

HRESULT Session::Open(std::u16string_view path) {
  if (!project_) return E_POINTER;
  // Whatever the outcome, the editors do not show the project that is open
  // afterwards until the views reload.
  editorsLoaded_ = false;
  const HRESULT hr = project_->Open(Bstr(std::u16string(path)));
  if (SUCCEEDED(hr)) Adopted();
  return hr;
}

void Session::Adopted() {
  // Cleared here too, because callers that made the project elsewhere come straight to this
  // method.
  editorsLoaded_ = false;
  Notify(SessionChange::Opened);
  Notify(SessionChange::SourceChanged);
  Notify(SessionChange::FieldsChanged);
  // Comes last, so that a modified mark set by listeners while they load the project does not
  // stay.
  SetModified(false);
}

// The texts go first, or the file would be written without the latest edits. The first failure
// ends the save: when the CSV step fails, the project file is already written. The modified flag
// is left to the caller.
HRESULT Session::Save(std::u16string_view path) {
  if (!project_) return E_POINTER;
  HRESULT hr = StoreTexts();
  if (FAILED(hr)) return hr;
  if (FAILED(hr = project_->Save(Bstr(std::u16string(path))))) return hr;
  if (SourceType() == dtCsv && FAILED(hr = SaveCsv())) return hr;
  return S_OK;
}

void Session::Close() {
  // Cleared before the project closes, so a listener that stores texts on Closed writes nothing.
  editorsLoaded_ = false;
  if (project_) project_->Close();
  Notify(SessionChange::Closed);
  SetModified(false);
}

void Session::SetModified(bool modified) {
  // Listeners hear only a real change of the flag; setting true twice notifies once.
  if (modified_ == modified) return;
  modified_ = modified;
  Notify(SessionChange::Modified);
}

// ---- the message texts ---------------------------------------------------------

HRESULT Session::StoreTexts() {
  // Nothing to store counts as success, so Save can go on without editors.
  if (!editorsLoaded_ || !keeper_ || !IsOpen()) return S_OK;
  return keeper_();
}

HRESULT Session::ReloadViews() {
  // Must come before TextsChanged, on which the views replace their texts with the project's.
  // After a fresh open editorsLoaded_ is still false, so this stores nothing and the old texts
  // stay out of the new project.
  const HRESULT hr = StoreTexts();
  Notify(SessionChange::TextsChanged);
  // From here on the editors hold this project's texts, and StoreTexts may write them back.
  editorsLoaded_ = true;
  return hr;
}

// ---- the data source -------------------------------------------------------------

int32_t Session::SourceType() const {
  auto dp = provider();
  int32_t type = -1;
  if (!dp || FAILED(dp->get_DatabaseType(&type))) return -1;
  return type;
}

bool Session::IsDbOpen() const {
  auto dp = provider();
  VARIANT_BOOL v = VARIANT_FALSE;
  return dp && Flag(dp->get_IsDbOpen(&v), v);
}

bool Session::IsRstOpen() const {
  auto dp = provider();
  VARIANT_BOOL v = VARIANT_FALSE;
  return dp && Flag(dp->get_IsRstOpen(&v), v);
}

long Session::RecordCount() const {
  auto dp = provider();
  LONG count = 0;
  // The count is asked for only while the record set is open; a failed call gives 0 as well.
  if (!dp || !IsRstOpen() || FAILED(dp->get_RecordCount(&count))) return 0;
  return count;
}

bool Session::TrackedExcelRange() const {
  auto dp = provider();
  VARIANT_BOOL range = VARIANT_FALSE, track = VARIANT_FALSE;
  // The range properties are read only for a dtDXl source, and both must be true.
  return dp && SourceType() == dtDXl && Flag(dp->get_xlTableAsRange(&range), range) &&
         Flag(dp->get_xlTrackRange(&track), track);
}

std::optional<std::vector<std::u16string>> Session::FieldNames() const {
  auto dp = provider();
  return document::FieldNames(dp.get());
}

HRESULT Session::RefreshSource() {
  auto dp = provider();
  if (!dp) return E_POINTER;
  const HRESULT hr = dp->Refresh();
  // A failed refresh may have closed the record set: the views look again.
  Notify(SessionChange::SourceChanged);
  Notify(SessionChange::FieldsChanged);
  return hr;
}

// The record set is closed before the database it was opened from. Listeners are told only once
// the project has accepted the new provider, so what they read comes from it.
HRESULT Session::ReplaceSource(IKvDataProvider* next) {
  if (!project_ || !next) return E_POINTER;
  if (auto old = provider()) {
    VARIANT_BOOL v = VARIANT_FALSE;
    if (Flag(old->get_IsRstOpen(&v), v)) old->CloseRst();
    if (Flag(old->get_IsDbOpen(&v), v)) old->CloseDb();
  }
  const HRESULT hr = project_->putref_DataProvider(next);
  if (FAILED(hr)) return hr;
  Notify(SessionChange::SourceChanged);
  Notify(SessionChange::FieldsChanged);
  return S_OK;
}

HRESULT Session::SaveCsv() {
  auto dp = provider();
  if (!dp) return E_POINTER;
  return dp->csvSaveFile(Variant::Str(Bstr(u"")));
}

void Session::FieldsEdited() { Notify(SessionChange::FieldsChanged); }

// ---- project values ------------------------------------------------------------------

std::u16string Session::ProjectText(HRESULT (IKvProject::*get)(Bstr*)) const {
  // `get` picks the property, so one body serves all the text getters. A failed call looks the
  // same as an empty text.
  Bstr text;
  if (!project_ || FAILED((project_.get()->*get)(&text))) return {};
  return std::u16string(text.str());
}

std::u16string Session::RecipientField() const { return ProjectText(&IKvProject::get_ReceiptDbField); }

// Like the other setters here, this does not mark the project modified; the caller does that.
HRESULT Session::SetRecipientField(std::u16string_view name) {
  if (!project_) return E_POINTER;
  return project_->put_ReceiptDbField(Bstr(std::u16string(name)));
}

std::u16string Session::ProjectId() const {
  Bstr id;
  // Stricter than ProjectText: the project must be open, not merely present.
  if (!IsOpen() || FAILED(project_->get_ProjectId(&id))) return {};
  return std::u16string(id.str());
}

HRESULT Session::Filter(std::u16string* filter) const {
  if (!project_ || !filter) return E_POINTER;
  Bstr text;
  const HRESULT hr = project_->get_Filter(&text);
  // Written only on success, so the caller's string survives a failed call.
  if (SUCCEEDED(hr)) *filter = std::u16string(text.str());
  return hr;
}

HRESULT Session::SetFilter(std::u16string_view filter) {
  if (!project_) return E_POINTER;
  return project_->put_Filter(Bstr(std::u16string(filter)));
}

std::u16string Session::ScriptLanguage() const { return ProjectText(&IKvProject::get_ScriptLanguage); }

HRESULT Session::ScriptLanguages(std::vector<std::u16string>* names) const {
  if (!scripts_ || !names) return E_POINTER;
  names->clear();
  IStrColl* raw = nullptr;
  const HRESULT hr = scripts_->get_Engines(&raw);
  if (FAILED(hr)) return hr;
  // The getter hands over a reference in the raw pointer; the ComPtr takes it and releases it on
  // return.
  auto engines = ComPtr<IStrColl>::Adopt(raw);
  LONG n = 0;
  if (engines) engines->get_Count(&n);
  // The collection counts from 1, so with n = 3 items 1, 2 and 3 are read. An item that fails is
  // left out, and the list may then be shorter than n.
  for (LONG i = 1; i <= n; ++i) {
    Bstr name;
    if (SUCCEEDED(engines->get_Item(i, &name))) names->push_back(std::u16string(name.str()));
  }
  return S_OK;
}

std::u16string Session::Charset() const { return ProjectText(&IKvProject::get_Charset); }

std::u16string Session::ReplyToEmail() const { return ProjectText(&IKvProject::get_ReplyToEmail); }

bool Session::EncodeHeaders() const {
  VARIANT_BOOL encode = VARIANT_TRUE;
  // True unless the project clearly answers otherwise: no project or a failed call also means
  // encoding.
  return !project_ || FAILED(project_->get_EncodeHeaders(&encode)) || encode == VARIANT_TRUE;
}

std::u16string Session::PlainText() const { return ProjectText(&IKvProject::get_PlainText); }

std::u16string Session::HtmlText() const { return ProjectText(&IKvProject::get_HtmlText); }

HRESULT Session::StorePlainText(std::u16string_view text) {
  if (!project_) return E_POINTER;
  return project_->put_PlainText(Bstr(std::u16string(text)));
}

HRESULT Session::StoreHtmlText(std::u16string_view text) {
  if (!project_) return E_POINTER;
  return project_->put_HtmlText(Bstr(std::u16string(text)));
}

// ---- runs ---------------------------------------------------------------------------------

bool Session::IsSending() const {
  VARIANT_BOOL sending = VARIANT_FALSE;
  return client_ && Flag(client_->get_IsSending(&sending), sending);
}

HRESULT Session::SetTestEmail(std::u16string_view address) {
  if (!client_) return E_POINTER;
  return client_->put_TestEmail(Bstr(std::u16string(address)));
}

HRESULT Session::StartRun(bool testRun) {
  if (!client_) return E_POINTER;
  return client_->SendMail(testRun ? VARIANT_TRUE : VARIANT_FALSE);
}

HRESULT Session::StopRun() {
  if (!client_) return E_POINTER;
  // Stopping when nothing is being sent is a success, and the client is not called.
  return IsSending() ? client_->Stop() : S_OK;
}

}  // namespace kv::mailer::document
