// The editor control's type library: identifiers, the enumeration of
// ExecuteCmd and the interfaces that hosts program against.
#pragma once
#include "platform/com/com.h"

// Type library KvEdit 1.0, "Korvo Textedit Control 1.0 Type Library".
constexpr GUID LIBID_KvEdit = MakeGuid("{30F07B4F-86DE-4049-A53C-53B1E5B1427E}");

// The control, "KvTextEdit Class", ProgIDs "Kvedit.KvTextEdit.1" and
// "Kvedit.KvTextEdit".
constexpr CLSID CLSID_KvTextEdit = MakeGuid("{ADE389EF-9882-48BD-B508-76981D59F6B0}");

// Colours as automation passes them: 0x00BBGGRR, or 0x800000nn for system
// colour nn.
using OLE_COLOR = uint32_t;

enum ExecuteCmdEnum : int32_t { cmdFind = 1, cmdReplace = 2, cmdFindPrev = 3, cmdFindNext = 4, cmdGoto = 5 };

#include "editor/typelib/IFontDisp.h"
#include "editor/typelib/IPropertyNotifySink.h"
#include "editor/typelib/IKvTextEdit.h"
#include "editor/typelib/_IKvTextEditEvents.h"
#include "editor/typelib/IKvControlWindow.h"
