/*
 * Turns customer and billing calls into HTTP requests against the control plane and decodes the
 * replies into records. A public method checks its arguments, fills a Request and hands it to
 * send, which adds the headers and picks a plain or an observed transport call. The reply then
 * passes the status check before its body is decoded, so an error body is read for its code alone.
 * Some methods run these steps themselves and others go through read. The calls change no member,
 * so what they share is the injected transport, clock and event log.
 */
#include "client/customer/customer_api_gateway.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <exception>

#include "base/decoding.h"
#include "base/json.h"
#include "client/customer/customer_failure.h"

namespace nuvrel::app {

namespace {

// Being noreturn lets functions such as decode end in a fail call without a return value after it.
[[noreturn]] void fail(const char* code) { throw CustomerFailure(code); }

// The decoder reports through a callback, which here drops both detail strings and throws the one
// reply code. Shape errors in any reply therefore look alike to the caller, and no text from the
// body travels in the exception.
const StrictDecoder& replyDecoder() {
  static const StrictDecoder d(
      [](const QString&, const QString&) { fail("customer.response_invalid"); });
  return d;
}

// The key becomes a header value, so the whole string must match: 8 to 128 characters from the
// listed set. A 7-character key fails, and so does a longer one holding a space or a line break.
void checkIdempotencyKey(const QString& key) {
  static const QRegularExpression regex = anchoredRegex(QStringLiteral("[A-Za-z0-9._:-]{8,128}"));
  if (!regex.match(key).hasMatch()) fail("customer.request_invalid");
}

// The id is spliced into a URL path, so it has to be a UUID before the path is built; a slash or
// question mark in it would change which resource is addressed.
void checkDeviceId(const QString& deviceId) {
  if (!isCustomerUuid(deviceId)) fail("customer.request_invalid");
}

// Everything outside 200 to 299 throws, redirects included. A 302 whose body is not the service's
// error object is reported as "customer.response_invalid", because errorCode falls back to that.
void requireSuccess(const DeviceHttpResult& result) {
  if (result.statusCode < 200 || result.statusCode > 299) {
    throw CustomerFailure(CustomerApiGateway::errorCode(result.body).toStdString());
  }
}

// Only 204 with an empty body confirms a claim.
void requireClaimAccepted(const DeviceHttpResult& result) {
  requireSuccess(result);
  if (result.statusCode != 204 || !result.body.isEmpty()) fail("customer.response_invalid");
}

// Parsing and building the record are guarded separately, yet both end in a CustomerFailure. The
// return type is whatever the factory yields, so lambdas and the records' fromJson functions both
// fit.
template <class Factory>
auto decode(const QString& body, Factory factory) -> decltype(factory(Value())) {
  Value value;
  try {
    value = parseJson(body.toStdString());
  } catch (...) {
    fail("customer.response_invalid");
  }
  // A CustomerFailure from the factory passes through with its own code. Any other exception is
  // replaced, so no decoder or library exception type reaches the callers.
  try {
    return factory(value);
  } catch (const CustomerFailure&) {
    throw;
  } catch (...) {
    fail("customer.response_invalid");
  }
}

QString compact(const Value& value) { return QString::fromStdString(writeJson(value)); }

}  // namespace

// The transport, scheduler and events are held by reference and must outlive the gateway. The
// gateway must itself outlive its pending futures, since the coroutines use its members after they
// resume.
CustomerApiGateway::CustomerApiGateway(QUrl origin, DeviceHttpTransport& transport,
                                       Scheduler& scheduler, ConnectionEvents& events,
                                       QString platform)
    : origin_(std::move(origin)),
      transport_(transport),
      scheduler_(scheduler),
      events_(events),
      platform_(std::move(platform)) {}

// Works for any body: a parse error, wrong key set or bad field ends in the catch below and
// becomes the fallback code instead of an exception. This lets observed call it while recording an
// event.
QString CustomerApiGateway::errorCode(const QString& body) {
  // Lower-case words joined by single dots, each starting with a letter: "device.limit_reached"
  // matches, while "Device.limit" and "device..limit" do not. A returned code is thus restricted
  // to this alphabet before it is thrown or logged.
  static const QRegularExpression code =
      anchoredRegex(QStringLiteral("[a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)*"));
  static const QRegularExpression requestId = anchoredRegex(QStringLiteral("[0-9a-f]{32}"));
  try {
    const Value value = parseJson(body.toStdString());
    const StrictDecoder& d = replyDecoder();
    const StrictMap error = d.map(value).exactKeys({"error"}).map("error");
    error.exactKeys({"code", "message", "requestId", "details"});
    const QString result = error.string("code", {.pattern = &code});
    // The message and requestId are read just to check them; their values are discarded.
    error.string("message");
    error.string("requestId", {.pattern = &requestId});
    // Each detail must be a map of strings. An empty list passes, but one number in one detail
    // rejects the whole error body, even though its code was valid.
    for (const StrictMap& detail : error.list("details").maps()) {
      for (const auto& entry : detail.entries()) {
        if (!entry.second.isString()) fail("customer.response_invalid");
      }
    }
    return result;
  } catch (...) {
    return QStringLiteral("customer.response_invalid");
  }
}

// Not a coroutine: a token failure is thrown straight out of the call, before anything is sent or
// recorded, and the current action is read at the moment of the call. Callers in this class invoke
// it from coroutines.
Future<DeviceHttpResult> CustomerApiGateway::send(Request request) const {
  DeviceHttpHeaders headers;
  if (request.auth != Auth::none) {
    // The limit counts UTF-16 units and is inclusive, so 16384 passes and 16385 fails.
    if (request.token.isEmpty() || request.token.size() > kMaxTokenChars) {
      fail("authentication.required");
    }
    headers.emplace_back(QStringLiteral("authorization"), "Bearer " + request.token);
  }
  // Billing requests carry this header on top of the bearer token set above, not instead of it.
  if (request.auth == Auth::billing) {
    headers.emplace_back(QStringLiteral("X-Nuvrel-Client-Platform"), platform_);
  }
  // The test is whether a body was set, not whether it has content. A GET or the DELETE leaves it
  // unset and sends an empty string without a content type.
  if (request.body) {
    headers.emplace_back(QStringLiteral("content-type"), QStringLiteral("application/json"));
  }
  if (request.idempotencyKey) {
    headers.emplace_back(QStringLiteral("idempotency-key"), *request.idempotencyKey);
  }
  // The paths start with a slash, so resolving replaces any path the origin has: with an origin
  // path of /base, /v1/customer/usage stays /v1/customer/usage. A query in the path, as release
  // builds, is parsed along with it.
  const QUrl uri = origin_.resolved(QUrl(request.path));
  const QString body = request.body.value_or(QString());

  // An event needs both a mark on the request and the matching action in force. usage carries both
  // marks, so it is recorded as an account event in an account action and as a billing event in a
  // billing action. With no action, neither comparison holds and the request goes out unrecorded.
  const std::optional<QString> action = ConnectionEvents::currentAction();
  const bool inAccount = action == QStringLiteral("account");
  const bool inBilling = action == QStringLiteral("billing");
  if (request.accountOperation && inAccount) {
    EventValues marks;
    marks.operation = request.accountOperation;
    return observed(DiagnosticStage::kAccount, std::move(marks), request.method, uri, body,
                    std::move(headers));
  }
  if (request.billingPhase && inBilling) {
    EventValues marks;
    marks.billingPhase = request.billingPhase;
    return observed(DiagnosticStage::kBilling, std::move(marks), request.method, uri, body,
                    std::move(headers));
  }
  return transport_.send(request.method, uri, body, std::move(headers));
}

// Records one event before the request and one after it, then passes on the transport's outcome
// unchanged. A non-2xx reply is recorded as failed but still returned; turning it into an
// exception is left to the caller's status check.
Future<DeviceHttpResult> CustomerApiGateway::observed(DiagnosticStage stage, EventValues marks,
                                                      QString method, QUrl uri, QString body,
                                                      DeviceHttpHeaders headers) const {
  // Read once before the wait, so both events carry the same generation even if it moves on while
  // the request is pending.
  const std::int64_t generation = events_.generation();
  EventValues started = marks;
  // The started event passes 0 as its duration, and this flag marks that 0 as not being a
  // measurement.
  started.durationMeasured = false;
  started.observationGeneration = generation;
  started.outcome = QStringLiteral("started");
  events_.record(stage, QStringLiteral("ok"), 0, started);
  const auto begun = scheduler_.now();

  std::optional<DeviceHttpResult> result;
  std::exception_ptr failure;
  QString failureCode = QStringLiteral("unknown");
  // The exception is kept and handled after the try block, so a timeout and other failures share
  // one recording path. Failures other than a timeout are logged as "unknown".
  try {
    Future<DeviceHttpResult> reply = transport_.send(method, uri, body, std::move(headers));
    result = co_await reply;
  } catch (const TimeoutError&) {
    failure = std::current_exception();
    failureCode = QStringLiteral("diagnostic.timeout");
  } catch (...) {
    failure = std::current_exception();
  }
  // Taken from the injected scheduler's clock and cut down to whole milliseconds, so 250.9 ms is
  // recorded as 250.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - begun).count();
  // Starts from the untouched marks rather than from started, so the unmeasured flag does not
  // carry over to an event that has a real duration.
  EventValues finished = marks;
  finished.observationGeneration = generation;
  if (failure) {
    finished.outcome = QStringLiteral("failed");
    events_.record(stage, failureCode, elapsed, finished);
    // Rethrows the original object, so callers see the transport's own exception type.
    std::rethrow_exception(failure);
  }
  const bool succeeded = result->statusCode >= 200 && result->statusCode <= 299;
  finished.outcome = succeeded ? QStringLiteral("succeeded") : QStringLiteral("failed");
  finished.httpStatus = result->statusCode;
  finished.requestId = result->requestId;
  events_.record(stage, succeeded ? QStringLiteral("ok") : errorCode(result->body), elapsed,
                 finished);
  co_return std::move(*result);
}

Future<CustomerCheckoutSession> CustomerApiGateway::createCheckoutSession(QString idToken,
                                                                          CheckoutPlan plan) const {
  // Parameters are taken by value throughout these coroutines because they must survive
  // suspension. Here the plan is turned into its wire code before the request goes out.
  Request request{.method = QStringLiteral("POST"),
                  .path = QStringLiteral("/v1/billing/checkout-sessions"),
                  .auth = Auth::billing,
                  .token = std::move(idToken),
                  .body = compact(ValueMap{{"planCode", planCode(plan).toStdString()}}),
                  .billingPhase = QStringLiteral("checkoutRequest")};
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireSuccess(result);
  co_return decode(result.body, CustomerCheckoutSession::fromJson);
}

Future<void> CustomerApiGateway::cancelCheckoutSession(QString idToken) const {
  // Uses the same path and billing phase as creating a session; the method differs. No reply body
  // is decoded, so any 2xx status counts as success.
  Request request{.method = QStringLiteral("DELETE"),
                  .path = QStringLiteral("/v1/billing/checkout-sessions"),
                  .auth = Auth::billing,
                  .token = std::move(idToken),
                  .billingPhase = QStringLiteral("checkoutRequest")};
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireSuccess(result);
}

Future<BillingPortalSession> CustomerApiGateway::createPortalSession(QString idToken,
                                                                     QString idempotencyKey) const {
  checkIdempotencyKey(idempotencyKey);
  Request request{.method = QStringLiteral("POST"),
                  .path = QStringLiteral("/v1/billing/portal-sessions"),
                  .auth = Auth::billing,
                  .token = std::move(idToken),
                  .body = QStringLiteral("{}"),
                  .idempotencyKey = std::move(idempotencyKey),
                  .billingPhase = QStringLiteral("portalRequest")};
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireSuccess(result);
  co_return decode(result.body, BillingPortalSession::fromJson);
}

Future<CustomerRelease> CustomerApiGateway::release(QString appVersion) const {
  if (!isCustomerVersion(appVersion)) fail("customer.request_invalid");
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("appVersion"), appVersion);
  // auth stays at none, so the empty token is not checked and no authorization header is sent.
  Request request{.method = QStringLiteral("GET"),
                  .path = "/v1/client-releases/" + platform_ + "?" + query.toString(),
                  .accountOperation = QStringLiteral("releaseRequest")};
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireSuccess(result);
  CustomerRelease release = decode(result.body, CustomerRelease::fromJson);
  // A well-formed release for another platform is refused too: a gateway built for "macos" accepts
  // just a reply that names "macos".
  if (release.platform != platform_) fail("customer.response_invalid");
  co_return release;
}

Future<void> CustomerApiGateway::claimStagingFreeAccess(
    QString idToken, QString idempotencyKey, std::optional<QString> installationId) const {
  checkIdempotencyKey(idempotencyKey);
  ValueMap body;
  // Without an installation id the key is left out altogether, not sent as null.
  if (installationId) body.set("installationId", installationId->toStdString());
  Request request{.method = QStringLiteral("POST"),
                  .path = QStringLiteral("/v1/customer/free-access/staging-claim"),
                  .auth = Auth::bearer,
                  .token = std::move(idToken),
                  .body = compact(body),
                  .idempotencyKey = std::move(idempotencyKey)};
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireClaimAccepted(result);
}

// Posts to the same path as claimStagingFreeAccess. The startOnFirstConnection flag sets the two
// requests apart, and here the installation id is mandatory and must be a UUID.
Future<void> CustomerApiGateway::prepareTrialForFirstConnection(QString idToken,
                                                                QString idempotencyKey,
                                                                QString installationId) const {
  checkIdempotencyKey(idempotencyKey);
  if (!isCustomerUuid(installationId)) fail("customer.request_invalid");
  Request request{.method = QStringLiteral("POST"),
                  .path = QStringLiteral("/v1/customer/free-access/staging-claim"),
                  .auth = Auth::bearer,
                  .token = std::move(idToken),
                  .body = compact(ValueMap{{"installationId", installationId.toStdString()},
                                           {"startOnFirstConnection", true}}),
                  .idempotencyKey = std::move(idempotencyKey),
                  .accountOperation = QStringLiteral("trialPrepareRequest")};
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireClaimAccepted(result);
}

Future<CredentialState> CustomerApiGateway::revokeDevice(QString deviceId, QString idToken,
                                                         QString idempotencyKey) const {
  checkIdempotencyKey(idempotencyKey);
  checkDeviceId(deviceId);
  // The device id goes out twice, in the path and as confirmDeviceId in the body; both come from
  // the same checked argument, so they cannot differ.
  Request request{.method = QStringLiteral("POST"),
                  .path = "/v1/customer/devices/" + deviceId + "/revoke",
                  .auth = Auth::bearer,
                  .token = std::move(idToken),
                  .body = compact(ValueMap{{"confirmDeviceId", deviceId.toStdString()}}),
                  .idempotencyKey = std::move(idempotencyKey)};
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireSuccess(result);
  // This reply nests the state under a credentialState key, whereas the reply to credentialState()
  // is the state itself, so the value is unwrapped before the shared fromJson.
  co_return decode(result.body, [](const Value& value) {
    return CredentialState::fromJson(
        replyDecoder().map(value).requireKeys({"credentialState"}).value("credentialState"));
  });
}

Future<std::vector<CustomerDevice>> CustomerApiGateway::devices(QString idToken) const {
  Request request{.method = QStringLiteral("GET"),
                  .path = QStringLiteral("/v1/customer/devices"),
                  .auth = Auth::bearer,
                  .token = std::move(idToken),
                  .accountOperation = QStringLiteral("devicesRequest")};
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireSuccess(result);
  co_return decode(result.body, [](const Value& value) {
    const StrictList list = replyDecoder().map(value).requireKeys({"devices"}).list("devices");
    std::vector<CustomerDevice> devices;
    QSet<QString> ids;
    for (const Value& item : list.items()) {
      devices.push_back(CustomerDevice::fromJson(item));
      ids.insert(devices.back().deviceId);
    }
    // A set keeps one copy of each id, so a smaller set means a duplicate: ids A, B, A give 2
    // against 3 devices and the whole list is refused. An empty list gives 0 against 0 and passes.
    if (static_cast<std::size_t>(ids.size()) < devices.size()) fail("customer.response_invalid");
    return devices;
  });
}

// Defined in this source file, so its instantiations have to be here as well. The request is taken
// by value because callers pass a temporary that would be gone once the coroutine suspends.
template <class T>
Future<T> CustomerApiGateway::read(Request request, T (*factory)(const Value&)) const {
  Future<DeviceHttpResult> reply = send(std::move(request));
  const DeviceHttpResult result = co_await reply;
  requireSuccess(result);
  co_return decode(result.body, factory);
}

Future<CredentialState> CustomerApiGateway::credentialState(QString deviceId,
                                                            QString idToken) const {
  if (!isCustomerUuid(deviceId)) {
    // This method is not a coroutine, so a throw would escape at the call. Returning a failed
    // future delivers the bad argument the same way as a bad reply.
    return Future<CredentialState>::failed(CustomerFailure("customer.request_invalid"));
  }
  // Carries neither a billing phase nor an account operation, so send records no event for it
  // under any action.
  return read<CredentialState>({.method = QStringLiteral("GET"),
                                .path = "/v1/customer/devices/" + deviceId + "/credential-state",
                                .auth = Auth::bearer,
                                .token = std::move(idToken)},
                               CredentialState::fromJson);
}

Future<CustomerUsage> CustomerApiGateway::usage(QString idToken) const {
  // Uses plain bearer authorization even during a billing action; the billing phase affects the
  // event log, not the headers.
  return read<CustomerUsage>({.method = QStringLiteral("GET"),
                              .path = QStringLiteral("/v1/customer/usage"),
                              .auth = Auth::bearer,
                              .token = std::move(idToken),
                              .billingPhase = QStringLiteral("usageRequest"),
                              .accountOperation = QStringLiteral("usageRequest")},
                             CustomerUsage::fromJson);
}

Future<CustomerEntitlement> CustomerApiGateway::entitlement(QString idToken) const {
  return read<CustomerEntitlement>({.method = QStringLiteral("GET"),
                                    .path = QStringLiteral("/v1/customer/entitlement"),
                                    .auth = Auth::bearer,
                                    .token = std::move(idToken),
                                    .billingPhase = QStringLiteral("entitlementRequest"),
                                    .accountOperation = QStringLiteral("entitlementRequest")},
                                   CustomerEntitlement::fromJson);
}

Future<BillingSummary> CustomerApiGateway::billingSummary(QString idToken) const {
  // Has no account operation, so an account action leaves this request unrecorded, unlike usage
  // and entitlement.
  return read<BillingSummary>({.method = QStringLiteral("GET"),
                               .path = QStringLiteral("/v1/billing/summary"),
                               .auth = Auth::billing,
                               .token = std::move(idToken),
                               .billingPhase = QStringLiteral("billingSummaryRequest")},
                              BillingSummary::fromJson);
}

}  // namespace nuvrel::app
