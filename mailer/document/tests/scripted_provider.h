// A data provider whose OpenDb answers from a script, recording what it was
// given; and a login prompt that answers from a script.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "engine/tests/support/provider_stub.h"
#include "mailer/document/source_openers.h"

namespace kv::mailer::document::test {

// Lets a test decide each outcome of opening a source and of asking for a login, and read back
// what was tried. Both classes take queued replies from the front, one per call, and log the call
// before they look at the queue, so refused and unscripted calls are counted too. With an empty
// queue they differ: OpenDb succeeds, while Ask behaves like a cancelled prompt.
class ScriptedProvider final : public kv::test::ProviderStub<ScriptedProvider> {
 public:
  struct Step {
    HRESULT hr;
    std::u16string description;  // the error object's, when failed
  };
  struct Call {
    std::u16string text;
    int32_t type;
    std::u16string user, password;  // as set when OpenDb ran
  };
  std::deque<Step> script;
  std::vector<Call> calls;
  Bstr user, password;
  bool dbOpen = false;

  HRESULT OpenDb(const Bstr& s, int32_t t) override {
    // The credentials are copied here because the setters overwrite user and password before a
    // retry, which would hide what the first attempt carried.
    calls.push_back({s.str(), t, user.str(), password.str()});
    Step step = script.empty() ? Step{S_OK, u""} : script.front();
    if (!script.empty()) script.pop_front();
    // A successful step leaves an earlier error object in place, so tests clear it before they
    // start.
    if (FAILED(step.hr)) kv::SetError(Bstr(step.description), Bstr(u"Scripted provider"));
    dbOpen = SUCCEEDED(step.hr);
    return step.hr;
  }
  HRESULT CloseDb() override {
    dbOpen = false;
    return S_OK;
  }
  HRESULT get_User(Bstr* out) override {
    *out = user;
    return S_OK;
  }
  HRESULT put_User(const Bstr& v) override {
    user = v;
    return S_OK;
  }
  HRESULT get_Password(Bstr* out) override {
    *out = password;
    return S_OK;
  }
  HRESULT put_Password(const Bstr& v) override {
    password = v;
    return S_OK;
  }
  HRESULT get_IsDbOpen(VARIANT_BOOL* out) override {
    *out = dbOpen ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_IsRstOpen(VARIANT_BOOL* out) override {
    *out = VARIANT_FALSE;
    return S_OK;
  }
};

class ScriptedPrompt final : public LoginPrompt {
 public:
  struct Answer {
    bool ok;
    std::u16string login, password;
  };
  std::deque<Answer> answers;
  std::vector<LoginMode> asked;

  bool Ask(LoginMode mode, LoginCredentials* out) override {
    asked.push_back(mode);
    if (answers.empty()) return false;
    Answer a = answers.front();
    answers.pop_front();
    // A cancelled answer is used up too, and *out stays untouched.
    if (!a.ok) return false;
    out->login = a.login;
    out->password = a.password;
    return true;
  }
};

}  // namespace kv::mailer::document::test
