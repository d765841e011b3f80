// KvScriptObject: the object that scripts see as "mailer".
#pragma once
#include <mutex>
#include <string>

#include "engine/KvEngineLib.h"
#include "engine/src/errors.h"
#include "engine/src/module.h"

namespace kv::engine {

// The object collects the output of one script block. Text that a script
// writes is data: it is kept inert for the merge pass that follows, so a
// record value holding merge statements comes out as plain text. The merge
// statements in the output are those that attachFile and skip compose.
class KvScriptObjectImpl final : public ComObject<KvScriptObjectImpl, IKvScriptObject>, public ModuleCounted {
 public:
  // IDispatch (scripts call the object by name).
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant* result) override;
  // IKvScriptObject
  HRESULT get_Fields(IKvFields** out) override;
  HRESULT write(const Bstr& sText) override;
  HRESULT attachFile(const Bstr& sFile, const Variant& sContentId) override;
  HRESULT skip() override;

  // For the host.
  void SetFields(IKvFields* fields);
  void ClearOutput();
  std::u16string Output();
  // Largest output of one script block, in UTF-16 units.
  void SetMaxOutput(size_t n) { maxOutput_ = n; }

 private:
  void Append(std::u16string_view s);
  std::mutex mutex_;
  std::u16string output_;
  ComPtr<IKvFields> fields_;
  size_t maxOutput_ = 32u << 20;
};

// Writes `text` so that the merge pass copies it unchanged: every "<" that
// could start a code block is put out by a code block of its own.
void AppendInertText(std::u16string* out, std::u16string_view text);

}  // namespace kv::engine
