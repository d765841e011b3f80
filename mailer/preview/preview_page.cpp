/*
 * Shows the rendered current record: plain and HTML bodies, attachments, record navigation and the
 * button that sends the shown message. Activation stores the editors' texts and the bar's fields
 * into the project, moves to the first record and renders; while a run is sending it does neither
 * store nor move. The navigation handlers first move the data source, then Render hands one result
 * to the text, HTML, attachment and bar displays. The web view is made at the first activation and
 * restricted before it is added to the page. A guard shared with its handlers holds the one
 * address allowed and is updated before each load.
 */
#include "mailer/preview/preview_page.h"

#include <dlfcn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/imaglist.h>
#include <wx/artprov.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/webview.h>

#include "mailer/core/checks.h"
#include "mailer/document/engine_errors.h"
#include "mailer/views/output_bar.h"
#include "mailer/preview/preview_dialogs.h"
#include "mailer/views/progress_window.h"
#include "mailer/views/props_bar_window.h"
#include "shared/wx/text.h"
#include "platform/com/bstr.h"

namespace kv::mailer {

// The one address the web view may show; shared by the toolkit's
// navigation event and the engine's policy handler, which outlives the page.
struct NavigationGuard {
  // Empty while no rendered file is shown; then only the empty page is allowed.
  std::string previewUrl;
  // The engine may have no address to give, and a null one is refused.
  bool Allows(const char* url) const { return url && preview::IsPreviewAddress(url, previewUrl); }
};

namespace {

using preview::NavButton;
using preview::RenderResult;

// Control ids of the page.
enum : int {
  kAttachmentList = 1067,
  kNext = 1089,
  kPrevious = 1090,
  kFirst = 1091,
  kLast = 1092,
  kNumberEdit = 1005,
  kGo = 1093,
  kRecordCount = 1095,
  kPlainEdit = 1000,
  kSendThis = 1096,
  kSkipBox = 1154,
};
// Smallest width of a pane in pixels. The sash gets its first position only at a width above twice
// this value.
constexpr int kMinPane = 100;

// The application's charset check for the project's charset.
preview::CharsetCheck CharsetCheckOf(document::Session& session, std::function<const CodePageTable&()> codePages) {
  // The session is held by reference and must outlive the returned check. The charset and the code
  // page table are fetched on each call, so a change of project or charset takes effect without
  // building a new check.
  return [&session, codePages = std::move(codePages)](const std::string& ansi) {
    const std::string charset = kv::Utf16ToUtf8(session.Charset());
    CharsetCheck c = CheckMessageCharset(codePages(), session.IsOpen(), charset, ansi);
    return preview::CharsetOutcome{c.fits, std::move(c.text), std::move(c.detected)};
  };
}

// Drops a CR only when an LF follows it: "a\r\nb\rc" becomes "a\nb\rc". The wx text control
// expects a bare LF as its line end.
std::string Crlf2Lf(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// The web view runs no scripts and asks the network for nothing on its
// own: the HTML file carries a policy that allows local files only; the
// engine's settings say the same. They are GObject properties of the
// engine's settings object, reached through the GObject library that the
// toolkit has loaded already.
void LockDownWebView(wxWebView* web) {
  using GetSettings = void* (*)(void*);
  using Set = void (*)(void*, const char*, ...);
  using FindProperty = void* (*)(void*, const char*);
  // RTLD_DEFAULT searches the libraries already loaded, so no engine headers or link dependency
  // are needed. If one of the functions is absent, the settings stay as they are.
  const auto settingsOf = reinterpret_cast<GetSettings>(::dlsym(RTLD_DEFAULT, "webkit_web_view_get_settings"));
  const auto set = reinterpret_cast<Set>(::dlsym(RTLD_DEFAULT, "g_object_set"));
  const auto find = reinterpret_cast<FindProperty>(::dlsym(RTLD_DEFAULT, "g_object_class_find_property"));
  void* view = web->GetNativeBackend();
  if (!settingsOf || !set || !find || !view) return;
  void* settings = settingsOf(view);  // owned by the view
  if (!settings) return;
  // A GObject instance starts with its class pointer.
  void* settingsClass = *static_cast<void**>(settings);
  for (const char* name : {"enable-javascript", "enable-javascript-markup", "enable-dns-prefetching",
                           "enable-plugins", "enable-java", "javascript-can-open-windows-automatically",
                           "enable-html5-database", "enable-html5-local-storage",
                           "enable-offline-web-application-cache"}) {
    // The 0 is FALSE and the null pointer ends g_object_set's argument list. The property is
    // looked up first because engine versions differ in what they offer, and setting an unknown
    // one logs a warning.
    if (find(settingsClass, name)) set(settings, name, 0, nullptr);
  }
}

// The engine's own decisions, taken before the toolkit sees them: a
// navigation of the page or of a frame in it goes ahead only to the preview
// file, and no new window is ever opened (its request is refused and its
// creation stopped). The calls are reached as in LockDownWebView.
namespace webkit {

using Decision = void*;
using GetAction = void* (*)(void*);
using GetRequest = void* (*)(void*);
using GetUri = const char* (*)(void*);
using Ignore = void (*)(void*);
using StopEmission = void (*)(void*, const char*);
using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void (*)(void*, void*), int);

// Attach connects the handlers only when Complete() is true, so they can call through these
// pointers without testing them.
struct Calls {
  GetAction action = nullptr;
  GetRequest request = nullptr;
  GetUri uri = nullptr;
  Ignore ignore = nullptr;
  StopEmission stop = nullptr;
  Connect connect = nullptr;
  bool Complete() const { return action && request && uri && ignore && stop && connect; }
};

// The lookup runs once, at the first call, and a function not found then stays null for the life
// of the process. The first call must therefore come after the web view's libraries are loaded, as
// it does from Attach.
const Calls& Resolved() {
  static const Calls calls = [] {
    Calls c;
    c.action = reinterpret_cast<GetAction>(
        ::dlsym(RTLD_DEFAULT, "webkit_navigation_policy_decision_get_navigation_action"));
    c.request = reinterpret_cast<GetRequest>(::dlsym(RTLD_DEFAULT, "webkit_navigation_action_get_request"));
    c.uri = reinterpret_cast<GetUri>(::dlsym(RTLD_DEFAULT, "webkit_uri_request_get_uri"));
    c.ignore = reinterpret_cast<Ignore>(::dlsym(RTLD_DEFAULT, "webkit_policy_decision_ignore"));
    c.stop = reinterpret_cast<StopEmission>(::dlsym(RTLD_DEFAULT, "g_signal_stop_emission_by_name"));
    c.connect = reinterpret_cast<Connect>(::dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
    return c;
  }();
  return calls;
}

// WebKitPolicyDecisionType
constexpr int kNavigationAction = 0;
constexpr int kNewWindowAction = 1;

// Handler for "decide-policy". Returning 1 says the decision has been made and ends the signal;
// returning 0 passes it on to the next handler. A link to another page is thus ignored here, while
// a jump to a fragment of the preview file goes through.
int DecidePolicy(void*, Decision decision, int type, void* data) {
  const Calls& c = Resolved();
  const auto* guard = static_cast<const std::shared_ptr<NavigationGuard>*>(data);
  // Refused without looking at the address: even the preview file may not open in a second window.
  if (type == kNewWindowAction) {
    c.ignore(decision);
    return 1;
  }
  // Other decision types, such as those about a response, are left to the default handling.
  if (type != kNavigationAction) return 0;
  // Each step may yield null; a missing address then fails Allows and the navigation is ignored.
  void* action = c.action(decision);
  void* request = action ? c.request(action) : nullptr;
  const char* uri = request ? c.uri(request) : nullptr;
  if ((*guard)->Allows(uri)) return 0;  // the toolkit's own handler follows
  c.ignore(decision);
  return 1;
}

// Handler for "create". Stopping the emission keeps later handlers from supplying a window, and
// the null result tells the engine that there is no new view.
void* CreateWindow(void* view, void*, void*) {
  Resolved().stop(view, "create");
  return nullptr;
}

// GLib calls this when the "decide-policy" handler is disconnected, such as when the view is
// destroyed. It frees the pointer allocated in Attach and with it that share of the guard.
void ReleaseGuard(void* data, void*) { delete static_cast<std::shared_ptr<NavigationGuard>*>(data); }

void Attach(wxWebView* web, const std::shared_ptr<NavigationGuard>& guard) {
  const Calls& c = Resolved();
  void* view = web->GetNativeBackend();
  // The handlers are connected together or not at all; without them the toolkit events bound in
  // EnsureWebView still apply.
  if (!c.Complete() || !view) return;
  // The handler gets a heap copy of the shared pointer. The address of the page's own member would
  // dangle if the engine asked after the page was gone.
  c.connect(view, "decide-policy", reinterpret_cast<void (*)()>(&DecidePolicy),
            new std::shared_ptr<NavigationGuard>(guard), &ReleaseGuard, 0);
  c.connect(view, "create", reinterpret_cast<void (*)()>(&CreateWindow), nullptr, nullptr, 0);
}

}  // namespace webkit

// Send This Message over the program's engine objects and windows.
class PageSendHost final : public preview::SendThisHost {
 public:
  // Keeps references to the page's session and hooks, so it must not outlive the page; OnSendThis
  // uses it as a local object.
  PageSendHost(document::Session& session, const PreviewPageHooks& hooks, wxWindow* parent)
      : session_(session), hooks_(hooks), parent_(parent) {}
  bool ProjectOpen() override { return session_.IsOpen(); }
  bool Confirm(std::string_view text) override {
    return hooks_.prompter->Message(std::string(text), MsgButtons::OkCancel, MsgIcon::Question) == Answer::Ok;
  }
  bool IsSending() override { return session_.IsSending(); }
  void ShowProgress() override {
    if (hooks_.showProgress) hooks_.showProgress();
  }
  HRESULT StoreMessage() override {
    // The editors' texts go first, and a failure there returns before the bar is committed. A
    // missing hook or bar counts as success, since there is then nothing to store.
    if (hooks_.saveEditorTexts)
      if (const HRESULT hr = hooks_.saveEditorTexts(); FAILED(hr)) return hr;
    PropsBarWindow* bar = hooks_.propertiesBar ? hooks_.propertiesBar() : nullptr;
    return bar ? bar->model().SyncProject(true, hooks_.activeView()) : S_OK;
  }
  std::string ReplyToEmail() override {
    return kv::Utf16ToUtf8(session_.ReplyToEmail());
  }
  std::optional<std::string> AskRecipient(const std::string& initial) override {
    SendToDialog dlg(parent_, initial, *hooks_.prompter);
    return dlg.Ask();
  }
  // A missing hook counts as a failed configuration, unlike the optional hooks above, because
  // sending without single-message mode would not be limited to the current record.
  bool ConfigureSingleMessage() override { return hooks_.configureSingleMessage && hooks_.configureSingleMessage(); }
  HRESULT SetTestEmail(const std::string& address) override {
    return session_.SetTestEmail(kv::Utf8ToUtf16(address));
  }
  HRESULT SendMail(bool testRun) override {
    return session_.StartRun(testRun);
  }
  void ShowError(std::string_view text) override {
    hooks_.prompter->Message(std::string(text), MsgButtons::Ok, MsgIcon::Error);
  }

 private:
  document::Session& session_;
  const PreviewPageHooks& hooks_;
  wxWindow* parent_;
};

}  // namespace

// The renderer's charset check is built from hooks_, because the parameter has been moved from by
// then. This relies on hooks_ being declared before renderer_ in the class, since members are
// initialised in declaration order.
PreviewPage::PreviewPage(wxWindow* parent, document::Session& session, PreviewPageHooks hooks)
    : TabPage(parent),
      session_(session),
      hooks_(std::move(hooks)),
      renderer_(preview::CreateParserThroughCom, CharsetCheckOf(session, hooks_.codePages)),
      navigation_(std::make_shared<NavigationGuard>()) {
  BuildControls();
  // Leaving the page: the properties bar shows the recipient field again.
  parent->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this, parent](wxBookCtrlEvent& e) {
    // Book events travel up from nested controls too, so only a change in the parent notebook
    // itself, to a page other than this one, counts as leaving. The active_ test keeps OnLeave
    // from running again on later changes between other pages.
    auto* book = dynamic_cast<wxNotebook*>(e.GetEventObject());
    if (active_ && book && book == parent && book->GetCurrentPage() != this) OnLeave();
    e.Skip();
  });
}

PreviewPage::~PreviewPage() = default;

void PreviewPage::BuildControls() {
  // A size the bodies' tabs fit in until the page is laid out (GTK warns
  // about a notebook given less room than its tabs).
  splitter_ = new wxSplitterWindow(this, 1182, wxDefaultPosition, wxSize(600, 400), wxSP_3D | wxSP_LIVE_UPDATE);
  splitter_->SetMinimumPaneSize(kMinPane);

  bodies_ = new wxNotebook(splitter_, wxID_ANY);
  // Switching between Plain and HTML is this page's own business: the
  // event goes no further up (the frame's tab container would take it for
  // its own).
  bodies_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [](wxBookCtrlEvent&) {});
  bodies_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGING, [](wxBookCtrlEvent&) {});
  plain_ = new wxTextCtrl(bodies_, kPlainEdit, "", wxDefaultPosition, wxDefaultSize,
                          wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxVSCROLL);
  bodies_->AddPage(plain_, "Plain", true);
  // The HTML view comes with the page's first activation (EnsureWebView):
  // making a web view starts the browser engine, a third of a second the
  // program's start need not wait for.

  attachments_ = new wxListCtrl(splitter_, kAttachmentList, wxDefaultPosition, wxDefaultSize,
                                wxLC_REPORT | wxLC_SINGLE_SEL);
  auto* images = new wxImageList(16, 16);
  // The order matters: ShowAttachments uses index 0 for a file that exists and 1 for one that does
  // not.
  images->Add(wxArtProvider::GetBitmap(wxART_TICK_MARK, wxART_OTHER, wxSize(16, 16)));
  images->Add(wxArtProvider::GetBitmap(wxART_CROSS_MARK, wxART_OTHER, wxSize(16, 16)));
  // AssignImageList hands ownership to the list control, which deletes the images; SetImageList
  // would not.
  attachments_->AssignImageList(images, wxIMAGE_LIST_SMALL);
  attachments_->AppendColumn("Attachments", wxLIST_FORMAT_LEFT);
  attachments_->AppendColumn("Status", wxLIST_FORMAT_CENTRE);
  attachments_->AppendColumn("Source", wxLIST_FORMAT_CENTRE);
  attachments_->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    FitColumns();
    e.Skip();
  });
  splitter_->SplitVertically(bodies_, attachments_);
  // At the first layout the bodies take 65 % of the width, and as much of
  // any growth after it (the page is laid out before the window is
  // maximised).
  splitter_->SetSashGravity(0.65);
  splitter_->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    e.Skip();
    const int width = e.GetSize().GetWidth();
    // Done once, at the first width above 200, so that later resizing does not undo a sash the
    // user has dragged. A width of 600 puts the sash at 390.
    if (!sashPlaced_ && width > 2 * kMinPane) {
      sashPlaced_ = true;
      splitter_->SetSashPosition(width * 65 / 100);
    }
  });

  first_ = new wxButton(this, kFirst, "<<", wxDefaultPosition, wxSize(40, -1));
  prev_ = new wxButton(this, kPrevious, "<", wxDefaultPosition, wxSize(40, -1));
  next_ = new wxButton(this, kNext, ">", wxDefaultPosition, wxSize(40, -1));
  last_ = new wxButton(this, kLast, ">>", wxDefaultPosition, wxSize(40, -1));
  auto* numberLabel = new wxStaticText(this, 1094, "Record #");
  // Without wxTE_PROCESS_ENTER the control would not send the wxEVT_TEXT_ENTER that is bound to
  // OnGo below.
  number_ = new wxTextCtrl(this, kNumberEdit, "", wxDefaultPosition, wxSize(80, -1), wxTE_PROCESS_ENTER);
  go_ = new wxButton(this, kGo, "&Go");
  count_ = new wxStaticText(this, kRecordCount, "Record count:");
  skip_ = new wxCheckBox(this, kSkipBox, "Skip records that do not match filter criteria");
  send_ = new wxButton(this, kSendThis, "&Send This Message");

  auto* nav = new wxBoxSizer(wxHORIZONTAL);
  for (wxButton* b : {first_, prev_, next_, last_}) nav->Add(b, 0, wxRIGHT, 2);
  nav->AddSpacer(12);
  nav->Add(numberLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  nav->Add(number_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  nav->Add(go_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
  nav->Add(count_, 0, wxALIGN_CENTER_VERTICAL);
  nav->AddStretchSpacer();
  nav->Add(send_, 0, wxALIGN_CENTER_VERTICAL);
  auto* band = new wxBoxSizer(wxVERTICAL);
  band->Add(skip_, 0, wxBOTTOM, 4);
  band->Add(nav, 0, wxEXPAND);

  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(splitter_, 1, wxEXPAND);
  outer->Add(new wxStaticLine(this, 1183), 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
  outer->Add(band, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
  SetSizer(outer);

  first_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnNavigate(NavButton::First); });
  prev_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnNavigate(NavButton::Previous); });
  next_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnNavigate(NavButton::Next); });
  last_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnNavigate(NavButton::Last); });
  go_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnGo(); });
  number_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnGo(); });
  send_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSendThis(); });
  // Everything that needs a record starts disabled; Render enables it once there is one.
  EnableNavigation(false);
  skip_->Enable(false);
}

// The shares add up to 98 %, which leaves a little room so that no horizontal scroll bar is
// needed: a width of 500 gives 350, 70 and 70. Before the first layout the width can be 0, and the
// columns are left alone.
void PreviewPage::FitColumns() {
  const int w = attachments_->GetClientSize().GetWidth();
  if (w <= 0) return;
  attachments_->SetColumnWidth(0, w * 70 / 100);
  attachments_->SetColumnWidth(1, w * 14 / 100);
  attachments_->SetColumnWidth(2, w * 14 / 100);
}

// Asked anew at each use instead of being stored. The result may be null, and callers have to test
// it.
PropsBarWindow* PreviewPage::Bar() const { return hooks_.propertiesBar ? hooks_.propertiesBar() : nullptr; }

OutputBar* PreviewPage::Output() const { return hooks_.outputBar ? hooks_.outputBar() : nullptr; }

Answer PreviewPage::Message(const std::string& text, MsgButtons buttons, MsgIcon icon) const {
  return hooks_.prompter->Message(text, buttons, icon);
}

// The skip box is not in this list because the renderer reports its state separately. The list
// type is spelled out since buttons and a text control share only a base class.
void PreviewPage::EnableNavigation(bool enable) {
  for (wxWindow* w : std::initializer_list<wxWindow*>{first_, prev_, next_, last_, go_, number_, send_})
    w->Enable(enable);
}

// Renders once and spreads the result. The controls and the three displays are updated in every
// state, so an empty or failed result also clears what the previous record left. An empty result
// then returns, an error returns after its report, and only a rendered record goes on to the
// merged header and the syntax lines.
void PreviewPage::Render() {
  OutputBar* output = Output();
  const RenderResult r = renderer_.Render(session_, preview::OptionsFromSettings(*hooks_.settings));
  EnableNavigation(r.navigationEnabled);
  skip_->Enable(r.skipBoxEnabled);
  if (!r.skipBoxEnabled) skip_->SetValue(false);
  // Cleared before the error or the charset lines below are written, so the page holds messages of
  // this rendering only.
  if (output && r.clearSyntax) output->syntaxLog()->ClearAll();
  ShowPlain(r);
  ShowAttachments(r);
  // A path counts only with a rendered record; otherwise the view goes to the empty page.
  ShowHtml(r.state == RenderResult::State::Rendered ? r.htmlPath : std::string());
  if (r.state == RenderResult::State::Empty) return;
  if (r.error) {
    if (output)
      output->ReportSyntaxError(r.error->description, r.error->source, static_cast<int>(r.error->line),
                                            static_cast<int>(r.error->column));
    return;
  }
  ShowMergedHeader();
  if (output && !r.syntaxLines.empty()) {
    LogView* syntax = output->syntaxLog();
    for (const std::string& line : r.syntaxLines) syntax->Append(line, kBlack, false);
    syntax->Flush();
    // A charset warning by itself does not bring the page forward during a run, when the user may
    // be watching something else.
    if (r.activateSyntaxPage || (r.charsetWarning && !session_.IsSending())) output->ShowSyntaxPage();
  }
}

void PreviewPage::ShowPlain(const RenderResult& r) {
  plain_->Clear();
  wxTextAttr normal = plain_->GetDefaultStyle();
  wxFont font = plain_->GetFont();
  normal.SetFont(font);
  // The default style affects only text appended after it is set. The heading is therefore
  // appended under the bold style, and the normal one is restored before the body.
  if (!r.boldHeading.empty()) {
    wxTextAttr bold = normal;
    bold.SetFont(font.Bold());
    plain_->SetDefaultStyle(bold);
    plain_->AppendText(wxui::ToWx(Crlf2Lf(r.boldHeading)));
  }
  plain_->SetDefaultStyle(normal);
  plain_->AppendText(wxui::ToWx(Crlf2Lf(r.plainText)));
  // Appending leaves the view at the end of the text; this scrolls back to the top.
  plain_->ShowPosition(0);
}

void PreviewPage::ShowHtml(const std::string& path) {
  // Null until the first activation, and for good if the web view could not be made.
  if (!web_) return;
  // The guard must be updated before LoadURL, because the navigation handlers check the new
  // address against it and would refuse the load if it still held the old value.
  navigation_->previewUrl = path.empty() ? std::string() : preview::FileUri(path);
  web_->LoadURL(path.empty() ? wxString(wxWebViewDefaultURLStr) : wxui::ToWx(navigation_->previewUrl));
}

void PreviewPage::ShowAttachments(const RenderResult& r) {
  attachments_->DeleteAllItems();
  long row = 0;
  for (const preview::AttachmentRow& a : r.attachments) {
    // InsertItem returns the index the row was given, and the other two columns are set on that
    // index.
    const long i = attachments_->InsertItem(row++, wxui::ToWx(a.path), a.exists ? 0 : 1);
    attachments_->SetItem(i, 1, wxui::ToWx(std::string(a.Status())));
    attachments_->SetItem(i, 2, wxui::ToWx(std::string(a.source)));
  }
}

void PreviewPage::ShowMergedHeader() {
  PropsBarWindow* bar = Bar();
  if (!bar) return;
  // The displays (From, Reply-To) are the project's own.
  bar->Report(bar->model().SyncProject(false, views::ActiveView::Preview));
  preview::MergedHeader h;
  const HRESULT hr = preview::MergeHeader(session_, preview::CreateParserThroughCom,
                                          CharsetCheckOf(session_, hooks_.codePages), &h);
  // The bar gets the error and its address, name and subject are not overwritten with a partial
  // result.
  if (FAILED(hr)) {
    bar->Report(hr);
    return;
  }
  if (h.address) bar->SetMergedAddress(kv::Utf8ToUtf16(*h.address));
  bar->SetNameText(kv::Utf8ToUtf16(h.name));
  bar->SetSubjectText(kv::Utf8ToUtf16(h.subject));
}

// ChangeValue sends no text event, unlike SetValue, so updating the number does not look like
// typing.
void PreviewPage::ShowNumber(long shown) { number_->ChangeValue(wxString::Format("%li", shown)); }

// Positions count from 0 and the edit from 1, so position 4 shows as 5. If the provider cannot
// tell its position, the edit keeps its text.
void PreviewPage::ShowRecordNumber() {
  if (const auto pos = preview::RecordPosition(session_)) ShowNumber(*pos + 1);
}

void PreviewPage::ShowRecordCount() {
  const long count = preview::RecordCount(session_);
  count_->SetLabel(wxString::Format("Record count: %d", static_cast<int>(count)));
  // The label's width changes with the number of digits, so its neighbours have to be placed
  // again.
  Layout();
}

// With the box unticked the data source moves directly. With it ticked a modal search runs first,
// and FinishSearch compares its result with the position before it to choose between rendering the
// record found and going back.
void PreviewPage::OnNavigate(NavButton button) {
  if (!session_.HasSource()) return;
  preview::NavOutcome o;
  if (!skip_->GetValue()) {
    o = preview::Navigate(session_, button);
  } else {
    const long saved = preview::RecordPosition(session_).value_or(-1);
    long found = saved;
    {
      // The inner scope destroys the dialog, whose destructor waits for the worker, before
      // FinishSearch uses the data source on this thread.
      RecordSearchDialog dlg(hooks_.dialogParent, session_, preview::SearchFor(button));
      found = dlg.Run();
    }
    o = preview::FinishSearch(session_, saved, found);
  }
  if (FAILED(o.hr)) {
    Message(kv::Utf16ToUtf8(document::EngineErrorText(o.hr)), MsgButtons::Ok, MsgIcon::Error);
  }
  if (o.render) Render();
  // Also done when nothing was rendered, so the edit agrees with the record again after a search
  // without a result.
  ShowNumber(o.shown);
}

// Ignores the skip box and goes to the record by number. With 10 records, "7" moves to position 6
// and shows 7, while "12" or "abc" leaves the record and puts its number back.
void PreviewPage::OnGo() {
  if (!session_.HasSource()) return;
  const preview::NavOutcome o = preview::GoTo(session_, wxui::FromWx(number_->GetValue()));
  if (o.render) Render();
  ShowNumber(o.shown);
}

void PreviewPage::OnSendThis() {
  PageSendHost host(session_, hooks_, this);
  preview::RunSendThisMessage(host);
}

void PreviewPage::EnsureWebView() {
  if (webTried_) return;
  // Set before the attempt, so a failed creation is not repeated at each activation; the page then
  // has the Plain tab only.
  webTried_ = true;
  web_ = wxWebView::New(bodies_, 2, wxWebViewDefaultURLStr);
  if (web_) {
    // Both restrictions are in place before the view is added to the notebook and before ShowHtml
    // loads the first message.
    LockDownWebView(web_);
    webkit::Attach(web_, navigation_);
    // The toolkit's own events say the same: no navigation away from the
    // preview file, no new window (the request is dropped unanswered).
    web_->Bind(wxEVT_WEBVIEW_NAVIGATING, [guard = navigation_](wxWebViewEvent& e) {
      if (!preview::IsPreviewAddress(wxui::FromWx(e.GetURL()), guard->previewUrl)) e.Veto();
    });
    web_->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent&) {});
    bodies_->AddPage(web_, "HTML", false);
  }
}

// The web view comes first so that the renderings below can already fill it. The texts are stored
// before the merge, because the renderer reads them from the project.
void PreviewPage::OnActivate() {
  EnsureWebView();
  PropsBarWindow* bar = Bar();
  active_ = true;
  const bool sending = session_.IsSending();
  if (session_.IsOpen() && bar && !sending) {
    // The pages' texts and the bar's fields are what is merged.
    if (const HRESULT hr = hooks_.saveEditorTexts(); FAILED(hr)) bar->Report(hr);
    bar->Report(bar->model().SyncProject(true, hooks_.activeView()));
  }
  // All three must hold before the cursor may be touched; otherwise the bar drops the merged
  // address and the page is emptied.
  if (!session_.IsOpen() || !session_.HasSource() || !session_.IsDbOpen()) {
    if (bar) bar->ShowMergedAddress(false);
    skip_->SetValue(false);
    Render();  // empties the page and disables the buttons
    return;
  }
  if (sending) {
    // The run owns the cursor: the current record as it stands.
    Render();
    ShowRecordNumber();
  } else {
    skip_->SetValue(false);
    const preview::NavOutcome o = preview::Navigate(session_, NavButton::First);
    if (o.render) {
      Render();
      ShowNumber(o.shown);
    } else {
      // The move to the first record asked for no rendering, so the record under the cursor is
      // rendered instead; otherwise the page would keep the texts of an earlier one.
      Render();
      ShowRecordNumber();
    }
  }
  ShowRecordCount();
  if (bar) bar->ShowMergedAddress(true);
}

void PreviewPage::OnLeave() {
  active_ = false;
  if (PropsBarWindow* bar = Bar()) bar->ShowMergedAddress(false);
  skip_->SetValue(false);
}

// An active page repeats the whole activation, which goes back to the first record unless a run is
// sending. A page not in front is only rendered at the current position, without storing texts or
// creating the web view.
void PreviewPage::OnDocumentChanged() {
  if (active_) {
    OnActivate();
  } else {
    Render();
  }
}

}  // namespace kv::mailer
