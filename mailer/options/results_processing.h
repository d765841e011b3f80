// Results processing: turns the results file of a send into an address list
// that the engine accepts as a send-only or do-not-send list, keeping the
// addresses whose result code the user ticked.
//
// Report line (ended by CR LF, LF or CR alone): the address field, a comma, the code field.
// The address field is either text that starts with a double quote and runs
// to the closing double quote (one that no backslash escapes, see
// platform/text/line_field.h) and on to the first comma after it, or the
// text before the first comma; it is taken unchanged, quotes and escapes
// included, so an output line is one line whatever the address holds. The code
// runs to the next comma or the end of the line; a third field is ignored.
// Output line: the address field as read, then CR LF; no header.
#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

namespace kv::mailer::options {

// The result codes the user may pick, 0..8, with their check-box texts.
inline constexpr int kResultCodeCount = 9;
struct ResultCodeChoice {
  int code;
  const char* label;
};
inline constexpr std::array<ResultCodeChoice, kResultCodeCount> kResultCodeChoices = {{
    {0, "&Successfully sent"},
    {1, "Did not match &filter"},
    {2, "Bad &email address"},
    {3, "Not all &attachments found"},
    {4, "Pa&rsing failed"},
    {5, "&Duplicate emails"},
    {6, "C&onnection failed"},
    {7, "&Transmission failed"},
    {8, "Transmission to &internal server failed"},
}};
using ResultCodeSet = std::bitset<kResultCodeCount>;

inline constexpr const char* kBadSourceFormatMessage = "Bad source file format.";
inline constexpr const char* kResultsProcessedMessage = "Results successfully processed.";
inline constexpr const char* kUnspecifiedErrorMessage = "Unspecified error.";
inline constexpr const char* kUnableToWriteSourceMessage = "Unable to write to source file";

// The report the dialog proposes: <log folder>/<project title without its
// extension>_results.csv; an empty LogDir means the default log folder.
std::string DefaultReportPath(const std::string& logDir, const std::string& programDir,
                              const std::string& projectTitle);

// The report the dialog offers: DefaultReportPath when that file is one the
// user's last run can have written, else "" (the user picks one): a file
// the user cannot write is another user's, never this run's results.
std::string OfferedReportPath(const std::string& logDir, const std::string& programDir,
                              const std::string& projectTitle);

// One report line, CR or LF already removed.
struct ResultLine {
  std::string_view address;  // as written, quotes included
  int code = 0;
};
enum class LineStatus { Ok, Empty, BadFormat };
// The code converts with the number rules of the user's locale into a
// 16-bit integer.
LineStatus ParseResultLine(std::string_view line, ResultLine* out);

struct ProcessLimits {
  // A report line longer than this is a format fault rather than something
  // held in memory whole.
  size_t maxLine = 64 * 1024;
};

enum class ProcessStatus {
  Done,
  ReportNotFound,    // no file at the report path
  CannotOpenReport,  // the report cannot be read
  CannotOpenOutput,  // the output cannot be created, or it is the report itself
  BadFormat,         // a line of the report is not a results line
  Failed,            // anything else (a write that did not land)
};

struct ProcessResult {
  ProcessStatus status = ProcessStatus::Done;
  std::string message;   // for the user: success or the error's text
  size_t written = 0;    // addresses written
  size_t badLine = 0;    // 1-based line number with BadFormat
  bool ok() const { return status == ProcessStatus::Done; }
};

// The lines of `report` whose code is in `ticked` (codes outside 0..8 never
// are), into `out`. Stops at the first bad line.
ProcessResult FilterResults(std::string_view report, const ResultCodeSet& ticked, std::string* out,
                            const ProcessLimits& limits = {});

// Process: reads the report at `reportPath` and writes the list to
// `outputPath`. The list lands whole (written beside it and renamed over
// it) or not at all: a failure leaves any earlier file at `outputPath` as
// it was. The output can never be the report being read, whatever name
// reaches it (links included).
ProcessResult ProcessResults(const std::string& reportPath, const std::string& outputPath,
                             const ResultCodeSet& ticked, const ProcessLimits& limits = {});

// True when both paths name the same existing file (same device and
// inode), or, when neither exists, when the texts are equal.
bool IsSameFile(const std::string& a, const std::string& b);

}  // namespace kv::mailer::options
