// Helpers shared by the files of platform/text; not part of its interface.
#pragma once
#include <string>
#include <string_view>

namespace kv::text {

std::string_view TrimAscii(std::string_view s);

namespace internal {
// The iconv name for a charset or code-page name; the name itself
// (upper-cased) when the table does not know it.
std::string IconvName(std::string_view charset);
}  // namespace internal

}  // namespace kv::text
