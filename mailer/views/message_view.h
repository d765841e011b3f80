// The Plain and HTML pages: each hosts one editor control (KvTextEdit,
// created through the COM layer) that fills the page. The page configures
// the control for the project's script language, loads the body into it,
// turns the control's change event into the document's modified flag and
// is the Edit commands' target while it is active. The rules are
// mailer/views/editor_view.h's.
#pragma once
#include <string>

#include "editor/KvEditLib.h"
#include "mailer/document/session.h"
#include "mailer/ui/tab_page.h"
#include "platform/com/types.h"

namespace kv::mailer {

class EditorChangeSink;

class MessagePage final : public TabPage, private IEditTarget {
 public:
  enum class Body { Plain, Html };
  MessagePage(wxWindow* parent, document::Session& session, Body body);
  ~MessagePage() override;

  Body body() const { return body_; }
  // Null when the control could not be created (the page then stays empty).
  IKvTextEdit* editor() const { return edit_.get(); }
  // The body as the control holds it (CR LF line breaks).
  std::u16string Text() const;
  bool Overtype() const;
  // Configures the control again for the project's language.
  void Configure();
  // Replaces the selection with a statement, wrapped in the language's
  // script delimiters unless the caret stands inside a block.
  HRESULT InsertStatement(const std::u16string& statement);
  bool CaretInScript() const;

  // TabPage
  IEditTarget* EditTarget() override { return edit_ ? this : nullptr; }
  bool CaretPos(int* line, int* column) override;
  void OnDocumentChanged() override { Reload(false); }
  // Shows the project's body. When the page showed this project already
  // and its text is the project's, the text and its undo history stay.
  void Reload(bool sameProject);

  // The control's change event (a user's edit).
  void OnEditorChange();

 private:
  // IEditTarget
  Kind kind() const override { return Kind::Editor; }
  bool CanUndo() override;
  bool CanRedo() override;
  bool CanCut() override;
  bool CanCopy() override;
  bool CanPaste() override;
  bool TextEmpty() override;
  bool Enabled() override;
  void Undo() override;
  void Redo() override;
  void Cut() override;
  void Copy() override;
  void Paste() override;
  void Clear() override;
  void SelectAll() override;
  void Execute(EditorCommand c) override;

  document::Session& session_;
  Body body_;
  ComPtr<IKvTextEdit> edit_;
  ComPtr<EditorChangeSink> sink_;
  DWORD cookie_ = 0;
  bool loading_ = false;
};

}  // namespace kv::mailer
