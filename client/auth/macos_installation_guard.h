#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "client/auth/auth_enums.h"
#include "client/platform/preferences_store.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// Asks the host at start-up whether a reinstall left keychain items that must be reset; the
// secure sign-out's local cleanup then completes the reset. Failures are StateError with a
// fixed message.
class MacosInstallationGuard {
 public:
  // Fails with "Installation state unavailable" for an answer that is not a bool; a channel
  // failure passes on unchanged.
  static Future<MacosInstallationGuard> prepare(MethodChannel authChannel);

  bool resetPending() const { return *resetPending_; }
  // Fails with "Installation cleanup incomplete" unless the host answers true.
  Future<void> completeReset();

 private:
  MacosInstallationGuard(MethodChannel channel, bool resetPending)
      : channel_(std::move(channel)), resetPending_(std::make_shared<bool>(resetPending)) {}
  static Future<void> complete(std::shared_ptr<bool> resetPending, MethodChannel channel);

  MethodChannel channel_;
  // Shared with a completion still running, so that the guard may move meanwhile.
  std::shared_ptr<bool> resetPending_;
};

// Replaces an installation id the service revoked with a new one from the host. The intent
// is stored first, so a sign-out interrupted before the replacement repeats it next time.
class RevokedInstallationRecovery {
 public:
  static constexpr const char* kInstallationIdKey = "native-installation-id-v1";
  static constexpr const char* kMarkerKey = "ios-container-marker-v1";
  static constexpr const char* kIntentKey = "revoked-installation-recovery-v1";

  struct Intent {
    QString previousId;
    QString marker;
    friend bool operator==(const Intent&, const Intent&) = default;
  };

  RevokedInstallationRecovery(PreferencesStore& preferences, MethodChannel authChannel);

  // Stores a recovery intent for the current installation id unless a valid one is stored.
  Future<void> request();
  Future<bool> isPending();
  // Run by the sign-out's local cleanup.
  Future<void> completeAfterSignOut();

  // A stored intent of exactly the expected shape.
  static std::optional<Intent> parseIntent(const std::optional<QString>& stored);

 private:
  Future<std::optional<Intent>> pendingIntent();

  PreferencesStore& preferences_;
  MethodChannel channel_;
};

}  // namespace nuvrel::app
