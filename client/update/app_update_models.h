#pragma once

#include <QString>
#include <optional>

#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

enum class AppInstallationSource { applications, mountedDiskImage, other, unknown };
enum class AppUpdateLifecycle { idle, available, downloading, readyToInstall };
enum class AppUpdateCheckOutcome { upToDate, updateAvailable, remindedLater, skipped };

// The running application.
struct AppBuildInfo {
  QString version;
  QString build;
  QString channel;  // "staging", "production" or "unconfigured"
  AppInstallationSource installationSource = AppInstallationSource::unknown;

  friend bool operator==(const AppBuildInfo&, const AppBuildInfo&) = default;
};

// The host's update availability. The three optional fields are all present or all absent.
struct AppUpdateStatus {
  bool available = false;
  QString channel = QStringLiteral("unconfigured");
  std::optional<bool> automaticUpdatesAllowed{};
  std::optional<bool> automaticUpdatesEnabled{};
  std::optional<AppUpdateLifecycle> lifecycle{};

  friend bool operator==(const AppUpdateStatus&, const AppUpdateStatus&) = default;
};

// The answer to one check; version and build are present unless the outcome is upToDate.
struct AppUpdateCheckResult {
  AppUpdateCheckOutcome outcome = AppUpdateCheckOutcome::upToDate;
  std::optional<QString> version{};
  std::optional<QString> build{};
  std::optional<bool> automaticUpdatesAllowed{};
  std::optional<bool> automaticUpdatesEnabled{};
  AppUpdateLifecycle lifecycle = AppUpdateLifecycle::idle;

  friend bool operator==(const AppUpdateCheckResult&, const AppUpdateCheckResult&) = default;
};

// A pending reconnect after an update.
struct AppUpdateRecoveryReceipt {
  QString fingerprint;  // 64 lower-case hexadecimal characters
  TunnelRoutingMode mode = TunnelRoutingMode::ai;
};

// Trimmed, 1 to 128 characters, and free of "$(", line feeds and carriage returns.
bool isValidBuildValue(const QString& value);

QString nameOf(AppInstallationSource source);
QString nameOf(AppUpdateLifecycle lifecycle);

}  // namespace nuvrel::app
