/*
 * Translates update requests into method channel calls and decodes the replies into typed values.
 * The decoders are strict: they check the number of entries as well as the keys, types and allowed
 * combinations, and throw a StateError on a mismatch, which reaches the caller as a failed future.
 * The platform's methods pass their channel to free coroutines, which do the waiting and decoding.
 * Reading build info and consuming a recovery receipt also accept a host that has no handler.
 */
#include "client/update/app_update_platform.h"

#include <QRegularExpression>
#include <array>
#include <string_view>

#include "base/failure.h"
#include "embedder/channel_error.h"

namespace nuvrel::app {
namespace {

// Signed like the size of a Qt list, so the comparison in isValidBuildValue does not mix signed
// and unsigned values.
constexpr qsizetype kMaxBuildValueChars = 128;

StateError unavailable(const char* text) { return StateError(QString::fromUtf8(text)); }

constexpr const char* kStatusUnavailable = "Secure update status is unavailable.";
constexpr const char* kAutomaticUnavailable = "Secure automatic update status is unavailable.";
constexpr const char* kResultUnavailable = "Secure update result is unavailable.";
constexpr const char* kMetadataUnavailable = "Running app metadata is unavailable.";
constexpr const char* kRecoveryUnavailable = "Update recovery is unavailable.";

// A missing key and a value of the wrong type both give nullopt, so the decoders reject them alike
// with one test.
std::optional<QString> text(const Value& map, std::string_view key) {
  const Value* value = map.get(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

std::optional<bool> flag(const Value& map, std::string_view key) {
  const Value* value = map.get(key);
  if (value == nullptr || !value->isBool()) return std::nullopt;
  return value->asBool();
}

// Finds the value by comparing against nameOf, so both directions share one spelling. A new
// lifecycle has to be added to this list as well as to nameOf, or its name is rejected as unknown.
std::optional<AppUpdateLifecycle> lifecycleNamed(const QString& name) {
  for (AppUpdateLifecycle value :
       {AppUpdateLifecycle::idle, AppUpdateLifecycle::available, AppUpdateLifecycle::downloading,
        AppUpdateLifecycle::readyToInstall}) {
    if (nameOf(value) == name) return value;
  }
  return std::nullopt;
}

struct AutomaticState {
  bool allowed;
  bool enabled;
  AppUpdateLifecycle lifecycle;
};

AutomaticState parseAutomaticUpdateState(const Value& reply) {
  const std::optional<bool> allowed = flag(reply, "automaticUpdatesAllowed");
  const std::optional<bool> enabled = flag(reply, "automaticUpdatesEnabled");
  const std::optional<QString> lifecycleName = text(reply, "lifecycle");
  const std::optional<AppUpdateLifecycle> lifecycle =
      lifecycleName ? lifecycleNamed(*lifecycleName) : std::nullopt;
  // Enabled without allowed is a contradiction and fails the whole reply; allowed but not enabled
  // is fine.
  if (!allowed || !enabled || !lifecycle || (*enabled && !*allowed)) {
    throw unavailable(kAutomaticUnavailable);
  }
  return AutomaticState{*allowed, *enabled, *lifecycle};
}

AppUpdateStatus decodeStatus(const Value& reply) {
  if (!reply.isMap()) throw unavailable(kStatusUnavailable);
  const std::size_t size = reply.asMap().size();
  const std::optional<bool> available = flag(reply, "available");
  const std::optional<QString> channel = text(reply, "channel");
  // Two entries are the availability and channel alone, five add the whole automatic block. A size
  // of 3 or 4 means a partial block and is refused, which keeps the three optional fields all
  // present or all absent.
  if ((size != 2 && size != 5) || !available || !channel) throw unavailable(kStatusUnavailable);
  // Availability and channel must agree: an available host names "staging" or "production", an
  // unavailable one "unconfigured". For example, available true with "unconfigured" is rejected.
  const bool channelFits = *available ? (*channel == QStringLiteral("staging") ||
                                         *channel == QStringLiteral("production"))
                                      : *channel == QStringLiteral("unconfigured");
  if (!channelFits) throw unavailable(kStatusUnavailable);
  AppUpdateStatus status{.available = *available, .channel = *channel};
  if (size == 5) {
    const AutomaticState automatic = parseAutomaticUpdateState(reply);
    status.automaticUpdatesAllowed = automatic.allowed;
    status.automaticUpdatesEnabled = automatic.enabled;
    status.lifecycle = automatic.lifecycle;
  }
  return status;
}

// The size tells which parts a reply has: 1 is the outcome alone, 3 adds version and build, 4 adds
// the three automatic fields instead, and 6 has everything. Other sizes are rejected.
AppUpdateCheckResult decodeCheck(const Value& reply) {
  if (!reply.isMap()) throw unavailable(kResultUnavailable);
  const std::optional<QString> outcome = text(reply, "outcome");
  if (!outcome) throw unavailable(kResultUnavailable);
  const std::size_t size = reply.asMap().size();
  std::optional<AutomaticState> automatic;
  // Read before the outcome is examined, so a broken automatic block fails with its own message.
  if (size == 4 || size == 6) automatic = parseAutomaticUpdateState(reply);
  AppUpdateCheckResult result;
  // An "upToDate" reply of size 3 or 6 misses this branch, finds no matching name below and is
  // rejected, so version and build never accompany that outcome.
  if (*outcome == QStringLiteral("upToDate") && (size == 1 || size == 4)) {
    result.outcome = AppUpdateCheckOutcome::upToDate;
  } else {
    const std::optional<QString> version = text(reply, "version");
    const std::optional<QString> build = text(reply, "build");
    std::optional<AppUpdateCheckOutcome> named;
    if (*outcome == QStringLiteral("updateAvailable"))
      named = AppUpdateCheckOutcome::updateAvailable;
    if (*outcome == QStringLiteral("remindedLater")) named = AppUpdateCheckOutcome::remindedLater;
    if (*outcome == QStringLiteral("skipped")) named = AppUpdateCheckOutcome::skipped;
    // A "skipped" reply of size 4 ends here: its automatic fields may be valid, but version and
    // build are missing.
    if ((size != 3 && size != 6) || !version || !build || !isValidBuildValue(*version) ||
        !isValidBuildValue(*build) || !named) {
      throw unavailable(kResultUnavailable);
    }
    result.outcome = *named;
    result.version = version;
    result.build = build;
  }
  if (automatic) {
    result.automaticUpdatesAllowed = automatic->allowed;
    result.automaticUpdatesEnabled = automatic->enabled;
    result.lifecycle = automatic->lifecycle;
  } else {
    // Without the automatic block the lifecycle is derived from the outcome: "updateAvailable" and
    // "remindedLater" give available, "upToDate" and "skipped" give idle. The two automatic flags
    // stay absent.
    const bool offered = result.outcome == AppUpdateCheckOutcome::updateAvailable ||
                         result.outcome == AppUpdateCheckOutcome::remindedLater;
    result.lifecycle = offered ? AppUpdateLifecycle::available : AppUpdateLifecycle::idle;
  }
  return result;
}

std::optional<AppBuildInfo> decodeBuildInfo(const Value& reply) {
  // A null reply means there is no build info and is not an error; anything else must be a
  // complete map of four entries.
  if (reply.isNull()) return std::nullopt;
  const std::optional<QString> version = text(reply, "version");
  const std::optional<QString> build = text(reply, "build");
  const std::optional<QString> channel = text(reply, "channel");
  const std::optional<QString> source = text(reply, "installationSource");
  if (!reply.isMap() || reply.asMap().size() != 4 || !version || !build || !channel || !source) {
    throw unavailable(kMetadataUnavailable);
  }
  std::optional<AppInstallationSource> installationSource;
  for (AppInstallationSource value :
       {AppInstallationSource::applications, AppInstallationSource::mountedDiskImage,
        AppInstallationSource::other, AppInstallationSource::unknown}) {
    // "unknown" is a valid source that the host may send. A name outside the list leaves the
    // optional empty and fails below; it is not mapped to unknown.
    if (nameOf(value) == *source) installationSource = value;
  }
  if (!installationSource) throw unavailable("Running app installation source is invalid.");
  const bool channelKnown = *channel == QStringLiteral("staging") ||
                            *channel == QStringLiteral("production") ||
                            *channel == QStringLiteral("unconfigured");
  if (!isValidBuildValue(*version) || !isValidBuildValue(*build) || !channelKnown) {
    throw unavailable(kMetadataUnavailable);
  }
  return AppBuildInfo{*version, *build, *channel, *installationSource};
}

std::optional<AppUpdateRecoveryReceipt> decodeReceipt(const Value& reply) {
  if (reply.isNull()) return std::nullopt;
  // Static, so the pattern is built on the first receipt and reused afterwards.
  static const QRegularExpression fingerprintPattern(QStringLiteral("^[0-9a-f]{64}$"));
  const std::optional<QString> fingerprint = text(reply, "fingerprint");
  const std::optional<QString> mode = text(reply, "mode");
  if (!reply.isMap() || reply.asMap().size() != 2 || !fingerprint || !mode ||
      !fingerprintPattern.match(*fingerprint).hasMatch()) {
    throw unavailable(kRecoveryUnavailable);
  }
  // The mode is converted here, so callers get an enum value and an unrecognised name fails the
  // whole receipt.
  const std::optional<TunnelRoutingMode> routing = tunnelRoutingModeFromName(*mode);
  if (!routing) throw unavailable(kRecoveryUnavailable);
  return AppUpdateRecoveryReceipt{*fingerprint, *routing};
}

// A host without the update channel answers nothing for the two tolerant reads.
Future<Value> invokeTolerant(MethodChannel channel, std::string method) {
  try {
    Future<Value> reply = channel.invoke(std::move(method));
    // Awaited inside the try, because a failed future throws at the co_await; returning the future
    // directly would let the error pass this handler. Errors other than a missing handler still
    // reach the caller.
    co_return co_await reply;
  } catch (const MissingHandlerError&) {
    co_return Value();
  }
}

// The channel is taken by value, here and in the coroutines below, so the coroutine frame owns its
// copy. A reference to the platform's member could dangle if the platform were destroyed before
// the reply arrived.
Future<AppUpdateStatus> readStatusFrom(MethodChannel channel) {
  Future<Value> reply = channel.invoke("readStatus");
  co_return decodeStatus(co_await reply);
}

Future<std::optional<AppBuildInfo>> readBuildInfoFrom(MethodChannel channel) {
  Future<Value> reply = invokeTolerant(channel, "readBuildInfo");
  co_return decodeBuildInfo(co_await reply);
}

// Shared by the three check operations, which differ only in the method name; their replies follow
// the same rules.
Future<AppUpdateCheckResult> invokeUpdateCheck(MethodChannel channel, std::string method) {
  Future<Value> reply = channel.invoke(std::move(method));
  co_return decodeCheck(co_await reply);
}

Future<void> setLocaleOn(MethodChannel channel, QString tag) {
  Future<Value> reply = channel.invoke("setLocale", Value(tag.toStdString()));
  co_await reply;
}

Future<void> openFolderOn(MethodChannel channel) {
  Future<Value> reply = channel.invoke("openApplicationsFolder");
  const Value opened = co_await reply;
  // A reply of false counts as a failure, just like one of the wrong type. The cubit relies on
  // this to show its folder error.
  if (!opened.isBool() || !opened.asBool())
    throw unavailable("Applications folder is unavailable.");
}

Future<std::optional<AppUpdateRecoveryReceipt>> consumeFrom(MethodChannel channel) {
  Future<Value> reply = invokeTolerant(channel, "consumeUpdateRecovery");
  co_return decodeReceipt(co_await reply);
}

Future<bool> validateOn(MethodChannel channel, Value arguments) {
  Future<Value> reply = channel.invoke("validateUpdateRecovery", std::move(arguments));
  const Value confirmed = co_await reply;
  // Here false is a proper answer, meaning not confirmed, and is returned; only a reply that is
  // not a boolean fails.
  if (!confirmed.isBool()) throw unavailable(kRecoveryUnavailable);
  co_return confirmed.asBool();
}

Future<void> cancelOn(MethodChannel channel) {
  Future<Value> reply = channel.invoke("cancelUpdateRecovery");
  // The reply's value is ignored, but awaiting it still passes a failed call on to the caller.
  co_await reply;
}

}  // namespace

bool isValidBuildValue(const QString& value) {
  // The length is counted in code points, not UTF-16 units: 128 emoji outside the basic plane have
  // a QString size of 256 and still pass. Trimming reveals line breaks only at the ends, so those
  // inside the text are tested separately.
  return value == value.trimmed() && !value.isEmpty() &&
         value.toUcs4().size() <= kMaxBuildValueChars && !value.contains(QStringLiteral("$(")) &&
         !value.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char('\r'));
}

// These names are also what decodeBuildInfo compares the host's replies with, so changing one
// changes which replies are accepted.
QString nameOf(AppInstallationSource source) {
  switch (source) {
    case AppInstallationSource::applications:
      return QStringLiteral("applications");
    case AppInstallationSource::mountedDiskImage:
      return QStringLiteral("mountedDiskImage");
    case AppInstallationSource::other:
      return QStringLiteral("other");
    case AppInstallationSource::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

QString nameOf(AppUpdateLifecycle lifecycle) {
  switch (lifecycle) {
    case AppUpdateLifecycle::idle:
      return QStringLiteral("idle");
    case AppUpdateLifecycle::available:
      return QStringLiteral("available");
    case AppUpdateLifecycle::downloading:
      return QStringLiteral("downloading");
    case AppUpdateLifecycle::readyToInstall:
      // The last value leaves the switch for the final return, which gives the function a result
      // on every path. Having no default lets compilers warn about a lifecycle that was added but
      // not handled.
      break;
  }
  return QStringLiteral("readyToInstall");
}

Future<AppUpdateStatus> MethodChannelAppUpdatePlatform::readStatus() {
  return readStatusFrom(channel_);
}

Future<std::optional<AppBuildInfo>> MethodChannelAppUpdatePlatform::readBuildInfo() {
  return readBuildInfoFrom(channel_);
}

Future<AppUpdateCheckResult> MethodChannelAppUpdatePlatform::probeForUpdates() {
  return invokeUpdateCheck(channel_, "probeForUpdates");
}

Future<AppUpdateCheckResult> MethodChannelAppUpdatePlatform::recheckSkippedVersion() {
  return invokeUpdateCheck(channel_, "recheckSkippedVersion");
}

Future<AppUpdateCheckResult> MethodChannelAppUpdatePlatform::beginUpdate() {
  return invokeUpdateCheck(channel_, "beginUpdate");
}

Future<void> MethodChannelAppUpdatePlatform::setLocale(QString tag) {
  // The match is exact, so "zh" or "en-US" is refused without a channel call. The refusal is a
  // failed future, not an exception thrown from this call, so callers handle it like a failure
  // from the host.
  if (tag != QStringLiteral("en") && tag != QStringLiteral("zh-Hant") &&
      tag != QStringLiteral("zh-Hans")) {
    return Future<void>::failed(
        ArgumentError(QStringLiteral("language"), QStringLiteral("Unsupported update language.")));
  }
  return setLocaleOn(channel_, std::move(tag));
}

Future<void> MethodChannelAppUpdatePlatform::openApplicationsFolder() {
  return openFolderOn(channel_);
}

Future<std::optional<AppUpdateRecoveryReceipt>>
MethodChannelAppUpdatePlatform::consumeUpdateRecovery() {
  return consumeFrom(channel_);
}

Future<bool> MethodChannelAppUpdatePlatform::validateUpdateRecovery(
    AppUpdateRecoveryReceipt receipt, QString nodeId) {
  // The mode travels as its name and the strings as UTF-8. The node comes from the caller, as the
  // receipt holds only a fingerprint and a mode.
  ValueMap arguments{{"fingerprint", receipt.fingerprint.toStdString()},
                     {"nodeId", nodeId.toStdString()},
                     {"mode", nameOf(receipt.mode).toStdString()}};
  return validateOn(channel_, Value(std::move(arguments)));
}

Future<void> MethodChannelAppUpdatePlatform::cancelUpdateRecovery() { return cancelOn(channel_); }

}  // namespace nuvrel::app
