// An editor control for the views' tests: keeps what is put into it and
// records the order of the calls.
#pragma once
#include <string>
#include <vector>

#include "mailer/views/tests/text_edit_stub.h"

namespace kv::mailer::views::test {

// Puts and commands store their values and log a name, while the getters log nothing. A test can
// therefore compare calls with an exact list, however often the code under test reads the control.
struct FakeEdit final : ComObject<FakeEdit, TextEditStub> {
  std::vector<std::string> calls;
  bool caseSensitive = false, enabled = true;
  std::u16string open, close, comments, singleComments, keywords, registryPath, text;
  LONG selStart = 0, selEnd = 0;
  HRESULT failOn = S_OK;  // returned by put_Comments when set

  // Returns S_OK so that a method can log and report success in one statement.
  HRESULT Log(const std::string& c) {
    calls.push_back(c);
    return S_OK;
  }
  HRESULT put_CaseSensitive(VARIANT_BOOL v) override {
    caseSensitive = v != VARIANT_FALSE;
    return Log("CaseSensitive");
  }
  HRESULT put_ScopeKeywords1(const Bstr& v) override {
    open = v.str();
    return Log("ScopeKeywords1");
  }
  HRESULT get_ScopeKeywords1(Bstr* out) override {
    *out = open;
    return S_OK;
  }
  HRESULT put_ScopeKeywords2(const Bstr& v) override {
    close = v.str();
    return Log("ScopeKeywords2");
  }
  HRESULT get_ScopeKeywords2(Bstr* out) override {
    *out = close;
    return S_OK;
  }
  HRESULT put_Comments(const Bstr& v) override {
    // Leaves before storing or logging, so a refused put shows neither in comments nor in calls.
    if (FAILED(failOn)) return failOn;
    comments = v.str();
    return Log("Comments");
  }
  HRESULT put_SingleLineComments(const Bstr& v) override {
    singleComments = v.str();
    return Log("SingleLineComments");
  }
  HRESULT put_Keywords(const Bstr& v) override {
    keywords = v.str();
    return Log("Keywords");
  }
  HRESULT put_RegistryPath(const Bstr& v) override {
    registryPath = v.str();
    return Log("RegistryPath");
  }
  HRESULT LoadSettings() override { return Log("LoadSettings"); }
  HRESULT ClearUndoBuffer() override { return Log("ClearUndoBuffer"); }
  HRESULT SetSel(LONG a, LONG b) override {
    selStart = a;
    selEnd = b;
    return Log("SetSel");
  }
  HRESULT GetSel(LONG* a, LONG* b) override {
    *a = selStart;
    *b = selEnd;
    return S_OK;
  }
  // The selection is not touched here; after a change of text it moves only through SetSel,
  // ReplaceSel or the test itself.
  HRESULT put_Text(const Bstr& v) override {
    text = v.str();
    return Log("Text");
  }
  HRESULT get_Text(Bstr* out) override {
    *out = text;
    return S_OK;
  }
  HRESULT put_Enabled(VARIANT_BOOL v) override {
    enabled = v != VARIANT_FALSE;
    return Log("Enabled");
  }
  HRESULT ReplaceSel(const Bstr& v) override {
    // Both ends must lie within the text, with the start not after the end, as substr throws for a
    // start beyond the size. Replacing 3 to 6 with five characters leaves the caret at 8.
    const size_t a = static_cast<size_t>(selStart), b = static_cast<size_t>(selEnd);
    text = text.substr(0, a) + v.str() + text.substr(b);
    selStart = selEnd = static_cast<LONG>(a + v.length());
    return Log("ReplaceSel");
  }
};

}  // namespace kv::mailer::views::test
