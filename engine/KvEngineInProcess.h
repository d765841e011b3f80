// The engine used in process: what code linked with the engine's object
// library (`kvengine_obj`) may call besides the type library, instead of
// loading libkvengine.so by ProgID. The programs' headless tests use it to
// drive the real engine classes, and to check their own files and event
// handling against the engine's readers, writers and event transport.
//
// Everything here is implemented in the engine's own sources; the engine's
// internals (engine/src) stay private to it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/KvEngineLib.h"
#include "platform/com/com.h"
#include "platform/com/connection.h"
#include "platform/sys/event_queue.h"

namespace kv::engine {

// ---- Creating the engine's classes -------------------------------------

// Creates an object of the engine class `clsid` in this process, as the
// class factory does, and asks it for `riid`. E_NOTIMPL when the class has
// no creator in this build; E_NOINTERFACE when it lacks `riid`. An object
// with events (the sending client) raises them on the event queue of the
// thread that created it (kv::sys::EventQueue::ForCurrentThread()), which a
// test without a main loop drains with RunUntil.
HRESULT CreateEngineObject(const CLSID& clsid, REFIID riid, void** ppv);

template <class T>
HRESULT CreateEngineObject(const CLSID& clsid, ComPtr<T>* out) {
  if (!out) return E_POINTER;
  return CreateEngineObject(clsid, T::iid, out->ReleaseAndGetVoidAddress());
}

// The folder holding the project schema, stylesheet and template
// (kv_doc.xsd, kv_new.xml, ...) is normally found beside the running program
// or the engine library; a test points it at the build's output folder.
// An empty `dir` goes back to the normal search.
void SetProjectDataDirForTesting(const std::string& dir);

// ---- Connection texts -----------------------------------------------------

// The key/value pairs the engine reads from an ADO- or ODBC-style
// connection text, in order: keys upper-cased, values without their quotes
// or braces (a doubled quote or '}}' stands for itself), parts without '='
// skipped.
std::vector<std::pair<std::u16string, std::u16string>> ConnectionTextPairs(std::u16string_view text);

// ---- Files a send shares with the programs ------------------------------

// One line of a send's results file: the address and its SmtpErrorEnum code.
struct ResultLine {
  std::u16string address;
  int code = 0;
};

// Creates (or empties) the results file at `path` and writes `lines` as the
// sending engine does. False, with errno in `*error` when given, when the
// file cannot be created or a line cannot be written.
bool WriteResultsFile(const std::string& path, const std::vector<ResultLine>& lines, int* error = nullptr);

// Reads an address list file (the send-only or do-not-send list) at `path`
// as the sending engine does before a run: one address per entry, empty
// entries skipped. False, with `*list` holding what was read up to the
// fault, when the file cannot be opened or read to its end.
bool ReadAddressListFile(const std::string& path, std::vector<std::u16string>* list);

// ---- The sending client's event transport -------------------------------

class SmtpClientEventWindow;

// Posts the events of _IKvSmtpClientEvents as the sending client's worker
// threads do: posting is thread-safe and never waits, and each notice
// becomes its event on every sink advised to `events` on the thread that
// drains `queue`, in the order posted. Notices still waiting when the poster
// is destroyed are lost.
class SmtpClientEventPoster {
 public:
  SmtpClientEventPoster(kv::ConnectionPoint* events, std::shared_ptr<kv::sys::EventQueue> queue);
  ~SmtpClientEventPoster();
  SmtpClientEventPoster(const SmtpClientEventPoster&) = delete;
  SmtpClientEventPoster& operator=(const SmtpClientEventPoster&) = delete;

  bool PostSendStart(int16_t retryCount, int16_t pass, int32_t recordCount);
  bool PostProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal);
  bool PostProgressTotal(int32_t thread, int32_t result, const Bstr& text);
  bool PostSendComplete();

 private:
  std::unique_ptr<SmtpClientEventWindow> window_;
};

}  // namespace kv::engine
