/*
 * Moves the recipient field, name, subject and sender addresses between the open project and the
 * bar's view. SyncProject() copies in either direction, while the user's single edits go through
 * Write(), which also marks the document modified; a commit does not. SetText() raises setting_
 * around program writes, and Write() drops edits reported meanwhile. FillFieldList() has to run
 * before the project is loaded into the bar, because the selection is looked up in fields_.
 */
#include "mailer/views/props_bar.h"

#include <cwctype>

namespace kv::mailer::views {

std::u16string AddressDisplay(std::u16string_view name, std::u16string_view address) {
  std::u16string s = u" ";
  if (!name.empty()) {
    s += name;
    s += u' ';
  }
  s += u'<';
  s += address;
  s += u'>';
  return s;
}

namespace {
char16_t Fold(char16_t c) {
  // Surrogate halves stay as they are; every other unit folds as one
  // character.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  // The folding of letters beyond ASCII depends on the C locale of the process.
  return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}
}  // namespace

// List order decides, not the closest length: for the entries Email2 and Email, the value "email"
// gives 0. An empty value gives 0 unless the list is empty.
int PrefixMatch(const std::vector<std::u16string>& entries, std::u16string_view value) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::u16string& e = entries[i];
    if (e.size() < value.size()) continue;
    bool same = true;
    for (size_t k = 0; k < value.size() && same; ++k) same = Fold(e[k]) == Fold(value[k]);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

PropsBar::PropsBar(IPropsBarView& view, IKvProject* project, std::function<void()> markModified)
    : view_(view), project_(project), markModified_(std::move(markModified)) {}

// The project pointer is read from the session once, here, and kept without a reference of its
// own, so the project must outlive the bar.
PropsBar::PropsBar(IPropsBarView& view, const document::Session& session, std::function<void()> markModified)
    : PropsBar(view, session.project(), std::move(markModified)) {}

bool PropsBar::ProjectOpen() const {
  // Starts as false, so a null project or a failing call counts as closed.
  VARIANT_BOOL open = VARIANT_FALSE;
  return project_ && SUCCEEDED(project_->get_IsProjectOpen(&open)) && open != VARIANT_FALSE;
}

void PropsBar::FillFieldList(const std::vector<std::u16string>& names) {
  fields_ = names;
  view_.SetFieldList(fields_);
}

void PropsBar::SetText(void (IPropsBarView::*set)(const std::u16string&), const std::u16string& text) {
  setting_ = true;
  (view_.*set)(text);
  setting_ = false;
}

HRESULT PropsBar::SyncProject(bool commit, ActiveView active) {
  if (!ProjectOpen()) {
    fields_.clear();
    view_.SetFieldList(fields_);
    SetText(&IPropsBarView::SetMergedAddress, u"");
    SetText(&IPropsBarView::SetNameText, u"");
    SetText(&IPropsBarView::SetSubjectText, u"");
    view_.SetFromDisplay(u"");
    view_.SetReplyToDisplay(u"");
    return S_OK;
  }
  HRESULT hr;
  if (commit) {
    // From the preview the bar shows merged values: they never reach the
    // project.
    if (active != ActiveView::Editor && active != ActiveView::None) return S_OK;
    // The writes are not undone: if the name fails, the field is already stored.
    if (FAILED(hr = project_->put_ReceiptDbField(Bstr(view_.FieldText())))) return hr;
    if (FAILED(hr = project_->put_ReceiptName(Bstr(view_.NameText())))) return hr;
    return project_->put_Subject(Bstr(view_.SubjectText()));
  }
  // With another view active, the field, name and subject controls keep what they show; From and
  // Reply-To are refreshed in either case.
  if (active == ActiveView::Editor) {
    Bstr field, name, subject;
    if (FAILED(hr = project_->get_ReceiptDbField(&field))) return hr;
    if (FAILED(hr = project_->get_ReceiptName(&name))) return hr;
    if (FAILED(hr = project_->get_Subject(&subject))) return hr;
    view_.SelectField(PrefixMatch(fields_, field.view()));
    SetText(&IPropsBarView::SetNameText, name.str());
    SetText(&IPropsBarView::SetSubjectText, subject.str());
  }
  // All four values are read before either display changes, so a failed read leaves both as they
  // were.
  Bstr senderName, senderEmail, replyName, replyEmail;
  if (FAILED(hr = project_->get_SenderName(&senderName))) return hr;
  if (FAILED(hr = project_->get_SenderEmail(&senderEmail))) return hr;
  if (FAILED(hr = project_->get_ReplyToName(&replyName))) return hr;
  if (FAILED(hr = project_->get_ReplyToEmail(&replyEmail))) return hr;
  view_.SetFromDisplay(AddressDisplay(senderName.view(), senderEmail.view()));
  view_.SetReplyToDisplay(AddressDisplay(replyName.view(), replyEmail.view()));
  return S_OK;
}

// A dropped edit returns S_OK, so the caller reports no error. The document is marked modified
// only after the project accepted the value.
HRESULT PropsBar::Write(HRESULT (IKvProject::*put)(const Bstr&), const std::u16string& value) {
  if (setting_ || !ProjectOpen()) return S_OK;
  const HRESULT hr = (project_->*put)(Bstr(value));
  if (SUCCEEDED(hr) && markModified_) markModified_();
  return hr;
}

HRESULT PropsBar::OnFieldSelected() { return Write(&IKvProject::put_ReceiptDbField, view_.FieldText()); }
HRESULT PropsBar::OnNameChanged() { return Write(&IKvProject::put_ReceiptName, view_.NameText()); }
HRESULT PropsBar::OnSubjectChanged() { return Write(&IKvProject::put_Subject, view_.SubjectText()); }

}  // namespace kv::mailer::views
