// The engine calls of the wizard's steps, without a window: opening and
// closing its data provider's source and record set, the provider's kind,
// the project's provider for the Field Types sheet, and the script
// language's plug-in of the General information page. Each returns the
// engine's code and leaves its error object.
#pragma once
#include <cstdint>
#include <string_view>

#include "engine/KvEngineLib.h"
#include "mailer/wizard/navigation.h"

namespace kv::mailer::wizard {

// The provider's DatabaseType (dtCsv, ...); 0 without a provider or an
// answer.
int32_t SourceType(IKvDataProvider* provider);
// Opens the data source `text` (a path or a connection text) of `dbType`.
HRESULT OpenSource(IKvDataProvider* provider, std::u16string_view text, int32_t dbType);
// Opens the record set of a table (or a query) of the open source.
HRESULT OpenTable(IKvDataProvider* provider, std::u16string_view source);
// Back past the page that opened it: the record set or the source closed.
void CloseForBack(IKvDataProvider* provider, BackClose close);
// The source closed (a cancelled or failed step).
void CloseSource(IKvDataProvider* provider);
// The project's data provider.
HRESULT ProjectProvider(IKvProject* project, ComPtr<IKvDataProvider>* out);

// The plug-in of `language`, made the manager's default engine.
HRESULT LanguagePlugin(IKvScriptManager* manager, std::u16string_view language, ComPtr<IKvScriptPlugin>* out);
// Whether the plug-in has a properties dialog (false when it cannot say).
bool PluginHasProperties(IKvScriptPlugin* plugin);
// The plug-in's own properties dialog, with no owner window.
HRESULT ShowPluginProperties(IKvScriptPlugin* plugin);

}  // namespace kv::mailer::wizard
