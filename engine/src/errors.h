// Engine error reporting: the message table, RaiseEngineError and the
// wrapper that every failing method body runs under.
#pragma once
#include <new>
#include <string>
#include <type_traits>

#include "platform/com/com.h"

namespace kv::engine {

// Message codes of the engine's message table.
namespace msg {
constexpr HRESULT DidNotMatchFilter = MakeHresult(0x45041008);
constexpr HRESULT Cancelled = MakeHresult(0x45041009);
constexpr HRESULT MessageSent = MakeHresult(0x4504100A);
constexpr HRESULT DeliveredLocal = MakeHresult(0x4504100B);
constexpr HRESULT Skipped = MakeHresult(0x4504100C);

constexpr HRESULT DpTitle = MakeHresult(0xC5001000);
constexpr HRESULT DpOpenFailed = MakeHresult(0xC5001001);
constexpr HRESULT DpUnsupported = MakeHresult(0xC5001002);
constexpr HRESULT DpStringTooLong = MakeHresult(0xC5001003);
constexpr HRESULT DpNoCurrentRecord = MakeHresult(0xC5001004);
constexpr HRESULT DpFieldNotFound = MakeHresult(0xC5001005);
constexpr HRESULT DpNotSupported = MakeHresult(0xC5001006);
constexpr HRESULT DpDbClosed = MakeHresult(0xC5001007);
constexpr HRESULT DpRstClosed = MakeHresult(0xC5001008);
constexpr HRESULT DpCreateDsnFailed = MakeHresult(0xC5001009);

constexpr HRESULT XlTitle = MakeHresult(0xC5011000);
constexpr HRESULT XlOpenFailed = MakeHresult(0xC5011001);
constexpr HRESULT XlWrongType = MakeHresult(0xC5011002);
constexpr HRESULT XlNoName = MakeHresult(0xC5011003);
constexpr HRESULT XlNoRange = MakeHresult(0xC5011004);
constexpr HRESULT XlInitFailed = MakeHresult(0xC5011005);
constexpr HRESULT XlNoFields = MakeHresult(0xC5011006);

constexpr HRESULT ParserTitle = MakeHresult(0xC5021000);
// Parser messages run from 0xC5021001 to 0xC5021024.
constexpr HRESULT Parser(uint32_t low) { return MakeHresult(0xC5021000u + low); }

constexpr HRESULT ProjectTitle = MakeHresult(0xC5031000);
constexpr HRESULT ProjectNotXml = MakeHresult(0xC5031001);
constexpr HRESULT ProjectBadSchema = MakeHresult(0xC5031002);
constexpr HRESULT ProjectTooBig = MakeHresult(0xC5031003);

constexpr HRESULT SmtpTitle = MakeHresult(0xC5041000);
constexpr HRESULT SmtpBusy = MakeHresult(0xC5041001);
constexpr HRESULT SmtpBadEmail = MakeHresult(0xC5041002);
constexpr HRESULT SmtpParseFailed = MakeHresult(0xC5041003);
constexpr HRESULT SmtpNoAttach = MakeHresult(0xC5041004);
constexpr HRESULT SmtpConnectFailed = MakeHresult(0xC5041005);
constexpr HRESULT SmtpTransmitFailed = MakeHresult(0xC5041006);
constexpr HRESULT SmtpDuplicate = MakeHresult(0xC5041007);

constexpr HRESULT ScriptTitle = MakeHresult(0xC5051000);
constexpr HRESULT ScriptNoEngine = MakeHresult(0xC5051001);
constexpr HRESULT ScriptUnmatchedTag = MakeHresult(0xC5051002);
constexpr HRESULT ScriptInitFailed = MakeHresult(0xC5051003);
}  // namespace msg

// The message-table text of `code` without inserts ("%0" ends each text and
// produces nothing; "%1" and "%2" stay as they are). Empty when the table has
// no entry. Title entries end with CR LF.
std::u16string MessageTableText(HRESULT code);
// The text with its inserts %1 and %2 filled.
std::u16string FormatMessageText(HRESULT code, const std::u16string& insert1, const std::u16string& insert2 = u"");
// The error source of a code: its facility's title text, or
// "Korvo Mailer Engine" when the facility has none.
std::u16string SourceForCode(HRESULT code);

// Thrown by RaiseEngineError to abandon a method body.
struct EngineError {
  HRESULT hr;
};

// Reports a failure of the current method: keeps an error object that a
// lower layer set, or sets a new one from the system's or the message
// table's text for `messageCode`, and then abandons the method body by
// throwing EngineError{hr}. Does nothing when `hr` is not a failure.
void RaiseEngineError(HRESULT hr, HRESULT messageCode);
// Same, with a description given by the caller (for foreign failures whose
// text the engine composes); the source is taken from `messageCode`.
void RaiseEngineErrorText(HRESULT hr, HRESULT messageCode, const std::u16string& description);

// Runs a method body under the engine's handler. The body returns void (the
// method then returns S_OK) or an HRESULT. EngineError ends it with its
// result; any other exception ends it with `failure` (E_FAIL by default).
template <class Body>
HRESULT EngineMethod(Body&& body, HRESULT failure = E_FAIL) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
      body();
      return S_OK;
    } else {
      return body();
    }
  } catch (const EngineError& e) {
    return e.hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return failure;
  }
}

// Engine booleans: a put stores TRUE only for exactly VARIANT_TRUE.
constexpr bool FromVariantBool(VARIANT_BOOL v) { return v == VARIANT_TRUE; }
constexpr VARIANT_BOOL ToVariantBool(bool v) { return v ? VARIANT_TRUE : VARIANT_FALSE; }

// ISupportErrorInfo for a class whose default interface is `Default`.
template <class Default>
struct SupportErrorInfo : ISupportErrorInfo {
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == Default::iid ? S_OK : S_FALSE; }
};

}  // namespace kv::engine
