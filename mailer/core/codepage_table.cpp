/*
 * Builds the map from a readable description to a charset name and code page number, and searches
 * it by either of the two. The fixed list gives the candidates; the platform's text functions name
 * each one and say whether it is supported, so the finished table can be shorter than the list.
 */
#include "mailer/core/codepage_table.h"

#include "platform/text/text.h"

namespace kv::mailer {
namespace {

// The code pages offered for mail and news, with their descriptions.
struct MailCodePage {
  int number;
  const char* description;
};
// The order of the rows has no effect, as the map sorts by description. The description is the
// key, so it must be unique: a second row with the same one would replace the first.
constexpr MailCodePage kMailCodePages[] = {
    {874, "Thai (Windows)"},
    {932, "Japanese (Shift-JIS)"},
    {936, "Chinese Simplified (GB2312)"},
    {949, "Korean"},
    {950, "Chinese Traditional (Big5)"},
    {1250, "Central European (Windows)"},
    {1251, "Cyrillic (Windows)"},
    {1252, "Western European (Windows)"},
    {1253, "Greek (Windows)"},
    {1254, "Turkish (Windows)"},
    {1255, "Hebrew (Windows)"},
    {1256, "Arabic (Windows)"},
    {1257, "Baltic (Windows)"},
    {1258, "Vietnamese (Windows)"},
    {20127, "US-ASCII"},
    {20866, "Cyrillic (KOI8-R)"},
    {21866, "Cyrillic (KOI8-U)"},
    {28591, "Western European (ISO)"},
    {28592, "Central European (ISO)"},
    {28593, "Latin 3 (ISO)"},
    {28594, "Baltic (ISO)"},
    {28595, "Cyrillic (ISO)"},
    {28596, "Arabic (ISO)"},
    {28597, "Greek (ISO)"},
    {28598, "Hebrew (ISO-Visual)"},
    {28599, "Turkish (ISO)"},
    {28603, "Estonian (ISO)"},
    {28605, "Latin 9 (ISO)"},
    {38598, "Hebrew (ISO-Logical)"},
    {50220, "Japanese (JIS)"},
    {50225, "Korean (ISO)"},
    {51932, "Japanese (EUC)"},
    {51949, "Korean (EUC)"},
    {52936, "Chinese Simplified (HZ)"},
    {54936, "Chinese Simplified (GB18030)"},
    {65000, "Unicode (UTF-7)"},
    {65001, "Unicode (UTF-8)"},
};

}  // namespace

CodePageTable BuildCodePageTable() {
  CodePageTable table;
  for (const MailCodePage& cp : kMailCodePages) {
    const auto name = kv::text::CharsetForCodePage(cp.number);
    // The name is optional and is read only after the first test has found it present.
    if (!name || !kv::text::IsCharsetSupported(*name)) continue;
    table[cp.description] = CodePageEntry{*name, cp.number};
  }
  return table;
}

// The pointer leads into the caller's table and is good only while that table keeps the entry;
// null means no match.
const CodePageEntry* FindByCharset(const CodePageTable& table, const std::string& charset) {
  for (const auto& [description, entry] : table) {
    if (kv::text::EqualsNoCaseAscii(entry.charset, charset)) return &entry;
  }
  return nullptr;
}

std::string DescriptionOf(const CodePageTable& table, int codePage) {
  for (const auto& [description, entry] : table) {
    if (entry.codePage == codePage) return description;
  }
  return "";
}

}  // namespace kv::mailer
