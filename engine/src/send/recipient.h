// Texts of a record's recipient and message bodies before they go into a
// message: reading an address field, the address check, and keeping body
// lines within the length SMTP allows.
#pragma once
#include <string>
#include <string_view>

namespace kv::engine {

// What an address field holds: "Name <a@b>", "\"Name\" <a@b>", "a@b", ...
struct ParsedAddress {
  std::u16string name;
  std::u16string address;
  bool valid = false;
};

// Reads a display name and an address from a field's text. The address
// found, valid or not, is returned; `valid` says whether it passes
// IsValidAddress.
ParsedAddress ParseAddress(std::u16string_view text);

// The address check of a send: a local part of letters, digits and
// "_-,+" (dots between them), "@", and a domain of dot-separated labels of
// letters, digits and "-".
bool IsValidAddress(std::u16string_view address);

// The longest line, in bytes without CR LF, that a message may carry.
constexpr size_t kMaxBodyLine = 998;

// Breaks every line of `text` that would be longer than `maxBytes` bytes
// once converted: CR LF is inserted after the last character that still
// fits (never inside a surrogate pair). CR, LF and CR LF all end a line.
// `utf8` says how non-ASCII characters are measured: their UTF-8 length,
// else 2 bytes each (the most a double-byte code page takes).
std::u16string BreakLongLines(std::u16string_view text, bool utf8, size_t maxBytes = kMaxBodyLine);

}  // namespace kv::engine
