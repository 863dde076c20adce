/*
 * Keeps a single expiring record in a store and moves it through armed, installed and relaunch
 * until it is consumed. Arming replaces whatever is stored, a transition rewrites the phase, and
 * consuming deletes the record before judging it. Transitions and consumption both go through one
 * loading step, which drops undecodable or expired records and reports why. The public operations
 * that touch the store hold the same lock for their whole read-check-write sequence. Store
 * failures are not caught here and reach the caller as exceptions.
 */
#include "host/updates/recovery/app_update_recovery_intent.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cmath>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {
namespace {

// Only ever clears `ok`, so a caller can read several fields in a row and test the flag once at
// the end.
QString stringAt(const ValueMap& map, std::string_view key, bool& ok) {
  const Value* value = map.find(key);
  if (value == nullptr || !value->isString()) {
    ok = false;
    return {};
  }
  return QString::fromStdString(value->asString());
}

// Takes integers as well as doubles, so a time without a fractional part decodes whichever way it
// was parsed.
std::optional<double> numberAt(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr) return std::nullopt;
  if (value->isInt()) return static_cast<double>(value->asInt());
  if (value->isDouble()) return value->asDouble();
  return std::nullopt;
}

bool isCanonicalLowerUuid(const QString& text) { return isCanonicalUuid(text); }

}  // namespace

// ---- store ----

std::optional<Bytes> KeychainAppUpdateRecoveryStore::read() {
  return mappedAuthFailures([&] { return keychain_->read(QLatin1String(kAccount)); });
}

void KeychainAppUpdateRecoveryStore::write(const Bytes& data) {
  mappedAuthFailures([&] { keychain_->write(data, QLatin1String(kAccount)); });
}

void KeychainAppUpdateRecoveryStore::remove() {
  mappedAuthFailures([&] { keychain_->remove(QLatin1String(kAccount)); });
}

// ---- record ----

bool AppUpdateRecoveryContext::isValid() const {
  // The \z anchor matches only at the very end, so a trailing newline is refused, which $ would
  // let through.
  static const QRegularExpression kHex(QStringLiteral("\\A[0-9a-f]{64}\\z"));
  return kHex.match(fingerprint).hasMatch() &&
         (mode == QLatin1String("ai") || mode == QLatin1String("full"));
}

bool AppUpdateRecoveryIntent::isBuildNumber(const QString& text) {
  // The host:: prefix is needed: an unqualified name would find this member and not the namespace
  // function.
  return host::isBuildNumber(std::string_view(text.toStdString()));
}

bool AppUpdateRecoveryIntent::buildsAscend(const QString& source, const QString& target) {
  // Checked before converting, because toULongLong yields 0 for text it can't parse. The
  // comparison is numeric: "9" comes before "10", although as text it would sort after it.
  if (!isBuildNumber(source) || !isBuildNumber(target)) return false;
  return source.toULongLong() < target.toULongLong();
}

double AppUpdateRecoveryIntent::secondsSinceReferenceDate() {
  static const QDateTime kReference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
  return static_cast<double>(kReference.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
}

// These names are part of the stored form; renaming one makes records already written undecodable.
QString AppUpdateRecoveryIntent::phaseName(Phase phase) {
  switch (phase) {
    case Phase::kArmed:
      return QStringLiteral("armed");
    case Phase::kInstalled:
      return QStringLiteral("installed");
    case Phase::kRelaunch:
      break;
  }
  return QStringLiteral("relaunch");
}

std::optional<AppUpdateRecoveryIntent::Phase> AppUpdateRecoveryIntent::phaseNamed(
    const QString& name) {
  // Searches through phaseName, so the two directions can't disagree.
  for (Phase phase : {Phase::kArmed, Phase::kInstalled, Phase::kRelaunch}) {
    if (phaseName(phase) == name) return phase;
  }
  return std::nullopt;
}

// The window must be exactly 900 s: 1000 to 1900 passes, 1000 to 1899.5 does not. Whether the
// present lies inside it is left to load().
bool AppUpdateRecoveryIntent::Record::isValid() const {
  return version == 1 && isCanonicalLowerUuid(operation) && isCanonicalLowerUuid(bootSession) &&
         context.isValid() && buildsAscend(sourceBuild, targetBuild) && std::isfinite(createdAt) &&
         std::isfinite(expiresAt) && expiresAt - createdAt == kLifetimeSeconds;
}

Bytes AppUpdateRecoveryIntent::Record::encode() const {
  ValueMap context{{"fingerprint", this->context.fingerprint.toStdString()},
                   {"mode", this->context.mode.toStdString()}};
  const Value record(ValueMap{{"version", version},
                              {"operation", operation.toStdString()},
                              {"sourceBuild", sourceBuild.toStdString()},
                              {"targetBuild", targetBuild.toStdString()},
                              {"bootSession", bootSession.toStdString()},
                              {"context", Value(std::move(context))},
                              {"createdAt", createdAt},
                              {"expiresAt", expiresAt},
                              {"phase", phaseName(phase).toStdString()}});
  const std::string text = writeJson(record);
  return Bytes(text.begin(), text.end());
}

std::optional<AppUpdateRecoveryIntent::Record> AppUpdateRecoveryIntent::Record::decode(
    const Bytes& bytes) {
  // Tested before parsing, so an oversized item costs no parse.
  if (bytes.size() > kMaxRecordBytes) return std::nullopt;
  Value parsed;
  try {
    parsed = parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const Failure&) {
    return std::nullopt;
  }
  if (!parsed.isMap()) return std::nullopt;
  const ValueMap& map = parsed.asMap();
  const Value* version = map.find("version");
  const Value* context = map.find("context");
  if (version == nullptr || !version->isInt() || context == nullptr || !context->isMap())
    return std::nullopt;
  bool ok = true;
  Record record;
  record.version = version->asInt();
  record.operation = stringAt(map, "operation", ok);
  record.sourceBuild = stringAt(map, "sourceBuild", ok);
  record.targetBuild = stringAt(map, "targetBuild", ok);
  record.bootSession = stringAt(map, "bootSession", ok);
  record.context.fingerprint = stringAt(context->asMap(), "fingerprint", ok);
  record.context.mode = stringAt(context->asMap(), "mode", ok);
  const QString phase = stringAt(map, "phase", ok);
  const std::optional<double> createdAt = numberAt(map, "createdAt");
  const std::optional<double> expiresAt = numberAt(map, "expiresAt");
  const std::optional<Phase> parsedPhase = phaseNamed(phase);
  // Phase and times are checked before they are dereferenced; the rules across fields follow in
  // isValid().
  if (!ok || !createdAt || !expiresAt || !parsedPhase) return std::nullopt;
  record.createdAt = *createdAt;
  record.expiresAt = *expiresAt;
  record.phase = *parsedPhase;
  if (!record.isValid()) return std::nullopt;
  return record;
}

// ---- intent ----

AppUpdateRecoveryIntent::AppUpdateRecoveryIntent(std::shared_ptr<AppUpdateRecoveryStore> store,
                                                 std::function<double()> now, Observer observe)
    : store_(std::move(store)), now_(std::move(now)), observe_(std::move(observe)) {
  if (!now_) now_ = secondsSinceReferenceDate;
  if (!observe_) observe_ = [](const QString&, const auto&, const auto&) {};
}

// The caller must hold the lock. Returns only a decodable record that is inside its window; a
// rejected one is deleted before the event is reported, so a failed deletion throws without
// reporting.
std::optional<AppUpdateRecoveryIntent::Record> AppUpdateRecoveryIntent::load() {
  const std::optional<Bytes> bytes = store_->read();
  if (!bytes) {
    observe(QStringLiteral("recoveryMissing"));
    return std::nullopt;
  }
  const double now = now_();
  const std::optional<Record> record = Record::decode(*bytes);
  if (!record) {
    store_->remove();
    observe(QStringLiteral("recoveryPhaseMismatch"));
    return std::nullopt;
  }
  // The start is included and the end is not: with 1000 to 1900, a clock at 1899.9 passes and 1900
  // is expired. A clock set back before createdAt also counts as expired.
  if (now < record->createdAt || now >= record->expiresAt) {
    store_->remove();
    observe(QStringLiteral("recoveryExpired"), record->sourceBuild, record->targetBuild);
    return std::nullopt;
  }
  return record;
}

bool AppUpdateRecoveryIntent::transition(const QString& operation, Phase from, Phase to) {
  const std::lock_guard guard(lock_);
  std::optional<Record> record = load();
  // A foreign operation or an unexpected phase leaves the stored record as it is and reports
  // nothing.
  if (!record || record->operation != operation || record->phase != from) return false;
  record->phase = to;
  // Written before it is observed, so the event is not reported for a write that threw.
  store_->write(record->encode());
  observe(to == Phase::kInstalled ? QStringLiteral("updateInstalled")
                                  : QStringLiteral("updateRelaunch"),
          record->sourceBuild, record->targetBuild);
  return true;
}

std::optional<AppUpdateRecoveryContext> AppUpdateRecoveryIntent::consume(
    const QString& currentBuild, const QString& bootSession,
    const AppUpdateRecoveryContext& context) {
  const std::lock_guard guard(lock_);
  const std::optional<Record> record = load();
  if (!record) return std::nullopt;
  // Deleted before the checks, so a record gets one attempt even when it mismatches, and a failed
  // deletion throws instead of handing out the context.
  store_->remove();
  QString reason = QStringLiteral("recoveryConsumed");
  // The first mismatch in this order names the reason: a record with both the wrong build and the
  // wrong boot session reports recoveryBuildMismatch.
  if (record->phase != Phase::kRelaunch) {
    reason = QStringLiteral("recoveryPhaseMismatch");
  } else if (record->targetBuild != currentBuild) {
    reason = QStringLiteral("recoveryBuildMismatch");
  } else if (record->bootSession != bootSession) {
    reason = QStringLiteral("recoveryBootMismatch");
  } else if (record->context != context) {
    reason = QStringLiteral("recoveryContextMismatch");
  }
  observe(reason, record->sourceBuild, record->targetBuild);
  if (reason != QLatin1String("recoveryConsumed")) return std::nullopt;
  return record->context;
}

void AppUpdateRecoveryIntent::clear() {
  const std::lock_guard guard(lock_);
  store_->remove();
}

bool AppUpdateRecoveryIntent::arm(const Record& record) {
  const std::lock_guard guard(lock_);
  // Comes before validation, so a refused record also leaves no older one behind.
  store_->remove();
  // Version, operation and times are not tested here; a record that breaks those rules would be
  // stored and then dropped by the next load().
  if (!record.context.isValid() || !isCanonicalLowerUuid(record.bootSession) ||
      !buildsAscend(record.sourceBuild, record.targetBuild)) {
    observe(QStringLiteral("updateIneligible"), record.sourceBuild, record.targetBuild);
    return false;
  }
  store_->write(record.encode());
  observe(QStringLiteral("updateArmed"), record.sourceBuild, record.targetBuild);
  return true;
}

}  // namespace nuvrel::host
