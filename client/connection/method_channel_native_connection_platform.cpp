/*
 * Turns each native connection operation into one host call and maps whatever comes back to a
 * typed value or a NativeConnectionFailure. A public method picks the method name, time limit and
 * decoder, then goes through call(), which checks the intent, builds the arguments and starts the
 * event log's measurement. Inside that measurement invokeMapped sends the message, waits within
 * the limit and translates errors, and the decoder checks the reply last. No reply is kept between
 * calls, so the methods have no order of their own here.
 */
#include "client/connection/method_channel_native_connection_platform.h"

#include <QRegularExpression>

#include "base/async/timeout.h"
#include "embedder/channel_error.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {

namespace {

NativeConnectionFailure invalid() { return NativeConnectionFailure("connection.native_invalid"); }

// Picks the stage under which the event log measures a call. Methods without a line of their own
// count as restore work, for example "repairNativeConnection" or "readNativeRetirements", so a new
// method lands there until it is listed.
DiagnosticStage stageOf(const std::string& method) {
  if (method == "pauseNativeConnection") return DiagnosticStage::kPause;
  if (method == "stopNativeConnection") return DiagnosticStage::kLocalStop;
  if (method == "installNativeConnection") return DiagnosticStage::kInstall;
  if (method == "startNativeConnection") return DiagnosticStage::kTunnelStart;
  return DiagnosticStage::kRestore;
}

// The client's code for a host error code.
std::string codeForChannelError(const std::string& code) {
  // Yields the same code as invalid(), so callers handle damaged stored data and a malformed reply
  // alike.
  if (code == "auth.secure_storage_invalid") return "connection.native_invalid";
  // These codes already belong to the client and pass unchanged.
  if (code == "connection.native_start_failed" || code == "connection.native_start_pending" ||
      code == "connection.cancelled" || code == "connection.native_unavailable") {
    return code;
  }
  if (code == "vpn.conflict") return "connection.conflict";
  if (code == "connection.stop_unavailable") return "connection.local_stop_required";
  // An unlisted host code is not passed on, so callers see a closed set of codes.
  return "connection.native_unavailable";
}

// Accepts a real boolean and nothing that merely resembles one; null, a number or a string fails
// as an invalid reply.
bool decodeBool(const Value& reply) {
  if (!reply.isBool()) throw invalid();
  return reply.asBool();
}

// Requires exactly three entries. The size check together with the three lookups rules out extra
// keys: a map with the right three keys plus a fourth has size 4 and fails.
NativeInstallRecord decodeRecord(const Value& value) {
  if (!value.isMap() || value.asMap().size() != 3) throw invalid();
  const Value* ready = value.get("materialReady");
  const Value* stop = value.get("stopRequested");
  const Value* intent = value.get("intent");
  if (ready == nullptr || !ready->isBool() || stop == nullptr || !stop->isBool() ||
      intent == nullptr) {
    throw invalid();
  }
  // The intent is checked by its own parser, and a record whose intent does not parse is refused
  // whole rather than returned in part.
  auto parsed = NativeConnectionIntent::fromChannel(*intent);
  if (!parsed) throw invalid();
  return NativeInstallRecord{ready->asBool(), stop->asBool(), std::move(*parsed)};
}

// A free coroutine with its state in parameters, so nothing it uses lives in a lambda.
template <class T>
Future<T> invokeMapped(MethodChannel channel, Scheduler& scheduler, std::string method,
                       Value arguments, std::chrono::milliseconds limit,
                       std::function<T(const Value&)> decode) {
  Value reply;
  try {
    Future<Value> invoking = channel.invoke(method, std::move(arguments));
    Future<Value> bounded = withTimeout(scheduler, std::move(invoking), limit);
    reply = co_await bounded;
  } catch (const TimeoutError&) {
    // A start that runs out of time may still succeed in the host, so it is reported as pending.
    // For the other methods a timeout counts as the host being unavailable.
    throw NativeConnectionFailure(method == "startNativeConnection"
                                      ? "connection.native_start_pending"
                                      : "connection.native_unavailable");
  } catch (const ChannelError& error) {
    // Checked before the general mapping, which would give the same code but lose the message
    // about the full storage.
    if (error.code() == kStorageFullChannelCode) {
      throw NativeConnectionFailure("connection.native_unavailable", std::nullopt, std::nullopt,
                                    QString::fromLatin1(kStorageFullMessage));
    }
    throw NativeConnectionFailure(codeForChannelError(error.code()));
  } catch (const FormatError&) {
    throw invalid();
  } catch (...) {
    throw NativeConnectionFailure("connection.native_unavailable");
  }
  // Decoding stands outside the try block. Inside it, the failure thrown by a decoder would fall
  // into the last handler and turn from "connection.native_invalid" into
  // "connection.native_unavailable".
  co_return decode(reply);
}

}  // namespace

MethodChannelNativeConnectionPlatform::MethodChannelNativeConnectionPlatform(
    BinaryMessenger& messenger, Scheduler& scheduler, ConnectionEvents& events)
    : channel_(messenger, kChannel), scheduler_(scheduler), events_(events) {}

// Prepares a call and runs it under measurement. The intent is checked first, and an invalid one
// gives a failed future with neither a host call nor a measurement.
template <class T>
Future<T> MethodChannelNativeConnectionPlatform::call(std::string method,
                                                      std::optional<NativeConnectionIntent> intent,
                                                      ValueMap extra,
                                                      std::chrono::milliseconds limit,
                                                      std::function<T(const Value&)> decode) {
  if (intent && !intent->isValid()) return Future<T>::failed(invalid());
  Value arguments;
  if (intent) {
    // The extra entries lie beside the intent in one flat map, for example "intent" and
    // "configJSON" for an installation. Without an intent the arguments stay an empty Value and
    // extra is not used.
    ValueMap map{{"intent", intent->toChannel()}};
    for (const auto& [key, value] : extra) map.set(key, value);
    arguments = std::move(map);
  }
  // Must be worked out before the capture below moves method away.
  const DiagnosticStage stage = stageOf(method);
  // The lambda keeps the arguments and hands copies to the coroutine, whose own parameters then
  // last across its suspension.
  return events_.measure(stage, [this, method = std::move(method), arguments = std::move(arguments),
                                 limit, decode = std::move(decode)] {
    return invokeMapped<T>(channel_, scheduler_, method, arguments, limit, decode);
  });
}

Future<bool> MethodChannelNativeConnectionPlatform::boolCall(std::string method,
                                                             NativeConnectionIntent intent,
                                                             std::chrono::milliseconds limit,
                                                             ValueMap extra) {
  return call<bool>(std::move(method), std::move(intent), std::move(extra), limit, decodeBool);
}

Future<std::optional<NativeInstallRecord>>
MethodChannelNativeConnectionPlatform::readNativeConnectionJournal() {
  return call<std::optional<NativeInstallRecord>>(
      "readNativeConnectionJournal", std::nullopt, {}, kStorageLimit,
      [](const Value& reply) -> std::optional<NativeInstallRecord> {
        // Null is a valid answer and means that there is no record; other values must decode as
        // one.
        if (reply.isNull()) return std::nullopt;
        return decodeRecord(reply);
      });
}

Future<std::optional<QString>> MethodChannelNativeConnectionPlatform::readNativeRecoveryDigest(
    NativeConnectionIntent intent) {
  return call<std::optional<QString>>(
      "readNativeRecoveryDigest", std::move(intent), {}, kStorageLimit,
      [](const Value& reply) -> std::optional<QString> {
        // Anchored so that the whole text must match: 64 lower-case hex digits pass, while 65
        // digits or an upper-case letter fail.
        static const QRegularExpression digest(
            QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
        if (reply.isNull()) return std::nullopt;
        if (!reply.isString()) throw invalid();
        const QString text = QString::fromStdString(reply.asString());
        if (!digest.match(text).hasMatch()) throw invalid();
        return text;
      });
}

Future<bool> MethodChannelNativeConnectionPlatform::installNativeConnection(
    NativeConnectionIntent intent, QString configJson) {
  return boolCall("installNativeConnection", std::move(intent), kInstallLimit,
                  ValueMap{{"configJSON", configJson.toStdString()}});
}

Future<bool> MethodChannelNativeConnectionPlatform::startNativeConnection(
    NativeConnectionIntent intent) {
  // The current attempt id travels with the start when there is one; without one the key is left
  // out rather than sent empty.
  ValueMap extra;
  if (const auto attempt = ConnectionEvents::currentAttemptId()) {
    extra.set("diagnosticAttemptId", attempt->toStdString());
  }
  return boolCall("startNativeConnection", std::move(intent), kStartLimit, std::move(extra));
}

Future<bool> MethodChannelNativeConnectionPlatform::repairNativeConnection(
    NativeConnectionIntent intent) {
  return boolCall("repairNativeConnection", std::move(intent), kStopLimit);
}

Future<bool> MethodChannelNativeConnectionPlatform::repairStoppingNativeConnection(
    NativeConnectionIntent intent) {
  return boolCall("repairStoppingNativeConnection", std::move(intent), kStopLimit);
}

Future<bool> MethodChannelNativeConnectionPlatform::pauseNativeConnection(
    NativeConnectionIntent intent) {
  return boolCall("pauseNativeConnection", std::move(intent), kStopLimit);
}

Future<bool> MethodChannelNativeConnectionPlatform::persistNativeConnectionStop(
    NativeConnectionIntent intent) {
  // Uses the 5 s storage limit, not the 40 s that stopNativeConnection allows.
  return boolCall("persistNativeConnectionStop", std::move(intent), kStorageLimit);
}

Future<bool> MethodChannelNativeConnectionPlatform::stopNativeConnection(
    NativeConnectionIntent intent) {
  return boolCall("stopNativeConnection", std::move(intent), kStopLimit);
}

Future<bool> MethodChannelNativeConnectionPlatform::retireNativeConnection(
    NativeConnectionIntent intent) {
  return boolCall("retireNativeConnection", std::move(intent), kStopLimit);
}

Future<std::vector<NativeInstallRecord>>
MethodChannelNativeConnectionPlatform::readNativeRetirements() {
  return call<std::vector<NativeInstallRecord>>("readNativeRetirements", std::nullopt, {},
                                                kStorageLimit, [](const Value& reply) {
                                                  // An empty list gives an empty vector, but one
                                                  // malformed record fails the whole read, so callers
                                                  // do not work on a partial list.
                                                  if (!reply.isList()) throw invalid();
                                                  std::vector<NativeInstallRecord> records;
                                                  for (const Value& item : reply.asList())
                                                    records.push_back(decodeRecord(item));
                                                  return records;
                                                });
}

Future<void> MethodChannelNativeConnectionPlatform::completeNativeRetirement(
    NativeConnectionIntent intent) {
  Future<bool> done = call<bool>("completeNativeRetirement", std::move(intent), {}, kStorageLimit,
                                 [](const Value& reply) {
                                   // A false reply is treated as invalid here, because the void
                                   // result leaves no other way to tell the caller that the
                                   // retirement was not completed.
                                   if (!reply.isBool() || !reply.asBool()) throw invalid();
                                   return true;
                                 });
  // Drops the bool while keeping its failure. The pending future is a parameter, so it lives in
  // the coroutine frame and not in the temporary lambda.
  return [](Future<bool> pending) -> Future<void> { co_await pending; }(std::move(done));
}

}  // namespace nuvrel::app
