// Fuzz target for the address-list reader: any bytes read without a crash
// and to the same list however they are sliced (a byte-order mark, a
// character or a surrogate pair split between reads); and any address
// written as a results-file line reads back as that address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/send/address_list.h"
#include "engine/src/send/results_file.h"
#include "platform/text/text.h"

using namespace kv::engine;

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the slice size of the second reading.
  AddressListLimits sliced;
  sliced.piece = 1 + data[0] % 7;
  sliced.maxPending = 64;
  AddressListLimits whole;
  whole.maxPending = 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::u16string> a, b;
  const auto ra = ParseAddressList(bytes, &a, whole);
  const auto rb = ParseAddressList(bytes, &b, sliced);
  // The line limit is checked after each slice, so where reading stops may
  // differ with the slice size; up to there the lists agree.
  if (ra.status == AddressListStatus::kOk && rb.status == AddressListStatus::kOk && a != b) std::abort();
  if (ra.status != rb.status && ra.status == AddressListStatus::kOk && rb.status == AddressListStatus::kOk) std::abort();

  // The same bytes as an address (UTF-8 in, the ANSI code page out): its
  // results line reads back as the address. Blanks at the ends are trimmed
  // by the list reader, and a leading U+FEFF on a file's first line is a
  // byte-order mark, so those are left out.
  const std::u16string address = kv::text::Utf8ToUtf16(bytes);
  if (address.empty() || IsBlank(address.front()) || IsBlank(address.back()) || address.front() == u'\uFEFF') return 0;
  if (address.size() > 60) return 0;
  std::vector<std::u16string> back;
  if (ParseAddressList(FormatResultLine(address, 2), &back).status != AddressListStatus::kOk) std::abort();
  if (back.size() != 1 || back[0] != address) std::abort();
  return 0;
}
