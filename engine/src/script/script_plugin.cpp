// KvScriptPlugin: a plug-in class with no language behind it; every member
// answers E_NOTIMPL.
#include "engine/KvEngineLib.h"
#include "engine/src/module.h"

namespace kv::engine {
namespace {

// The object holds no state of its own, so its methods take no lock, and no call depends on an
// earlier one.
class KvScriptPluginImpl final : public ComObject<KvScriptPluginImpl, IKvScriptPlugin>, public ModuleCounted {
 public:
  // The out pointer is neither checked nor written, so even a null one gets E_NOTIMPL, and a
  // caller must test the result before reading its variable.
  HRESULT get_Name(Bstr*) override { return E_NOTIMPL; }
  HRESULT get_Keywords(IStrColl**) override { return E_NOTIMPL; }
  HRESULT get_ScopeKeyword1(Bstr*) override { return E_NOTIMPL; }
  // The value is dropped; reading the property back fails just as before.
  HRESULT put_ScopeKeyword1(const Bstr&) override { return E_NOTIMPL; }
  HRESULT get_ScopeKeyword2(Bstr*) override { return E_NOTIMPL; }
  HRESULT put_ScopeKeyword2(const Bstr&) override { return E_NOTIMPL; }
  HRESULT get_CaseSensitive(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_Comments(Bstr*) override { return E_NOTIMPL; }
  HRESULT get_SingleLineComments(Bstr*) override { return E_NOTIMPL; }
  HRESULT get_HasProperties(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT InsertField(const Bstr&, Bstr*) override { return E_NOTIMPL; }
  HRESULT InsertIf(const Bstr&, int32_t, const Bstr&, const Variant&, const Variant&, const Variant&,
                   Bstr*) override {
    return E_NOTIMPL;
  }
  HRESULT InsertAttach(const Bstr&, const Variant&, Bstr*) override { return E_NOTIMPL; }
  HRESULT ShowProperties(int16_t) override { return E_NOTIMPL; }
};

}  // namespace
}  // namespace kv::engine

// The class sits in an unnamed namespace, so this line can name it only from within this source
// file.
KV_ENGINE_CLASS(KvScriptPlugin, kv::engine::KvScriptPluginImpl);
