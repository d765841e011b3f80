/*
 * Makes the project file type known to the desktop by writing two generated files under the user's
 * data folder, and uses xdg-mime to read and set the type's default application.
 * RegisterShellTypes returns the owner it found before registering, and AskToTakeAssociation
 * decides from that value whether to ask the user. CheckFileAssociation chains the two and sets
 * the default on a Yes.
 */
#include "mailer/core/shell_association.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mailer/core/run_program.h"

namespace kv::mailer {
namespace fs = std::filesystem;
namespace {

std::string ReadSmallFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Temp file + fsync-free rename: these files are regenerated whenever they
// differ, so a torn write mends itself at the next start.
bool WriteIfDifferent(const fs::path& p, const std::string& content, bool* changed) {
  std::error_code ec;
  // A missing file reads as empty text, so existence is tested separately from the content.
  if (fs::exists(p, ec) && ReadSmallFile(p) == content) return true;
  // An error here is not examined, as a folder that could not be made shows up when the temporary
  // file fails to open.
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".tmp";
  {
    // The inner block closes the stream before the rename, and the explicit flush brings out a
    // write error while the old file is still in place.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f || !(f << content) || !f.flush()) return false;
  }
  fs::rename(tmp, p, ec);
  if (ec) return false;
  *changed = true;
  return true;
}

// Returns the quoted form with both levels of escaping applied. For example /a$b first becomes
// "/a\$b" and then "/a\\$b", while a single backslash in the path ends up as four.
std::string QuoteExec(const std::string& exec) {
  // Desktop Entry Specification, "The Exec key": reserved characters inside
  // double quotes are escaped with a backslash.
  std::string q = "\"";
  for (char c : exec) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  // The whole value is then a string value, whose backslashes are escaped
  // once more.
  std::string out;
  for (char c : q) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string MimePackageXml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
         "  <mime-type type=\"application/x-kvmailer-project\">\n"
         "    <sub-class-of type=\"application/xml\"/>\n"
         "    <comment>Korvo Mailer Document</comment>\n"
         "    <glob pattern=\"*.kvq\"/>\n"
         "  </mime-type>\n"
         "</mime-info>\n";
}

std::string DesktopEntry(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Korvo Mailer\n"
         "Comment=Bulk e-mail and mail merge\n"
         "Exec=" + QuoteExec(exec) + " %f\n"
         "Icon=mail-send\n"
         "Terminal=false\n"
         "Categories=Network;Email;\n"
         "MimeType=application/x-kvmailer-project;\n";
}

std::string XdgShellAssociation::UserDataDir() {
  const char* d = std::getenv("XDG_DATA_HOME");
  // An empty variable counts as unset and gives the default folder.
  if (d && *d) return d;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share";
}

std::string XdgShellAssociation::DefaultHandler() {
  const ProgramResult r = RunProgram({"xdg-mime", "query", "default", kMimeType});
  std::string id = r.output;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // A failed query gives the same answer as a type without an owner.
  return r.exitCode == 0 ? id : "";
}

bool XdgShellAssociation::SetDefaultHandler(const std::string& desktopId) {
  return RunProgram({"xdg-mime", "default", desktopId, kMimeType}).exitCode == 0;
}

bool XdgShellAssociation::RegisterForUser(const std::string& exePath) {
  const fs::path data = UserDataDir();
  bool mimeChanged = false, entryChanged = false;
  bool ok = WriteIfDifferent(data / "mime/packages/korvo-mailer.xml", MimePackageXml(), &mimeChanged);
  // The call stands before "&& ok" so that the entry is written even when the first file failed;
  // the result is still false.
  ok = WriteIfDifferent(data / "applications" / kDesktopId, DesktopEntry(exePath), &entryChanged) && ok;
  // The database is rebuilt only after the package file was really rewritten, which keeps an
  // ordinary start from running the tool.
  if (mimeChanged) ok = RunProgram({"update-mime-database", (data / "mime").string()}).exitCode == 0 && ok;
  return ok;
}

std::string RegisterShellTypes(IShellAssociation& shell, const std::string& exePath) {
  // This must come before the registration: the new entry lists the type, so a later query could
  // name the mailer where there was no owner.
  const std::string owner = shell.DefaultHandler();
  shell.RegisterForUser(exePath);
  if (owner.empty()) shell.SetDefaultHandler(kDesktopId);
  return owner;
}

bool AskToTakeAssociation(kv::shared::SharedSettings& settings, const std::string& owner, IPrompter& prompter) {
  if (settings.Number(kv::shared::setting::DontCheckExtension) != 0) return false;
  if (owner.empty() || owner == kDesktopId) return false;
  const AssociateAnswer a = prompter.AskAssociate();
  // The check box is stored for a No as well as a Yes, and an unticked box writes 0.
  settings.WriteNumber(kv::shared::setting::DontCheckExtension, a.neverCheckAgain ? 1 : 0);
  return a.yes;
}

void CheckFileAssociation(kv::shared::SharedSettings& settings, IShellAssociation& shell, IPrompter& prompter,
                          const std::string& exePath) {
  const std::string owner = RegisterShellTypes(shell, exePath);
  // With no earlier owner the default was already set during registration; AskToTakeAssociation
  // then returns false without asking.
  if (AskToTakeAssociation(settings, owner, prompter)) shell.SetDefaultHandler(kDesktopId);
}

}  // namespace kv::mailer
