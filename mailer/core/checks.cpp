/*
 * Holds the decisions behind the mailer's dialogs and commands: address and charset checks, the
 * search for a moved workbook range, server choice, and the paths and texts shown to the user.
 * User interaction goes through IPrompter and workbook access through IWorkbookRange, so the rules
 * themselves need no window. The longest path is CheckExcelRange, which reads the old range, looks
 * for a successor with FindNewRange, asks, and only then reopens the record set.
 */
#include "mailer/core/checks.h"

#include <sys/stat.h>
#include <unicode/ucsdet.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "mailer/core/texts.h"
#include "mailer/document/engine_errors.h"
#include "platform/com/bstr.h"
#include "platform/text/text.h"
#include "shared/help_launcher.h"
#include "shared/smtp_client_config.h"

namespace kv::mailer {

// Spaces and tabs around the address are ignored, but the rest must match as a whole. A domain
// needs no dot, so " root@localhost " passes, while "root@" and a blank string fail.
bool IsValidEmail(const std::string& address) {
  static const std::regex pattern(R"(^[_a-zA-Z0-9\-,]+(\.[_a-zA-Z0-9\-.]+)*@[a-zA-Z0-9\-]+(\.[a-zA-Z0-9\-]+)*$)",
                                  std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  // Finding a first character guarantees that the search for the last one succeeds too, so the
  // length computed below cannot wrap.
  const auto first = address.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  const auto last = address.find_last_not_of(" \t");
  return std::regex_match(address.substr(first, last - first + 1), pattern);
}

// An empty result covers every failure: no detector, no match, or a charset name without a known
// code page. The caller supplies the wording for that case.
std::string DetectCodePageDescription(const CodePageTable& table, const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* det = ucsdet_open(&status);
  if (U_FAILURE(status)) return "";
  std::string description;
  // ICU keeps a pointer to these bytes instead of copying them, so they must stay alive and
  // unchanged until the detector is closed.
  ucsdet_setText(det, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  int32_t found = 0;
  const UCharsetMatch** matches = U_SUCCESS(status) ? ucsdet_detectAll(det, &found, &status) : nullptr;
  // The first of at most ten matches, as the detector ranks them.
  if (U_SUCCESS(status) && matches && found > 0) {
    const char* name = ucsdet_getName(matches[0], &status);
    if (U_SUCCESS(status) && name) {
      if (const auto cp = kv::text::CodePageForCharset(kv::text::ToLowerAscii(name)))
        description = DescriptionOf(table, *cp);
    }
  }
  // The matches and their names belong to the detector, so the description has to be taken from
  // them before this call.
  ucsdet_close(det);
  return description;
}

// Tests the text by a round trip: ANSI to UTF-16, into the chosen charset, and back. If the result
// differs, characters were lost, and r.text holds what would remain of the message. An unknown
// charset or a failed conversion returns the original text, with no detected code page.
CharsetCheck CheckMessageCharset(const CodePageTable& table, bool projectOpen, const std::string& charset,
                                 const std::string& text) {
  CharsetCheck r;
  r.text = text;
  if (!projectOpen || text.empty()) return r;
  const CodePageEntry* entry = FindByCharset(table, charset);
  if (!entry) {
    r.fits = false;
    return r;
  }
  const std::u16string wide = kv::text::FromAnsi(text);
  std::string bytes;
  if (!kv::text::FromUtf16(wide, entry->charset, &bytes)) {
    r.fits = false;
    return r;
  }
  std::u16string back;
  kv::text::ToUtf16(bytes, entry->charset, &back);
  // UTF-7 and UTF-8 hold every character: no replacement there.
  const bool replaced = entry->codePage != 65000 && entry->codePage != 65001 && back != wide;
  if (replaced) {
    r.fits = false;
    r.detected = DetectCodePageDescription(table, text);
    if (r.detected.empty()) r.detected = texts::kNotDetected;
  }
  r.text = kv::text::ToAnsi(back);
  return r;
}

std::string EngineWorkbookRange::Source() {
  Bstr s;
  provider_->get_Source(&s);
  return kv::Utf16ToUtf8(s.view());
}

HRESULT EngineWorkbookRange::Refresh() { return provider_->Refresh(); }

// A failure on the way to the table collection gives an empty list, which FindNewRange answers
// with the old range, so the user is not asked.
std::vector<IWorkbookRange::Table> EngineWorkbookRange::Tables() {
  std::vector<Table> out;
  ComPtr<IDispatch> disp;
  if (FAILED(provider_->get_xlDatabase(disp.ReleaseAndGetAddressOf())) || !disp) return out;
  ComPtr<IExcelDb> workbook = disp.As<IExcelDb>();
  if (!workbook) return out;
  ComPtr<IXTables> tables;
  if (FAILED(workbook->get_Tables(tables.ReleaseAndGetAddressOf())) || !tables) return out;
  LONG count = 0;
  tables->get_Count(&count);
  // The collection counts from 1. A table that cannot be fetched is skipped and the others are
  // still listed.
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IXTable> t;
    if (FAILED(tables->get_Item(Variant::I4(i), t.ReleaseAndGetAddressOf())) || !t) continue;
    VARIANT_BOOL isRange = VARIANT_FALSE;
    t->get_IsRange(&isRange);
    Bstr range;
    t->get_Range(&range);
    out.push_back({isRange == VARIANT_TRUE, kv::Utf16ToUtf8(range.view())});
  }
  return out;
}

HRESULT EngineWorkbookRange::OpenRst(const std::string& range) {
  return provider_->OpenRst(Bstr(kv::Utf8ToUtf16(range)));
}

// Takes the first true range whose text begins with the old sheet name: for "Data!A1:C9" that is
// "Data". Without a "!" the prefix is empty and the first range of any sheet matches. With no
// match the old range comes back, which means unchanged.
std::string FindNewRange(const std::string& oldRange, const std::vector<IWorkbookRange::Table>& tables) {
  const auto bang = oldRange.find('!');
  const std::string sheet = bang == std::string::npos ? "" : oldRange.substr(0, bang);
  for (const auto& t : tables) {
    if (t.isRange && t.range.compare(0, sheet.size(), sheet) == 0) return t.range;
  }
  return oldRange;
}

RangeCheck CheckExcelRange(IWorkbookRange& source, bool refresh, IPrompter& prompter) {
  RangeCheck r;
  // Read before the refresh, so that the comparison is against the range the document was using.
  r.oldRange = source.Source();
  if (refresh) source.Refresh();
  r.newRange = FindNewRange(r.oldRange, source.Tables());
  if (r.newRange == r.oldRange) return r;
  r.asked = true;
  std::string chosen = r.newRange;
  // If the user declines, newRange still holds the proposal, so callers must look at `applied` to
  // learn whether the source was reopened.
  if (prompter.AskRangeChanged(r.oldRange, &chosen)) {
    r.newRange = chosen;
    r.hr = source.OpenRst(chosen);
    // A range the workbook cannot give (one past the sheet's last column,
    // say) leaves the document as it was, and the user is told why.
    if (FAILED(r.hr))
      prompter.Message(kv::Utf16ToUtf8(document::EngineErrorText(r.hr)), MsgButtons::Ok, MsgIcon::Error);
    else
      r.applied = true;
  }
  return r;
}

// tm counts months from 0 and years from 1900, hence the offsets. Without a date the zeros are
// printed as they are, giving "00/00/   0".
std::string AboutText(int major, int minor, int build, int revision, const std::optional<std::tm>& date) {
  char buf[128];
  const int month = date ? date->tm_mon + 1 : 0;
  const int day = date ? date->tm_mday : 0;
  const int year = date ? date->tm_year + 1900 : 0;
  std::snprintf(buf, sizeof buf, "Version: %i.%i.%i.%i\n\nDate: %02i/%02i/%4i", major, minor, build, revision,
                month, day, year);
  return buf;
}

// The modification time in local time, or nothing when the file cannot be examined.
std::optional<std::tm> FileDate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::tm tm{};
  if (!localtime_r(&st.st_mtime, &tm)) return std::nullopt;
  return tm;
}

// The length is counted in UTF-16 units, not bytes: "é" counts 1 although it takes two bytes, and
// a character beyond the basic plane counts 2.
bool ColumnNameFits(const std::string& name) {
  return kv::text::Utf8ToUtf16(name).size() <= kMaxColumnName;
}

bool ServerSetupLogic::UseInternal() {
  settings_.WriteText(kv::shared::setting::HostName, "localhost");
  return true;
}

// False means that the user was warned and the stored host name is untouched.
bool ServerSetupLogic::UseRemote(const std::string& host) {
  if (host.empty()) {
    prompter_.Message(texts::kHostNameEmpty, MsgButtons::Ok, MsgIcon::Warning);
    return false;
  }
  settings_.WriteText(kv::shared::setting::HostName, host);
  return true;
}

// "/opt/m" and "/opt/m/" both give "/opt/m/RelayCfg"; an empty folder gives the relative name
// alone.
std::string ServerSetupLogic::RelayConfigPath(const std::string& programDir) {
  std::string dir = programDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "RelayCfg";
}

// The marker is passed as the fallback, so getting it back means no host name is stored. A stored
// empty name differs from it and counts as present.
bool FirstRunNoticeDue(const kv::shared::SharedSettings& settings) {
  // A value no host can have: a host name never holds a NUL.
  static const std::string kAbsent("\x01<no host>", 10);
  return settings.user().GetProfileString("General", "HostName", kAbsent) == kAbsent;
}

// The configured log folder wins over the default derived from programDir. Folder "/logs" and
// title stem "News" give "/logs/News_results.csv".
std::string LastResultsFile(const kv::shared::SharedSettings& settings, const std::string& programDir,
                            const std::string& documentTitle) {
  std::string dir = settings.Text(kv::shared::setting::LogDir, kv::shared::DefaultLogDir(programDir));
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kv::shared::TitleWithoutExtension(documentTitle) + "_results.csv";
}

std::optional<std::string> SaveOldLog(const kv::shared::SharedSettings& settings, const std::string& programDir,
                                      const std::string& documentTitle, IPrompter& prompter) {
  const std::string source = LastResultsFile(settings, programDir, documentTitle);
  FileQuestion q;
  q.open = false;
  q.defaultExt = "log";
  q.fileName = kv::shared::TitleWithoutExtension(documentTitle) + "_results.csv";
  q.filter = texts::kLogFilter;
  q.overwritePrompt = true;
  auto target = prompter.AskFile(q);
  if (!target) return std::nullopt;
  std::error_code ec;
  // The dialog has already asked about replacing a file, so the copy overwrites. With the error
  // code argument a failed copy does not throw.
  std::filesystem::copy_file(source, *target, std::filesystem::copy_options::overwrite_existing, ec);
  return target;
}

// No slash is inserted between the two parts, so the base or the page must bring it.
std::string WebPageUrl(const std::string& page, const kv::shared::CMachineSettings& machine) {
  return kv::shared::HelpBase(machine) + page;
}

// Drops the closing bars of a Windows-style filter, which the toolkit's wildcard does not use:
// "Logs|*.log||" becomes "Logs|*.log".
std::string DialogFilter(const std::string& filter) {
  std::string f = filter;
  while (!f.empty() && f.back() == '|') f.pop_back();
  return f;
}

}  // namespace kv::mailer
