// Fuzz target for the bounds of a project file: any bytes are scanned
// without a crash, and a file the scan lets through is, as the XML parser
// builds it, within the same limits (the scan never counts less than the
// parser makes).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/src/project/file_bounds.h"

using kv::engine::CheckProjectFileBounds;
using kv::engine::ProjectFileLimits;

namespace {

// Small, so that inputs reach them.
constexpr ProjectFileLimits kLimits{1 << 16, 4, 6, 40};

void Measure(xmlNodePtr node, size_t depth, size_t* nodes) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (depth > kLimits.maxDepth) std::abort();
    size_t attributes = 0;
    for (xmlAttrPtr a = node->properties; a; a = a->next) ++attributes;
    if (attributes > kLimits.maxAttributes) std::abort();
    *nodes += 1 + attributes;
    if (*nodes > kLimits.maxNodes) std::abort();
    Measure(node->children, depth + 1, nodes);
  }
}

void Quiet(void*, xmlErrorPtr) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!CheckProjectFileBounds(bytes, kLimits).empty()) return 0;
  xmlSetStructuredErrorFunc(nullptr, &Quiet);
  // The options the project reader uses.
  xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(size), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  if (!doc) return 0;
  size_t nodes = 0;
  Measure(doc->children, 1, &nodes);
  xmlFreeDoc(doc);
  return 0;
}
