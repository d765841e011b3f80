// Fuzz target for the CSV reader and writer: any bytes read without a crash
// in any ANSI code page; after a few edits the written file holds every
// line nobody changed byte for byte, in order, and reads back as the same
// table.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/data/csv.h"
#include "platform/text/text.h"

using namespace kv::engine::csv;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The edit script: one byte at a time, 0 once it is used up.
struct Script {
  std::string_view s;
  uint8_t Next() {
    if (s.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(s[0]);
    s.remove_prefix(1);
    return b;
  }
};

// A cell text for an edit: ASCII, accented letters, characters outside
// Windows-1252, a C1 control, a line break, with the delimiter at times;
// never a quote, which the reader cannot give back.
std::u16string EditText(uint8_t b, char16_t delimiter) {
  static const char16_t* const kTexts[] = {u"",         u"x",     u"Zo\u00EB", u"\u65E5\u672C", u"a\r\nb",
                                           u"\u20AC 5", u"\u0081", u" sp ",    u"\U0001F600"};
  std::u16string t = kTexts[b % (sizeof kTexts / sizeof kTexts[0])];
  // The delimiter at times, unless it is the quote itself.
  if ((b & 0x80) && delimiter != u'"') t += delimiter;
  return t;
}

// True when every line still as read appears in `written`, in order.
bool KeepsLinesAsRead(const Table& t, std::string_view written) {
  size_t at = 0;
  for (size_t r = 0; r < t.rowCount(); ++r) {
    const std::string_view line = t.lineAsRead(r);
    if (line.empty()) continue;
    const size_t hit = written.find(line, at);
    if (hit == std::string_view::npos) return false;
    at = hit + line.size();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Byte 0: the delimiter; byte 1: the header flag and the ANSI code page;
  // byte 2: the length of the edit script that follows; then the file.
  const char16_t delimiter = data[0];
  const bool header = data[1] & 1;
  static const char* const kAnsi[] = {"UTF-8", "windows-1252", "iso-8859-2", "shift_jis"};
  const size_t ansi = (data[1] >> 1) & 3;
  kv::text::SetAnsiCharsetForTesting(kAnsi[ansi]);
  const size_t scriptLen = std::min<size_t>(data[2], size - 3);
  Script script{std::string_view(reinterpret_cast<const char*>(data + 3), scriptLen)};
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3 + scriptLen), size - 3 - scriptLen);

  Limits limits;
  limits.maxFieldBytes = 64;
  limits.maxFields = 8;
  Table t;
  size_t quoteLine = 0;
  const ReadStatus status = Read(bytes, delimiter, header, &t, limits, &quoteLine);
  // Only an unclosed quote names a line, and one the file has.
  Check((status == ReadStatus::kUnclosedQuote) == (quoteLine != 0));
  if (quoteLine) {
    size_t lines = 1;
    for (size_t i = 0; i < bytes.size(); ++i)
      lines += bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'));
    Check(quoteLine <= lines);
  }
  if (status != ReadStatus::kOk) return 0;
  Check(t.names.size() == t.width() && t.types.size() == t.width());
  // Nobody changed anything yet: every record's line is kept, and it is
  // part of the file.
  for (size_t r = 0; r < t.rowCount(); ++r) Check(bytes.find(t.lineAsRead(r)) != std::string_view::npos);
  Check(KeepsLinesAsRead(t, Write(t, delimiter, header)));

  for (int k = 0; k < 4; ++k) {
    const uint8_t op = script.Next(), a = script.Next(), b = script.Next();
    const size_t rows = t.rowCount(), width = t.width();
    switch (op % 6) {
      case 0:
        if (rows) t.setCell(a % rows, b % width, EditText(b, delimiter));
        break;
      case 1:
        t.insertRow(a % (rows + 1));
        break;
      case 2:
        if (rows) t.eraseRow(a % rows);
        break;
      case 3:
        if (width < 8) t.insertColumn(a % (width + 1), u"F" + std::u16string(1, static_cast<char16_t>(u'a' + b % 26)), 8);
        break;
      case 4:
        if (width > 1) t.eraseColumn(a % width);
        break;
      default:
        t.names[a % width] = EditText(b & 0x7F, delimiter);  // a rename
        if (t.names[a % width].empty()) t.names[a % width] = u"R";
        break;
    }
  }
  // Sometimes saved with another delimiter, which writes every line anew.
  const char16_t saveDelimiter = (script.Next() & 1) ? char16_t{u';'} : delimiter;
  const std::string written = Write(t, saveDelimiter, header);
  if (saveDelimiter == delimiter) Check(KeepsLinesAsRead(t, written));

  // What can be compared: not a delimiter the reader never splits on (a
  // quote, a line break, above 127, or NUL), not a double-byte code page
  // (a lead byte before a quote hides it from the reader), not a file that
  // reads in another code page than the first (an edit can put a valid
  // UTF-8 sequence into a Windows-1252 file), not a file without a
  // byte-order mark whose first text begins with U+FEFF (written first, it
  // reads back as a mark).
  const std::string_view mark = "\xEF\xBB\xBF";
  const bool comparable = saveDelimiter != 0 && saveDelimiter != u'"' && saveDelimiter != u'\r' &&
                          saveDelimiter != u'\n' && saveDelimiter < 128 && ansi != 3 &&
                          !(written.starts_with(mark) && !bytes.starts_with(mark));
  Table again;
  Limits wide;
  wide.maxFieldBytes = 1 << 20;
  wide.maxFields = 1 << 10;
  if (Read(written, saveDelimiter, header, &again, wide) != ReadStatus::kOk) {
    // Only a table with no record and no header line writes nothing (but
    // the byte-order mark of a file that had one).
    Check(!comparable || written.empty() || written == mark);
    return 0;
  }
  // Characters the code page lacks are written as '?', and a save through
  // the provider is refused for them.
  auto encodable = [&](const std::u16string& s) {
    std::u16string back;
    switch (t.codePage()) {
      case Table::CodePage::kWindows1252:
        return kv::text::Windows1252ToUtf16(kv::text::Utf16ToWindows1252(s)) == s;
      case Table::CodePage::kUtf8:
        return kv::text::Utf8ToUtf16(kv::text::Utf16ToUtf8(s)) == s;
      case Table::CodePage::kAnsi:
        break;
    }
    return kv::text::ToUtf16(kv::text::ToAnsi(s), kv::text::AnsiCharset(), &back) && back == s;
  };
  // The text named as unfit holds a character the code page lacks; when
  // none is named, every text reads back as it was set.
  const std::optional<Unfit> unfit = FindUnfit(t, saveDelimiter, header);
  if (unfit) Check(!encodable(unfit->inName ? t.names[unfit->col] : t.cell(unfit->row, unfit->col)));
  if (!comparable || again.codePage() != t.codePage()) return 0;
  Check(again.rowCount() == t.rowCount());
  if (header) {
    Check(again.width() >= t.width());
    for (size_t c = 0; c < t.width(); ++c)
      if (!unfit || encodable(t.names[c])) Check(again.names[c] == t.names[c]);
  }
  for (size_t r = 0; r < t.rowCount(); ++r)
    for (size_t c = 0; c < std::max(t.width(), again.width()); ++c) {
      const std::u16string want = c < t.width() ? t.cell(r, c) : std::u16string();
      const std::u16string got = c < again.width() ? again.cell(r, c) : std::u16string();
      if (!unfit || encodable(want)) Check(got == want);
    }
  return 0;
}
