#include "client/auth/pending_records.h"

#include <set>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/time.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_patterns.h"

namespace nuvrel::app {
namespace {

constexpr std::size_t kMaxListed = 16;

const StrictDecoder& decoder() {
  static const StrictDecoder instance(
      [](const QString&, const QString&) { throw AuthFailure("auth.secure_storage_invalid"); });
  return instance;
}

[[noreturn]] void invalid() { throw AuthFailure("auth.secure_storage_invalid"); }

QString timestamp(const StrictMap& map, std::string_view key) {
  QString text = map.string(key);
  if (!parseIso8601(text)) invalid();
  return text;
}

QString readOperationId(const StrictMap& map) {
  return map.string("operationId", {.pattern = &operationIdPattern()});
}

template <class Record>
std::vector<Record> listOf(const Value& value) {
  const StrictList list = decoder().list(value, QStringLiteral("list"));
  list.sizeWithin(0, kMaxListed);
  std::vector<Record> records;
  records.reserve(list.size());
  for (const Value& item : list.items()) records.push_back(Record::fromMap(item));
  return records;
}

template <class Record>
void requireUniqueOperationIds(const std::vector<Record>& records) {
  std::set<QString> seen;
  for (const Record& record : records) {
    if (!seen.insert(record.operationId).second) invalid();
  }
}

std::string text(const QString& value) { return value.toStdString(); }

}  // namespace

QString newSessionOperationId() {
  return QString::fromStdString(base64UrlEncode(secureRandomBytes(32)));
}

PendingNativeEmailLogin PendingNativeEmailLogin::fromMap(const Value& value) {
  const StrictMap map = decoder().map(value);
  PendingNativeEmailLogin login;
  login.version = map.integer("version", {.min = 2, .max = 3});
  if (login.version == 3) {
    map.exactKeys({"version", "operationId", "expectedSessionEpoch", "email", "challengeId", "otp",
                   "termsVersion", "privacyVersion", "acceptedAt", "installationId"});
    login.installationId = map.string("installationId", {.pattern = &versionedUuidPattern()});
  } else {
    map.exactKeys({"version", "operationId", "expectedSessionEpoch", "email", "challengeId", "otp",
                   "termsVersion", "privacyVersion", "acceptedAt"});
  }
  login.operationId = readOperationId(map);
  login.expectedSessionEpoch = map.integer("expectedSessionEpoch", {.min = 0});
  login.email =
      map.string("email", {.pattern = &emailShapePattern(), .maxChars = 320, .maxBytes = 320});
  if (login.email != login.email.toLower() || login.email != login.email.trimmed()) invalid();
  login.challengeId = map.string("challengeId", {.pattern = &versionedUuidPattern()});
  login.otp = map.string("otp", {.pattern = &otpPattern()});
  login.termsVersion = map.string("termsVersion", {.pattern = &documentVersionPattern()});
  login.privacyVersion = map.string("privacyVersion", {.pattern = &documentVersionPattern()});
  login.acceptedAt = timestamp(map, "acceptedAt");
  return login;
}

std::vector<PendingNativeEmailLogin> PendingNativeEmailLogin::listFromValue(const Value& value) {
  std::vector<PendingNativeEmailLogin> logins = listOf<PendingNativeEmailLogin>(value);
  requireUniqueOperationIds(logins);
  return logins;
}

Value PendingNativeEmailLogin::toMap() const {
  ValueMap map{{"version", version},
               {"operationId", text(operationId)},
               {"expectedSessionEpoch", expectedSessionEpoch},
               {"email", text(email)},
               {"challengeId", text(challengeId)},
               {"otp", text(otp)},
               {"termsVersion", text(termsVersion)},
               {"privacyVersion", text(privacyVersion)},
               {"acceptedAt", text(acceptedAt)}};
  if (installationId) map.set("installationId", text(*installationId));
  return map;
}

SecureCleanupCandidate SecureCleanupCandidate::fromMap(const Value& value) {
  const StrictMap map = decoder().map(value);
  map.exactKeys({"userId", "idToken", "refreshToken", "expiresAt"});
  SecureCleanupCandidate candidate{map.string("userId"), map.string("idToken"),
                                   map.string("refreshToken"), timestamp(map, "expiresAt")};
  // The token rules are the session's.
  candidate.toSession();
  return candidate;
}

SecureCleanupCandidate SecureCleanupCandidate::fromSession(const AuthSession& session) {
  return {session.userId(), session.idToken(), session.refreshToken(),
          clientTimestamp(session.expiresAt())};
}

std::vector<SecureCleanupCandidate> SecureCleanupCandidate::listFromValue(const Value& value) {
  return listOf<SecureCleanupCandidate>(value);
}

Value SecureCleanupCandidate::toMap() const {
  return ValueMap{{"userId", text(userId)},
                  {"idToken", text(idToken)},
                  {"refreshToken", text(refreshToken)},
                  {"expiresAt", text(expiresAt)}};
}

AuthSession SecureCleanupCandidate::toSession() const {
  const std::optional<QDateTime> expiry = parseIso8601(expiresAt);
  if (!expiry) invalid();
  return AuthSession::create(userId, idToken, refreshToken, *expiry);
}

PendingAuthOperation PendingAuthOperation::fromMap(const Value& value) {
  const StrictMap map = decoder().map(value);
  map.allowKeys({"version", "tenantId", "operationId", "flow", "receipt", "receiptExpiresAt",
                 "expectedSessionEpoch", "rotationPublicKey"});
  PendingAuthOperation operation;
  operation.version = map.integer("version", {.min = 1, .max = 2});
  operation.tenantId = map.string("tenantId");
  if (!isCanonicalUuid(operation.tenantId) ||
      operation.tenantId == QLatin1String("00000000-0000-0000-0000-000000000000")) {
    invalid();
  }
  operation.operationId = readOperationId(map);
  const std::optional<SessionOperationFlow> flow = sessionOperationFlowFromWire(map.string("flow"));
  if (!flow) invalid();
  operation.flow = *flow;
  operation.receipt = map.string("receipt", {.minChars = 1, .maxBytes = 2048});
  operation.receiptExpiresAt = timestamp(map, "receiptExpiresAt");
  operation.expectedSessionEpoch = map.integer("expectedSessionEpoch", {.min = 0});
  operation.rotationPublicKey =
      map.optionalString("rotationPublicKey", {.pattern = &publicKeyPattern()}, NullMeans::Invalid);
  const bool rotation = operation.flow == SessionOperationFlow::deviceKeyRotation;
  if ((operation.version == 2) != rotation) invalid();
  if (operation.rotationPublicKey.has_value() != rotation) invalid();
  return operation;
}

std::vector<PendingAuthOperation> PendingAuthOperation::listFromValue(const Value& value) {
  std::vector<PendingAuthOperation> operations = listOf<PendingAuthOperation>(value);
  requireUniqueOperationIds(operations);
  return operations;
}

Value PendingAuthOperation::toMap() const {
  ValueMap map{{"version", version},
               {"tenantId", text(tenantId)},
               {"operationId", text(operationId)},
               {"flow", text(wireName(flow))},
               {"receipt", text(receipt)},
               {"receiptExpiresAt", text(receiptExpiresAt)},
               {"expectedSessionEpoch", expectedSessionEpoch}};
  if (rotationPublicKey) map.set("rotationPublicKey", text(*rotationPublicKey));
  return map;
}

PendingNativeRefresh PendingNativeRefresh::fromMap(const Value& value) {
  const StrictMap map = decoder().map(value);
  map.exactKeys({"version", "operationId", "expectedSessionEpoch", "refreshToken"});
  PendingNativeRefresh refresh;
  refresh.version = map.integer("version", {.min = 1, .max = 1});
  refresh.operationId = readOperationId(map);
  refresh.expectedSessionEpoch = map.integer("expectedSessionEpoch", {.min = 0});
  refresh.refreshToken = map.string("refreshToken");
  if (!tokenKey(refresh.refreshToken)) invalid();
  return refresh;
}

Value PendingNativeRefresh::toMap() const {
  return ValueMap{{"version", version},
                  {"operationId", text(operationId)},
                  {"expectedSessionEpoch", expectedSessionEpoch},
                  {"refreshToken", text(refreshToken)}};
}

}  // namespace nuvrel::app
