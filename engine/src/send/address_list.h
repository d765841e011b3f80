// Address lists that restrict a send: the send-only list admits only the
// addresses it holds, the do-not-send list refuses the addresses it holds.
//
// A list file is text in the ANSI code page, one entry a line. The address
// is the line's first field, possibly in double quotes; whatever follows the
// first comma after it (a reason such as "remove" or "bounce") is ignored.
// Lines end with CR LF; LF alone is accepted as well.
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

// The address of one line: a leading double quote is dropped and the text
// up to the next double quote is kept whole (commas included), the rest is
// cut at its first comma; then blanks are trimmed at both ends.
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
