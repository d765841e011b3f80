// The pages of the main frame's tab container: Plain and HTML (the message
// editor views), Preview, and Edit data (the CSV editor, present while the
// data source is a CSV file). Each page is its own class; the frame only
// asks a page for its Edit target and tells it when it becomes active.
#pragma once
#include <wx/panel.h>

#include "mailer/core/commands.h"

namespace kv::mailer {

class TabPage : public wxPanel {
 public:
  explicit TabPage(wxWindow* parent) : wxPanel(parent, wxID_ANY) {}
  // What the Edit commands act on while this page is active; null: nothing.
  virtual IEditTarget* EditTarget() { return nullptr; }
  // Caret position for the status bar (0-based); false when the page has none.
  virtual bool CaretPos(int* line, int* column) {
    (void)line;
    (void)column;
    return false;
  }
  // The page became active, or asks to be refreshed as if it did.
  virtual void OnActivate() {}
  // The document was opened, created or closed.
  virtual void OnDocumentChanged() {}
};

// The plain-text and HTML message editors: MessagePage, message_view.h.

// The merge preview: PreviewPage, mailer/preview/preview_page.h.

// EditDataPage, the CSV editor: mailer/editing/csv_edit_page.h.

}  // namespace kv::mailer
