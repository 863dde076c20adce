/*
 * Turns tunnel operations into method-channel calls and the host's events into typed values. Each
 * call is a chain of wrappers: the invoke gets a time limit, its errors are mapped to a failure
 * code or swallowed, and a decoder checks the shape of a reply that matters. Events come over a
 * channel of their own, which is opened for the first subscriber and feeds stream_. The recovery
 * calls use a third channel, and their failures do not reach the caller.
 */
#include "client/connection/method_channel_macos_tunnel_platform.h"

#include "base/async/timeout.h"
#include "embedder/channel_error.h"
#include "packages/routing_constants/routing_constants.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {

namespace {

TunnelEngineException engineFailure(std::string code, QString message = {}) {
  return TunnelEngineException(TunnelFailure{std::move(code)}, std::move(message));
}

// The call's reply; a channel error keeps the host's code and message, anything else (no
// handler, time-out) becomes `fallbackCode`.
Future<Value> invokeMapped(MethodChannel channel, Scheduler& scheduler, std::string method,
                           Value arguments, std::chrono::milliseconds limit,
                           std::string fallbackCode) {
  // The channel and the arguments are taken by value, so the coroutine frame holds them while it
  // waits; the scheduler is a reference and must outlive the call. The time limit sits inside the
  // try, so a time-out takes fallbackCode.
  try {
    co_return co_await withTimeout(scheduler, channel.invoke(method, std::move(arguments)), limit);
  } catch (const ChannelError& error) {
    throw engineFailure(error.code(), error.message());
  } catch (...) {
    throw engineFailure(std::move(fallbackCode));
  }
}

// Drops the reply but not a failure: an exception from the call still reaches the caller.
Future<void> discard(Future<Value> call) { co_await call; }

std::optional<QString> onlyStatus(const Value& reply) {
  // Extra keys are refused as well: a map with status and one more entry gives none, as does a
  // status that is not a string.
  if (!reply.isMap() || reply.asMap().size() != 1) return std::nullopt;
  const Value* status = reply.get("status");
  if (status == nullptr || !status->isString()) return std::nullopt;
  return QString::fromStdString(status->asString());
}

Future<QString> decodeInstall(Future<Value> call) {
  const Value reply = co_await call;
  if (reply.isString()) {
    const std::string& text = reply.asString();
    if (text == "completed" || text == "approvalRequired" || text == "rebootRequired") {
      co_return QString::fromStdString(text);
    }
  }
  // Null, another type or another word ends here, with the same code that installExtension gives a
  // time-out.
  throw engineFailure("extension.unavailable");
}

Future<SystemExtensionStatus> decodeExtensionStatus(Future<Value> call) {
  const Value reply = co_await call;
  const auto name = onlyStatus(reply);
  const auto status = name ? systemExtensionStatusFromName(*name) : std::nullopt;
  // From the host, checking is refused just like an unknown name, so a caller gets a settled
  // status or an error.
  if (!status || *status == SystemExtensionStatus::checking) {
    throw engineFailure("extension.unavailable");
  }
  co_return *status;
}

// Gives channel errors and time-outs one code. It has to stay inside decodeStatus, as readStatus
// nests it: wrapped around decodeStatus, it would also replace the errors of
// TunnelStatusSnapshot::fromChannel.
Future<Value> statusUnavailable(Future<Value> call) {
  try {
    co_return co_await call;
  } catch (...) {
    throw engineFailure("native.status_unavailable");
  }
}

Future<TunnelStatusSnapshot> decodeStatus(Future<Value> call) {
  const Value reply = co_await call;
  co_return TunnelStatusSnapshot::fromChannel(reply);
}

Future<QString> decodeDiagnosticStatus(Future<Value> call) {
  std::optional<QString> status;
  try {
    // A failed call and a malformed reply both leave status empty, so the caller sees the same
    // StateError for either.
    status = onlyStatus(co_await call);
  } catch (...) {
  }
  if (!status) throw StateError(QStringLiteral("Diagnostic OS status unavailable"));
  co_return *status;
}

Future<std::optional<QString>> ignoreRecovery(Future<Value> call) {
  try {
    co_await call;
  } catch (...) {
  }
  co_return std::nullopt;
}

// The call is still awaited, so the future completes on the reply or at the time limit, without an
// error in both cases.
Future<void> ignoreFailure(Future<Value> call) {
  try {
    co_await call;
  } catch (...) {
  }
}

}  // namespace

MethodChannelMacOsTunnelPlatform::MethodChannelMacOsTunnelPlatform(BinaryMessenger& messenger,
                                                                   Scheduler& scheduler,
                                                                   ConnectionEvents& events)
    : channel_(messenger, kChannel),
      eventChannel_(messenger, kEventChannel),
      recovery_(messenger, kRecoveryChannel),
      scheduler_(scheduler),
      log_(events) {}

Future<QString> MethodChannelMacOsTunnelPlatform::installExtension() {
  return decodeInstall(invokeMapped(channel_, scheduler_, "installExtension", {}, kInstallLimit,
                                    "extension.unavailable"));
}

Future<SystemExtensionStatus> MethodChannelMacOsTunnelPlatform::readExtensionStatus() {
  return decodeExtensionStatus(invokeMapped(channel_, scheduler_, "readExtensionStatus", {},
                                            kReadLimit, "extension.unavailable"));
}

Future<void> MethodChannelMacOsTunnelPlatform::openExtensionSettings() {
  return discard(invokeMapped(channel_, scheduler_, "openExtensionSettings", {}, kOpenSettingsLimit,
                              "extension.settings_unavailable"));
}

Future<TunnelStatusSnapshot> MethodChannelMacOsTunnelPlatform::readStatus() {
  // Every failure to ask, the host's own "tunnel.status_failed" included, is "unavailable";
  // only a malformed answer is "failed".
  return decodeStatus(
      statusUnavailable(withTimeout(scheduler_, channel_.invoke("readStatus"), kReadLimit)));
}

Future<QString> MethodChannelMacOsTunnelPlatform::readDiagnosticStatus() {
  // invokeMapped is not needed here, because decodeDiagnosticStatus replaces whatever error the
  // call ends with.
  return decodeDiagnosticStatus(
      withTimeout(scheduler_, channel_.invoke("readDiagnosticStatus"), kReadLimit));
}

Future<void> MethodChannelMacOsTunnelPlatform::startTunnel(QString configJson) {
  ValueMap arguments{{"configJSON", configJson.toStdString()},
                     {"engineID", std::string(routing::kSingBoxEngineId)}};
  // Read before the call is made, so the id is the one current when startTunnel is entered. With
  // no attempt the key is left out, not sent empty.
  if (const auto attempt = ConnectionEvents::currentAttemptId()) {
    arguments.set("diagnosticAttemptId", attempt->toStdString());
  }
  return discard(invokeMapped(channel_, scheduler_, "startTunnel", std::move(arguments),
                              kStartLimit, "native.start_failed"));
}

Future<void> MethodChannelMacOsTunnelPlatform::stop() {
  // A reply ends only the call. The engine's ownStop goes on to poll readStatus() until the tunnel
  // is inactive.
  return discard(invokeMapped(channel_, scheduler_, "stop", {}, kStopLimit, "native.stop_failed"));
}

Subscription MethodChannelMacOsTunnelPlatform::events(EventCallback callback) {
  // Subscribed before the host's stream is opened, so the first status has a receiver. A second
  // subscriber, joining while the first one lives, makes the count 2 and opens nothing, so it gets
  // no fresh current status and waits for the next event.
  Subscription subscription = stream_.subscribe(std::move(callback));
  if (stream_.subscriberCount() == 1) {
    // The host sends the current status as soon as the stream is listened to.
    hostEvents_ = eventChannel_.receiveBroadcastStream(
        {}, EventCallbacks{[this](const Value& event) { onEvent(event); }, {}, {}});
  }
  return subscription;
}

std::optional<TunnelEvent> MethodChannelMacOsTunnelPlatform::eventFromChannel(const Value& event) {
  // Exactly two entries are accepted, both strings and both known names. A status of failed with
  // an osStatus of connected gives TunnelEvent{failed, connected}, the pair on which the engine
  // verifies again if it holds an expectation.
  if (!event.isMap() || event.asMap().size() != 2) return std::nullopt;
  const Value* status = event.get("status");
  const Value* osStatus = event.get("osStatus");
  if (status == nullptr || osStatus == nullptr || !status->isString() || !osStatus->isString()) {
    return std::nullopt;
  }
  const auto attested = tunnelStatusFromName(QString::fromStdString(status->asString()));
  const auto system = tunnelStatusFromName(QString::fromStdString(osStatus->asString()));
  if (!attested || !system) return std::nullopt;
  return TunnelEvent{*attested, *system};
}

void MethodChannelMacOsTunnelPlatform::onEvent(const Value& value) {
  const auto event = eventFromChannel(value);
  // A malformed event is neither logged nor passed on, so subscribers stay with the last status
  // they got.
  if (!event) return;
  // The host's event carries no failure code of its own.
  log_.observeStatus(DiagnosticStage::kOsStatus, nameOf(event->osStatus), QStringLiteral("ok"));
  // Emitted after the log call, so the record of this status comes before whatever the subscribers
  // do in response.
  stream_.emit(*event);
}

Future<std::optional<QString>> MethodChannelMacOsTunnelPlatform::readRecoveryMetadata() {
  return ignoreRecovery(
      withTimeout(scheduler_, recovery_.invoke("readRecoveryMetadata"), kReadLimit));
}

Future<void> MethodChannelMacOsTunnelPlatform::markManualStop() {
  return ignoreFailure(withTimeout(scheduler_, recovery_.invoke("markManualStop"), kReadLimit));
}

}  // namespace nuvrel::app
