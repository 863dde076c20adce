#pragma once

#include <optional>
#include <vector>

#include "host/platform/updater/updater.h"

namespace nuvrel::host {

// A scripted updater for the controller's tests: start answers the scripted error, checks are
// counted, and the test plays the delegate's callbacks through it. A check of an unstarted
// updater ends its cycle at once, as the real one does.
class FakeUpdater final : public Updater {
 public:
  FakeUpdater(UserDriver& driver, UpdaterDelegate& delegate)
      : driver_(driver), delegate_(delegate) {}

  std::optional<int> start() override {
    started_ = !startError;
    return startError;
  }
  void checkForUpdates() override {
    ++userChecks;
    if (!started_) finishUnstarted(UpdateCheck::kUpdates);
  }
  void checkForUpdateInformation() override {
    ++informationChecks;
    if (!started_) finishUnstarted(UpdateCheck::kUpdateInformation);
  }
  bool canCheckForUpdates() const override { return canCheck; }
  bool sessionInProgress() const override { return inProgress; }
  bool allowsAutomaticUpdates() const override { return allowsAutomatic; }
  bool automaticallyDownloadsUpdates() const override { return downloadsAutomatically; }

  UserDriver& driver() const { return driver_; }
  UpdaterDelegate& delegate() const { return delegate_; }

  std::optional<int> startError;
  bool canCheck = true;
  bool inProgress = false;
  bool allowsAutomatic = false;
  bool downloadsAutomatically = false;
  int userChecks = 0;
  int informationChecks = 0;

 private:
  void finishUnstarted(UpdateCheck check) {
    delegate_.didFinishUpdateCycle(
        check, UpdaterError{QLatin1String(UpdaterError::kDomain), UpdaterError::kNotStarted, {}});
  }

  UserDriver& driver_;
  UpdaterDelegate& delegate_;
  bool started_ = false;
};

}  // namespace nuvrel::host
