// Keyboard input for the program's window tests: what a user presses, where
// the focus is.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/xsession/x_session.h"

namespace kv::checker::test {

// Keys separated by spaces, pressed one after another where the focus is.
inline void Key(const std::string& keys) {
  std::vector<std::string> list;
  std::istringstream in(keys);
  for (std::string k; in >> k;) list.push_back(k);
  ASSERT_TRUE(kv::xtest::SendKeys(list, std::chrono::milliseconds(80))) << keys;
}

// Alt and the label's letter, then the value over what the field held.
inline void Fill(const std::string& mnemonic, const std::string& value) {
  Key("alt+" + mnemonic);
  Key("ctrl+a");
  ASSERT_TRUE(kv::xtest::TypeText(value)) << value;
}

}  // namespace kv::checker::test
