#include "engine/src/send/address_list.h"

#include <unistd.h>

#include <cerrno>

#include "platform/sys/file_write.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits complete lines off the front of `pending` (bytes) into `list`.
// Both LF and CR LF end a line; the separator bytes are ASCII in every
// charset the ANSI code page can be, so splitting before conversion keeps
// multi-byte characters whole.
void TakeLines(std::string* pending, std::vector<std::u16string>* list) {
  size_t start = 0;
  for (;;) {
    size_t lf = pending->find('\n', start);
    if (lf == std::string::npos) break;
    size_t end = lf;
    if (end > start && (*pending)[end - 1] == '\r') --end;
    std::u16string entry =
        AddressListLine(kv::text::FromAnsi(std::string_view(pending->data() + start, end - start)));
    if (!entry.empty()) list->push_back(std::move(entry));
    start = lf + 1;
  }
  pending->erase(0, start);
}

void TakeLast(const std::string& pending, std::vector<std::u16string>* list) {
  if (pending.empty()) return;
  std::u16string entry = AddressListLine(kv::text::FromAnsi(pending));
  if (!entry.empty()) list->push_back(std::move(entry));
}

// Feeds `bytes` piece by piece; false when the pending text outgrew the
// limit (reading stops there).
bool Feed(std::string_view bytes, std::string* pending, std::vector<std::u16string>* list,
          const AddressListLimits& limits) {
  size_t piece = limits.piece ? limits.piece : 128;
  while (!bytes.empty()) {
    size_t n = bytes.size() < piece ? bytes.size() : piece;
    pending->append(bytes.data(), n);
    bytes.remove_prefix(n);
    TakeLines(pending, list);
    // Characters never outnumber bytes: count them only when the bytes could
    // be too many.
    if (pending->size() > limits.maxPending && kv::text::FromAnsi(*pending).size() > limits.maxPending) return false;
  }
  return true;
}

}  // namespace

std::u16string AddressListLine(std::u16string_view line) {
  if (!line.empty() && line.front() == u'"') {
    line.remove_prefix(1);
    size_t quote = line.find(u'"');
    if (quote != std::u16string_view::npos) {
      std::u16string joined(line.substr(0, quote));
      joined.append(line.substr(quote + 1));
      size_t comma = joined.find(u',', quote);
      if (comma != std::u16string::npos) joined.resize(comma);
      return std::u16string(Trim(joined));
    }
    return std::u16string(Trim(line));
  }
  size_t comma = line.find(u',');
  if (comma != std::u16string_view::npos) line = line.substr(0, comma);
  return std::u16string(Trim(line));
}

AddressListResult ParseAddressList(std::string_view bytes, std::vector<std::u16string>* list,
                                   const AddressListLimits& limits) {
  list->clear();
  std::string pending;
  AddressListResult r;
  if (!Feed(bytes, &pending, list, limits)) r.status = AddressListStatus::kLineTooLong;
  TakeLast(pending, list);
  return r;
}

AddressListResult ReadAddressList(const std::string& path, std::vector<std::u16string>* list,
                                  const AddressListLimits& limits) {
  list->clear();
  AddressListResult r;
  // Anything but a plain file is refused without waiting on it.
  sys::UniqueFd file = sys::OpenPlainFileForReading(path);
  if (!file.ok()) return {AddressListStatus::kCannotOpen, errno};
  const int fd = file.get();
  std::string pending;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r = {AddressListStatus::kReadFailed, errno};
      break;
    }
    if (n == 0) break;
    if (!Feed(std::string_view(buf.data(), static_cast<size_t>(n)), &pending, list, limits)) {
      r.status = AddressListStatus::kLineTooLong;
      break;
    }
  }
  TakeLast(pending, list);
  return r;
}

AddressSet::AddressSet(const std::vector<std::u16string>& list, bool ignoreCase) : ignoreCase_(ignoreCase) {
  set_.reserve(list.size());
  for (const auto& a : list) set_.insert(ignoreCase ? kv::text::ToLowerAscii(a) : a);
}

bool AddressSet::Contains(std::u16string_view address) const {
  if (set_.empty()) return false;
  if (ignoreCase_) return set_.count(kv::text::ToLowerAscii(address)) != 0;
  return set_.count(std::u16string(address)) != 0;
}

}  // namespace kv::engine
