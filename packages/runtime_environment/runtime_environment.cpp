/*
 * Works out which control plane the client uses. The build settings feed a catalog of three
 * manifests, each checked as it is created; the selector then checks them as a set and picks the
 * one matching the build's name. A development manifest may afterwards have its origin replaced
 * from an environment variable, and the result goes through the creation rules again. Errors in
 * the built-in data are thrown, whereas a refused override only produces a warning and leaves the
 * manifest as it was.
 */
#include "packages/runtime_environment/runtime_environment.h"

#include <QRegularExpression>
#include <QSet>
#include <QtGlobal>

#include "nuvrel_build_settings.h"

namespace nuvrel::app {

namespace {

RuntimeEnvironmentException manifestInvalid() {
  return RuntimeEnvironmentException(
      "environment.manifest_invalid",
      QStringLiteral("The runtime environment manifest is invalid."));
}

// Anchoring makes the pattern cover the whole text; otherwise a valid fragment inside a bad id
// would be enough.
bool matches(const QString& pattern, const QString& text) {
  const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
  return expression.match(text).hasMatch();
}

// Manifests hold origins, so "https://a.b", "https://a.b/" and "https://a.b:443" are one
// endpoint.
QString endpointKey(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  // port() returns its argument only when the URL names no port, so an explicit 443 and a missing
  // one give the same https key.
  const int port = url.port(scheme == QLatin1String("http") ? 80 : 443);
  return QStringLiteral("%1://%2:%3").arg(scheme, url.host().toLower(), QString::number(port));
}

// A host name may end in a root dot, so "api.invalid." is first cut to "api.invalid". The leading
// dot in the suffix test keeps "myinvalid" from matching.
bool isDisabledProductionHost(QString host) {
  host = host.toLower();
  while (host.endsWith(QLatin1Char('.'))) host.chop(1);
  return host == QLatin1String("invalid") || host.endsWith(QLatin1String(".invalid"));
}

}  // namespace

QString nameOf(RuntimeEnvironmentName value) {
  switch (value) {
    case RuntimeEnvironmentName::development:
      return QStringLiteral("development");
    case RuntimeEnvironmentName::staging:
      return QStringLiteral("staging");
    case RuntimeEnvironmentName::production:
      return QStringLiteral("production");
  }
  // Reached only for a value outside the enumerators, which gives a null string.
  return {};
}

// Searches through nameOf(), so the two directions cannot drift apart. The match is exact:
// "Staging" finds nothing. A new enumerator must be added to this loop as well.
std::optional<RuntimeEnvironmentName> runtimeEnvironmentNameFromName(const QString& name) {
  for (auto value : {RuntimeEnvironmentName::development, RuntimeEnvironmentName::staging,
                     RuntimeEnvironmentName::production}) {
    if (nameOf(value) == name) return value;
  }
  return std::nullopt;
}

RuntimeEnvironmentManifest RuntimeEnvironmentManifest::create(
    int schemaVersion, RuntimeEnvironmentName name, QString environmentId,
    const QUrl& controlPlaneBaseUrl, bool allowsSyntheticCredentials, QString telemetryDataset) {
  // Development alone may allow synthetic credentials and use plain http to a loopback host.
  const bool development = name == RuntimeEnvironmentName::development;
  // The quantifiers exclude the first letter, so an id has 2 to 32 characters and a dataset 2 to
  // 64; only the dataset may contain underscores.
  if (schemaVersion != 1 || !matches(QStringLiteral("[a-z][a-z0-9-]{1,31}"), environmentId) ||
      !matches(QStringLiteral("[a-z][a-z0-9_-]{1,63}"), telemetryDataset) ||
      (allowsSyntheticCredentials && !development)) {
    throw manifestInvalid();
  }
  // Turns the origin check's ArgumentError into the manifest error, so callers see one exception
  // type for a broken rule.
  try {
    validatedControlPlaneOrigin(controlPlaneBaseUrl, development);
  } catch (const ArgumentError&) {
    throw manifestInvalid();
  }
  RuntimeEnvironmentManifest manifest;
  manifest.schemaVersion_ = schemaVersion;
  manifest.name_ = name;
  manifest.environmentId_ = std::move(environmentId);
  manifest.controlPlaneBaseUrl_ = controlPlaneBaseUrl;
  manifest.allowsSyntheticCredentials_ = allowsSyntheticCredentials;
  manifest.telemetryDataset_ = std::move(telemetryDataset);
  return manifest;
}

RuntimeEnvironmentManifest RuntimeEnvironmentManifest::fromCompileTime() {
  // The whole set is checked before one is picked, so a fault in any of the three entries stops
  // every build, not just the one it belongs to.
  return RuntimeEnvironmentSelector(RuntimeEnvironmentCatalog::checkedIn()).select();
}

RuntimeEnvironmentManifest RuntimeEnvironmentManifest::fromCompileTimeWithOverride() {
  std::optional<QString> text;
  if (qEnvironmentVariableIsSet(kControlPlaneOriginOverrideVariable)) {
    text = qEnvironmentVariable(kControlPlaneOriginOverrideVariable);
  }
  // The line is passed as an argument to "%s" because a percent sign in it would otherwise be read
  // as a format directive.
  return withControlPlaneOriginOverride(
      fromCompileTime(), text, [](const QString& line) { qWarning("%s", qUtf8Printable(line)); });
}

RuntimeEnvironmentManifest RuntimeEnvironmentManifest::withControlPlaneBaseUrl(
    const QUrl& url) const {
  // Going through create() keeps the environment's own limits: a staging manifest still refuses
  // http, even to localhost.
  return create(schemaVersion_, name_, environmentId_, url, allowsSyntheticCredentials_,
                telemetryDataset_);
}

bool RuntimeEnvironmentManifest::describesSameEnvironment(
    const RuntimeEnvironmentManifest& other) const {
  return name_ == other.name_ && environmentId_ == other.environmentId_ &&
         controlPlaneBaseUrl_ == other.controlPlaneBaseUrl_ &&
         allowsSyntheticCredentials_ == other.allowsSyntheticCredentials_ &&
         telemetryDataset_ == other.telemetryDataset_;
}

std::vector<RuntimeEnvironmentManifest> RuntimeEnvironmentCatalog::checkedIn() {
  struct Entry {
    RuntimeEnvironmentName name;
    const char* environmentId;
    const char* controlPlane;
    bool allowsSyntheticCredentials;
    const char* telemetryDataset;
  };
  const Entry table[] = {
      {RuntimeEnvironmentName::development, "nuvrel-development", build::kDevelopmentControlPlane,
       true, "client_development"},
      {RuntimeEnvironmentName::staging, "nuvrel-staging", build::kStagingControlPlane, false,
       "client_staging"},
      {RuntimeEnvironmentName::production, "nuvrel-production", build::kProductionControlPlane,
       false, "client_production"},
  };
  std::vector<RuntimeEnvironmentManifest> manifests;
  // create() throws on the first bad entry, so no partial list is returned.
  for (const auto& entry : table) {
    manifests.push_back(RuntimeEnvironmentManifest::create(
        1, entry.name, QString::fromLatin1(entry.environmentId),
        QUrl(QString::fromUtf8(entry.controlPlane), QUrl::StrictMode),
        entry.allowsSyntheticCredentials, QString::fromLatin1(entry.telemetryDataset)));
  }
  return manifests;
}

// Passing std::nullopt takes the build's name, while passing an empty string really means empty
// and makes select() choose development.
RuntimeEnvironmentSelector::RuntimeEnvironmentSelector(
    std::vector<RuntimeEnvironmentManifest> manifests, std::optional<QString> compileTimeName)
    : manifests_(std::move(manifests)),
      compileTimeName_(compileTimeName ? compileTimeName->trimmed()
                                       : compileTimeEnvironmentName()) {
  // With exactly three manifests, a set of three values proves that none repeats. Development
  // twice plus staging, for example, leaves names at 2 and is reported as an incomplete set. The
  // size test comes first because the later tests rely on it.
  QSet<int> names;
  QSet<QString> ids, endpoints, datasets;
  for (const auto& manifest : manifests_) {
    names.insert(static_cast<int>(manifest.name()));
    ids.insert(manifest.environmentId());
    endpoints.insert(endpointKey(manifest.controlPlaneBaseUrl()));
    datasets.insert(manifest.telemetryDataset());
  }
  if (manifests_.size() != 3 || names.size() != 3) {
    throw RuntimeEnvironmentException(
        "environment.set_incomplete",
        QStringLiteral("Exactly one manifest is required for each runtime environment."));
  }
  if (ids.size() != 3) {
    throw RuntimeEnvironmentException("environment.id_not_unique",
                                      QStringLiteral("Runtime environment ids must be unique."));
  }
  if (endpoints.size() != 3) {
    throw RuntimeEnvironmentException(
        "environment.endpoint_not_unique",
        QStringLiteral("Runtime environment endpoints must be unique."));
  }
  if (datasets.size() != 3) {
    throw RuntimeEnvironmentException(
        "environment.telemetry_not_unique",
        QStringLiteral("Runtime environment telemetry datasets must be unique."));
  }
}

RuntimeEnvironmentManifest RuntimeEnvironmentSelector::select() const {
  // Only an empty name falls back to development. A misspelt one such as "prod" gives no value and
  // throws below, so a typing error cannot silently select another environment.
  const auto name = compileTimeName_.isEmpty() ? RuntimeEnvironmentName::development
                                               : runtimeEnvironmentNameFromName(compileTimeName_);
  if (!name) {
    throw RuntimeEnvironmentException("environment.name_unknown",
                                      QStringLiteral("Unknown runtime environment."));
  }
  for (const auto& manifest : manifests_) {
    if (manifest.name() != *name) continue;
    // Checked only when production is the one selected, so development and staging builds work
    // while the production entry still has a placeholder host.
    if (*name == RuntimeEnvironmentName::production &&
        isDisabledProductionHost(manifest.controlPlaneBaseUrl().host())) {
      throw RuntimeEnvironmentException(
          "production.endpoint_unavailable",
          QStringLiteral("Production remains disabled until a deployable endpoint is configured."));
    }
    return manifest;
  }
  // Unreachable: the constructor holds one manifest per name.
  throw RuntimeEnvironmentException(
      "environment.set_incomplete",
      QStringLiteral("Exactly one manifest is required for each runtime environment."));
}

QString compileTimeEnvironmentName() {
  return QString::fromUtf8(build::kRuntimeEnvironment).trimmed();
}

// Compares the name itself, not the selected manifest; an empty name, which selects development,
// gives false.
bool diagnosticsVisible() { return compileTimeEnvironmentName() == QLatin1String("staging"); }

QUrl validatedControlPlaneOrigin(const QUrl& uri, bool allowInsecureLoopback) {
  const QString scheme = uri.scheme().toLower();
  const QString host = uri.host().toLower();
  const bool loopback = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
                        host == QLatin1String("::1");
  const bool schemeAllowed = scheme == QLatin1String("https") ||
                             (scheme == QLatin1String("http") && allowInsecureLoopback && loopback);
  const QString path = uri.path();
  if (!uri.isValid() || !schemeAllowed || host.isEmpty() ||
      !(path.isEmpty() || path == QLatin1String("/")) || !uri.userInfo().isEmpty() ||
      uri.hasQuery() || uri.hasFragment()) {
    throw ArgumentError(
        QStringLiteral("baseUri"),
        QStringLiteral("A HTTPS origin or explicitly enabled HTTP loopback is required."));
  }
  return uri;
}

namespace {

RuntimeEnvironmentException overrideInvalid(const char* reason) {
  return RuntimeEnvironmentException("environment.override_invalid", QString::fromLatin1(reason));
}

// QUrl has already brought IP addresses to their canonical form ("[0::1]" is "::1").
bool isLoopbackHost(const QString& host) {
  if (host == QLatin1String("localhost") || host == QLatin1String("::1")) return true;
  // Four numeric parts are required, so a DNS name that merely begins with 127, such as
  // "127.example.com", is not taken for an address.
  const QStringList octets = host.split(QLatin1Char('.'));
  if (octets.size() != 4 || octets.front() != QLatin1String("127")) return false;
  for (const QString& octet : octets) {
    bool number = false;
    const int value = octet.toInt(&number);
    if (!number || value < 0 || value > 255 || octet.size() > 3 || octet.startsWith(u'+'))
      return false;
  }
  return true;
}

}  // namespace

// Each check throws its own fixed message, and none includes the input, because the message ends
// up in the warning log.
QUrl parseControlPlaneOriginOverride(const QString& text) {
  if (text.isEmpty() || text.trimmed() != text) {
    throw overrideInvalid("The control-plane override must be an origin with nothing around it.");
  }
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    throw overrideInvalid("The control-plane override must be an http or https origin.");
  }
  if (!url.userInfo().isEmpty() || text.contains(QLatin1Char('@'))) {
    throw overrideInvalid("The control-plane override must not carry user information.");
  }
  const QString path = url.path();
  if (!(path.isEmpty() || path == QLatin1String("/")) || url.hasQuery() || url.hasFragment()) {
    throw overrideInvalid("The control-plane override must not carry a path, query or fragment.");
  }
  const QString host = url.host().toLower();
  if (!isLoopbackHost(host)) {
    throw overrideInvalid("The control-plane override must name a loopback host.");
  }
  try {
    validatedControlPlaneOrigin(url, true);
  } catch (const ArgumentError&) {
    throw overrideInvalid(
        "Plain http is accepted only to localhost, 127.0.0.1 or ::1; use https for other "
        "loopback addresses.");
  }
  return url;
}

RuntimeEnvironmentManifest withControlPlaneOriginOverride(
    const RuntimeEnvironmentManifest& manifest, const std::optional<QString>& text,
    const std::function<void(const QString&)>& warn) {
  // Comes before the environment test so that builds without an override log nothing.
  if (!text || text->isEmpty()) return manifest;
  // This arg() call fills %1 and leaves %2 open for the reason added at each warning below.
  const QString ignored =
      QStringLiteral("Ignoring %1: %2").arg(QLatin1String(kControlPlaneOriginOverrideVariable));
  // The environment is tested before parsing, so outside development the text is never
  // interpreted, however well formed it is.
  if (manifest.name() != RuntimeEnvironmentName::development) {
    warn(ignored.arg(QStringLiteral("only development builds accept a control-plane override.")));
    return manifest;
  }
  // One handler covers both a text the parser refuses and an origin that create() rejects, since
  // both throw RuntimeEnvironmentException. The manifest is const and the replacement is a new
  // object, so a failure leaves nothing half changed.
  try {
    return manifest.withControlPlaneBaseUrl(parseControlPlaneOriginOverride(*text));
  } catch (const RuntimeEnvironmentException& refused) {
    warn(ignored.arg(refused.message()));
    return manifest;
  }
}

}  // namespace nuvrel::app
