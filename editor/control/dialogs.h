// The control's modal Find, Replace and Go To dialogs. They only bind their
// controls to the find engine (editor/core/find.h) and the settings store.
#pragma once
#include <wx/window.h>

#include <functional>
#include <optional>
#include <string>

#include "editor/core/find.h"
#include "editor/core/store.h"

namespace kv::edit {

// Asks the wrap question and shows the not-found message in message boxes.
class MessageBoxPrompter final : public Prompter {
 public:
  explicit MessageBoxPrompter(wxWindow* parent) : parent_(parent) {}
  bool AskWrap(std::u16string_view text, std::u16string_view caption) override;
  void NotFound(std::u16string_view text, std::u16string_view caption) override;

 private:
  wxWindow* parent_;
};

// Window names by which the dialogs can be found while they are shown.
constexpr const char* kFindDialogName = "KvFindDialog";
constexpr const char* kReplaceDialogName = "KvReplaceDialog";
constexpr const char* kGoToDialogName = "KvGoToDialog";

// Go To: the position of the chosen line's first character, nothing for Close.
std::optional<int> RunGoToDialog(wxWindow* parent, const TextDocument& doc);

struct FindContext {
  wxWindow* parent;
  TextDocument& doc;
  UndoBuffer& undo;
  int caret;
  FindStore& store;
  std::function<void()> afterSearch;  // shows the match (scrolls, refreshes)
};
// Both return the find text the dialog had when it closed.
std::u16string RunFindDialog(const FindContext& ctx, const std::u16string& findText);
std::u16string RunReplaceDialog(const FindContext& ctx, const std::u16string& findText, bool hadSelection);

wxString ToWx(std::u16string_view s);
std::u16string FromWx(const wxString& s);

}  // namespace kv::edit
