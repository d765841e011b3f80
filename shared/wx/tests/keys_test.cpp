// The mnemonic letter of a label, as Alt+letter looks it up.
#include <gtest/gtest.h>

#include "shared/wx/keys.h"

namespace kv::wxui {
namespace {

TEST(Mnemonics, TheLetterAfterTheFirstSingleAmpersandUpperCased) {
  struct Case {
    const char* label;
    wxChar want;
  };
  const Case cases[] = {
      {"&Project file:", 'P'},
      {"T&ime:", 'I'},
      {"Check POP3 &box every", 'B'},
      {"News && more", 0},      // a plain ampersand
      {"Save && &close", 'C'},  // the doubled one skipped
      {"A&pply", 'P'},
      {"E&xit", 'X'},
      {"&1 first", '1'},
      {"no letter", 0},
      {"ends with &", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MnemonicOf(wxString::FromUTF8(c.label)), c.want) << c.label;
}

}  // namespace
}  // namespace kv::wxui
