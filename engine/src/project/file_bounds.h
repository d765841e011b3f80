// Bounds of a project file, checked on its bytes before the XML parser and
// the schema validator see them. Both take time that grows with the square
// of an element's attributes, so a file far outside any real project (a
// root element with 200,000 attributes) would keep Open busy for minutes;
// the scan refuses it in one pass over the bytes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kv::engine {

struct ProjectFileLimits {
  size_t maxBytes = 32u << 20;      // the whole file
  size_t maxAttributes = 256;       // on one element
  size_t maxDepth = 64;             // elements inside elements
  size_t maxNodes = 20000;          // elements and attributes together
};

// A project holds some thirty elements with at most five attributes each,
// four levels deep; its texts may be megabytes long.
inline constexpr ProjectFileLimits kProjectFileLimits{};

// Scans the markup of `bytes` (tags, attributes, comments, CDATA sections,
// processing instructions, a document type declaration) in linear time.
// A file in an encoding that is not based on ASCII (UTF-16, UTF-32, EBCDIC,
// UTF-7, ...) is refused first: its bytes do not show its markup.
// Returns "" when the file stays within `limits`, else what is wrong with
// it in words, with the line where the scan stopped. A file that is not
// well-formed passes when it stays within the limits: the parser reports
// its fault.
std::string CheckProjectFileBounds(std::string_view bytes, const ProjectFileLimits& limits = kProjectFileLimits);

// The text for a file of `size` bytes over `limits.maxBytes`.
std::string ProjectFileTooBigText(unsigned long long size, const ProjectFileLimits& limits = kProjectFileLimits);

}  // namespace kv::engine
