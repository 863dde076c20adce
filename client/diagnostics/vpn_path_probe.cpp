/*
 * Probes the VPN path through the host, and checks a node's probe endpoint directly over HTTPS
 * when the host reports a failure. A run waits for the last cancellation, reads the node, takes
 * the single active slot by storing a nonce, and sends. Cancelling raises a generation counter,
 * frees the slot and leaves behind a future that the next run waits for. Running coroutines share
 * one state object with the public class, and they compare generation and nonce after suspending
 * to learn whether they are still wanted.
 */
#include "client/diagnostics/vpn_path_probe.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrlQuery>

#include "base/async/scheduler.h"
#include "base/async/timeout.h"
#include "base/json.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/bounded_http_exchange.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

// Serves twice: as the byte cap while the body is downloaded, and as the character cap when the
// text is checked.
constexpr qsizetype kMaxDirectBodyBytes = 4096;
// Applies to each step separately, not to the whole exchange: 4 s to open and then 4 s until the
// head is 8 s in all, yet within the limits.
constexpr std::chrono::milliseconds kDirectStepLimit = 5000ms;
constexpr std::int64_t kMaxProbeDurationMs = 8000;

QString newNonce() { return ConnectionEvents::newId().remove(QLatin1Char('-')); }

// The prefix has 17 characters and the filler 1007, so the payload is 1024 characters long. The
// endpoint has to return it unchanged.
const QString& directPayload() {
  static const QString kPayload =
      QStringLiteral("nuvrel-vpn-probe:") + QString(1007, QLatin1Char('x'));
  return kPayload;
}

// Accepts null, so the result of a lookup can be passed in directly. When it returns true the
// pointer is known to be a string, and callers rely on that to dereference it afterwards.
bool stringIs(const Value* value, std::initializer_list<const char*> allowed) {
  if (value == nullptr || !value->isString()) return false;
  for (const char* text : allowed) {
    if (value->asString() == text) return true;
  }
  return false;
}

// Waits for both futures whatever their outcome. Each has its own try block, so a failure of the
// first does not skip the wait for the second. Both are already running when passed in, so the
// wait lasts as long as the slower one, not the sum.
Future<void> settled(Future<Value> first, Future<Value> second) {
  try {
    co_await first;
  } catch (...) {
  }
  try {
    co_await second;
  } catch (...) {
  }
}

// Turns a failure, a time-out included, into plain completion, so that whoever awaits the result
// cannot be thrown at.
Future<void> quietly(Future<void> work) {
  try {
    co_await work;
  } catch (...) {
  }
}

}  // namespace

// Held by shared pointer and copied into each coroutine, so a probe still running keeps its state
// when the owning object is destroyed.
struct MethodChannelVpnPathProbe::State {
  MethodChannel channel;
  Settings settings;
  Scheduler* scheduler;
  // Set from just before sending until the reply, a failure or a cancel. While it has a value, no
  // other probe may be sent.
  std::optional<QString> activeNonce;
  // Raised by each cancel. A run remembers the value it started with and gives up once the two
  // differ, which also reaches runs that have sent nothing yet.
  std::int64_t generation = 0;
  std::optional<Future<Value>> activeProbe;
  // Starts out ready, so the first run does not wait for anything. It completes without failing,
  // because quietly() has swallowed the errors.
  Future<void> lastCancellation = Future<void>::ready();
};

namespace {

using State = MethodChannelVpnPathProbe::State;

// A callback that was not set counts as a missing value: without a node id no probe is sent, while
// a missing name is merely passed on.
Future<std::optional<QString>> readOptional(
    const std::function<Future<std::optional<QString>>()>& read) {
  if (!read) return Future<std::optional<QString>>::ready(std::nullopt);
  return read();
}

Future<std::optional<VpnProbeReply>> runProbe(std::shared_ptr<State> state) {
  // Both values are taken before the first suspension, so a cancel that comes while this run waits
  // is seen as a change of generation.
  const std::int64_t generation = state->generation;
  const Future<void> cancellation = state->lastCancellation;
  co_await cancellation;
  // Of several runs released by the same cancellation, one may already have sent its probe; the
  // others stop here.
  if (generation != state->generation || state->activeNonce.has_value()) co_return std::nullopt;
  const Future<std::optional<QString>> nodeIdRead = readOptional(state->settings.currentNodeId);
  const std::optional<QString> nodeId = co_await nodeIdRead;
  const Future<std::optional<QString>> nodeNameRead = readOptional(state->settings.currentNodeName);
  const std::optional<QString> nodeName = co_await nodeNameRead;
  // Reading the node suspends: a cancel or another probe may have come meanwhile.
  if (generation != state->generation || state->activeNonce.has_value()) co_return std::nullopt;
  if (!nodeId.has_value() || state->settings.origin.scheme() != QStringLiteral("https")) {
    co_return std::nullopt;
  }
  const QString nonce = newNonce();
  const QString origin =
      state->settings.origin.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
          .toString(QUrl::FullyEncoded);
  ValueMap arguments{{"nonce", nonce.toStdString()},
                     {"nodeId", nodeId->toStdString()},
                     {"origin", origin.toStdString()}};
  // Nothing suspends between the check above and this line, so two runs cannot both claim the
  // slot.
  state->activeNonce = nonce;
  Future<Value> sent = state->channel.invoke("probeVpnPath", Value(std::move(arguments)));
  const Future<Value> call =
      withTimeout(*state->scheduler, std::move(sent), MethodChannelVpnPathProbe::kProbeLimit);
  // Stores the future with the time limit, not the bare channel call, so a cancellation waiting on
  // it is not held up by a host that stays silent.
  state->activeProbe = call;
  std::exception_ptr failure;
  Value reply;
  // The failure is kept and rethrown only after the cleanup below. Otherwise a time-out would
  // leave the nonce set and block later probes.
  try {
    reply = co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancel may have emptied the slot already and a later probe may have taken it, so each field
  // is cleared only if it still belongs to this call.
  if (state->activeNonce == nonce) state->activeNonce.reset();
  if (state->activeProbe.has_value() && *state->activeProbe == call) state->activeProbe.reset();
  if (failure) std::rethrow_exception(failure);
  co_return VpnProbeReply{std::move(reply), nodeName};
}

// Judges the host's reply and asks the node directly only after "failed". A channel error, a
// time-out or a probe that was not sent gives no answer rather than false.
Future<std::optional<bool>> probeReachable(std::shared_ptr<State> state) {
  std::optional<VpnProbeReply> reply;
  const Future<std::optional<VpnProbeReply>> running = runProbe(state);
  try {
    reply = co_await running;
  } catch (...) {
    co_return std::nullopt;
  }
  const VpnPathCheckResult result =
      reply.has_value() ? VpnPathCheckResult::fromNative(reply->reply, reply->nodeName)
                        : VpnPathCheckResult::unavailable();
  if (result.status == VpnPathStatus::kConfirmed) co_return true;
  if (result.status != VpnPathStatus::kFailed) co_return std::nullopt;
  const Future<std::optional<QString>> nodeIdRead = readOptional(state->settings.currentNodeId);
  const std::optional<QString> nodeId = co_await nodeIdRead;
  if (!nodeId.has_value()) co_return std::nullopt;
  try {
    // Both the call and the wait are inside the try block, so a network failure ends in no answer,
    // the same as an unhealthy node.
    const Future<bool> direct = state->settings.directProbe(*nodeId);
    const bool healthy = co_await direct;
    // The path is broken although the node is healthy.
    if (healthy) co_return false;
  } catch (...) {
  }
  co_return std::nullopt;
}

// The parameters are taken by value because the coroutine outlives the call that starts it. The
// scheduler must not be null here; directVpnProbeEndpointHealthy() fills it in.
Future<bool> directProbe(QUrl origin, QString nodeId, DirectProbeOptions options) {
  if (origin.scheme() != QStringLiteral("https")) co_return false;
  const QString nonce = newNonce();
  QUrl url = origin;
  url.setPath(QStringLiteral("/v1/diagnostics/vpn-probe"));
  // Encoded by hand so that "&", "=", "+" and "#" in an id stay data; QUrlQuery keeps them.
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("nonce"), nonce);
  query.addQueryItem(QStringLiteral("nodeId"),
                     QString::fromLatin1(QUrl::toPercentEncoding(nodeId)));
  query.addQueryItem(QStringLiteral("schemaVersion"), QStringLiteral("1"));
  url.setQuery(query);
  HttpExchangeRequest request;
  request.method = "GET";
  request.url = url;
  request.tls = options.tls;
  const HttpExchangeLimits limits{.open = kDirectStepLimit,
                                  .head = kDirectStepLimit,
                                  .bodySilence = kDirectStepLimit,
                                  .maxBodyBytes = kMaxDirectBodyBytes};
  // A client of its own, gone with the exchange on every way out.
  std::shared_ptr<QNetworkAccessManager> manager(
      new QNetworkAccessManager(), [](QNetworkAccessManager* m) { m->deleteLater(); });
  Future<HttpExchangeResponse> exchange =
      runBoundedHttpExchange(std::move(manager), std::move(request), limits, *options.scheduler);
  HttpExchangeResponse response;
  try {
    // An HTTP error status with a complete body arrives as a response, not as an exception, so a
    // 503 ends as false at the status check below. Redirects are not followed, so a 302 ends there
    // too.
    response = co_await exchange;
  } catch (const HttpExchangeFailure& failure) {
    // An oversized body is an unexpected answer, not a network failure.
    if (failure.kind() == HttpExchangeFailure::Kind::responseTooLarge) co_return false;
    throw;
  }
  if (response.statusCode != 200) co_return false;
  // Stateless makes a sequence cut off at the end of the body an error. The decoder does its work
  // when the result is turned into a QString, so hasError() is meaningful only after that line.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(response.body);
  if (decoder.hasError()) co_return false;
  co_return validDirectProbeBody(text, nonce);
}

}  // namespace

VpnPathCheckResult VpnPathCheckResult::fromNative(const Value& value,
                                                  std::optional<QString> nodeName) {
  if (!value.isMap()) return unavailable();
  // Refuses unknown keys. Missing ones are caught further down, where their lookup gives null.
  for (const auto& entry : value.asMap()) {
    if (entry.first != "status" && entry.first != "durationMs" && entry.first != "egressMatch" &&
        entry.first != "dnsStatus") {
      return unavailable();
    }
  }
  const Value* duration = value.get("durationMs");
  if (duration == nullptr || !duration->isInt() || duration->asInt() < 0 ||
      duration->asInt() > kMaxProbeDurationMs) {
    return unavailable();
  }
  const Value* egress = value.get("egressMatch");
  if (!stringIs(egress, {"matched", "mismatched", "unknown"}) ||
      !stringIs(value.get("dnsStatus"), {"unknown"})) {
    return unavailable();
  }
  const Value* status = value.get("status");
  VpnPathStatus parsed;
  if (stringIs(status, {"confirmed"})) {
    // A path cannot be confirmed while the egress is a different one, so this pair is treated as a
    // malformed reply. "failed" and "changed" may carry any of the three egress values.
    if (egress->asString() == "mismatched") return unavailable();
    parsed = VpnPathStatus::kConfirmed;
  } else if (stringIs(status, {"failed"})) {
    parsed = VpnPathStatus::kFailed;
  } else if (stringIs(status, {"changed"})) {
    parsed = VpnPathStatus::kChanged;
  } else if (stringIs(status, {"unavailable"})) {
    parsed = VpnPathStatus::kUnavailable;
  } else {
    return unavailable();
  }
  // A well-formed reply of "unavailable" also gets here and keeps its duration, egress and node
  // name, so it does not compare equal to unavailable().
  return {parsed, duration->asInt(), QString::fromStdString(egress->asString()),
          std::move(nodeName)};
}

bool validDirectProbeBody(const QString& body, const QString& nonce) {
  // size() counts UTF-16 units, which are never fewer than the characters, so the costly
  // conversion runs only for long texts. For example, 2500 characters outside the basic plane take
  // 5000 units and still pass.
  if (body.size() > kMaxDirectBodyBytes &&
      QStringView(body).toUcs4().size() > kMaxDirectBodyBytes) {
    return false;
  }
  Value parsed;
  try {
    parsed = parseJson(body.toStdString());
  } catch (...) {
    return false;
  }
  for (const char* key : {"schemaVersion", "nonce", "magic", "egressMatch", "payload"}) {
    // Counts matches in the raw text at any depth, so a key repeated inside a nested object is
    // refused as well. White space before the colon is allowed, as in JSON.
    const QRegularExpression written(
        QStringLiteral("\"%1\"[ \\t\\r\\n]*:").arg(QLatin1String(key)));
    if (body.count(written) != 1) return false;
  }
  // With the five keys checked one by one, a size of five leaves no room for a sixth.
  if (!parsed.isMap() || parsed.asMap().size() != 5) return false;
  const Value* version = parsed.get("schemaVersion");
  return version != nullptr && version->isInt() && version->asInt() == 1 &&
         parsed.get("nonce") != nullptr && parsed.get("nonce")->isString() &&
         parsed.get("nonce")->asString() == nonce.toStdString() &&
         stringIs(parsed.get("magic"), {"nuvrel-vpn-probe"}) &&
         stringIs(parsed.get("egressMatch"), {"matched", "mismatched", "unknown"}) &&
         parsed.get("payload") != nullptr && parsed.get("payload")->isString() &&
         parsed.get("payload")->asString() == directPayload().toStdString();
}

Future<bool> directVpnProbeEndpointHealthy(QUrl origin, QString nodeId,
                                           DirectProbeOptions options) {
  if (options.scheduler == nullptr) options.scheduler = &Scheduler::defaultScheduler();
  return directProbe(std::move(origin), std::move(nodeId), std::move(options));
}

MethodChannelVpnPathProbe::MethodChannelVpnPathProbe(MethodChannel channel, Settings settings) {
  Scheduler* scheduler =
      settings.scheduler != nullptr ? settings.scheduler : &Scheduler::defaultScheduler();
  if (!settings.directProbe) {
    // Captures copies of the origin and the scheduler pointer, because the settings themselves are
    // moved into the state below. The scheduler must outlive the probe.
    settings.directProbe = [origin = settings.origin, scheduler](QString nodeId) {
      return directVpnProbeEndpointHealthy(origin, std::move(nodeId),
                                           DirectProbeOptions{.scheduler = scheduler, .tls = {}});
    };
  }
  state_ = std::make_shared<State>(State{.channel = std::move(channel),
                                         .settings = std::move(settings),
                                         .scheduler = scheduler,
                                         .activeNonce = {},
                                         .activeProbe = {}});
}

Future<std::optional<VpnProbeReply>> MethodChannelVpnPathProbe::run() { return runProbe(state_); }

void MethodChannelVpnPathProbe::cancel() {
  State& state = *state_;
  // Raised before the early return, so that runs still waiting or reading the node are cancelled
  // even when nothing has been sent.
  ++state.generation;
  if (!state.activeNonce.has_value()) return;
  // Empties the slot at once. The abandoned run later finds that the nonce is no longer its own
  // and leaves the slot alone.
  const QString nonce = *std::exchange(state.activeNonce, std::nullopt);
  Future<Value> told =
      state.channel.invoke("cancelVpnPathProbe", Value(ValueMap{{"nonce", nonce.toStdString()}}));
  Future<Value> probe = state.activeProbe.value_or(Future<Value>::ready(Value()));
  Future<void> both = settled(std::move(told), std::move(probe));
  // The next run waits until the host has answered the cancellation and the old probe has ended,
  // but for at most 8 s. A host that answers neither delays later probes without blocking them for
  // good.
  state.lastCancellation = quietly(withTimeout(*state.scheduler, std::move(both), kProbeLimit));
}

Future<std::optional<bool>> MethodChannelVpnPathProbe::reachable() {
  return probeReachable(state_);
}

}  // namespace nuvrel::app
