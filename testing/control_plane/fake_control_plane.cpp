/*
 * Answers HTTP requests from state held in memory, so a client can be run against scripted
 * accounts, sessions, devices and nodes. A request goes through handle(), which finds its route,
 * logs it, takes one scripted fault if any is queued, and then lets dispatch() call the handler.
 * The shared checks report a bad request by throwing a Refusal, which handle() turns into an error
 * reply. Code that drives the fake changes the same state directly through the setters, and now()
 * supplies the time for both sides, so moving the clock affects expiry and proof checks alike.
 */
#include "testing/control_plane/fake_control_plane.h"

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/failure.h"
#include "base/json.h"
#include "base/time.h"
#include "nuvrel_build_settings.h"
#include "testing/control_plane/control_plane_call.h"
#include "testing/control_plane/routing_catalog_document.h"

namespace nuvrel::fake {
namespace {

// The limit is inclusive: a body of 65536 bytes passes and one of 65537 is refused. The JSON
// reader gets the same number.
constexpr std::size_t kMaxRequestBody = 65536;
// When this many replies are stored, the next new one empties the whole store first.
constexpr std::size_t kMaxIdempotencyReplies = 10000;
// Applies in both directions, to proofs dated in the past and in the future.
constexpr auto kProofWindow = std::chrono::minutes(5);

const QRegularExpression& generalKeyPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[A-Za-z0-9._:-]{8,128}"));
  return pattern;
}

bool matchesPattern(const char* pattern, const QString& path, QStringList& captures) {
  const QStringList want = QString::fromLatin1(pattern).split(QLatin1Char('/'));
  const QStringList have = path.split(QLatin1Char('/'));
  if (want.size() != have.size()) return false;
  QStringList found;
  for (qsizetype i = 0; i < want.size(); ++i) {
    if (want[i] == QLatin1String("*")) {
      if (have[i].isEmpty()) return false;
      found.push_back(have[i]);
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  captures = found;
  return true;
}

// Ignores parameters, letter case and outer spaces, so "Application/JSON; charset=utf-8" is
// accepted.
bool isJsonContentType(const QByteArray& value) {
  const QByteArray type = value.split(';').front().trimmed().toLower();
  return type == "application/json";
}

HttpResponse oversized(std::size_t bytes) {
  // A JSON object padded to exactly the size asked for, so that only the size is at fault.
  const QByteArray prefix = "{\"padding\":\"";
  const QByteArray suffix = "\"}";
  // The frame takes 12 + 2 = 14 bytes, so a request for 100 bytes gets 86 of filler. The
  // subtraction is unsigned and would wrap below 14, hence the guard; such sizes give the bare
  // 14-byte object.
  const auto fill = bytes > std::size_t(prefix.size() + suffix.size())
                        ? bytes - std::size_t(prefix.size() + suffix.size())
                        : 0;
  return HttpResponse::json(200, prefix + QByteArray(qsizetype(fill), 'x') + suffix);
}

}  // namespace

// Gives field errors one shape: status 400, with the field and the reason in the details. An empty
// field name means the document as a whole and is reported as "body". It does not return, so
// callers may use the checked value right after it.
[[noreturn]] void refuseField(const QString& field, const QString& reason) {
  throw Refusal(400, QStringLiteral("request.validation_failed"),
                QStringLiteral("The request is not valid."),
                {{QStringLiteral("field"), field.isEmpty() ? QStringLiteral("body") : field},
                 {QStringLiteral("reason"), reason}});
}

// The callback throws, so decoding ends at the first bad field and the reply names that one alone.
const StrictDecoder& requestDecoder() {
  static const StrictDecoder decoder(
      [](const QString& field, const QString& reason) { refuseField(field, reason); });
  return decoder;
}

// Accepts lower case only, with a version digit from 1 to 8 and a variant digit of 8, 9, a or b. A
// UUID in capitals is refused.
const QRegularExpression& uuidPattern() {
  static const QRegularExpression pattern = anchoredRegex(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  return pattern;
}

// 43 characters is the length of 32 bytes in base64url without padding.
const QRegularExpression& operationIdPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[A-Za-z0-9_-]{43}"));
  return pattern;
}

// Deliberately loose: one "@" with something other than spaces on both sides, so "a@b" passes.
const QRegularExpression& emailPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[^@\\s]+@[^@\\s]+"));
  return pattern;
}

// Three numbers without leading zeros: "1.0.10" matches, "1.02.3" and "1.2" do not.
const QRegularExpression& versionPattern() {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"));
  return pattern;
}

QString newUuid() { return QString::fromStdString(randomUuidV4()); }

// The argument counts random bytes, not characters: newHex(16) gives 32 hex digits.
QString newHex(int bytes) {
  return QString::fromStdString(hexEncode(secureRandomBytes(std::size_t(bytes))));
}

QString newBase64Url(int bytes) {
  return QString::fromStdString(base64UrlEncode(secureRandomBytes(std::size_t(bytes))));
}

HttpResponse jsonReply(int status, const Value& body) {
  return HttpResponse::json(status, QByteArray::fromStdString(writeJson(body)));
}

FakeControlPlane::FakeControlPlane() : FakeControlPlane(Options{}) {}

FakeControlPlane::FakeControlPlane(Options options) : options_(std::move(options)) {
  // Only an empty tenant is replaced, so a caller's own tenant id stays.
  if (options_.tenantId.isEmpty()) {
    options_.tenantId = QString::fromLatin1(build::kDevelopmentTenantId);
  }
  routingCatalog_ = defaultRoutingCatalogDocument();
}

// --- Dispatch ---

const std::vector<FakeControlPlane::Route>& FakeControlPlane::routes() {
  using F = FakeControlPlane;
  using E = Endpoint;
  // Each row ties a method and a path pattern to the endpoint used for faults and logging and to
  // the member function that answers. The segments matched by "*" reach the handler as captures,
  // from left to right. A path that serves two methods has two rows.
  static const std::vector<Route> table = {
      {"POST", "/v2/auth/signup/email/challenges", E::emailChallenge, &F::emailChallenge},
      {"POST", "/v2/auth/signup/email/exchange", E::emailExchange, &F::emailExchange},
      {"POST", "/v3/auth/email/exchange", E::emailExchangeV3, &F::emailExchangeV3},
      {"POST", "/v1/auth/sessions/refresh", E::sessionRefresh, &F::sessionRefresh},
      {"POST", "/v1/auth/sessions/revoke", E::sessionRevoke, &F::sessionRevoke},
      {"POST", "/v2/auth/revoke", E::nativeTokenRevoke, &F::nativeTokenRevoke},
      {"POST", "/v3/auth/session/validate", E::opaqueSessionValidate, &F::opaqueSessionValidate},
      {"POST", "/v3/auth/session/revoke", E::opaqueSessionRevoke, &F::opaqueSessionRevoke},
      {"POST", "/v1/auth/session-operations/revoke", E::sessionOperationRevoke,
       &F::sessionOperationRevoke},
      {"GET", "/v1/public/registration", E::registrationStatus, &F::registrationStatus},
      {"POST", "/v1/billing/checkout-sessions", E::checkoutCreate, &F::checkoutCreate},
      {"DELETE", "/v1/billing/checkout-sessions", E::checkoutCancel, &F::checkoutCancel},
      {"POST", "/v1/billing/portal-sessions", E::portalCreate, &F::portalCreate},
      {"GET", "/v1/billing/summary", E::billingSummary, &F::billingSummary},
      {"GET", "/v1/client-releases/*", E::clientRelease, &F::clientRelease},
      {"POST", "/v1/customer/free-access/staging-claim", E::stagingClaim, &F::stagingClaim},
      {"POST", "/v1/customer/devices/*/revoke", E::deviceRevoke, &F::deviceRevoke},
      {"GET", "/v1/customer/devices", E::deviceList, &F::deviceList},
      {"GET", "/v1/customer/devices/*/credential-state", E::credentialState, &F::credentialState},
      {"GET", "/v1/customer/usage", E::usage, &F::usage},
      {"GET", "/v1/customer/entitlement", E::entitlement, &F::entitlement},
      {"GET", "/v2/nodes/public", E::publicNodes, &F::publicNodes},
      {"POST", "/v2/devices/register", E::deviceRegister, &F::deviceRegister},
      {"GET", "/v2/devices/*/nodes", E::deviceNodes, &F::deviceNodes},
      {"POST", "/v2/connections/prepare", E::connectionPrepare, &F::connectionPrepare},
      {"GET", "/v2/operations/*", E::operationRead, &F::operationRead},
      {"GET", "/v2/connections/*/configuration", E::configurationRead, &F::configurationRead},
      {"POST", "/v3/vpn/connect", E::vpnConnect, &F::vpnConnect},
      {"POST", "/v2/connections/*/stop", E::connectionStop, &F::connectionStop},
      {"GET", "/v2/connections/*/stop", E::stopRead, &F::stopRead},
      {"GET", "/v2/routing/catalog", E::routingCatalog, &F::routingCatalog},
      {"GET", "/v1/health/live", E::healthLive, &F::healthLive},
      {"GET", "/v1/diagnostics/vpn-probe", E::vpnProbe, &F::vpnProbe},
  };
  return table;
}

// Turns every Refusal into an error reply. The order matters: the route is found first, since both
// the log entry and the fault queue depend on its endpoint.
HandledRequest FakeControlPlane::handle(const HttpRequest& request) {
  HandledRequest handled;
  const QString requestId = newHex(16);
  const Route* route = nullptr;
  bool pathKnown = false;
  QStringList captures;
  for (const auto& candidate : routes()) {
    QStringList found;
    if (!matchesPattern(candidate.pattern, request.path, found)) continue;
    pathKnown = true;
    // A path match with the wrong method does not end the search. A GET for a connection's stop
    // meets the POST row first and its own row after it.
    if (request.method == candidate.method) {
      route = &candidate;
      captures = found;
      break;
    }
  }
  // Logged before any handling, so requests without a route are recorded too, with no endpoint.
  // The sequence number lets the status be filled in at the end.
  handled.logSequence = log_.append(request, route ? std::optional(route->endpoint) : std::nullopt);

  const auto refusal = [&](const Refusal& refused) {
    return HttpResponse::json(refused.status(), errorBody(refused.code(), refused.message(),
                                                          requestId, refused.details()));
  };

  if (!route) {
    // A known path with the wrong method gives 405, an unknown path 404.
    handled.response = pathKnown
                           ? refusal(Refusal(405, QStringLiteral("request.method_not_allowed"),
                                             QStringLiteral("The method is not allowed here.")))
                           : refusal(Refusal(404, QStringLiteral("request.not_found"),
                                             QStringLiteral("No such endpoint.")));
  } else {
    // Faults wait in a separate queue for each endpoint and are used in the order they were
    // queued, one for each request. With two queued, the third request is served normally.
    auto& queue = faults_[static_cast<std::size_t>(route->endpoint)];
    std::optional<ScriptedFault> fault;
    if (!queue.empty()) {
      fault = queue.front();
      queue.pop_front();
    }
    const Call call{request, captures, requestId, route->endpoint};
    using Kind = ScriptedFault::Kind;
    // This kind, the oversized body and silence all skip the handler, so the request changes no
    // account, session or device.
    if (fault && fault->kind() == Kind::kRespond) {
      // Without an error code the scripted status, headers and body go out as they are. With a
      // code, the reply takes the usual error shape and the scripted body is not used.
      handled.response = fault->code().isEmpty()
                             ? HttpResponse{fault->statusCode(), fault->headers(), fault->body()}
                             : refusal(Refusal(fault->statusCode(), fault->code(),
                                               QStringLiteral("Scripted failure.")));
    } else if (fault && fault->kind() == Kind::kOversizedBody) {
      handled.response = oversized(fault->bodyBytes());
    } else if (fault && fault->kind() == Kind::kSilent) {
      // The response keeps its default value here, and that status is what the log receives.
      handled.delivery.mode = Delivery::Mode::kSilent;
    } else {
      // Delayed, dropped and stalled deliveries still run the handler. Its changes therefore take
      // effect even when the client does not get the whole reply, which is the case a retry has to
      // cope with.
      if (fault && fault->kind() == Kind::kDelay) handled.delivery.delay = fault->delayTime();
      if (fault && fault->kind() == Kind::kDropMidBody) {
        handled.delivery.mode = Delivery::Mode::kDropMidBody;
      }
      if (fault && fault->kind() == Kind::kStallMidBody) {
        handled.delivery.mode = Delivery::Mode::kStallMidBody;
      }
      try {
        handled.response = dispatch(*route, call);
      } catch (const Refusal& refused) {
        handled.response = refusal(refused);
      }
    }
  }
  // Added after dispatch, so idempotent() stores replies without this header and a replay carries
  // the id of the current request. Error bodies hold the same id.
  handled.response.headers.emplace_back("x-request-id", requestId.toLatin1());
  log_.setStatus(handled.logSequence, handled.response.status);
  return handled;
}

// Applies the checks shared by the routes before the handler sees the call, so an oversized body
// or a stray query is refused ahead of any authentication error.
HttpResponse FakeControlPlane::dispatch(const Route& route, const Call& call) {
  if (std::size_t(call.request.body.size()) > kMaxRequestBody) {
    throw Refusal(413, QStringLiteral("request.too_large"),
                  QStringLiteral("The request body is too large."));
  }
  // Only these three endpoints may receive a query. A new route that reads one must be added here,
  // or its requests end in a 400.
  if (route.endpoint != Endpoint::publicNodes && route.endpoint != Endpoint::clientRelease &&
      route.endpoint != Endpoint::vpnProbe && !call.request.query.isEmpty()) {
    refuseField(QStringLiteral("query"), QStringLiteral("no query is accepted here"));
  }
  return (this->*route.handler)(call);
}

// --- Common checks ---

void FakeControlPlane::forbidAuthorization(const Call& call) {
  if (call.request.headerCount("authorization") > 0) {
    refuseField(QStringLiteral("authorization"), QStringLiteral("not accepted here"));
  }
}

// Finds the session whose identity token equals the one in the header and returns a reference to
// the stored session, so changes made through it persist. The scheme must be written exactly
// "Bearer ", with one space.
Session& FakeControlPlane::requireBearer(const Call& call) {
  const auto header = call.request.header("authorization");
  const auto invalid = [](const QString& message) {
    return Refusal(401, QStringLiteral("authentication.token_invalid"), message);
  };
  if (!header || !header->startsWith("Bearer ")) {
    throw invalid(QStringLiteral("A bearer token is required."));
  }
  // Seven is the length of "Bearer ", including the space.
  const QString token = QString::fromUtf8(header->mid(7));
  if (token.isEmpty() || token.size() > 16384) throw invalid(QStringLiteral("Malformed token."));
  for (auto& session : sessions_) {
    if (session.identityToken != token) continue;
    // Tested before expiry, so a token that is both revoked and expired is reported as revoked.
    if (session.revoked) {
      throw Refusal(401, QStringLiteral("authentication.session_revoked"),
                    QStringLiteral("The session was revoked."));
    }
    // The token is already invalid at the exact instant of its expiry.
    if (now() >= session.identityExpiresAt) throw invalid(QStringLiteral("The token expired."));
    return session;
  }
  throw invalid(QStringLiteral("Unknown token."));
}

// Accounts are keyed by e-mail while sessions carry the user id, hence the scan. A session whose
// account is gone is answered with 401, as for a bad token.
Account& FakeControlPlane::accountOf(const Session& session) {
  for (auto& [email, account] : accounts_) {
    if (account.userId == session.userId) return account;
  }
  throw Refusal(401, QStringLiteral("authentication.token_invalid"),
                QStringLiteral("The account no longer exists."));
}

void FakeControlPlane::requirePlatform(const Call& call) {
  // An absent header differs from the expected value too, so it is refused in the same way. The
  // comparison is case-sensitive.
  if (call.request.header("x-nuvrel-client-platform") != QByteArray("macos")) {
    refuseField(QStringLiteral("x-nuvrel-client-platform"), QStringLiteral("must be macos"));
  }
}

void FakeControlPlane::forbidPlatform(const Call& call) {
  if (call.request.headerCount("x-nuvrel-client-platform") > 0) {
    refuseField(QStringLiteral("x-nuvrel-client-platform"), QStringLiteral("not accepted here"));
  }
}

Value FakeControlPlane::requireJsonObject(const Call& call, bool contentTypeRequired) {
  const auto type = call.request.header("content-type");
  // A content type that is sent must be JSON even where the endpoint does not require one. Leaving
  // the header out is accepted only when it is optional.
  if ((contentTypeRequired || call.request.headerCount("content-type") > 0) &&
      (!type || !isJsonContentType(*type))) {
    throw Refusal(415, QStringLiteral("request.unsupported_media_type"),
                  QStringLiteral("The body must be JSON."));
  }
  Value body;
  try {
    // The reader signals bad input with a Failure, which is translated here because handle()
    // answers only a Refusal.
    body = parseJson(call.request.body.toStdString(), JsonReadOptions{16, kMaxRequestBody});
  } catch (const Failure&) {
    refuseField(QStringLiteral("body"), QStringLiteral("not valid JSON"));
  }
  if (!body.isMap()) refuseField(QStringLiteral("body"), QStringLiteral("must be an object"));
  return body;
}

// Refuses any content type by default. With allowJsonContentType, a JSON one may accompany the
// empty body.
void FakeControlPlane::requireEmptyBody(const Call& call, bool allowJsonContentType) {
  if (!call.request.body.isEmpty()) {
    refuseField(QStringLiteral("body"), QStringLiteral("must be empty"));
  }
  const auto type = call.request.header("content-type");
  if (call.request.headerCount("content-type") > 0 &&
      !(allowJsonContentType && type && isJsonContentType(*type))) {
    refuseField(QStringLiteral("content-type"), QStringLiteral("not accepted here"));
  }
}

// Without a prefix, the key needs 8 to 128 characters from the general set. With one, exactly 32
// lower-case hex digits must follow it, so a 31-digit tail or a capital letter is malformed.
QString FakeControlPlane::requireIdempotencyKey(const Call& call, const QString& prefix) {
  const auto header = call.request.header("idempotency-key");
  if (!header) {
    refuseField(QStringLiteral("idempotency-key"), QStringLiteral("required"));
  }
  const QString key = QString::fromLatin1(*header);
  static const QRegularExpression hex32 = anchoredRegex(QStringLiteral("[0-9a-f]{32}"));
  const bool valid = prefix.isEmpty()
                         ? generalKeyPattern().match(key).hasMatch()
                         : key.startsWith(prefix) && hex32.match(key.mid(prefix.size())).hasMatch();
  if (!valid) refuseField(QStringLiteral("idempotency-key"), QStringLiteral("malformed"));
  return key;
}

// Runs the work once for each key and replays the stored reply when the same request comes again.
// Reusing the key for a different request is a conflict.
HttpResponse FakeControlPlane::idempotent(const Call& call, const QString& scope,
                                          const QString& key,
                                          const std::function<HttpResponse()>& work) {
  // The scope and the endpoint are part of the slot, so equal keys under another scope or on
  // another endpoint do not collide.
  const QString slot =
      scope + QLatin1Char('|') + endpointName(call.endpoint) + QLatin1Char('|') + key;
  // Compares the raw body bytes, so the same JSON with different spacing counts as another
  // request.
  const QByteArray fingerprint =
      call.request.method + ' ' + call.request.path.toUtf8() + '\n' + call.request.body;
  if (const auto it = idempotencyReplies_.find(slot); it != idempotencyReplies_.end()) {
    if (it->second.fingerprint == fingerprint) return it->second.response;
    // These four endpoints report the conflict under a connection code, the others under the
    // general one.
    const bool connection =
        call.endpoint == Endpoint::connectionPrepare || call.endpoint == Endpoint::vpnConnect ||
        call.endpoint == Endpoint::connectionStop || call.endpoint == Endpoint::deviceRegister;
    throw Refusal(409,
                  connection ? QStringLiteral("connection.request_conflict")
                             : QStringLiteral("request.idempotency_conflict"),
                  QStringLiteral("The idempotency key was used for another request."));
  }
  HttpResponse response = work();
  // Only successes are kept. After a refusal or an error status, a retry with the same key runs
  // the work again.
  if (response.status >= 200 && response.status < 300) {
    // Emptying the store forgets the older keys too, so a repeat of one of them would be executed
    // as new.
    if (idempotencyReplies_.size() >= kMaxIdempotencyReplies) idempotencyReplies_.clear();
    idempotencyReplies_[slot] = StoredReply{fingerprint, response};
  }
  return response;
}

// Checks that the request was signed by a device key belonging to the user. The steps run from
// format to time, signature, replay and enrolment, and nothing is stored until the signature
// holds.
void FakeControlPlane::verifyDeviceProof(const Call& call, const Value& body,
                                         const QString& userId) {
  const auto refused = [](const QString& message) {
    return Refusal(401, QStringLiteral("authentication.device_proof_required"), message);
  };
  const auto key = call.request.header("x-nuvrel-device-key");
  const auto nonce = call.request.header("x-nuvrel-device-nonce");
  const auto occurredAt = call.request.header("x-nuvrel-device-occurred-at");
  const auto signature = call.request.header("x-nuvrel-device-signature");
  if (!key || !nonce || !occurredAt || !signature) {
    throw refused(QStringLiteral("A device proof is required."));
  }
  // An Ed25519 public key has 32 bytes and a signature 64.
  const auto publicKey = base64UrlDecode(key->toStdString(), 32);
  const auto nonceBytes = base64UrlDecode(nonce->toStdString(), 18);
  const auto signatureBytes = base64UrlDecode(signature->toStdString(), 64);
  const auto instant = parseIso8601(QString::fromLatin1(*occurredAt));
  if (!publicKey || !nonceBytes || !signatureBytes || !instant) {
    throw refused(QStringLiteral("The device proof is malformed."));
  }
  // The absolute difference treats early and late clocks alike. A proof exactly five minutes off
  // still passes.
  const auto skew = std::chrono::milliseconds(std::abs(instant->msecsTo(now())));
  if (skew > kProofWindow) throw refused(QStringLiteral("The device proof is stale."));
  // The signature covers the method, path, nonce, time and body, so none of them can be changed or
  // moved to another request. The body is written again from its parsed value with sorted keys, so
  // the signer must produce that same text; spacing and key order in the sent body do not matter.
  const Value envelope = ValueMap{{"body", body},
                                  {"method", call.request.method.toStdString()},
                                  {"nonce", nonce->toStdString()},
                                  {"occurredAt", occurredAt->toStdString()},
                                  {"path", call.request.path.toStdString()}};
  const std::string signedText = writeJson(envelope, JsonStyle::SortedKeys);
  if (!ed25519Verify(*publicKey, Bytes(signedText.begin(), signedText.end()), *signatureBytes)) {
    throw refused(QStringLiteral("The device proof does not verify."));
  }
  // A nonce older than the window can no longer pass the time check, so it need not be kept.
  std::erase_if(usedNonces_, [&](const auto& entry) {
    // Twice the window, because a proof may be dated ahead. One received at 12:00 and dated 12:05
    // passes the time check until 12:10, so its nonce has to be remembered for ten minutes.
    return entry.second.msecsTo(now()) > 2 * std::chrono::milliseconds(kProofWindow).count();
  });
  // One call both tests and records the nonce. Coming after the signature check, it keeps unsigned
  // requests from using up nonces, but a nonce stays used even if the account checks below fail.
  if (!usedNonces_.try_emplace(QString::fromLatin1(*nonce), now()).second) {
    throw refused(QStringLiteral("The device proof was replayed."));
  }
  Account* owner = nullptr;
  for (auto& [email, account] : accounts_) {
    if (account.userId == userId) owner = &account;
  }
  if (!owner) throw refused(QStringLiteral("Unknown account."));
  // The first key that proves itself is enrolled for an account that has none. After that, other
  // keys are refused until enrollDeviceKey() adds them.
  if (owner->deviceKeys.empty()) owner->deviceKeys.insert(*publicKey);
  if (!owner->deviceKeys.contains(*publicKey)) {
    throw refused(QStringLiteral("The device key is not enrolled."));
  }
}

// --- Clock and scripting ---

QDateTime FakeControlPlane::now() const {
  const QDateTime base = options_.frozenAt ? *options_.frozenAt : QDateTime::currentDateTimeUtc();
  return base.addMSecs(clockOffset_.count()).toUTC();
}

void FakeControlPlane::advanceClock(std::chrono::milliseconds by) { clockOffset_ += by; }

// Appends to what is already queued, so different faults can be lined up for successive requests.
// Zero times adds nothing.
void FakeControlPlane::queueFault(Endpoint endpoint, const ScriptedFault& fault, int times) {
  auto& queue = faults_[static_cast<std::size_t>(endpoint)];
  for (int i = 0; i < times; ++i) queue.push_back(fault);
}

// Empties the endpoint queues only. Queued preparation failures and configuration corruptions
// stay.
void FakeControlPlane::clearFaults() {
  for (auto& queue : faults_) queue.clear();
}

void FakeControlPlane::queuePreparationFailure(const QString& code) {
  preparationFailures_.push_back(code);
}

void FakeControlPlane::queueConfigurationCorruption(std::function<void(ValueMap&)> edit) {
  configurationCorruptions_.push_back(std::move(edit));
}

// --- Accounts ---

Account& FakeControlPlane::requireAccount(const QString& email) {
  // Keys are trimmed and in lower case, as addAccount() writes them, so lookups have to normalize
  // in the same way.
  const auto it = accounts_.find(email.trimmed().toLower());
  if (it == accounts_.end()) throw StateError(QStringLiteral("No such account."));
  return it->second;
}

QString FakeControlPlane::addAccount(const QString& email, const Entitlement& entitlement,
                                     std::optional<Usage> usage) {
  const QString key = email.trimmed().toLower();
  // An existing account is updated in place and keeps its user id, so its sessions and devices
  // still belong to it.
  auto [it, created] = accounts_.try_emplace(key);
  if (created) {
    it->second.userId = newUuid();
    it->second.email = key;
  }
  it->second.entitlement = entitlement;
  it->second.usage = std::move(usage);
  // Both flags are derived anew on each call. An override through setTrialEligible() or
  // setPaymentCustomer() must therefore come after addAccount().
  it->second.trialEligible = entitlement.isNone();
  it->second.paymentCustomer = entitlement.source == "paid";
  return it->second.userId;
}

void FakeControlPlane::setEntitlement(const QString& email, const Entitlement& entitlement) {
  requireAccount(email).entitlement = entitlement;
}

void FakeControlPlane::setUsage(const QString& email, std::optional<Usage> usage) {
  requireAccount(email).usage = std::move(usage);
}

void FakeControlPlane::setDeviceLimit(const QString& email, int limit) {
  // The limit is part of the entitlement, so a later setEntitlement() or completeCheckout()
  // replaces it.
  requireAccount(email).entitlement.deviceLimit = limit;
}

void FakeControlPlane::setTrialEligible(const QString& email, bool eligible) {
  requireAccount(email).trialEligible = eligible;
}

void FakeControlPlane::setPaymentCustomer(const QString& email, bool customer) {
  requireAccount(email).paymentCustomer = customer;
}

// Puts the account in the state that follows a successful payment, without needing a checkout to
// be open.
void FakeControlPlane::completeCheckout(const QString& email) {
  Account& account = requireAccount(email);
  // Read before the checkout is reset below. With no checkout open, the monthly plan is assumed.
  const QString plan =
      account.checkout ? account.checkout->planCode : QStringLiteral("personal_monthly_hkd");
  account.entitlement = Entitlement::paidMonthly(now());
  account.entitlement.planCode = plan;
  account.entitlement.issuedAt = now();
  // The annual plan runs 365 days, any other plan code 30.
  account.entitlement.currentPeriodEnd = now().addDays(plan == "personal_annual_hkd" ? 365 : 30);
  account.usage = Usage::paidPeriod(now(), 0);
  account.paymentCustomer = true;
  account.checkout.reset();
  account.checkoutCompleted = true;
}

// Returns null for an unknown e-mail, where requireAccount() throws.
const Account* FakeControlPlane::account(const QString& email) const {
  const auto it = accounts_.find(email.trimmed().toLower());
  return it == accounts_.end() ? nullptr : &it->second;
}

const Account* FakeControlPlane::accountById(const QString& userId) const {
  for (const auto& [email, account] : accounts_) {
    if (account.userId == userId) return &account;
  }
  return nullptr;
}

void FakeControlPlane::setRegistrationStatus(const QString& status) {
  // Checked before the assignment, so a rejected value leaves the former status in place.
  if (status != "open" && status != "closed" && status != "full") {
    throw ArgumentError(QStringLiteral("status"), QStringLiteral("open, closed or full"));
  }
  registrationStatus_ = status;
}

void FakeControlPlane::setRelease(const QString& minimumSupportedVersion,
                                  const QString& recommendedVersion) {
  minimumVersion_ = minimumSupportedVersion;
  recommendedVersion_ = recommendedVersion;
}

void FakeControlPlane::setMaintenance(std::optional<QString> message) {
  maintenance_ = std::move(message);
}

// --- Sessions from elsewhere ---

std::optional<QString> FakeControlPlane::lastCode(const QString& email) const {
  std::optional<QString> code;
  QDateTime newest;
  for (const auto& [id, challenge] : challenges_) {
    // The latest expiry decides which challenge is newest. Expiry is not compared with the clock,
    // so the code returned may already have run out.
    if (challenge.email == email.trimmed().toLower() && (!code || challenge.expiresAt > newest)) {
      code = challenge.code;
      newest = challenge.expiresAt;
    }
  }
  return code;
}

IssuedSession FakeControlPlane::issueSession(const QString& email, Session::Kind kind) {
  // An unknown e-mail gets an account without an entitlement, so a session can be issued without
  // seeding first.
  if (!account(email)) addAccount(email, Entitlement::none());
  const Session& session = createSession(requireAccount(email).userId, kind, std::nullopt);
  return {session.userId, session.identityToken, session.refreshToken};
}

void FakeControlPlane::revokeSession(const QString& identityToken) {
  for (auto& session : sessions_) {
    // The session is marked, not removed, so its token is answered as revoked and not as unknown.
    if (session.identityToken == identityToken) session.revoked = true;
  }
}

void FakeControlPlane::revokeAllSessions(const QString& email) {
  const QString userId = requireAccount(email).userId;
  for (auto& session : sessions_) {
    if (session.userId == userId) session.revoked = true;
  }
}

// Removes the sessions altogether, so their tokens are then answered as unknown. Use
// revokeAllSessions() to get the revoked answer.
void FakeControlPlane::forgetSessions(const QString& email) {
  const QString userId = requireAccount(email).userId;
  std::erase_if(sessions_, [&](const Session& session) { return session.userId == userId; });
}

void FakeControlPlane::enrollDeviceKey(const QString& email, const Bytes& publicKey) {
  // Enrolling a key in advance also ends the automatic enrolment of the first key seen in a proof.
  requireAccount(email).deviceKeys.insert(publicKey);
}

void FakeControlPlane::addSessionOperation(const QString& email, const QString& operationId) {
  requireAccount(email).sessionOperations.insert(operationId);
}

// --- Devices, nodes, operations ---

Device* FakeControlPlane::findDevice(const QString& deviceId) {
  for (auto& device : devices_) {
    if (device.deviceId == deviceId) return &device;
  }
  return nullptr;
}

// Live means not revoked; an expired session still counts. An unknown e-mail gives zero.
std::size_t FakeControlPlane::liveSessionCount(const QString& email) const {
  const Account* owner = account(email);
  return owner ? static_cast<std::size_t>(std::count_if(
                     sessions_.begin(), sessions_.end(),
                     [owner](const Session& s) { return s.userId == owner->userId && !s.revoked; }))
               : 0;
}

bool FakeControlPlane::hasLiveSession(const QString& userId) const {
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&userId](const Session& s) { return s.userId == userId && !s.revoked; });
}

// Returns copies, including revoked devices, so editing the result does not change the fake.
std::vector<Device> FakeControlPlane::devices(const QString& email) const {
  const Account* owner = account(email);
  std::vector<Device> found;
  for (const auto& device : devices_) {
    if (owner && device.userId == owner->userId) found.push_back(device);
  }
  return found;
}

void FakeControlPlane::revokeDevice(const QString& deviceId) {
  // An unknown id is ignored. A known device stays in the list with its revocation time, and a
  // repeated call moves that time forward.
  if (Device* device = findDevice(deviceId)) {
    device->revokedAt = now();
    device->credentialOperation = QStringLiteral("remove");
    device->credentialStatus = QStringLiteral("acknowledged");
    device->credentialUpdatedAt = now();
    device->removalAcknowledgedAt.reset();
  }
}

// Replaces a node with the same id in its place, so seeding twice makes no duplicates and keeps
// the order.
void FakeControlPlane::addNode(const Node& node) {
  for (auto& existing : nodes_) {
    if (existing.nodeId == node.nodeId) {
      existing = node;
      return;
    }
  }
  nodes_.push_back(node);
}

void FakeControlPlane::setNodeSelectable(const QString& nodeId, bool selectable,
                                         std::optional<QString> reason) {
  for (auto& node : nodes_) {
    if (node.nodeId != nodeId) continue;
    node.selectable = selectable;
    // The reason is replaced each time, so passing none clears an old one. Moving it inside the
    // loop works because addNode() keeps ids unique, so at most one node matches.
    node.reason = std::move(reason);
  }
}

void FakeControlPlane::setNodeRevision(const QString& nodeId, std::int64_t revision) {
  for (auto& node : nodes_) {
    if (node.nodeId == nodeId) node.configurationRevision = revision;
  }
}

// Returns a snapshot; later requests do not alter it.
std::vector<Operation> FakeControlPlane::operations() const { return operations_; }

// Replaces the default set by the constructor. The bytes are stored without being parsed, so a
// malformed document is accepted here.
void FakeControlPlane::setRoutingCatalog(QByteArray document) {
  routingCatalog_ = std::move(document);
}

}  // namespace nuvrel::fake
