// The mailer's code-page table: description -> (charset name, code page),
// built once at start-up from the mail code pages that the platform's
// code-page list names and iconv converts both ways.
#pragma once
#include <map>
#include <string>

namespace kv::mailer {

struct CodePageEntry {
  std::string charset;  // the name used in mail headers ("iso-8859-1")
  int codePage = 0;
};

using CodePageTable = std::map<std::string, CodePageEntry>;  // by description

CodePageTable BuildCodePageTable();

// The entry whose charset name equals `charset` (ASCII case ignored).
const CodePageEntry* FindByCharset(const CodePageTable& table, const std::string& charset);
// The description of the entry with this code page, "" when none.
std::string DescriptionOf(const CodePageTable& table, int codePage);

}  // namespace kv::mailer
