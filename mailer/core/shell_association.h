// The desktop's association of ".kvq" files with the mailer: a
// shared-mime-info type for the extension and a .desktop entry that opens
// it, registered for the current user (never system-wide: the install step
// does that), and the default application for the type checked and set with
// xdg-mime.
#pragma once
#include <string>

#include "mailer/document/prompts.h"
#include "shared/sending_settings.h"

namespace kv::mailer {

inline constexpr const char* kMimeType = "application/x-kvmailer-project";
inline constexpr const char* kDesktopId = "korvo-mailer.desktop";

// The shared-mime-info package that defines the type.
std::string MimePackageXml();
// The .desktop entry that starts `exec` (quoted for the Exec key).
std::string DesktopEntry(const std::string& exec);

class IShellAssociation {
 public:
  virtual ~IShellAssociation() = default;
  // The desktop id of the type's default application; "" when none.
  virtual std::string DefaultHandler() = 0;
  virtual bool SetDefaultHandler(const std::string& desktopId) = 0;
  // Makes the type and the entry known for the user (a no-op when they are
  // already as they should be).
  virtual bool RegisterForUser(const std::string& exePath) = 0;
};

// Through xdg-mime and the user's data folder ($XDG_DATA_HOME, default
// ~/.local/share).
class XdgShellAssociation final : public IShellAssociation {
 public:
  std::string DefaultHandler() override;
  bool SetDefaultHandler(const std::string& desktopId) override;
  bool RegisterForUser(const std::string& exePath) override;
  static std::string UserDataDir();
};

// The desktop side of the start-up's association step, without a window
// (slow: xdg-mime is a shell script, so the program runs this on a worker
// thread): asks who owns the type, registers the type and the entry for the
// user, and makes the mailer the default application when the type has
// none. Returns the owner found before (empty when there was none).
std::string RegisterShellTypes(IShellAssociation& shell, const std::string& exePath);

// The association check: unless General\DontCheckExtension is set, when
// another application (`owner`) holds the type the user is asked whether
// the mailer should take it; the answer's check box is stored either way.
// True when the user answered Yes (the caller then sets the mailer as the
// default application).
bool AskToTakeAssociation(kv::shared::SharedSettings& settings, const std::string& owner, IPrompter& prompter);

// Both in one go, as a program without a worker would run them.
void CheckFileAssociation(kv::shared::SharedSettings& settings, IShellAssociation& shell, IPrompter& prompter,
                          const std::string& exePath);

}  // namespace kv::mailer
