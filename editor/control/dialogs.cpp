/*
 * Runs three modal dialogs over the editor's document and hands back what the user ended with: a
 * position from Go To, the find text from the other two. A search button's handler reads the
 * controls, saves history and options if the store is available, then calls the dialog's Finder,
 * which was built from the FindContext's document, undo buffer and caret. Find and Replace load
 * and save the same "History" value, so a text searched in one is offered by the other. Text
 * crosses between UTF-16 and wxString through ToWx and FromWx.
 */
#include "editor/control/dialogs.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/valtext.h>

#include "platform/com/bstr.h"

namespace kv::edit {

// The way through UTF-8 suits both 16-bit and 32-bit wchar_t: a character outside the basic plane
// is two units in s and may be one in the wxString.
wxString ToWx(std::u16string_view s) { return wxString::FromUTF8(kv::Utf16ToUtf8(s)); }

std::u16string FromWx(const wxString& s) {
  // The buffer has to stay in a local, since the call below gets a pointer into it. The length
  // goes along, so a null character inside the text does not cut it short.
  const wxScopedCharBuffer b = s.utf8_str();
  return kv::Utf8ToUtf16({b.data(), b.length()});
}

bool MessageBoxPrompter::AskWrap(std::u16string_view text, std::u16string_view caption) {
  return wxMessageBox(ToWx(text), ToWx(caption), wxOK | wxCANCEL | wxICON_EXCLAMATION, parent_) == wxOK;
}

void MessageBoxPrompter::NotFound(std::u16string_view text, std::u16string_view caption) {
  wxMessageBox(ToWx(text), ToWx(caption), wxOK | wxICON_EXCLAMATION, parent_);
}

namespace {

// Control identifiers of the dialogs.
enum : int {
  kGoToField = 201,
  kFindCombo = 202,
  kWholeWord = 203,
  kMatchCase = 204,
  kUp = 205,
  kDown = 206,
  kReplaceWith = 208,
  kReplaceFind = 209,
  kInSelection = 210,
  kWholeFile = 211,
  kReplaceButton = 3,
  kReplaceAllButton = 4,
};

std::vector<std::u16string> ComboEntries(wxComboBox* c) {
  std::vector<std::u16string> r;
  for (unsigned i = 0; i < c->GetCount(); ++i) r.push_back(FromWx(c->GetString(i)));
  return r;
}

// The first entry is also the one preselected, so with putCurrent a non-empty current text goes in
// ahead of the history. An empty list leaves the field empty.
void LoadCombo(wxComboBox* c, const std::u16string& value, const std::u16string& current, bool putCurrent) {
  if (putCurrent && !current.empty()) c->Append(ToWx(current));
  for (const auto& e : LoadHistory(value, current)) c->Append(ToWx(e));
  if (c->GetCount() > 0) c->SetSelection(0);
}

// The combo's text (at most 255 characters) becomes the find text; it is
// stored with the entries as the history and shown first from now on.
std::u16string SaveCombo(wxComboBox* c, FindStore& store, const char* valueName) {
  std::u16string text = FromWx(c->GetValue());
  if (text.size() > kFindTextMax) text.resize(kFindTextMax);
  // Empty text leaves the store and the list as they were; the caller learns of it from the empty
  // result.
  if (text.empty()) return text;
  const std::vector<std::u16string> entries = ComboEntries(c);
  if (store.Available()) store.SaveText(valueName, SaveHistory(text, entries));
  // The comparison minds case: with "foo" listed, "Foo" is added at the top, while a second "foo"
  // adds nothing and moves nothing.
  if (c->FindString(ToWx(text), true) == wxNOT_FOUND) c->Insert(ToWx(text), 0);
  return text;
}

// Go To stays open until a line is found or the user closes it. After OK, result has a value; doc_
// is a reference, so the document has to outlive the dialog.
class GoToDialog final : public wxDialog {
 public:
  GoToDialog(wxWindow* parent, const TextDocument& doc)
      : wxDialog(parent, wxID_ANY, "Go To", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, kGoToDialogName),
        doc_(doc) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, "&Enter line number:"), 0, wxALL, 8);
    field_ = new wxTextCtrl(this, kGoToField, "", wxDefaultPosition, wxDefaultSize, 0,
                            wxTextValidator(wxFILTER_DIGITS));
    top->Add(field_, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* go = new wxButton(this, wxID_OK, "&Go To");
    go->SetDefault();
    buttons->Add(go, 0, wxALL, 4);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Close"), 0, wxALL, 4);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 4);
    SetSizerAndFit(top);
    // This handler takes the place of wxDialog's own one for OK, which would close the dialog even
    // when no line was found.
    Bind(wxEVT_BUTTON, &GoToDialog::OnGo, this, wxID_OK);
  }
  std::optional<int> result;

 private:
  void OnGo(wxCommandEvent&) {
    result = GoToLinePosition(doc_, FromWx(field_->GetValue()));
    if (!result) {
      // Nothing to go to: the caret stays where it is.
      wxBell();
      field_->SetFocus();
      return;
    }
    EndModal(wxID_OK);
  }
  const TextDocument& doc_;
  wxTextCtrl* field_;
};

// down keeps its FindOptions default here: Find sets it afterwards from its radio buttons, Replace
// has no direction to choose.
FindOptions ReadChecks(wxCheckBox* word, wxCheckBox* matchCase) {
  FindOptions o;
  o.wholeWord = word->GetValue();
  o.matchCase = matchCase->GetValue();
  return o;
}

// One Finder serves the dialog from opening to closing; the caret it is built with is a number
// copied into the context, not a live position.
class FindDialog final : public wxDialog {
 public:
  FindDialog(const FindContext& ctx, const std::u16string& findText)
      : wxDialog(ctx.parent, wxID_ANY, "Find", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                 kFindDialogName),
        ctx_(ctx),
        finder_(ctx.doc, &ctx.undo, ctx.caret),
        findText_(findText) {
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, "Fi&nd what:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    combo_ = new wxComboBox(this, kFindCombo, "", wxDefaultPosition, wxSize(240, -1), 0, nullptr, wxCB_DROPDOWN);
    row->Add(combo_, 1);
    left->Add(row, 0, wxEXPAND | wxALL, 8);
    auto* opts = new wxBoxSizer(wxHORIZONTAL);
    auto* checks = new wxBoxSizer(wxVERTICAL);
    word_ = new wxCheckBox(this, kWholeWord, "Match &whole word only");
    case_ = new wxCheckBox(this, kMatchCase, "Match &case");
    checks->Add(word_, 0, wxBOTTOM, 4);
    checks->Add(case_);
    opts->Add(checks, 1, wxALIGN_BOTTOM);
    auto* dir = new wxStaticBoxSizer(wxHORIZONTAL, this, "Direction");
    up_ = new wxRadioButton(dir->GetStaticBox(), kUp, "&Up", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    down_ = new wxRadioButton(dir->GetStaticBox(), kDown, "&Down");
    dir->Add(up_, 0, wxALL, 4);
    dir->Add(down_, 0, wxALL, 4);
    opts->Add(dir, 0, wxLEFT, 8);
    left->Add(opts, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    top->Add(left, 1, wxEXPAND);
    auto* buttons = new wxBoxSizer(wxVERTICAL);
    next_ = new wxButton(this, wxID_OK, "&Find Next");
    next_->SetDefault();
    buttons->Add(next_, 0, wxALL, 4);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
    top->Add(buttons, 0, wxALL, 4);
    SetSizerAndFit(top);

    const FindOptions o = ctx_.store.LoadOptions();
    LoadCombo(combo_, ctx_.store.LoadText("History"), findText_, true);
    word_->SetValue(o.wholeWord);
    case_->SetValue(o.matchCase);
    (o.down ? down_ : up_)->SetValue(true);
    // The handlers are bound after the fields are filled, so the button's first state is worked
    // out here.
    next_->Enable(combo_->GetCount() > 0 && !combo_->GetValue().empty());
    combo_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { next_->Enable(!combo_->GetValue().empty()); });
    combo_->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { next_->Enable(!combo_->GetValue().empty()); });
    // OnFindNext neither skips the event nor ends the dialog, so the default OK handling does not
    // run and the user can search again until Cancel.
    Bind(wxEVT_BUTTON, &FindDialog::OnFindNext, this, wxID_OK);
  }
  // Changes with a click on Find Next, not while typing: text typed and then cancelled is not
  // returned.
  const std::u16string& findText() const { return findText_; }

 private:
  void OnFindNext(wxCommandEvent&) {
    FindOptions o = ReadChecks(word_, case_);
    o.down = down_->GetValue();
    findText_ = SaveCombo(combo_, ctx_.store, "History");
    if (findText_.empty()) return;
    if (ctx_.store.Available()) ctx_.store.SaveOptions(o, true);
    MessageBoxPrompter ask(this);
    // afterSearch may be empty, and a search without success does not call it.
    if (finder_.FindText(findText_, o, ask) && ctx_.afterSearch) ctx_.afterSearch();
  }

  // A copy, but doc, undo and store inside it are references: what they refer to has to outlive
  // the dialog.
  FindContext ctx_;
  Finder finder_;
  std::u16string findText_;
  wxComboBox* combo_;
  wxCheckBox *word_, *case_;
  wxRadioButton *up_, *down_;
  wxButton* next_;
};

// Works like FindDialog, with a scope in place of the direction. The scope decides which buttons
// work: Find Next and Replace are for the whole file, so with Selection chosen Replace All is the
// one left.
class ReplaceDialog final : public wxDialog {
 public:
  ReplaceDialog(const FindContext& ctx, const std::u16string& findText, bool hadSelection)
      : wxDialog(ctx.parent, wxID_ANY, "Replace", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                 kReplaceDialogName),
        ctx_(ctx),
        finder_(ctx.doc, &ctx.undo, ctx.caret),
        findText_(findText) {
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxFlexGridSizer(2, 6, 6);
    left->AddGrowableCol(1);
    left->Add(new wxStaticText(this, wxID_ANY, "Fi&nd what:"), 0, wxALIGN_CENTER_VERTICAL);
    find_ = new wxComboBox(this, kReplaceFind, "", wxDefaultPosition, wxSize(240, -1), 0, nullptr, wxCB_DROPDOWN);
    left->Add(find_, 1, wxEXPAND);
    left->Add(new wxStaticText(this, wxID_ANY, "Re&place with:"), 0, wxALIGN_CENTER_VERTICAL);
    with_ = new wxComboBox(this, kReplaceWith, "", wxDefaultPosition, wxSize(240, -1), 0, nullptr, wxCB_DROPDOWN);
    left->Add(with_, 1, wxEXPAND);
    word_ = new wxCheckBox(this, kWholeWord, "Match &whole word only");
    case_ = new wxCheckBox(this, kMatchCase, "Match &case");
    left->Add(word_);
    // Fills the second column, so that the next box starts a new row of the two-column grid.
    left->AddSpacer(0);
    left->Add(case_);
    left->AddSpacer(0);
    auto* scope = new wxStaticBoxSizer(wxHORIZONTAL, this, "Replace in");
    inSel_ = new wxRadioButton(scope->GetStaticBox(), kInSelection, "&Selection", wxDefaultPosition, wxDefaultSize,
                               wxRB_GROUP);
    whole_ = new wxRadioButton(scope->GetStaticBox(), kWholeFile, "Wh&ole file");
    scope->Add(inSel_, 0, wxALL, 4);
    scope->Add(whole_, 0, wxALL, 4);
    left->Add(scope, 0, wxEXPAND);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(left, 1, wxEXPAND | wxALL, 8);
    top->Add(outer, 1, wxEXPAND);
    auto* buttons = new wxBoxSizer(wxVERTICAL);
    next_ = new wxButton(this, wxID_OK, "&Find Next");
    next_->SetDefault();
    replace_ = new wxButton(this, kReplaceButton, "&Replace");
    buttons->Add(next_, 0, wxALL, 4);
    buttons->Add(replace_, 0, wxALL, 4);
    buttons->Add(new wxButton(this, kReplaceAllButton, "Replace &All"), 0, wxALL, 4);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
    top->Add(buttons, 0, wxALL, 4);
    SetSizerAndFit(top);

    const FindOptions o = ctx_.store.LoadOptions();
    LoadCombo(find_, ctx_.store.LoadText("History"), findText_, true);
    LoadCombo(with_, ctx_.store.LoadText("HistoryReplace"), u"", false);
    word_->SetValue(o.wholeWord);
    case_->SetValue(o.matchCase);
    // Whole file is the start even when there was a selection; without one, Selection cannot be
    // chosen.
    whole_->SetValue(true);
    inSel_->Enable(hadSelection);
    next_->Enable(!find_->GetValue().empty());
    find_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { UpdateButtons(); });
    find_->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { UpdateButtons(); });
    inSel_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { UpdateButtons(); });
    whole_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { UpdateButtons(); });
    Bind(wxEVT_BUTTON, &ReplaceDialog::OnFindNext, this, wxID_OK);
    Bind(wxEVT_BUTTON, &ReplaceDialog::OnReplace, this, kReplaceButton);
    Bind(wxEVT_BUTTON, &ReplaceDialog::OnReplaceAll, this, kReplaceAllButton);
  }
  const std::u16string& findText() const { return findText_; }

 private:
  void UpdateButtons() {
    const bool whole = whole_->GetValue();
    next_->Enable(whole && !find_->GetValue().empty());
    replace_->Enable(whole);
  }
  // Has side effects the handlers count on: it sets findText_ and saves history and options, so it
  // has to run before findText_ goes to the finder.
  FindOptions Read() {
    FindOptions o = ReadChecks(word_, case_);
    findText_ = SaveCombo(find_, ctx_.store, "History");
    if (ctx_.store.Available() && !findText_.empty()) ctx_.store.SaveOptions(o, false);
    return o;
  }
  // Unlike the find text, an empty replacement is still handed to SaveHistory; it is just not put
  // in the visible list.
  std::u16string Replacement() {
    std::u16string with = FromWx(with_->GetValue());
    if (with.size() > kFindTextMax) with.resize(kFindTextMax);
    if (ctx_.store.Available()) ctx_.store.SaveText("HistoryReplace", SaveHistory(with, ComboEntries(with_)));
    if (!with.empty() && with_->FindString(ToWx(with), true) == wxNOT_FOUND) with_->Insert(ToWx(with), 0);
    return with;
  }
  void OnFindNext(wxCommandEvent&) {
    const FindOptions o = Read();
    MessageBoxPrompter ask(this);
    if (finder_.ReplaceFindNext(findText_, o, ask) && ctx_.afterSearch) ctx_.afterSearch();
  }
  void OnReplace(wxCommandEvent&) {
    const FindOptions o = Read();
    const std::u16string with = Replacement();
    MessageBoxPrompter ask(this);
    finder_.Replace(findText_, with, o, ask);
    if (ctx_.afterSearch) ctx_.afterSearch();
  }
  void OnReplaceAll(wxCommandEvent&) {
    const FindOptions o = Read();
    const std::u16string with = Replacement();
    // The one finder call that gets the scope; it has no prompter, so it cannot ask about
    // wrapping.
    finder_.ReplaceAll(findText_, with, o, inSel_->GetValue());
    if (ctx_.afterSearch) ctx_.afterSearch();
  }

  FindContext ctx_;
  Finder finder_;
  std::u16string findText_;
  wxComboBox *find_, *with_;
  wxCheckBox *word_, *case_;
  wxRadioButton *inSel_, *whole_;
  wxButton *next_, *replace_;
};

}  // namespace

std::optional<int> RunGoToDialog(wxWindow* parent, const TextDocument& doc) {
  GoToDialog dlg(parent, doc);
  // OnGo ends the dialog with wxID_OK after it has set result, so a value is there on this path.
  if (dlg.ShowModal() != wxID_OK) return std::nullopt;
  return dlg.result;
}

std::u16string RunFindDialog(const FindContext& ctx, const std::u16string& findText) {
  FindDialog dlg(ctx, findText);
  // The return code tells nothing, as no handler of this dialog ends it with OK; the text is
  // copied out before dlg goes.
  dlg.ShowModal();
  return dlg.findText();
}

std::u16string RunReplaceDialog(const FindContext& ctx, const std::u16string& findText, bool hadSelection) {
  ReplaceDialog dlg(ctx, findText, hadSelection);
  dlg.ShowModal();
  return dlg.findText();
}

}  // namespace kv::edit
