// KvMailer: the mailer application.
#include "mailer/app/app.h"

int main(int argc, char** argv) {
  const int rc = wxEntry(argc, argv);
  const int status = kv::mailer::MailerApp::ExitStatus();
  // A status of zero or more replaces wxEntry's result; a negative one doesn't.
  return status >= 0 ? status : rc;
}
