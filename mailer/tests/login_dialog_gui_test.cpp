// The login dialog of the data-source openers under Xvfb, typed into with
// real X input (xdotool) while it runs modally: the login and the password
// reach the opener, both edits are empty afterwards (a password given is
// never shown again), the password edits are masked, Cancel gives nothing.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/textctrl.h>

#include <future>
#include <string>
#include <vector>

#include "mailer/document/login_dialog.h"
#include "tests/xsession/wx_session.h"
#include "tests/xsession/x_session.h"

namespace kv::mailer {
namespace {

using namespace kv::xtest;

// Types `keys` into the dialog once it shows, on a thread of its own while
// the dialog's modal loop runs on this one.
std::future<bool> TypeInto(std::vector<std::string> keys) {
  return std::async(std::launch::async, [keys] {
    const std::string dlg = WaitWindow("^Password Required$");
    if (dlg.empty()) return false;
    for (const std::string& k : keys) {
      if (k.rfind("text:", 0) == 0) {
        Type(dlg, k.substr(5));
      } else {
        Keys(dlg, {k});
      }
    }
    return true;
  });
}

wxTextCtrl* Edit(wxWindow* dlg, int id) { return dynamic_cast<wxTextCtrl*>(dlg->FindWindow(id)); }

TEST(LoginDialog, LoginAndPasswordReachTheOpenerAndLeaveTheEditsEmpty) {
  CDbLoginDlg dlg(nullptr, document::LoginMode::LoginAndPassword);
  ASSERT_TRUE(Edit(&dlg, 1128) && Edit(&dlg, 1201));
  EXPECT_FALSE(Edit(&dlg, 1128)->HasFlag(wxTE_PASSWORD));
  EXPECT_TRUE(Edit(&dlg, 1201)->HasFlag(wxTE_PASSWORD));
  auto typed = TypeInto({"text:alice", "Tab", "text:s3c;ret}", "Return"});
  document::LoginCredentials c;
  ASSERT_TRUE(dlg.Ask(&c));
  ASSERT_TRUE(typed.get()) << "the dialog did not show";
  EXPECT_EQ(c.login, u"alice");
  EXPECT_EQ(c.password, u"s3c;ret}");
  EXPECT_TRUE(Edit(&dlg, 1128)->GetValue().empty());
  EXPECT_TRUE(Edit(&dlg, 1201)->GetValue().empty());
}

TEST(LoginDialog, PasswordOnlyIsMaskedAndCancelGivesNothing) {
  WxLoginPrompt prompt(nullptr);
  auto typed = TypeInto({"text:pw", "Return"});
  document::LoginCredentials c;
  ASSERT_TRUE(prompt.Ask(document::LoginMode::PasswordOnly, &c));
  ASSERT_TRUE(typed.get());
  EXPECT_TRUE(c.login.empty());
  EXPECT_EQ(c.password, u"pw");

  CDbLoginDlg dlg(nullptr, document::LoginMode::PasswordOnly);
  EXPECT_TRUE(Edit(&dlg, 1128)->HasFlag(wxTE_PASSWORD));
  EXPECT_EQ(Edit(&dlg, 1201), nullptr);
  auto cancelled = TypeInto({"text:typed", "Escape"});
  document::LoginCredentials none;
  EXPECT_FALSE(dlg.Ask(&none));
  ASSERT_TRUE(cancelled.get());
  EXPECT_TRUE(none.password.empty());
}

}  // namespace
}  // namespace kv::mailer
