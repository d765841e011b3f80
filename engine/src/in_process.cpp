// The in-process entry points of KvEngineInProcess.h that are not declared
// beside their implementation: thin forwards to the engine's own readers,
// writers and event transport.
#include <cerrno>

#include "engine/KvEngineInProcess.h"
#include "engine/src/data/odbc.h"
#include "engine/src/events/smtp_events.h"
#include "engine/src/send/address_list.h"
#include "engine/src/send/results_file.h"

namespace kv::engine {

std::vector<std::pair<std::u16string, std::u16string>> ConnectionTextPairs(std::u16string_view text) {
  return odbc::ParseConnectionText(text);
}

// Stops at the first failed append and returns false; lines already appended are not taken back
// here. `error` may be null, and on success it holds 0.
bool WriteResultsFile(const std::string& path, const std::vector<ResultLine>& lines, int* error) {
  if (error) *error = 0;
  ResultsFile file;
  if (!file.Create(path)) {
    if (error) *error = file.error();
    return false;
  }
  for (const ResultLine& line : lines) {
    // Cleared before each append so a value left by an earlier call is not reported as this line's
    // failure. If the append fails and errno is still 0, EIO stands in, so a false return here
    // never comes with error 0.
    errno = 0;
    if (!file.AppendLine(line.address, line.code)) {
      if (error) *error = errno ? errno : EIO;
      return false;
    }
  }
  file.Close();
  return true;
}

// A null `list` is refused before the file is touched. Every status other than kOk becomes false,
// so the caller cannot tell the reasons apart.
bool ReadAddressListFile(const std::string& path, std::vector<std::u16string>* list) {
  if (!list) return false;
  return ReadAddressList(path, list).status == AddressListStatus::kOk;
}

SmtpClientEventPoster::SmtpClientEventPoster(kv::ConnectionPoint* events, std::shared_ptr<kv::sys::EventQueue> queue)
    : window_(std::make_unique<SmtpClientEventWindow>(events, std::move(queue))) {}

// Defaulted here, where the window's header is included: deleting through the unique_ptr needs the
// complete type.
SmtpClientEventPoster::~SmtpClientEventPoster() = default;

bool SmtpClientEventPoster::PostSendStart(int16_t retryCount, int16_t pass, int32_t recordCount) {
  return window_->PostSendStart(retryCount, pass, recordCount);
}
bool SmtpClientEventPoster::PostProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal) {
  return window_->PostProgressThread(thread, bytesSent, bytesTotal);
}
bool SmtpClientEventPoster::PostProgressTotal(int32_t thread, int32_t result, const Bstr& text) {
  return window_->PostProgressTotal(thread, result, text);
}
bool SmtpClientEventPoster::PostSendComplete() { return window_->PostSendComplete(); }

}  // namespace kv::engine
