// The message properties bar without a window: which project values it
// shows, which of the user's edits it writes back, and the From and
// Reply-To displays. The bar's controls sit behind IPropsBarView.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/document/session.h"

namespace kv::mailer::views {

// " name <address>", or " <address>" without a name.
std::u16string AddressDisplay(std::u16string_view name, std::u16string_view address);

// The entry a prefix search of the combo selects: the first that begins
// with `value`, ignoring case; -1 when none does.
int PrefixMatch(const std::vector<std::u16string>& entries, std::u16string_view value);

class IPropsBarView {
 public:
  virtual ~IPropsBarView() = default;
  // The recipient field combo: its list and its selection (-1: none).
  virtual void SetFieldList(const std::vector<std::u16string>& names) = 0;
  virtual void SelectField(int index) = 0;
  virtual std::u16string FieldText() const = 0;
  // Edits the program writes into (a change notification sent meanwhile
  // must reach the bar as the program's, see PropsBar::Setting()).
  virtual void SetNameText(const std::u16string& text) = 0;
  virtual void SetSubjectText(const std::u16string& text) = 0;
  virtual void SetMergedAddress(const std::u16string& text) = 0;
  virtual std::u16string NameText() const = 0;
  virtual std::u16string SubjectText() const = 0;
  virtual void SetFromDisplay(const std::u16string& text) = 0;
  virtual void SetReplyToDisplay(const std::u16string& text) = 0;
  // The three insert buttons and the combo enabled; the two edits writable.
  virtual void EnableFields(bool enable) = 0;
};

// The view that is active in the main frame's tab container.
enum class ActiveView { None, Editor, Preview, Other };

class PropsBar {
 public:
  // `markModified` sets the document's modified flag.
  PropsBar(IPropsBarView& view, IKvProject* project, std::function<void()> markModified);
  // The same over the session's project.
  PropsBar(IPropsBarView& view, const document::Session& session, std::function<void()> markModified);

  void FillFieldList(const std::vector<std::u16string>& names);
  // commit: the bar's values into the project (only from an editor view or
  // with none active); otherwise the project's values into the bar. A
  // failing engine call ends the step with its HRESULT.
  HRESULT SyncProject(bool commit, ActiveView active);
  void EnableFields(bool enable) { view_.EnableFields(enable); }

  // The user's edits; each writes the project at once and marks the
  // document modified. Ignored while the program itself writes the edits.
  HRESULT OnFieldSelected();
  HRESULT OnNameChanged();
  HRESULT OnSubjectChanged();
  bool Setting() const { return setting_; }

 private:
  bool ProjectOpen() const;
  void SetText(void (IPropsBarView::*set)(const std::u16string&), const std::u16string& text);
  HRESULT Write(HRESULT (IKvProject::*put)(const Bstr&), const std::u16string& value);

  IPropsBarView& view_;
  IKvProject* project_;
  std::function<void()> markModified_;
  std::vector<std::u16string> fields_;
  bool setting_ = false;
};

}  // namespace kv::mailer::views
