// File New, the menu command and the start-up's new project, through
// docs::RunFileNew. The new-project wizard plugs in at RunNewProjectWizard
// (file_new.cpp): until it is built, New makes an empty project once the
// open one's changes have been dealt with.
#pragma once
// Before any toolkit header: GLib defines TRUE and FALSE as macros.
#include "platform/com/types.h"

#include "mailer/docs/mail_commands.h"

namespace kv::mailer {

class MailerApp;

// `mainWindowShown`: false at start-up, where a cancelled wizard still
// leaves an empty project.
docs::NewOutcome RunFileNewCommand(MailerApp& app, bool mainWindowShown);

}  // namespace kv::mailer
