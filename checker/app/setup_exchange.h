// The Setup page's settings record and its controls: the data exchange in
// both directions, and the file dialogs of the window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checker/core/mailbox_check.h"

namespace kv::checker::app {

// The Setup page's controls, in the order the exchange visits them.
enum class Field {
  Interval,
  ExclusionList,
  LogFile,
  Server,
  Login,
  Password,
  UnsubscribeWords,
  RemoveAll,  // "1" or "0"
  BouncedWords,
};

// The controls as the exchange sees them (the window's thread only).
class ISetupFields {
 public:
  virtual ~ISetupFields() = default;
  virtual std::string Get(Field f) const = 0;
  virtual void Set(Field f, const std::string& value) = 0;
  virtual void Focus(Field f) = 0;
  virtual void Beep() = 0;
};

// A whole number as the interval field holds it (spaces around allowed);
// nullopt for anything else, also for a number beyond 32 bits.
std::optional<int32_t> ParseInterval(std::string_view text);

// Controls into the record, the interval first. When the interval is not a
// number the record's interval becomes 0, the field beeps and takes the
// focus, and nothing else is transferred: false.
bool ToRecord(ISetupFields& fields, CheckerSettings* record);
// Record into the controls.
void FromRecord(const CheckerSettings& record, ISetupFields& fields);

// The server field holds a host name or address, optionally followed by
// ":port" (a host with one colon and 1..65535 after it); anything else is
// the host alone on the POP3 port 110.
void SplitServer(const std::string& text, std::string* host, uint16_t* port);
// The record as a run reads it: the server field split into host and port.
CheckerSettings RunSettings(const CheckerSettings& record);

// The window's file dialogs.
enum class FileDialog { OpenConfig, SaveConfig, SaveConfigAs, ExclusionList, LogFile };
struct FileDialogSpec {
  bool save;                // a save dialog (asks before overwriting)
  const char* defaultName;  // "" for none
  const char* defaultExt;   // without the dot
  const char* wildcard;     // "Description|pattern|..." pairs
};
FileDialogSpec DialogSpec(FileDialog which);

}  // namespace kv::checker::app

namespace kv::checker::app {
// A chosen file name without an extension gets the dialog's default one.
std::string WithDefaultExtension(const std::string& path, const char* ext);
// The About box's version line for the program's last-write time.
std::string AboutVersionText(int64_t lastWriteTime);
}  // namespace kv::checker::app
