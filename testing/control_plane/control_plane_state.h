#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/value.h"

namespace nuvrel::fake {

// The account's entitlement, in the service's terms; written as the entitlement reply.
struct Entitlement {
  std::optional<QString> planCode;
  QString source = QStringLiteral("none");
  QString state = QStringLiteral("none");
  std::optional<QDateTime> currentPeriodEnd;
  bool cancelAtPeriodEnd = false;
  std::optional<QDateTime> graceUntil;
  std::optional<QDateTime> issuedAt;
  std::optional<QDateTime> expiresAt;
  std::optional<int> deviceLimit;

  static Entitlement none();
  // A paid monthly subscription in the middle of its period.
  static Entitlement paidMonthly(const QDateTime& now, int deviceLimit = 3);
  // A bounded trial claimed to start on the first connection.
  static Entitlement pendingTrial();
  // A bounded trial that started at `start` and runs 7 days.
  static Entitlement startedTrial(const QDateTime& start);

  bool allowsConnections() const { return state == "enabled" || state == "grace"; }
  bool isNone() const { return source == "none"; }
  bool isPendingTrial() const;
  Value toJson() const;
};

// Traffic of the current period; the state and the remaining bytes follow from the counters.
struct Usage {
  QDateTime periodStart;
  QDateTime periodEnd;
  std::int64_t usedBytes = 0;
  std::int64_t limitBytes = 300'000'000'000;
  std::int64_t warningAtBytes = 240'000'000'000;

  static Usage paidPeriod(const QDateTime& periodStart, std::int64_t usedBytes);
  static Usage trialPeriod(const QDateTime& periodStart);

  QString state() const;
  bool exhausted() const { return usedBytes >= limitBytes; }
  Value toJson(const QDateTime& measuredAt) const;
};

struct Challenge {
  QString challengeId;
  QString email;
  QString code;
  QDateTime expiresAt;
  int attemptsLeft = 5;
  // The exchange that consumed the code, so that a retry of the same operation replays.
  std::optional<QString> consumedByOperation;
};

struct Session {
  // Native: access token and "n2." refresh token (the e-mail exchange issues these). Opaque:
  // the "n3." identity token alone. Token pair: an access token with a refresh token of no
  // known form, as older sign-ins left them.
  enum class Kind { kNative, kOpaque, kTokenPair };
  QString sessionId;
  QString userId;
  Kind kind = Kind::kNative;
  // The bearer the client sends: the signed access token or the "n3." identity token.
  QString identityToken;
  // "n2.<tenant>.<session>.<secret>" for native sessions, empty for opaque ones.
  QString refreshToken;
  QDateTime identityExpiresAt;
  bool revoked = false;
  std::set<QString> spentRefreshTokens;
  std::optional<QString> installationId;
  std::optional<QString> deviceId;
  // The reply that issued the session, for a replayed exchange.
  QByteArray issuedBody;
};

struct Device {
  QString deviceId;
  QString userId;
  QString installationId;
  QString displayName;
  QString platform;
  QString appVersion;
  QDateTime registeredAt;
  QDateTime lastSeenAt;
  std::optional<QDateTime> revokedAt;
  // Credential command state.
  QStringList commandIds;
  std::optional<QString> credentialOperation;
  std::int64_t credentialGeneration = 0;
  QString credentialStatus = QStringLiteral("acknowledged");
  QDateTime credentialUpdatedAt;
  // When a pending removal is acknowledged on the fake's clock.
  std::optional<QDateTime> removalAcknowledgedAt;
  std::int64_t connectionGeneration = 0;

  bool isActive() const { return !revokedAt.has_value(); }
};

struct Node {
  QString nodeId;
  QString displayName;
  QString region;
  QStringList modes;
  bool selectable = true;
  std::optional<QString> reason;
  std::int64_t configurationRevision = 1;
  // A loopback address: nothing a test starts ever leaves the machine.
  QString hostname;
  int port = 443;
  bool listedPublicly = true;
};

struct Operation {
  QString operationId;
  QString userId;
  QString deviceId;
  QString requestId;
  QString nodeId;
  QString mode;
  QString installationId;
  std::int64_t configurationRevision = 1;
  std::int64_t generation = 1;
  QDateTime readyAt;
  std::optional<QString> failureCode;
  QString credential;
  bool opaque = false;
  std::optional<QDateTime> stopRequestedAt;
  std::optional<QDateTime> stoppedAt;
};

struct CheckoutSession {
  QString planCode;
  QString url;
  QDateTime expiresAt;
};

struct Account {
  QString userId;
  QString email;
  Entitlement entitlement;
  std::optional<Usage> usage;
  bool trialEligible = true;
  bool paymentCustomer = false;
  std::optional<CheckoutSession> checkout;
  bool checkoutCompleted = false;
  // Keys enrolled for this account's signed requests (raw 32-byte Ed25519 public keys).
  std::set<Bytes> deviceKeys;
  // Session operations the account may revoke, by operation id.
  std::set<QString> sessionOperations;
};

}  // namespace nuvrel::fake
