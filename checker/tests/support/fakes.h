// Headless stand-ins for the checker window and its log view.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "checker/core/mailbox_check.h"

namespace kv::checker::test {

// Locks in every method, because the checker's worker may append while the test asks for the
// length.
class FakeView : public ILogView {
 public:
  size_t TextLength() override {
    std::lock_guard lk(mu);
    return text.size();
  }
  void Append(const std::string& t) override {
    std::lock_guard lk(mu);
    text += t;
  }
  void Clear() override {
    std::lock_guard lk(mu);
    text.clear();
  }
  std::mutex mu;
  std::string text;
};

class FakeWindow : public ICheckerWindow {
 public:
  void SetRunButtons(bool running) override {
    std::lock_guard lk(mu);
    // Keeps the history and not just the last state, so tests can tell a finished run (true,
    // false) from an abandoned one (true).
    buttons.push_back(running);
  }
  void ShowError(const std::string& t) override {
    std::lock_guard lk(mu);
    errors.push_back(t);
  }
  std::mutex mu;
  std::vector<bool> buttons;
  std::vector<std::string> errors;
};

class MemorySink : public IEntrySink {
 public:
  bool Append(const std::string& address, std::string_view kind) override {
    // A refused entry is not recorded, so entries holds just what was accepted, in the
    // "address,kind" form of the list file.
    if (refuse) return false;
    entries.push_back(address + "," + std::string(kind));
    return true;
  }
  bool refuse = false;
  std::vector<std::string> entries;
};

}  // namespace kv::checker::test
