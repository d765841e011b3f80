// The user's own data folder.
#pragma once
#include <string>

namespace kv::sys {

// The user's own data folder (logs, results files, the relay's queue):
// $KORVO_DATA_DIR, else $XDG_DATA_HOME/korvo-mailer, else
// ~/.local/share/korvo-mailer. Never the program's folder, which the user
// may not be able to write. Not created here.
std::string UserDataDir();

}  // namespace kv::sys
