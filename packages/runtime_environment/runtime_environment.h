#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include "base/failure.h"

namespace nuvrel::app {

enum class RuntimeEnvironmentName { development, staging, production };

// "development", "staging", "production".
QString nameOf(RuntimeEnvironmentName value);
std::optional<RuntimeEnvironmentName> runtimeEnvironmentNameFromName(const QString& name);

class RuntimeEnvironmentException : public Failure {
 public:
  RuntimeEnvironmentException(std::string code, QString message)
      : Failure(std::move(code), std::move(message)) {}
};

// One environment the UI application can talk to. Built only through create(), which applies
// the manifest rules.
class RuntimeEnvironmentManifest {
 public:
  // Throws RuntimeEnvironmentException "environment.manifest_invalid" when a rule is broken.
  static RuntimeEnvironmentManifest create(int schemaVersion, RuntimeEnvironmentName name,
                                           QString environmentId, const QUrl& controlPlaneBaseUrl,
                                           bool allowsSyntheticCredentials,
                                           QString telemetryDataset);

  // The manifest of the environment this build was made for.
  static RuntimeEnvironmentManifest fromCompileTime();
  // fromCompileTime() with the process's control-plane origin override applied
  // (withControlPlaneOriginOverride); a refused override is reported as a warning.
  static RuntimeEnvironmentManifest fromCompileTimeWithOverride();

  // This manifest with another control-plane origin, under the same rules as create().
  RuntimeEnvironmentManifest withControlPlaneBaseUrl(const QUrl& url) const;

  int schemaVersion() const { return schemaVersion_; }
  RuntimeEnvironmentName name() const { return name_; }
  const QString& environmentId() const { return environmentId_; }
  const QUrl& controlPlaneBaseUrl() const { return controlPlaneBaseUrl_; }
  bool allowsSyntheticCredentials() const { return allowsSyntheticCredentials_; }
  const QString& telemetryDataset() const { return telemetryDataset_; }

  // Equal in everything but the schema version (the staging trial-claim check).
  bool describesSameEnvironment(const RuntimeEnvironmentManifest& other) const;
  friend bool operator==(const RuntimeEnvironmentManifest&,
                         const RuntimeEnvironmentManifest&) = default;

 private:
  RuntimeEnvironmentManifest() = default;

  int schemaVersion_ = 1;
  RuntimeEnvironmentName name_ = RuntimeEnvironmentName::development;
  QString environmentId_;
  QUrl controlPlaneBaseUrl_;
  bool allowsSyntheticCredentials_ = false;
  QString telemetryDataset_;
};

class RuntimeEnvironmentCatalog {
 public:
  // The three built-in manifests (development, staging, production) from the build settings.
  static std::vector<RuntimeEnvironmentManifest> checkedIn();
};

class RuntimeEnvironmentSelector {
 public:
  // Throws RuntimeEnvironmentException unless there is one manifest per environment and no
  // two share an id, a control-plane endpoint or a telemetry dataset. compileTimeName is the
  // build's environment by default; tests pass their own.
  explicit RuntimeEnvironmentSelector(std::vector<RuntimeEnvironmentManifest> manifests,
                                      std::optional<QString> compileTimeName = std::nullopt);

  // The manifest of the compile-time environment (an empty name is development). Production
  // stays disabled while its control-plane host is under ".invalid".
  RuntimeEnvironmentManifest select() const;

 private:
  std::vector<RuntimeEnvironmentManifest> manifests_;
  QString compileTimeName_;
};

// The build's environment name, trimmed.
QString compileTimeEnvironmentName();

// Only the staging build shows diagnostics.
bool diagnosticsVisible();

// The URI unchanged when it is a usable control-plane origin: https (or http on loopback while
// allowInsecureLoopback), a host, an empty or "/" path, no user info, query or fragment.
// Throws ArgumentError named "baseUri" otherwise.
QUrl validatedControlPlaneOrigin(const QUrl& uri, bool allowInsecureLoopback = false);

// A development run may point the client at a control plane on this machine (the fake
// control plane on a free port) through this variable; no other build honours it.
inline constexpr const char* kControlPlaneOriginOverrideVariable = "NUVREL_CONTROL_PLANE_ORIGIN";

// The override as an origin: "http" or "https", a loopback host ("localhost", 127.0.0.0/8 or
// "::1"; plain http only to "localhost", "127.0.0.1" or "::1", as the gateways accept), an
// empty or "/" path, no user info, query or fragment, nothing around it. Throws
// RuntimeEnvironmentException "environment.override_invalid" whose message says what is
// wrong without repeating the text.
QUrl parseControlPlaneOriginOverride(const QString& text);

// `manifest` with the override's origin when `text` is present, `manifest` is development and
// the text parses; otherwise `manifest` unchanged, and `warn` receives one line saying why the
// override was ignored. An absent or empty text is no override.
RuntimeEnvironmentManifest withControlPlaneOriginOverride(
    const RuntimeEnvironmentManifest& manifest, const std::optional<QString>& text,
    const std::function<void(const QString&)>& warn);

}  // namespace nuvrel::app
