// The engine's type library: identifiers, enumerations and interfaces that
// the mailer application and the scheduler program against.
#pragma once
#include "platform/com/com.h"

// Type library KvEngineLib 1.0, "Korvo Mailer Engine 1.0 Type Library".
constexpr GUID LIBID_KvEngineLib = MakeGuid("{CAC1B9AB-D93F-4955-8B71-EAF429216779}");

// Creatable classes.
constexpr CLSID CLSID_KvDataProvider = MakeGuid("{171B6684-8195-44E2-BFB0-3FAD0453678B}");
// A CLSID selects the class to create, and the interface wanted from it is named separately by its
// IID, so the two kinds of identifier are not interchangeable.
constexpr CLSID CLSID_ExcelDb = MakeGuid("{3DFF8B4D-4EC4-4D1F-AFF9-05196B97287E}");
constexpr CLSID CLSID_KvFields = MakeGuid("{CE00142A-7A64-4A34-A73A-11F3AC75774F}");
constexpr CLSID CLSID_XTables = MakeGuid("{548FDDDD-45AA-435A-A9FF-0FD210C632C7}");
constexpr CLSID CLSID_XTable = MakeGuid("{DD2A7F3A-447F-44B1-B527-82A391B6C542}");
constexpr CLSID CLSID_KvField = MakeGuid("{79C68735-E24C-457F-A96E-7CFC016E2DA3}");
constexpr CLSID CLSID_KvParser = MakeGuid("{6F23F2C0-D1E0-4C95-98FE-B3373E9331EB}");
constexpr CLSID CLSID_StrColl = MakeGuid("{C060DDFE-F2F5-4F51-A06D-9938469A201E}");
constexpr CLSID CLSID_KvAttachments = MakeGuid("{025444E7-E7BA-462E-86DC-EB8F77F26F7B}");
constexpr CLSID CLSID_KvAttachment = MakeGuid("{08FE784C-4480-4A54-8F00-E1A48D0A41DD}");
constexpr CLSID CLSID_KvProject = MakeGuid("{745147F1-A0E3-4B13-9C41-2390854E89FF}");
// Its events are raised on the event queue of the thread that created the object, so create it on
// a thread that drains its queue.
constexpr CLSID CLSID_KvSmtpClient = MakeGuid("{491F2FA8-93E8-4981-8726-EB57630A83A9}");
constexpr CLSID CLSID_KvScriptManager = MakeGuid("{49028496-E557-4186-BC14-586D578017F6}");
constexpr CLSID CLSID_KvScriptObject = MakeGuid("{1BD6ACCD-C836-46BD-8454-AC851E88B073}");
constexpr CLSID CLSID_KvScriptPlugin = MakeGuid("{EA18107D-BD17-4224-A17D-ECFB8A1A9358}");

// Enumerations (32-bit).
enum DbTypeEnum : int32_t { dtAdo = 1, dtDXl = 2, dtCsv = 4 };
// Numbering starts at 1, so a zeroed variable holds no valid priority. The normal level, 4, sits
// in the middle with three levels on either side.
enum ThreadPriorityEnum : int32_t {
  tpIdle = 1,
  tpLowest = 2,
  tpBelowNormal = 3,
  tpNormal = 4,
  tpAboveNormal = 5,
  tpHighest = 6,
  tpCritical = 7
};
// These numbers are also written to a send's results file next to each address, so renumbering
// them would change the meaning of files already on disk. Zero is success, which is also what a
// default ResultLine carries.
enum SmtpErrorEnum : int32_t {
  seSuccess = 0,
  seFilter = 1,
  seBadEmail = 2,
  seNoAttach = 3,
  seParse = 4,
  seDuplicate = 5,
  seConnect = 6,
  seTransmit = 7,
  seIntTransmit = 8,
  seNotIncluded = 9,
  seExcluded = 10,
  seCancelled = 11
};
// Values run from 1 to 10; zero names no operator, so a field of this type must be set explicitly.
enum OperTypeEnum : int32_t {
  otE = 1,
  otNE = 2,
  otL = 3,
  otG = 4,
  otLE = 5,
  otGE = 6,
  otC = 7,
  otNC = 8,
  otNull = 9,
  otNNull = 10
};
// Here zero is a real member, so a zeroed setting means no proxy. The values are not protocol
// versions: proxySocks5 is 3.
enum ProxyTypeEnum : int32_t { proxyNone = 0, proxySocks4 = 1, proxySocks4a = 2, proxySocks5 = 3, proxyHttp11 = 4 };

// These identify the enumerations as types in the type library. They are neither class nor
// interface ids and cannot be used to create or query an object.
constexpr GUID GUID_DbTypeEnum = MakeGuid("{815001FE-58D0-4393-A927-3A1D399DF71B}");
constexpr GUID GUID_ThreadPriorityEnum = MakeGuid("{66ECAF2C-60CC-4676-89E5-073B02390082}");
constexpr GUID GUID_SmtpErrorEnum = MakeGuid("{305CD8B4-A725-452C-9A47-38847790B97D}");
constexpr GUID GUID_OperTypeEnum = MakeGuid("{28EEE451-38D3-4FC4-BACA-EE1230274B14}");
constexpr GUID GUID_ProxyTypeEnum = MakeGuid("{5AE8DD2D-D545-4C25-9892-3A915AE9B140}");

// Interfaces, in type-library order; each header holds one interface with
// its members and dispatch identifiers.
#include "engine/typelib/IKvDataProvider.h"
#include "engine/typelib/IKvFields.h"
#include "engine/typelib/IKvField.h"
#include "engine/typelib/IExcelDb.h"
#include "engine/typelib/IXTables.h"
#include "engine/typelib/IXTable.h"
#include "engine/typelib/IKvParser.h"
#include "engine/typelib/IKvAttachments.h"
#include "engine/typelib/IKvAttachment.h"
#include "engine/typelib/IStrColl.h"
#include "engine/typelib/IKvProject.h"
#include "engine/typelib/IKvSmtpClientEvents.h"
#include "engine/typelib/IKvSmtpClient.h"
#include "engine/typelib/IKvScriptManager.h"
#include "engine/typelib/IKvScriptPlugin.h"
#include "engine/typelib/IKvScriptObject.h"
#include "engine/typelib/IKvCatalog.h"
