/*
 * Proposes a file name from strings alone, so the result depends on nothing but the arguments.
 */
#include "mailer/document/document_rules.h"

namespace kv::mailer::document {

std::u16string ProposedSaveName(std::u16string_view documentPath, std::u16string_view title, bool replace,
                                std::u16string_view extension) {
  if (!documentPath.empty() || !replace) return std::u16string(documentPath);
  // "Offer #2" becomes "Offer" and then "Offer.kvq". When no such character is found,
  // find_first_of gives npos and substr keeps the whole title.
  std::u16string name(title.substr(0, title.find_first_of(u" #%;/\\")));
  if (!extension.empty()) name += extension;
  return name;
}

}  // namespace kv::mailer::document
