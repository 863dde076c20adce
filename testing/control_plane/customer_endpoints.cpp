// Customer and billing requests of the fake control plane.

#include "base/json.h"
#include "base/time.h"
#include "testing/control_plane/control_plane_call.h"

namespace nuvrel::fake {
namespace {

// In seconds, 1800 in all, as addSecs expects.
constexpr auto kCheckoutLifetimeSeconds = 30 * 60;

bool versionAtLeast(const QString& version, const QString& minimum) {
  const QStringList a = version.split(QLatin1Char('.'));
  const QStringList b = minimum.split(QLatin1Char('.'));
  for (int i = 0; i < 3; ++i) {
    const auto x = a.value(i).toLongLong();
    const auto y = b.value(i).toLongLong();
    if (x != y) return x > y;
  }
  return true;
}

// The amount is in hundredths of a dollar: 6800 stands for HKD 68.00.
Value plan(const char* code, std::int64_t amountMinor, const char* interval) {
  return ValueMap{
      {"code", code}, {"currency", "HKD"}, {"amountMinor", amountMinor}, {"interval", interval}};
}

}  // namespace

// Writes the device's credential state and, before that, brings a running removal up to date. No
// timer drives the removal: the stored status moves on only when this method is called, which is
// why the device is taken by non-const reference.
Value FakeControlPlane::credentialJson(Device& device) {
  // A removal moves pending -> processing -> acknowledged on the fake's clock.
  if (device.removalAcknowledgedAt && device.credentialStatus != "acknowledged") {
    const QDateTime done = *device.removalAcknowledgedAt;
    // With a removal time of 10,000 ms, a removal requested at 0 s turns to processing at 5 s and
    // is acknowledged at 10 s.
    const QDateTime halfway = done.addMSecs(-options_.removalTime.count() / 2);
    // The end is tested before the halfway point, so a first read after the end goes straight from
    // pending to acknowledged.
    if (now() >= done) {
      device.credentialStatus = QStringLiteral("acknowledged");
      // The scheduled moment is stored, not the time of the read, so the timestamps do not depend
      // on how often a client polls.
      device.credentialUpdatedAt = done;
      // From here on the device no longer counts as active; until this runs, a requested removal
      // leaves it active.
      device.revokedAt = done;
    } else if (now() >= halfway && device.credentialStatus == "pending") {
      device.credentialStatus = QStringLiteral("processing");
      device.credentialUpdatedAt = halfway;
    }
  }
  ValueList ids;
  for (const auto& id : device.commandIds) ids.emplace_back(id.toStdString());
  return ValueMap{
      {"commandIds", std::move(ids)},
      {"operation", device.credentialOperation ? Value(device.credentialOperation->toStdString())
                                               : Value(nullptr)},
      {"generation", device.credentialGeneration},
      {"status", device.credentialStatus.toStdString()},
      {"updatedAt", formatIso8601Utc(device.credentialUpdatedAt).toStdString()}};
}

// A session without a device compares unequal to any id, so isCurrent is then false.
Value FakeControlPlane::deviceJson(Device& device, const Session& session) {
  return ValueMap{
      {"deviceId", device.deviceId.toStdString()},
      {"displayName", device.displayName.toStdString()},
      {"platform", device.platform.toStdString()},
      {"appVersion", device.appVersion.toStdString()},
      {"lastSeenAt", formatIso8601Utc(device.lastSeenAt).toStdString()},
      {"revokedAt", device.revokedAt ? Value(formatIso8601Utc(*device.revokedAt).toStdString())
                                     : Value(nullptr)},
      {"credentialState", credentialJson(device)},
      {"isCurrent", session.deviceId == device.deviceId}};
}

// Starts a checkout and remembers it on the account, where billingSummary shows it as pending and
// checkoutCancel clears it. It takes no idempotency key: each successful call makes a new URL and
// replaces the earlier checkout.
HttpResponse FakeControlPlane::checkoutCreate(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  const Value body = requireJsonObject(call);
  // Static so that the pattern is built once; the decoder is given its address.
  static const QRegularExpression plans =
      anchoredRegex(QStringLiteral("personal_monthly_hkd|personal_annual_hkd"));
  const QString planCode =
      requestDecoder().map(body).exactKeys({"planCode"}).string("planCode", {.pattern = &plans});
  Account& account = accountOf(session);
  // Tested before the subscription, so an account with both a completed checkout and a paid plan
  // gets this code.
  if (account.checkoutCompleted) {
    throw Refusal(409, QStringLiteral("billing.checkout_completed"),
                  QStringLiteral("The checkout was already completed."));
  }
  // A paid plan in its grace state also counts as subscribed, while an account on a trial may go
  // on to pay.
  if (account.entitlement.source == "paid" && account.entitlement.allowsConnections()) {
    throw Refusal(409, QStringLiteral("billing.already_subscribed"),
                  QStringLiteral("The account already has a subscription."));
  }
  CheckoutSession checkout;
  checkout.planCode = planCode;
  checkout.url =
      QStringLiteral("https://%1/c/pay/cs_test_%2").arg(options_.checkoutHost, newHex(16));
  checkout.expiresAt = now().addSecs(kCheckoutLifetimeSeconds);
  account.checkout = checkout;
  // The expiry is a number of seconds since the epoch here, whereas billingSummary writes the same
  // moment as ISO 8601 text.
  return jsonReply(200,
                   ValueMap{{"url", checkout.url.toStdString()},
                            {"expiresAt", std::int64_t(checkout.expiresAt.toSecsSinceEpoch())}});
}

HttpResponse FakeControlPlane::checkoutCancel(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  requireEmptyBody(call);
  Account& account = accountOf(session);
  if (account.checkoutCompleted) {
    throw Refusal(409, QStringLiteral("billing.checkout_completed"),
                  QStringLiteral("The checkout was already completed."));
  }
  // Clearing an absent checkout does nothing, so cancelling twice gives 204 both times.
  account.checkout.reset();
  return HttpResponse::empty(204);
}

HttpResponse FakeControlPlane::portalCreate(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  const Value body = requireJsonObject(call);
  requestDecoder().map(body).exactKeys({});
  const QString key = requireIdempotencyKey(call);
  // The URL is random, so a second run for the same request would give a different one; the work
  // is therefore handed to idempotent with the user id and the request's key. The lambda captures
  // by reference and must not be kept beyond this call.
  return idempotent(call, session.userId, key, [&] {
    if (!accountOf(session).paymentCustomer) {
      throw Refusal(409, QStringLiteral("billing.portal_unavailable"),
                    QStringLiteral("The account has no billing profile."));
    }
    const QString url =
        QStringLiteral("https://%1/p/session/test_%2").arg(options_.portalHost, newHex(16));
    return jsonReply(200, ValueMap{{"url", url.toStdString()}});
  });
}

// Tells a client whether its version may still be used. It needs no session, and the version is
// compared with the minimum alone: the recommended version is reported but has no effect on
// compatibility.
HttpResponse FakeControlPlane::clientRelease(const Call& call) {
  forbidAuthorization(call);
  forbidPlatform(call);
  requireEmptyBody(call);
  const QString platform = call.captures.value(0);
  if (platform != "macos" && platform != "ios" && platform != "android") {
    throw Refusal(404, QStringLiteral("release.not_found"), QStringLiteral("Unknown platform."));
  }
  const auto items = call.request.query.queryItems(QUrl::FullyDecoded);
  // Exactly one query item is accepted, so a repeated or additional parameter is refused. The size
  // is tested first because front() must not be called on an empty list.
  if (items.size() != 1 || items.front().first != QLatin1String("appVersion") ||
      !versionPattern().match(items.front().second).hasMatch()) {
    refuseField(QStringLiteral("appVersion"), QStringLiteral("a version is required"));
  }
  const bool supported = versionAtLeast(items.front().second, minimumVersion_);
  return jsonReply(200,
                   ValueMap{{"platform", platform.toStdString()},
                            {"minimumSupportedVersion", minimumVersion_.toStdString()},
                            {"recommendedVersion", recommendedVersion_.toStdString()},
                            {"compatibility", supported ? "supported" : "upgrade_required"},
                            {"maintenance",
                             ValueMap{{"active", maintenance_.has_value()},
                                      {"message", maintenance_ ? Value(maintenance_->toStdString())
                                                               : Value(nullptr)}}}});
}

// Claims the free trial in one of two forms. With startOnFirstConnection the trial is left pending
// and without dates; otherwise its 7 days start at once.
HttpResponse FakeControlPlane::stagingClaim(const Call& call) {
  const Session& session = requireBearer(call);
  forbidPlatform(call);
  const Value body = requireJsonObject(call);
  const auto object = requestDecoder().map(body);
  bool startOnFirstConnection = false;
  if (object.has("startOnFirstConnection")) {
    object.exactKeys({"installationId", "startOnFirstConnection"});
    // An explicit false is refused, not treated as if the key were absent.
    if (!object.boolean("startOnFirstConnection")) {
      refuseField(QStringLiteral("startOnFirstConnection"), QStringLiteral("must be true"));
    }
    startOnFirstConnection = true;
  } else {
    object.allowKeys({"installationId"});
  }
  // Decoded only to check its form; the value itself is not used.
  if (object.has("installationId")) object.string("installationId", {.pattern = &uuidPattern()});
  const QString key = requireIdempotencyKey(call);
  return idempotent(call, session.userId, key, [&] {
    Account& account = accountOf(session);
    // This check belongs inside the lambda because a successful claim makes it fail: afterwards
    // trialEligible is false and the source is "trial". Placed before idempotent, it would refuse
    // a retry of a claim that had succeeded.
    if (!account.trialEligible || !account.entitlement.isNone()) {
      throw Refusal(409, QStringLiteral("free_access.ineligible"),
                    QStringLiteral("The account cannot claim free access."));
    }
    account.trialEligible = false;
    if (startOnFirstConnection) {
      account.entitlement = Entitlement::pendingTrial();
      account.usage = Usage::trialPeriod(now());
    } else {
      account.entitlement = Entitlement::startedTrial(now());
      account.usage = Usage::trialPeriod(now());
    }
    return HttpResponse::empty(204);
  });
}

// Requests the removal of a device's credential. The device is not revoked here: the reply
// normally shows the state as pending, and later reads through credentialState or deviceList carry
// it to acknowledged.
HttpResponse FakeControlPlane::deviceRevoke(const Call& call) {
  const Session& session = requireBearer(call);
  forbidPlatform(call);
  const QString deviceId = call.captures.value(0);
  if (!uuidPattern().match(deviceId).hasMatch()) {
    refuseField(QStringLiteral("deviceId"), QStringLiteral("not a device id"));
  }
  const Value body = requireJsonObject(call);
  const QString confirm = requestDecoder()
                              .map(body)
                              .exactKeys({"confirmDeviceId"})
                              .string("confirmDeviceId", {.pattern = &uuidPattern()});
  // The body must repeat the id from the path, so a request aimed at the wrong device changes
  // nothing.
  if (confirm != deviceId) {
    refuseField(QStringLiteral("confirmDeviceId"), QStringLiteral("must name the device"));
  }
  const QString key = requireIdempotencyKey(call);
  return idempotent(call, session.userId, key, [&] {
    Device* device = findDevice(deviceId);
    // Another user's device gets the same answer as an unknown one, so the reply does not reveal
    // that it exists.
    if (!device || device->userId != session.userId) {
      throw Refusal(404, QStringLiteral("customer.device_not_found"),
                    QStringLiteral("No such device."));
    }
    // A removal already requested is left alone, even under a new idempotency key: no second
    // command id, no higher generation and no restart of the clock. The caller just gets the
    // current state.
    if (device->credentialOperation != QStringLiteral("remove")) {
      device->commandIds.push_back(newUuid());
      device->credentialOperation = QStringLiteral("remove");
      device->credentialStatus = QStringLiteral("pending");
      device->credentialGeneration += 1;
      device->credentialUpdatedAt = now();
      // With a removal time of zero, the credentialJson call below already finds the end reached
      // and answers acknowledged.
      device->removalAcknowledgedAt = now().addMSecs(options_.removalTime.count());
    }
    return jsonReply(200, ValueMap{{"credentialState", credentialJson(*device)}});
  });
}

HttpResponse FakeControlPlane::deviceList(const Call& call) {
  const Session& session = requireBearer(call);
  forbidPlatform(call);
  requireEmptyBody(call);
  ValueList list;
  // By non-const reference, because deviceJson may advance a removal and the change has to reach
  // the stored device. Revoked devices stay in the list.
  for (auto& device : devices_) {
    if (device.userId == session.userId) list.push_back(deviceJson(device, session));
  }
  return jsonReply(200, ValueMap{{"devices", std::move(list)}});
}

// Lets a client follow a removal after deviceRevoke; reading the state is also what moves it
// forward.
HttpResponse FakeControlPlane::credentialState(const Call& call) {
  const Session& session = requireBearer(call);
  forbidPlatform(call);
  requireEmptyBody(call);
  const QString deviceId = call.captures.value(0);
  if (!uuidPattern().match(deviceId).hasMatch()) {
    refuseField(QStringLiteral("deviceId"), QStringLiteral("not a device id"));
  }
  Device* device = findDevice(deviceId);
  if (!device || device->userId != session.userId) {
    throw Refusal(404, QStringLiteral("customer.device_not_found"),
                  QStringLiteral("No such device."));
  }
  return jsonReply(200, credentialJson(*device));
}

HttpResponse FakeControlPlane::usage(const Call& call) {
  const Session& session = requireBearer(call);
  forbidPlatform(call);
  requireEmptyBody(call);
  const Account& account = accountOf(session);
  // Both are needed: leftover counters without an entitlement are refused just like missing ones.
  if (!account.usage || account.entitlement.isNone()) {
    throw Refusal(403, QStringLiteral("quota.period_unavailable"),
                  QStringLiteral("The account has no usage period."));
  }
  return jsonReply(200, account.usage->toJson(now()));
}

// An account without an entitlement is not an error: it gets 200 with source and state "none".
HttpResponse FakeControlPlane::entitlement(const Call& call) {
  const Session& session = requireBearer(call);
  forbidPlatform(call);
  requireEmptyBody(call);
  return jsonReply(200, accountOf(session).entitlement.toJson());
}

HttpResponse FakeControlPlane::billingSummary(const Call& call) {
  const Session& session = requireBearer(call);
  requirePlatform(call);
  requireEmptyBody(call);
  const Account& account = accountOf(session);
  // The same condition as in checkoutCreate. Together with checkoutCompleted it decides
  // canCheckout, so the summary offers a checkout just when checkoutCreate would not answer 409;
  // the two must change together.
  const bool subscribed =
      account.entitlement.source == "paid" && account.entitlement.allowsConnections();
  Value pending = nullptr;
  if (account.checkout) {
    pending = ValueMap{{"planCode", account.checkout->planCode.toStdString()},
                       {"expiresAt", formatIso8601Utc(account.checkout->expiresAt).toStdString()}};
  }
  return jsonReply(200, ValueMap{{"environment", "sandbox"},
                                 {"canCheckout", !subscribed && !account.checkoutCompleted},
                                 {"canManage", account.paymentCustomer},
                                 {"plans", ValueList{plan("personal_monthly_hkd", 6800, "month"),
                                                     plan("personal_annual_hkd", 68000, "year")}},
                                 {"status", subscribed ? Value("active") : Value(nullptr)},
                                 {"reason", nullptr},
                                 {"pendingCheckout", std::move(pending)}});
}

}  // namespace nuvrel::fake
