// The insert dialogs of the message views: the floating field list, Insert
// IF and Attach File. Each asks the script plug-in of the project's language
// for the statement text (mailer/editing/insert_logic.h); the windows only
// bind controls.
#pragma once
#include <wx/frame.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/document/session.h"

class wxListBox;

namespace kv::mailer {

// The message editor the field list inserts into.
class IInsertTarget {
 public:
  virtual ~IInsertTarget() = default;
  // The caret stands inside a script block (between the delimiters).
  virtual bool IsCaretInScript() = 0;
  // Replaces the editor's selection with `text`.
  virtual void ReplaceSelection(const std::u16string& text) = 0;
};

// What the dialogs need from the application: the session, whose project
// gives the script language and data provider and whose script manager
// gives the language's plug-in, read through the editing library. It lives
// as long as the program.
struct InsertContext {
  const document::Session* session = nullptr;
};

// Insert IF (modal). The statement to insert, or nullopt when the user
// cancelled. In filter mode only the condition is asked for and the
// statement is built in the built-in merge language (the filter dialog keeps
// only its condition). A failure is shown and the dialog stays open with the
// user's entries.
std::optional<std::u16string> RunInsertIfDialog(wxWindow* parent, const InsertContext& ctx, bool filterMode = false);

// Attach File (modal). The ATTACH statement to insert, or nullopt when the
// user cancelled.
std::optional<std::u16string> RunAttachFileDialog(wxWindow* parent, const InsertContext& ctx);

// The floating field list: a small frame without caption holding the data
// source's fields. A single click (or a double click, or Enter) on a field
// inserts it into the editor that `target` gives at that moment (the active
// message view's; null while another kind of page is active: nothing is
// inserted), wrapped in the language's delimiters when the caret is outside
// a script block, and hides the list. It hides itself when it loses the
// activation. The view creates one, places it with ShowAt and refills it
// with Refill when the data source changed.
class FieldListWindow final : public wxFrame {
 public:
  using TargetFn = std::function<IInsertTarget*()>;
  FieldListWindow(wxWindow* parent, const InsertContext& ctx, TargetFn target);

  // Fills the list with the project's field names (kept as they were while
  // no record set is open).
  void Refill();
  // Shows the list at a screen position with a size and gives it the focus.
  void ShowAt(const wxPoint& screenPos, const wxSize& size);
  // Inserts the field at `index` as a click on it does.
  void Choose(int index);

 private:
  void OnActivate(wxActivateEvent& e);

  InsertContext ctx_;
  TargetFn target_;
  wxListBox* list_ = nullptr;
};

}  // namespace kv::mailer
