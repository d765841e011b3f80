// Reads the X PRIMARY selection of the test's display (kept apart: Xlib's
// macros clash with the test framework's names).
#pragma once
#include <memory>
#include <optional>
#include <string>

namespace kv::test {

class XSelection {
 public:
  XSelection();
  ~XSelection();
  bool ok() const;
  // The selection's text as UTF-8; "" when there is none; nothing when its
  // owner has not answered within 30 s.
  std::optional<std::string> Primary();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::test
