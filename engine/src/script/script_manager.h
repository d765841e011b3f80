// KvScriptManager: merges one message text for the current record, with
// the built-in merge language or with a script language whose output then
// passes through the merge language.
#pragma once
#include <mutex>
#include <string>

#include "engine/KvEngineLib.h"
#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "engine/src/script/js_engine.h"

namespace kv::engine {

// The result of a Parse that failed in a script; the error object holds
// the script error's source and description.
constexpr HRESULT SCRIPT_E_REPORTED = MakeHresult(0x80020101);

// The script languages built into the engine, by the names a project gives
// in its script settings: JavaScript on the embedded JavaScript engine,
// PHP (when the build carries it) on the embedded PHP engine. `listed`
// names appear in `Engines`; the others are accepted aliases.
struct BuiltInEngine {
  const char16_t* name;
  bool listed;
  bool php = false;  // the text runs whole, as one PHP script
};
const BuiltInEngine* FindBuiltInEngine(std::u16string_view name);

struct ScriptLimits {
  script::EngineLimits engine;
  size_t maxOutput = 32u << 20;  // UTF-16 units of the text that scripting produces
};

class KvScriptManagerImpl final : public ComObject<KvScriptManagerImpl, NoLateBinding<IKvScriptManager>,
                                                   SupportErrorInfo<IKvScriptManager>>,
                                  public ModuleCounted {
 public:
  KvScriptManagerImpl();

  HRESULT Parse() override;
  HRESULT get_Text(Bstr* out) override;
  HRESULT put_Text(const Bstr& v) override;
  HRESULT get_Engines(IStrColl** out) override;
  HRESULT get_DefaultEngine(Bstr* out) override;
  HRESULT put_DefaultEngine(const Bstr& v) override;
  HRESULT get_Project(IKvProject** out) override;
  HRESULT putref_Project(IKvProject* p) override;
  HRESULT get_Parser(IKvParser** out) override;
  HRESULT get_ErrorLine(LONG* out) override;
  HRESULT get_ErrorCol(LONG* out) override;
  HRESULT get_ScriptPlugin(IKvScriptPlugin** out) override;

  void SetLimits(const ScriptLimits& l) {
    std::lock_guard lock(mutex_);
    limits_ = l;
  }

 private:
  HRESULT ParseLocked();
  HRESULT RunScripts(const std::u16string& open, const std::u16string& close);
  HRESULT RunWholeText();
  void SetScopeKeywords(const Bstr& open, const Bstr& close);

  std::mutex mutex_;
  ScriptLimits limits_;
  LONG errorLine_ = 0;
  LONG errorCol_ = 0;
  Bstr text_;
  Bstr engine_;
  ComPtr<IKvParser> parser_;
  ComPtr<IStrColl> engines_;
  ComPtr<IKvProject> project_;
  ComPtr<IKvDataProvider> provider_;  // kept alive for the parser, which holds no reference
};

}  // namespace kv::engine
