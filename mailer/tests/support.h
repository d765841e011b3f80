// Test support for the mailer's core: a prompter whose answers the test
// scripts and which records every question.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mailer/core/checks.h"
#include "mailer/document/prompts.h"

namespace kv::mailer::test {

class ScriptedPrompter final : public IPrompter {
 public:
  struct MessageCall {
    std::string text;
    MsgButtons buttons;
    MsgIcon icon;
  };
  std::vector<MessageCall> messages;
  std::deque<Answer> messageAnswers;          // Ok when empty
  std::vector<FileQuestion> fileQuestions;
  std::deque<std::optional<std::string>> fileAnswers;  // Cancel when empty
  int associateAsked = 0;
  AssociateAnswer associateAnswer;
  int startupAsked = 0;
  StartupAnswer startupAnswer = StartupAnswer::CreateNew;
  // Drives the first-run notice like a user; closes after it returns.
  std::function<void(ServerSetupLogic&)> serverSetup;
  int serverSetupShown = 0;
  struct RangeCall {
    std::string oldRange, offered;
  };
  std::vector<RangeCall> rangeCalls;
  bool rangeApply = false;
  std::optional<std::string> rangeEdit;  // what the user types over the new range

  Answer Message(const std::string& text, MsgButtons buttons, MsgIcon icon, const std::string& = "") override {
    messages.push_back({text, buttons, icon});
    if (messageAnswers.empty()) return Answer::Ok;
    Answer a = messageAnswers.front();
    messageAnswers.pop_front();
    return a;
  }
  std::optional<std::string> AskFile(const FileQuestion& q) override {
    fileQuestions.push_back(q);
    if (fileAnswers.empty()) return std::nullopt;
    auto a = fileAnswers.front();
    fileAnswers.pop_front();
    return a;
  }
  AssociateAnswer AskAssociate() override {
    ++associateAsked;
    return associateAnswer;
  }
  StartupAnswer AskStartupChoice() override {
    ++startupAsked;
    return startupAnswer;
  }
  void ShowServerSetup(ServerSetupLogic& logic) override {
    ++serverSetupShown;
    if (serverSetup) serverSetup(logic);
  }
  bool AskRangeChanged(const std::string& oldRange, std::string* newRange) override {
    rangeCalls.push_back({oldRange, *newRange});
    if (rangeApply && rangeEdit) *newRange = *rangeEdit;
    return rangeApply;
  }
};

// A fresh folder under the test scratch folder, removed afterwards.
std::string ScratchDir(const std::string& name);

}  // namespace kv::mailer::test
