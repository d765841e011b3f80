// The control in a real window under Xvfb: created by a host frame through
// the COM layer, typed into, coloured, undone, searched, and shown on a
// screenshot where each token is drawn in its style's colours.
#include <gtest/gtest.h>

#include "editor/core/colorize.h"
#include "editor/tests/control_support.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/wx.h>

#include "tests/xsession/wx_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kv::edit {
namespace {

using namespace std::chrono_literals;
using kv::xtest::ClickButton;
using kv::xtest::Pump;
using kv::xtest::PumpUntil;
using test::ChangeSink;

// Runs `drive` once the modal dialog that `open` shows is up.
void WithDialog(const std::function<void()>& open, const char* name, const std::function<void(wxDialog*)>& drive) {
  wxTimer timer;
  bool driven = false;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    auto* dlg = dynamic_cast<wxDialog*>(wxWindow::FindWindowByName(name));
    if (!dlg || !dlg->IsModal() || driven) return;
    driven = true;
    timer.Stop();
    drive(dlg);
    if (dlg->IsModal()) dlg->EndModal(wxID_CANCEL);
  });
  timer.Start(50);
  open();
  timer.Stop();
  EXPECT_TRUE(driven) << name;
}

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ScratchSettingsDir("editor_gui");
    edit = test::CreateControl();
    ASSERT_TRUE(edit);
    frame = new wxFrame(nullptr, wxID_ANY, "editor_gui", wxPoint(0, 0), wxSize(800, 600));
    auto place = edit.As<IKvControlWindow>();
    ASSERT_TRUE(place);
    ASSERT_EQ(place->CreateControlWindow(frame, wxID_ANY, 0, 0, 800, 600), S_OK);
    EXPECT_EQ(place->CreateControlWindow(frame, wxID_ANY, 0, 0, 800, 600), E_UNEXPECTED);
    void* w = nullptr;
    place->GetControlWindow(&w);
    stc = dynamic_cast<wxStyledTextCtrl*>(static_cast<wxWindow*>(w));
    ASSERT_TRUE(stc);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(stc, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    frame->Raise();
    stc->SetFocus();
    sink = ChangeSink::Create();
    ASSERT_EQ(kv::AtlAdvise(edit.get(), static_cast<IUnknown*>(static_cast<IDispatch*>(sink.get())),
                            _IKvTextEditEvents::iid, &cookie),
              S_OK);
    edit->put_Keywords(Bstr(u"if\nthen"));
    edit->put_Enabled(VARIANT_TRUE);
    edit->put_RegistryPath(Bstr(u"Software\\Korvo Software\\Editor GUI"));
    Pump(200ms);
  }
  void TearDown() override {
    if (edit) kv::AtlUnadvise(edit.get(), _IKvTextEditEvents::iid, cookie);
    if (frame) frame->Destroy();
    Pump(50ms);
    edit = nullptr;
  }

  void SetText(const std::u16string& t) {
    ASSERT_EQ(edit->put_Text(Bstr(t)), S_OK);
    edit->ClearUndoBuffer();
  }
  std::u16string Text() {
    Bstr t;
    edit->get_Text(&t);
    return t.str();
  }
  void Char(wxChar c) {
    wxKeyEvent e(wxEVT_CHAR);
    e.m_keyCode = c;
    e.m_uniChar = c;
    e.SetEventObject(stc);
    stc->GetEventHandler()->ProcessEvent(e);
  }
  void Type(const std::u16string& s) {
    for (char16_t c : s) Char(c);
  }
  void Key(int code, bool shift = false) {
    wxKeyEvent e(wxEVT_KEY_DOWN);
    e.m_keyCode = code;
    e.m_shiftDown = shift;
    e.SetEventObject(stc);
    stc->GetEventHandler()->ProcessEvent(e);
  }
  std::pair<LONG, LONG> Sel() {
    LONG a = -1, b = -1;
    edit->GetSel(&a, &b);
    return {a, b};
  }

  ComPtr<IKvTextEdit> edit;
  ComPtr<ChangeSink> sink;
  DWORD cookie = 0;
  wxFrame* frame = nullptr;
  wxStyledTextCtrl* stc = nullptr;
};

// Alt or Ctrl alone makes a key the host's (menu mnemonics, accelerators):
// the character is left to it, not typed; Ctrl+Alt (AltGr) types.
TEST_F(Gui, AltOrCtrlAloneTypesNothing) {
  SetText(u"");
  auto press = [&](wxChar c, bool ctrl, bool alt) {
    wxKeyEvent e(wxEVT_CHAR);
    e.m_keyCode = c;
    e.m_uniChar = c;
    e.m_controlDown = ctrl;
    e.m_altDown = alt;
    e.SetEventObject(stc);
    stc->GetEventHandler()->ProcessEvent(e);
  };
  press('m', false, true);
  press('m', true, false);
  EXPECT_EQ(Text(), u"");
  press('@', true, true);
  EXPECT_EQ(Text(), u"@");
}

// The window's line commands the control does not offer leave their keys
// unhandled, so that the host's accelerators (Ctrl+D, Ctrl+L, Ctrl+T,
// Ctrl+U) see them.
TEST_F(Gui, FreedLineCommandKeysReachTheHost) {
  SetText(u"line");
  for (int key : {'D', 'L', 'T', 'U'}) {
    wxKeyEvent e(wxEVT_KEY_DOWN);
    e.m_keyCode = key;
    e.m_controlDown = true;
    e.SetEventObject(stc);
    EXPECT_FALSE(stc->GetEventHandler()->ProcessEvent(e)) << static_cast<char>(key);
  }
  EXPECT_EQ(Text(), u"line");
}

TEST_F(Gui, TypingIsRecordedAndUndone) {
  SetText(u"");
  Type(u"{if x}");
  EXPECT_EQ(Text(), u"{if x}");
  Pump(100ms);
  EXPECT_GT(sink->changes, 0);

  edit->Undo();
  edit->Undo();
  EXPECT_EQ(Text(), u"{if ");
  edit->Redo();
  EXPECT_EQ(Text(), u"{if x");
  EXPECT_EQ(Sel(), std::make_pair(LONG(4), LONG(4)));  // at the start of what came back

  edit->SetSel(5, 5);
  Key(WXK_RETURN);
  Key(WXK_TAB);
  Type(u"y");
  EXPECT_EQ(Text(), u"{if x\r\n\ty");
  Key(WXK_BACK);
  EXPECT_EQ(Text(), u"{if x\r\n\t");
  edit->Undo();  // the backspace
  edit->Undo();  // y
  edit->Undo();  // the tab
  edit->Undo();  // Enter
  EXPECT_EQ(Text(), u"{if x");

  // Typing over a selection is one step; so is overtyping a character.
  edit->SetSel(1, 3);
  Type(u"Z");
  EXPECT_EQ(Text(), u"{Z x");
  edit->Undo();
  EXPECT_EQ(Text(), u"{if x");
  edit->put_OvertypeEnabled(VARIANT_TRUE);
  edit->SetSel(0, 0);
  Type(u"[");
  EXPECT_EQ(Text(), u"[if x");
  edit->Undo();
  EXPECT_EQ(Text(), u"{if x");
  edit->put_OvertypeEnabled(VARIANT_FALSE);
}

TEST_F(Gui, RealKeysAndClipboard) {
  SetText(u"");
  frame->Raise();
  stc->SetFocus();
  PumpUntil([&] { return wxWindow::FindFocus() == stc; }, 10s);
  if (wxWindow::FindFocus() != stc) GTEST_SKIP() << "the display gave the control no focus";
  // Keys through the X server, as a user types them: they come back as
  // events whenever a loaded server sends them.
  wxUIActionSimulator sim;
  sim.Text("ab");
  sim.Char(WXK_RETURN);
  sim.Text("c");
  PumpUntil([&] { return Text() == u"ab\r\nc"; }, 20s);
  EXPECT_EQ(Text(), u"ab\r\nc");
  sim.Char('z', wxMOD_CONTROL);
  PumpUntil([&] { return Text() == u"ab\r\n"; }, 20s);
  EXPECT_EQ(Text(), u"ab\r\n");

  edit->SetSel(0, 2);
  edit->Copy();
  edit->SetSel(4, 4);
  edit->Paste();
  EXPECT_EQ(Text(), u"ab\r\nab");
  edit->SetSel(0, 1);
  edit->Cut();
  EXPECT_EQ(Text(), u"b\r\nab");
  edit->Undo();
  edit->Undo();
  EXPECT_EQ(Text(), u"ab\r\n");
}

TEST_F(Gui, DisabledControlTakesNoEdits) {
  SetText(u"abc");
  edit->put_Enabled(VARIANT_FALSE);
  EXPECT_TRUE(stc->GetReadOnly());
  Type(u"x");
  Key(WXK_BACK);
  edit->ReplaceSel(Bstr(u"y"));
  EXPECT_EQ(Text(), u"abc");
  edit->put_Enabled(VARIANT_TRUE);
  edit->Undo();  // nothing was recorded
  EXPECT_EQ(Text(), u"abc");
  // Tab moves the focus instead of typing when the host handles it.
  edit->put_HandleTab(VARIANT_FALSE);
  Key(WXK_TAB);
  EXPECT_EQ(Text(), u"abc");
  edit->put_HandleTab(VARIANT_TRUE);
}

TEST_F(Gui, FocusedStateAndCaret) {
  frame->Raise();
  stc->SetFocus();
  PumpUntil([&] { return wxWindow::FindFocus() == stc; }, 10s);
  SetText(u"ab\r\ncde");
  edit->SetSel(6, 6);
  LONG line = -1, col = -1;
  VARIANT_BOOL can = 0;
  if (wxWindow::FindFocus() != stc) {
    // Without a focused window every answer is the unfocused one.
    std::printf("the display gave the control no focus\n");
    EXPECT_EQ(edit->GetCaretPos(&line, &col), S_FALSE);
    EXPECT_EQ(line, 0);
    return;
  }
  EXPECT_EQ(edit->GetCaretPos(&line, &col), S_OK);
  EXPECT_EQ(line, 1);
  EXPECT_EQ(col, 3);
  edit->get_CanUndo(&can);
  EXPECT_EQ(can, VARIANT_FALSE);
  Type(u"x");
  edit->get_CanUndo(&can);
  EXPECT_EQ(can, VARIANT_TRUE);
  edit->get_CanCopy(&can);
  EXPECT_EQ(can, VARIANT_FALSE);
  edit->SetSel(0, 2);
  edit->get_CanCut(&can);
  EXPECT_EQ(can, VARIANT_TRUE);
}

TEST_F(Gui, FontAppliesToTheWindow) {
  ComPtr<IFontDisp> font;
  ASSERT_EQ(edit->get_Font(font.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_TRUE(font);
  Bstr name;
  font->get_Name(&name);
  EXPECT_EQ(name.str(), u"Courier New");
  CY size{};
  font->get_Size(&size);
  EXPECT_EQ(size.int64, 110000);
  font->put_Size(CY{140000});
  ASSERT_EQ(edit->put_Font(font.get()), S_OK);
  EXPECT_EQ(stc->StyleGetSize(kKeyword), 14);
}

TEST_F(Gui, F3WithoutAPreviousSearchDoesNothing) {
  SetText(u"foo foo");
  edit->SetSel(1, 1);
  Key(WXK_F3);
  EXPECT_EQ(Sel(), std::make_pair(LONG(1), LONG(1)));
}

TEST_F(Gui, EditsMadeByTheWindowItselfStayUndoable) {
  SetText(u"hello");
  // Drag and drop and middle-button paste end in the window's own insert and
  // delete: they are recorded when they happen.
  stc->InsertText(5, " world");
  stc->DeleteRange(0, 1);
  EXPECT_EQ(Text(), u"ello world");
  edit->Undo();
  EXPECT_EQ(Text(), u"hello world");
  edit->Undo();
  EXPECT_EQ(Text(), u"hello");
  // A command of the window (duplicate the line: a line break, then the
  // line, each recorded as it is inserted).
  stc->CmdKeyExecute(wxSTC_CMD_LINEDUPLICATE);
  EXPECT_EQ(Text(), u"hello\r\nhello");
  edit->Undo();
  EXPECT_EQ(Text(), u"hello\r\n");
  edit->Undo();
  EXPECT_EQ(Text(), u"hello");
  // A Text put is not an edit the user can undo: it starts a new history.
  ASSERT_EQ(edit->put_Text(Bstr(u"new")), S_OK);
  edit->Undo();
  EXPECT_EQ(Text(), u"new");
  Type(u"!");
  edit->Undo();
  EXPECT_EQ(Text(), u"new");
}

TEST_F(Gui, TextPutAsAViewLoadsADocument) {
  // The view's order: clear the undo buffer, put the text while the control
  // may still be disabled, then mark the document clean. The text must land,
  // the change must be heard before the put returns and never again later,
  // and a user's edit afterwards must be heard.
  edit->put_Enabled(VARIANT_FALSE);
  Type(u"x");  // a queued notice of an edit made before the put...
  edit->ClearUndoBuffer();
  const int before = sink->changes;
  ASSERT_EQ(edit->put_Text(Bstr(u"loaded body")), S_OK);
  EXPECT_EQ(sink->changes, before + 1);
  const int afterPut = sink->changes;
  Pump(200ms);  // ...and nothing arrives once the event loop runs
  EXPECT_EQ(sink->changes, afterPut);
  EXPECT_EQ(Text(), u"loaded body");
  edit->put_Enabled(VARIANT_TRUE);
  edit->Undo();
  EXPECT_EQ(Text(), u"loaded body");
  Type(u"!");
  Pump(200ms);
  EXPECT_GT(sink->changes, afterPut);
}

TEST_F(Gui, SelectionCountsLineBreaksLikeText) {
  SetText(u"ab\r\ncd\r\nef");
  edit->SetSel(6, 7);  // the window's own positions: "e"
  EXPECT_EQ(Sel(), std::make_pair(LONG(8), LONG(9)));
  edit->SetSel(0, -1);
  EXPECT_EQ(Sel(), std::make_pair(LONG(0), LONG(10)));
  edit->DeleteSel();
  EXPECT_EQ(Text(), u"");
  edit->Undo();
  EXPECT_EQ(Text(), u"ab\r\ncd\r\nef");
  edit->SetSel(3, 3);
  edit->ReplaceSel(Bstr(u"X\r\nY"));
  EXPECT_EQ(Text(), u"ab\r\nX\r\nYcd\r\nef");
}

TEST_F(Gui, ColoursTheScript) {
  SetText(u"Dear {if name then \"x\" 42 // note\r\n} end");
  edit->put_ForeColor(0);  // a colour put recolours, as scrolls and edits do
  Pump(100ms);
  struct {
    int pos;
    int style;
  } want[] = {{0, kPlain}, {5, kScope}, {6, kKeyword}, {9, kScope}, {14, kKeyword}, {19, kString},
              {23, kNumber}, {26, kComment}, {34, kScope}, {36, kPlain}};
  for (auto& w : want) EXPECT_EQ(stc->GetStyleAt(w.pos), w.style) << w.pos;
  EXPECT_EQ(stc->StyleGetForeground(kKeyword), wxColour(0, 0, 255));
  EXPECT_EQ(stc->StyleGetBackground(kKeyword), wxColour(0xC0, 0xC0, 0xC0));

  // Turning scope parsing off colours the text outside blocks as well.
  edit->put_Keywords(Bstr(u"dear"));
  edit->put_CaseSensitive(VARIANT_FALSE);
  edit->put_Keywords(Bstr(u"Dear"));
  edit->put_ScopeParsing(VARIANT_FALSE);
  EXPECT_EQ(stc->GetStyleAt(0), kKeyword);
  edit->put_ScopeParsing(VARIANT_TRUE);
  EXPECT_EQ(stc->GetStyleAt(0), kPlain);

  // A colour put while the control is disabled shows once it is enabled.
  edit->put_Enabled(VARIANT_FALSE);
  edit->put_KeywordForeColor(0x00FF00);
  edit->put_Enabled(VARIANT_TRUE);
  EXPECT_EQ(stc->StyleGetForeground(kKeyword), wxColour(0, 255, 0));
}

TEST_F(Gui, OnlyTheVisiblePartIsColoured) {
  std::u16string text;
  for (int i = 0; i < 3000; ++i) text += u"{if}\r\n";
  SetText(text);
  edit->put_ForeColor(0);
  Pump(100ms);
  EXPECT_EQ(stc->GetStyleAt(1), kKeyword);
  const int far = stc->GetLength() - 4;  // the last block's "if"
  EXPECT_EQ(stc->GetStyleAt(far), kPlain);
  // Scrolled there, it is coloured.
  stc->DocumentEnd();
  EXPECT_TRUE(PumpUntil([&] { return stc->GetStyleAt(far) == kKeyword; }, 20s));
  EXPECT_EQ(stc->GetStyleAt(far), kKeyword);
}

TEST_F(Gui, FindDialogFindsAdjacentMatchesAndRemembersTheText) {
  SetText(u"foo foo bar foo");
  edit->SetSel(0, 0);
  WithDialog([&] { edit->ExecuteCmd(cmdFind); }, "KvFindDialog", [&](wxDialog* dlg) {
    auto* combo = dynamic_cast<wxComboBox*>(dlg->FindWindow(202));
    ASSERT_TRUE(combo);
    combo->SetValue("foo");
    ClickButton(dlg, wxID_OK);
    EXPECT_EQ(Sel(), std::make_pair(LONG(0), LONG(3)));
    ClickButton(dlg, wxID_OK);
    EXPECT_EQ(Sel(), std::make_pair(LONG(4), LONG(7)));
  });
  // F3 and Shift+F3 repeat the search without the dialog.
  Key(WXK_F3);
  EXPECT_EQ(Sel(), std::make_pair(LONG(12), LONG(15)));
  Key(WXK_F3, true);
  EXPECT_EQ(Sel(), std::make_pair(LONG(4), LONG(7)));

  // The history was stored and comes back in the next dialog.
  edit->SetSel(8, 11);  // "bar" is the new find text
  WithDialog([&] { edit->ExecuteCmd(cmdFind); }, "KvFindDialog", [&](wxDialog* dlg) {
    auto* combo = dynamic_cast<wxComboBox*>(dlg->FindWindow(202));
    ASSERT_TRUE(combo);
    ASSERT_EQ(combo->GetCount(), 2u);
    EXPECT_EQ(combo->GetString(0), "bar");
    EXPECT_EQ(combo->GetString(1), "foo");
  });
}

TEST_F(Gui, ReplaceAllIsOneUndoStep) {
  SetText(u"foo foo bar foo");
  WithDialog([&] { edit->ExecuteCmd(cmdReplace); }, "KvReplaceDialog", [&](wxDialog* dlg) {
    dynamic_cast<wxComboBox*>(dlg->FindWindow(209))->SetValue("foo");
    dynamic_cast<wxComboBox*>(dlg->FindWindow(208))->SetValue("X");
    ClickButton(dlg, 4);
  });
  EXPECT_EQ(Text(), u"X X bar X");
  edit->Undo();
  EXPECT_EQ(Text(), u"foo foo bar foo");
}

TEST_F(Gui, GoToWithAnEmptyFieldKeepsTheCaret) {
  SetText(u"one\r\ntwo\r\nthree");
  edit->SetSel(2, 2);
  WithDialog([&] { edit->ExecuteCmd(cmdGoto); }, "KvGoToDialog", [&](wxDialog* dlg) {
    auto* field = dynamic_cast<wxTextCtrl*>(dlg->FindWindow(201));
    ASSERT_TRUE(field);
    ClickButton(dlg, wxID_OK);
    EXPECT_TRUE(dlg->IsModal());  // still open: nothing to go to
    EXPECT_EQ(Sel(), std::make_pair(LONG(2), LONG(2)));
    field->SetValue("3");
    ClickButton(dlg, wxID_OK);
  });
  EXPECT_EQ(Sel(), std::make_pair(LONG(10), LONG(10)));
}

// Screen pixels compared with colours: anti-aliased text holds the style's
// colour only blended with its background, in proportions that depend on the
// fonts installed, so an ink pixel is matched to the nearest blend line.
struct Rgb {
  int r, g, b;
};
Rgb ToRgb(const wxColour& c) { return {c.Red(), c.Green(), c.Blue()}; }
int Distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }
// How far `p` lies from the blend of `back` toward `fore` nearest to it.
double OffBlendLine(Rgb p, Rgb back, Rgb fore) {
  const double d[3] = {double(fore.r - back.r), double(fore.g - back.g), double(fore.b - back.b)};
  const double v[3] = {double(p.r - back.r), double(p.g - back.g), double(p.b - back.b)};
  const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  double t = len2 == 0 ? 0 : (v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / len2;
  t = std::clamp(t, 0.0, 1.0);
  double sum = 0;
  for (int i = 0; i < 3; ++i) sum += (v[i] - t * d[i]) * (v[i] - t * d[i]);
  return std::sqrt(sum);
}

TEST_F(Gui, ScreenshotShowsAColouredScript) {
  std::u16string script;
  for (int i = 0; i < 20; ++i) script += u"Line {if total > 10 then \"big\" // check\r\n}\r\n";
  SetText(script);
  frame->Refresh();

  // Tokens of the first line, each with the style the control gives it.
  struct Token {
    const char* text;
    int from, to, style;
  } tokens[] = {{"Line", 0, 4, kPlain},     {"if", 6, 8, kKeyword},   {"10", 17, 19, kNumber},
                {"then", 20, 24, kKeyword}, {"\"big\"", 25, 30, kString}, {"// check", 31, 39, kComment}};
  std::vector<Rgb> inks;  // the fore colours the tokens may be told apart by
  for (const Token& t : tokens) inks.push_back(ToRgb(stc->StyleGetForeground(t.style)));
  // The text is coloured as the window asks for it, from its events.
  PumpUntil(
      [&] {
        for (const Token& t : tokens)
          for (int pos = t.from; pos < t.to; ++pos)
            if (stc->GetStyleAt(pos) != t.style) return false;
        return true;
      },
      20s);
  for (const Token& t : tokens) {
    SCOPED_TRACE(t.text);
    for (int pos = t.from; pos < t.to; ++pos) ASSERT_EQ(stc->GetStyleAt(pos), t.style) << pos;
    ASSERT_GT(stc->PointFromPosition(t.to).x, stc->PointFromPosition(t.from).x);
  }
  const int lineHeight = stc->TextHeight(0);

  // The screen as it is now, and what it shows of the tokens wrong: "" once
  // each is drawn in its style's colours.
  const std::string png = test::ScratchSettingsDir("editor_gui") + "/screen.png";
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  auto wrongOnScreen = [&]() -> std::string {
    if (std::system(("import -window root " + png).c_str()) != 0) return "no screenshot";
    wxImage screen;
    if (!screen.LoadFile(png, wxBITMAP_TYPE_PNG)) return "unreadable screenshot";
    std::ostringstream wrong;
    for (const Token& t : tokens) {
      const Rgb back = ToRgb(stc->StyleGetBackground(t.style));
      const Rgb fore = ToRgb(stc->StyleGetForeground(t.style));
      const wxPoint a = stc->ClientToScreen(stc->PointFromPosition(t.from));
      const wxPoint b = stc->ClientToScreen(stc->PointFromPosition(t.to));
      if (!wxRect(0, 0, screen.GetWidth(), screen.GetHeight()).Contains(wxRect(a.x, a.y, b.x - a.x, lineHeight))) {
        wrong << t.text << ": off the screen\n";
        continue;
      }
      // The token's cells are filled with its background; its ink is the
      // pixel farthest from that.
      int backPixels = 0, cells = 0;
      Rgb ink = back;
      for (int y = a.y; y < a.y + lineHeight; ++y) {
        for (int x = a.x; x < b.x; ++x) {
          const Rgb p{screen.GetRed(x, y), screen.GetGreen(x, y), screen.GetBlue(x, y)};
          ++cells;
          if (Distance(p, back) <= 12) ++backPixels;
          if (Distance(p, back) > Distance(ink, back)) ink = p;
        }
      }
      if (backPixels * 2 <= cells)
        wrong << t.text << ": background " << back.r << "," << back.g << "," << back.b << " in " << backPixels
              << " of " << cells << " pixels\n";
      // Drawn at least half way from the background to the fore colour, and
      // nearer the blend toward its own colour than toward any other token's.
      if (Distance(ink, back) <= Distance(fore, back) / 2)
        wrong << t.text << ": ink " << ink.r << "," << ink.g << "," << ink.b << " too near the background\n";
      const double own = OffBlendLine(ink, back, fore);
      if (own >= 60.0)
        wrong << t.text << ": ink " << ink.r << "," << ink.g << "," << ink.b << " off its colour by " << own << "\n";
      for (const Rgb& other : inks) {
        if (Distance(other, fore) == 0) continue;
        if (own >= OffBlendLine(ink, back, other))
          wrong << t.text << ": ink " << ink.r << "," << ink.g << "," << ink.b << " nearer " << other.r << ","
                << other.g << "," << other.b << "\n";
      }
    }
    return wrong.str();
  };
  // Shot again until the window has painted the text, however late.
  std::string wrong;
  EXPECT_TRUE(PumpUntil([&] { return (wrong = wrongOnScreen()).empty(); }, 20s)) << wrong << png;
}

}  // namespace
}  // namespace kv::edit
