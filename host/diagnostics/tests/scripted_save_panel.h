#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "host/diagnostics/save_panel.h"

namespace nuvrel::host::test {

// A save panel for tests: answers each open at once with the scripted path or a cancel, or
// stays open until answer() is called.
class ScriptedSavePanel final : public SavePanel {
 public:
  void answerWith(std::optional<QString> path) {
    holding_ = false;
    path_ = std::move(path);
  }
  void holdOpen() { holding_ = true; }

  void open(const QString& proposedName, Completion completion) override {
    proposed_.push_back(proposedName);
    if (holding_) {
      held_ = std::move(completion);
      return;
    }
    completion(path_);
  }

  bool isOpen() const { return static_cast<bool>(held_); }
  void answer(std::optional<QString> path) {
    if (Completion held = std::exchange(held_, {})) held(std::move(path));
  }
  const std::vector<QString>& proposedNames() const { return proposed_; }

 private:
  bool holding_ = false;
  std::optional<QString> path_;
  Completion held_;
  std::vector<QString> proposed_;
};

}  // namespace nuvrel::host::test
