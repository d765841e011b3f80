// The script site: what an engine asks of its host while it runs one merge.
// It hands out the named objects and takes the report of a script error.
#pragma once
#include <string>

#include "engine/src/script/js_engine.h"
#include "engine/src/script/script_object.h"
#include "platform/variant/oleaut.h"

namespace kv::engine {

class KvScriptSite {
 public:
  explicit KvScriptSite(KvScriptObjectImpl* mailer) : mailer_(mailer) {}

  // The object of a named item: "mailer" (case ignored) is the script object.
  IDispatch* GetItem(std::u16string_view name) const {
    if (kv::variant::CharUpper(name) == u"MAILER") return mailer_.get();
    return nullptr;
  }

  // Takes a script error: keeps its position and makes it the thread's
  // error object.
  void OnScriptError(const script::ScriptError& e) {
    errorLine_ = e.line;
    errorCol_ = e.column;
    kv::SetError(Bstr(e.description), Bstr(e.source));
  }

  long ErrorLine() const { return errorLine_; }
  long ErrorCol() const { return errorCol_; }

 private:
  ComPtr<KvScriptObjectImpl> mailer_;
  long errorLine_ = 0;
  long errorCol_ = 0;
};

}  // namespace kv::engine
