#include "engine/src/send/address_list.h"

#include <unistd.h>

#include <cerrno>

#include "platform/sys/file_write.h"
#include "platform/text/line_field.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The first field of a line, on its bytes (ANSI or UTF-8): the quote, the
// comma and the escapes are ASCII and so is every byte they are written
// with (kv::text::LineField writes the field on the same bytes).
std::string FieldBytes(std::string_view line) {
  std::string value;
  if (kv::text::ReadLineField(line, &value) != std::string_view::npos) return value;
  // An opening quote that is never closed: the quote goes, nothing is cut.
  return std::string(line.substr(1));
}

enum class Encoding { kUndecided, kAnsi, kUtf8, kUtf16LE, kUtf16BE };

// Reads a list from its bytes, fed in any slices. The first bytes decide
// the encoding: a byte-order mark names it, otherwise the text is in the
// ANSI code page. UTF-16 is turned into UTF-8 as it arrives, so that lines
// are always split and cut on bytes of an ASCII-compatible encoding.
class ListReader {
 public:
  ListReader(std::vector<std::u16string>* list, const AddressListLimits& limits)
      : list_(list), piece_(limits.piece ? limits.piece : 128), maxPending_(limits.maxPending) {
    list_->clear();
  }

  // False when the text that waits for a line end grew beyond the limit:
  // reading stops there.
  bool Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = bytes.size() < piece_ ? bytes.size() : piece_;
      Take(bytes.substr(0, n), false);
      bytes.remove_prefix(n);
      TakeLines();
      // Characters never outnumber bytes: count them only when the bytes
      // could be too many.
      if (pending_.size() > maxPending_ && Decode(pending_).size() > maxPending_) return false;
    }
    return true;
  }

  // The end of the file (or of the reading): what waits is the last line.
  void Finish() {
    Take({}, true);
    TakeLines();
    if (!pending_.empty()) TakeEntry(pending_);
    pending_.clear();
  }

 private:
  void Take(std::string_view bytes, bool atEnd) {
    if (encoding_ == Encoding::kUndecided) {
      head_.append(bytes);
      if (!Decide(atEnd)) return;
      bytes = head_;
    }
    switch (encoding_) {
      case Encoding::kUtf16LE:
      case Encoding::kUtf16BE:
        TakeUtf16(bytes, atEnd);
        break;
      default:
        pending_.append(bytes);
    }
    head_.clear();
  }

  // Sets the encoding once the first bytes tell it; false while they may
  // still be the start of a mark. Drops the mark from head_.
  bool Decide(bool atEnd) {
    struct Mark {
      std::string_view bytes;
      Encoding encoding;
    };
    static constexpr Mark kMarks[] = {{"\xEF\xBB\xBF", Encoding::kUtf8},
                                      {"\xFF\xFE", Encoding::kUtf16LE},
                                      {"\xFE\xFF", Encoding::kUtf16BE}};
    for (const Mark& m : kMarks) {
      if (head_.starts_with(m.bytes)) {
        encoding_ = m.encoding;
        head_.erase(0, m.bytes.size());
        return true;
      }
      if (!atEnd && m.bytes.starts_with(head_)) return false;
    }
    encoding_ = Encoding::kAnsi;
    return true;
  }

  void TakeUtf16(std::string_view bytes, bool atEnd) {
    odd_.append(bytes);
    const bool little = encoding_ == Encoding::kUtf16LE;
    size_t i = 0;
    for (; i + 1 < odd_.size(); i += 2) {
      const auto a = static_cast<unsigned char>(odd_[i]), b = static_cast<unsigned char>(odd_[i + 1]);
      units_ += static_cast<char16_t>(little ? a | (b << 8) : (a << 8) | b);
    }
    odd_.erase(0, i);
    // A high surrogate waits for its low half, which may come with the next
    // slice; at the end it is converted alone (to U+FFFD), as is a byte
    // without its pair.
    size_t ready = units_.size();
    if (!atEnd && ready > 0 && units_[ready - 1] >= 0xD800 && units_[ready - 1] <= 0xDBFF) --ready;
    if (atEnd && !odd_.empty()) {
      units_ += u'\uFFFD';
      odd_.clear();
      ready = units_.size();
    }
    pending_ += kv::text::Utf16ToUtf8(std::u16string_view(units_).substr(0, ready));
    units_.erase(0, ready);
  }

  std::u16string Decode(std::string_view bytes) const {
    return encoding_ == Encoding::kAnsi ? kv::text::FromAnsi(bytes) : kv::text::Utf8ToUtf16(bytes);
  }

  void TakeEntry(std::string_view line) {
    std::u16string entry(Trim(Decode(FieldBytes(line))));
    if (!entry.empty()) list_->push_back(std::move(entry));
  }

  // Splits complete lines off the front of the pending text. CR LF, LF and
  // CR alone (older Mac exports) each end a line, also when a CR LF is
  // split between two slices. The separator bytes are ASCII in every
  // charset the ANSI code page can be, so splitting before conversion
  // keeps multi-byte characters whole.
  void TakeLines() {
    size_t start = breaks_.Resume(pending_);
    size_t end = 0, next = 0;
    while (breaks_.Next(pending_, start, &end, &next)) {
      TakeEntry(std::string_view(pending_).substr(start, end - start));
      start = next;
    }
    pending_.erase(0, start);
  }

  std::vector<std::u16string>* list_;
  const size_t piece_;
  const size_t maxPending_;
  Encoding encoding_ = Encoding::kUndecided;
  std::string head_;      // the first bytes, until they tell the encoding
  std::string odd_;       // UTF-16: a byte without its pair yet
  std::u16string units_;  // UTF-16: a high surrogate without its low half yet
  std::string pending_;   // text (ANSI or UTF-8) that waits for its line end
  kv::text::LineBreaks breaks_;
};

}  // namespace

std::u16string AddressListLine(std::u16string_view line) {
  return std::u16string(Trim(kv::text::Utf8ToUtf16(FieldBytes(kv::text::Utf16ToUtf8(line)))));
}

AddressListResult ParseAddressList(std::string_view bytes, std::vector<std::u16string>* list,
                                   const AddressListLimits& limits) {
  ListReader reader(list, limits);
  AddressListResult r;
  if (!reader.Feed(bytes)) r.status = AddressListStatus::kLineTooLong;
  reader.Finish();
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
  ListReader reader(list, limits);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r = {AddressListStatus::kReadFailed, errno};
      break;
    }
    if (n == 0) break;
    if (!reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      r.status = AddressListStatus::kLineTooLong;
      break;
    }
  }
  reader.Finish();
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
