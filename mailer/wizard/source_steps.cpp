/*
 * Puts a null check in front of the engine's COM calls, so a wizard step can run without testing
 * its objects first. A missing object gives E_POINTER where a source or plug-in was asked for, 0
 * or false for a query, and no action for a close. The opening functions pass the engine's HRESULT
 * on unchanged. Text arrives as a view and is copied into a Bstr that lives for the length of the
 * call.
 */
#include "mailer/wizard/source_steps.h"

#include <string>

#include "platform/com/bstr.h"

namespace kv::mailer::wizard {

int32_t SourceType(IKvDataProvider* provider) {
  int32_t type = 0;
  if (provider) provider->get_DatabaseType(&type);
  return type;
}

HRESULT OpenSource(IKvDataProvider* provider, std::u16string_view text, int32_t dbType) {
  if (!provider) return E_POINTER;
  return provider->OpenDb(Bstr(std::u16string(text)), dbType);
}

HRESULT OpenTable(IKvDataProvider* provider, std::u16string_view source) {
  if (!provider) return E_POINTER;
  return provider->OpenRst(Bstr(std::u16string(source)));
}

// BackClose::Nothing matches neither test, so the provider keeps both its source and its record
// set.
void CloseForBack(IKvDataProvider* provider, BackClose close) {
  if (!provider) return;
  if (close == BackClose::RecordSet) provider->CloseRst();
  if (close == BackClose::Database) provider->CloseDb();
}

void CloseSource(IKvDataProvider* provider) {
  if (provider) provider->CloseDb();
}

HRESULT ProjectProvider(IKvProject* project, ComPtr<IKvDataProvider>* out) {
  if (!project || !out) return E_POINTER;
  return project->get_DataProvider(out->ReleaseAndGetAddressOf());
}

// The language is set before the plug-in is fetched, and the new default stays in place even if
// the fetch then fails. On failure *out is emptied, so a plug-in from an earlier call cannot be
// mistaken for this one.
HRESULT LanguagePlugin(IKvScriptManager* manager, std::u16string_view language, ComPtr<IKvScriptPlugin>* out) {
  if (!manager || !out) return E_POINTER;
  HRESULT hr = manager->put_DefaultEngine(Bstr(std::u16string(language)));
  IKvScriptPlugin* raw = nullptr;
  if (SUCCEEDED(hr)) hr = manager->get_ScriptPlugin(&raw);
  *out = SUCCEEDED(hr) ? ComPtr<IKvScriptPlugin>::Adopt(raw) : ComPtr<IKvScriptPlugin>();
  return hr;
}

bool PluginHasProperties(IKvScriptPlugin* plugin) {
  VARIANT_BOOL has = VARIANT_FALSE;
  return plugin && SUCCEEDED(plugin->get_HasProperties(&has)) && has == VARIANT_TRUE;
}

HRESULT ShowPluginProperties(IKvScriptPlugin* plugin) {
  if (!plugin) return S_OK;
  // No window handle fits the plug-in's 16-bit argument here: the
  // plug-in's own dialog has no owner rather than a wrong one.
  return plugin->ShowProperties(0);
}

}  // namespace kv::mailer::wizard
