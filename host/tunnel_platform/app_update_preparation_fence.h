#pragma once

#include <atomic>

namespace nuvrel::host {

// The process-wide flag that keeps every tunnel start out while an update installation is
// prepared. Starts read it from their tasks and the update preparation raises it from
// elsewhere, so every read and change is one atomic step and nobody ever waits on it.
class AppUpdatePreparationFence {
 public:
  AppUpdatePreparationFence() = default;
  AppUpdatePreparationFence(const AppUpdatePreparationFence&) = delete;
  AppUpdatePreparationFence& operator=(const AppUpdatePreparationFence&) = delete;

  // Created on first use and never released.
  static AppUpdatePreparationFence& shared();

  bool isActive() const noexcept { return active_.load(); }
  // Raises a lowered fence and answers true; a raised one stays raised and answers false.
  bool tryActivate() noexcept {
    bool expected = false;
    return active_.compare_exchange_strong(expected, true);
  }
  void deactivate() noexcept { active_.store(false); }

 private:
  std::atomic<bool> active_{false};
};

}  // namespace nuvrel::host
