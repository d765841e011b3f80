// Address lists that restrict a send: the send-only list admits only the
// addresses it holds, the do-not-send list refuses the addresses it holds.
//
// A list file is text in the ANSI code page, one entry a line. The address
// is the line's first field, possibly in double quotes; whatever follows the
// first comma after it (a reason such as "remove" or "bounce") is ignored.
// Lines end with CR LF, LF alone or CR alone. A file an editor saved
// with a byte-order mark is read in the mark's encoding: UTF-8 (the mark is
// skipped) or UTF-16 in either byte order.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kv::engine {

struct AddressListLimits {
  // The file is taken in pieces of this many bytes.
  size_t piece = 128;
  // Reading stops when the text that waits for a line end grows beyond this
  // many characters; that text then counts as the last line.
  size_t maxPending = 4096;
};

enum class AddressListStatus {
  kOk,           // read to its end
  kCannotOpen,   // no such file, no access, not a plain file
  kReadFailed,   // an I/O error part way; what was read is kept
  kLineTooLong,  // stopped at an overlong line; what was read is kept
};

struct AddressListResult {
  AddressListStatus status = AddressListStatus::kOk;
  int error = 0;  // errno for kCannotOpen and kReadFailed
};

// The address of one line: its first field as the results file writes it
// (kv::text::ReadLineField: a field in double quotes is kept whole, commas
// included, with its escapes undone, and what follows the closing quote up
// to the next comma joins it), a line whose opening quote is never closed
// loses that quote and is not cut; then blanks are trimmed at both ends.
std::u16string AddressListLine(std::u16string_view line);

// Reads the list at `path` (a file-system path) into `list`, which is
// emptied first. Entries that are empty after the line rule are skipped;
// duplicates stay.
AddressListResult ReadAddressList(const std::string& path, std::vector<std::u16string>* list,
                                  const AddressListLimits& limits = {});
// The same over bytes already in memory (the reader of the file).
AddressListResult ParseAddressList(std::string_view bytes, std::vector<std::u16string>* list,
                                   const AddressListLimits& limits = {});

// Membership test over a list. An empty list holds nothing (and restricts
// nothing; the caller decides). `ignoreCase` compares ASCII letters without
// case, which the do-not-send list needs: the bounce checker writes the
// addresses it collects in lower case, and a listed address must never be
// mailed because the record spells it with capitals.
class AddressSet {
 public:
  AddressSet() = default;
  AddressSet(const std::vector<std::u16string>& list, bool ignoreCase);
  bool empty() const { return set_.empty(); }
  bool Contains(std::u16string_view address) const;

 private:
  bool ignoreCase_ = false;
  std::unordered_set<std::u16string> set_;
};

}  // namespace kv::engine
