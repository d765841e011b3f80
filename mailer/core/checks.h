// The application's checks and the logic behind its small dialogs: the
// e-mail address check, the message charset check, the workbook range
// check, the About text, the column name, the first-run server notice and
// Save Old Log of the send confirmation.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/core/codepage_table.h"
#include "mailer/document/prompts.h"
#include "mailer/document/session.h"
#include "shared/sending_settings.h"

namespace kv::mailer {

// Blanks trimmed at both ends, then the mailer's address pattern, case
// ignored.
bool IsValidEmail(const std::string& address);

struct CharsetCheck {
  bool fits = true;          // the text fits the project's charset
  std::string text;          // the text after the round trip through it
  std::string detected;      // with !fits: the detected code page's description or "Not detected"
};
// `text` in the ANSI code page; `projectOpen` and `charset` from the
// project. A charset not in the table: !fits with an empty `detected`.
CharsetCheck CheckMessageCharset(const CodePageTable& table, bool projectOpen, const std::string& charset,
                                 const std::string& text);
// The charset ICU's detector finds in `bytes`, mapped to a table entry's
// description; "" when none.
std::string DetectCodePageDescription(const CodePageTable& table, const std::string& bytes);

// The workbook source whose range may have moved.
class IWorkbookRange {
 public:
  virtual ~IWorkbookRange() = default;
  virtual std::string Source() = 0;                  // "Sheet1!A1:D20"
  virtual HRESULT Refresh() = 0;
  struct Table {
    bool isRange;
    std::string range;
  };
  virtual std::vector<Table> Tables() = 0;
  virtual HRESULT OpenRst(const std::string& range) = 0;
};
// IWorkbookRange over the project's data provider and its workbook.
class EngineWorkbookRange final : public IWorkbookRange {
 public:
  explicit EngineWorkbookRange(IKvDataProvider* provider) : provider_(provider) {}
  // The session's data source, held while the range lives.
  explicit EngineWorkbookRange(const document::Session& session) : held_(session.provider()), provider_(held_.get()) {}
  std::string Source() override;
  HRESULT Refresh() override;
  std::vector<Table> Tables() override;
  HRESULT OpenRst(const std::string& range) override;

 private:
  ComPtr<IKvDataProvider> held_;
  IKvDataProvider* provider_;
};

struct RangeCheck {
  std::string oldRange, newRange;
  bool asked = false;      // the range-changed dialog was shown
  bool applied = false;    // the record set was reopened with newRange: the document is modified
  HRESULT hr = S_OK;       // of the reopen; a failure was shown to the user
};
// The new range: the first table that is a range and starts with the old
// range's sheet name (exact comparison); the old range when none does.
std::string FindNewRange(const std::string& oldRange, const std::vector<IWorkbookRange::Table>& tables);
RangeCheck CheckExcelRange(IWorkbookRange& source, bool refresh, IPrompter& prompter);

// The About box's text: "Version: 1.0.0.0\n\nDate: MM/DD/YYYY"; a missing
// date shows zeros.
std::string AboutText(int major, int minor, int build, int revision, const std::optional<std::tm>& date);
// The local last-write date of a file; nullopt when it cannot be read.
std::optional<std::tm> FileDate(const std::string& path);

// A column name of the CSV editor: at most 64 characters.
inline constexpr size_t kMaxColumnName = 64;
bool ColumnNameFits(const std::string& name);

// The first-run notice's buttons. HostName is written only by a button that
// closes the dialog.
class ServerSetupLogic {
 public:
  ServerSetupLogic(kv::shared::SharedSettings& settings, IPrompter& prompter)
      : settings_(settings), prompter_(prompter) {}
  // "Use the internal server": true (close).
  bool UseInternal();
  // "Use a remote server": true (close) when `host` is not empty; otherwise
  // warns "Host name is empty" and the dialog stays.
  bool UseRemote(const std::string& host);
  // The link's target: the relay configuration program beside ours.
  static std::string RelayConfigPath(const std::string& programDir);

 private:
  kv::shared::SharedSettings& settings_;
  IPrompter& prompter_;
};

// Whether the first-run notice is due: General\HostName absent.
bool FirstRunNoticeDue(const kv::shared::SharedSettings& settings);

// The results file that the next run overwrites: LogDir (default: the
// program folder + "logs") + "/" + title without extension + "_results.csv".
std::string LastResultsFile(const kv::shared::SharedSettings& settings, const std::string& programDir,
                            const std::string& documentTitle);
// "Save Old Log...": asks where to and copies the previous results file
// there. Returns the chosen path (nullopt for Cancel); a failed copy is not
// reported to the user.
std::optional<std::string> SaveOldLog(const kv::shared::SharedSettings& settings, const std::string& programDir,
                                      const std::string& documentTitle, IPrompter& prompter);

// The address of a web page of the Help menu (texts::kGettingStartedPage,
// texts::kSupportPage): the page under the help base address.
std::string WebPageUrl(const std::string& page,
                       const kv::shared::CMachineSettings& machine = kv::shared::CMachineSettings());

// The toolkit's filter text: the system's filter without the trailing "||".
std::string DialogFilter(const std::string& filter);

}  // namespace kv::mailer
