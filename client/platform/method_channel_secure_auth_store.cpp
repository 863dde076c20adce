/*
 * Turns each store operation into one method call to the host and the reply into a typed value.
 * The methods go through call, directly or by way of callVoid and callBool: it awaits the reply,
 * gives a failed call to throwMapped, then runs the method's own parser on the answer. Mapping
 * decides whether a failure comes out as AuthFailure or DeviceFailure. Where input is checked
 * first, a refusal comes back as a failed future and call is not reached.
 */
#include "client/platform/method_channel_secure_auth_store.h"

#include <exception>
#include <functional>

#include "base/time.h"
#include "client/auth/auth_failure.h"
#include "client/auth/auth_patterns.h"
#include "client/device/device_failure.h"
#include "embedder/channel_error.h"

namespace nuvrel::app {
namespace {

// Inclusive upper limit for signDeviceRequest: 65536 bytes are sent, 65537 are refused.
constexpr std::size_t kMaxSignedBytes = 65536;

// Picks both the exception type and the set of host codes that may pass through unchanged.
enum class Mapping { auth, device };

// Starts from the "unavailable" code of the mapping and replaces it only when the host's own code
// is on that mapping's list. For example, "device.configuration_untrusted" is kept under
// Mapping::device, but under Mapping::auth it becomes "auth.secure_storage_unavailable". A missing
// handler, or any exception other than ChannelError, also ends as "unavailable".
[[noreturn]] void throwMapped(Mapping mapping, const std::exception_ptr& failure) {
  std::string code = mapping == Mapping::auth ? "auth.secure_storage_unavailable"
                                              : "device.secure_storage_unavailable";
  try {
    // Rethrowing is how the stored exception's type is found; both handlers end here, so the
    // mapped failure is thrown after them.
    std::rethrow_exception(failure);
  } catch (const ChannelError& error) {
    const std::string& kept = error.code();
    const bool keep = mapping == Mapping::auth ? kept == "auth.secure_storage_invalid" ||
                                                     kept == "auth.secure_storage_unavailable"
                                               : kept == "device.secure_storage_invalid" ||
                                                     kept == "device.secure_storage_unavailable" ||
                                                     kept == "device.configuration_untrusted";
    if (keep) code = kept;
  } catch (...) {
  }
  if (mapping == Mapping::auth) throw AuthFailure(code);
  throw DeviceFailure(code);
}

// For an answer that arrived but cannot be used, hence "invalid" and not "unavailable". It does
// not return, so parsers can read the value straight after their check.
[[noreturn]] void wrongShape(Mapping mapping) {
  if (mapping == Mapping::auth) throw AuthFailure("auth.secure_storage_invalid");
  throw DeviceFailure("device.secure_storage_invalid");
}

// One call: the answer's parse runs after the failure mapping, so a parse failure keeps its
// own code.
template <class T>
Future<T> call(MethodChannel channel, std::string method, Value arguments, Mapping mapping,
               std::function<T(const Value&)> parse) {
  // The parameters are taken by value, so the coroutine's frame owns the channel, the mapping and
  // the parser with its captures until the reply comes. A parser must not capture references to a
  // caller's locals.
  std::optional<Value> answer;
  std::exception_ptr failure;
  try {
    answer = co_await channel.invoke(std::move(method), std::move(arguments));
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on exactly one of failure and answer is set, which is why the answer can be
  // dereferenced below without a test.
  if (failure) throwMapped(mapping, failure);
  // A void call still runs its parser, for the check alone.
  if constexpr (std::is_void_v<T>) {
    parse(*answer);
    co_return;
  } else {
    co_return parse(*answer);
  }
}

// The mapping defaults to auth; a device operation has to name Mapping::device, as clearDevice
// does, or its failures come out as AuthFailure.
Future<void> callVoid(MethodChannel channel, std::string method, Value arguments = {},
                      Mapping mapping = Mapping::auth) {
  // A storage method without a result answers null; anything else is not this host.
  return call<void>(std::move(channel), std::move(method), std::move(arguments), mapping,
                    [mapping](const Value& answer) {
                      if (!answer.isNull()) wrongShape(mapping);
                    });
}

// Both bool values are ordinary answers. A null is refused here, unlike in the readers that return
// an optional.
Future<bool> callBool(MethodChannel channel, std::string method, Value arguments) {
  return call<bool>(std::move(channel), std::move(method), std::move(arguments), Mapping::auth,
                    [](const Value& answer) {
                      if (!answer.isBool()) wrongShape(Mapping::auth);
                      return answer.asBool();
                    });
}

// Produces an AuthFailure whatever T is, so a device method has to build its own DeviceFailure, as
// signDeviceRequest does.
template <class T>
Future<T> failedBeforeSend(const char* code) {
  return Future<T>::failed(AuthFailure(code));
}

Value operationIdArgument(const QString& operationId) {
  return ValueMap{{"operationId", operationId.toStdString()}};
}

}  // namespace

// The clock is used by writeCheckoutRecoveryExpiry alone.
MethodChannelSecureAuthStore::MethodChannelSecureAuthStore(MethodChannel channel, UtcClock clock)
    : channel_(std::move(channel)), clock_(std::move(clock)) {}

Future<std::optional<AuthSession>> MethodChannelSecureAuthStore::readSession() {
  return call<std::optional<AuthSession>>(channel_, "readSession", {}, Mapping::auth,
                                          [](const Value& answer) -> std::optional<AuthSession> {
                                            // Null means that there is no session and is not an
                                            // error. What fromMap throws reaches the caller
                                            // unmapped, because parsers run after the mapping.
                                            if (answer.isNull()) return std::nullopt;
                                            return AuthSession::fromMap(answer);
                                          });
}

Future<std::int64_t> MethodChannelSecureAuthStore::readSessionEpoch() {
  return call<std::int64_t>(channel_, "readSessionEpoch", {}, Mapping::auth,
                            [](const Value& answer) {
                              // Zero is a valid epoch; a negative one is refused here and also as
                              // an argument of the two epoch-bound methods below.
                              if (!answer.isInt() || answer.asInt() < 0) {
                                wrongShape(Mapping::auth);
                              }
                              return answer.asInt();
                            });
}

Future<bool> MethodChannelSecureAuthStore::clearSessionIfCurrentEpoch(std::int64_t epoch) {
  if (epoch < 0) return failedBeforeSend<bool>("auth.secure_storage_invalid");
  // The epoch is not compared on this side. It travels with the request, and the host's bool is
  // the outcome, so no separate read of the epoch is needed in between.
  return callBool(channel_, "clearSessionIfCurrentEpoch", ValueMap{{"epoch", epoch}});
}

Future<bool> MethodChannelSecureAuthStore::writeSessionIfCurrentEpoch(AuthSession session,
                                                                      std::int64_t epoch) {
  if (epoch < 0) return failedBeforeSend<bool>("auth.secure_storage_invalid");
  return callBool(channel_, "writeSessionIfCurrentEpoch",
                  ValueMap{{"epoch", epoch}, {"session", session.toMap()}});
}

Future<void> MethodChannelSecureAuthStore::clearSession() {
  return callVoid(channel_, "clearSession");
}

Future<std::optional<PendingNativeRefresh>> MethodChannelSecureAuthStore::beginNativeRefresh(
    PendingNativeRefresh refresh) {
  try {
    // The result is dropped: the round trip through the map serves to let fromMap reject a bad
    // refresh before it is sent. This function is not a coroutine, so the AuthFailure has to be
    // turned into a failed future by hand.
    PendingNativeRefresh::fromMap(refresh.toMap());
  } catch (const AuthFailure& failure) {
    return Future<std::optional<PendingNativeRefresh>>::failed(failure);
  }
  return call<std::optional<PendingNativeRefresh>>(
      channel_, "beginNativeRefresh", refresh.toMap(), Mapping::auth,
      [](const Value& answer) -> std::optional<PendingNativeRefresh> {
        // Null is passed on as an empty optional; otherwise the host's refresh is parsed and
        // returned, and it need not equal the one sent.
        if (answer.isNull()) return std::nullopt;
        return PendingNativeRefresh::fromMap(answer);
      });
}

Future<bool> MethodChannelSecureAuthStore::completeNativeRefresh(PendingNativeRefresh refresh,
                                                                 AuthSession session) {
  // The operation and the session go in one message, so the host receives them together and not as
  // two calls that could be split by a failure.
  return callBool(channel_, "completeNativeRefresh",
                  ValueMap{{"operation", refresh.toMap()}, {"session", session.toMap()}});
}

Future<std::vector<PendingNativeEmailLogin>> MethodChannelSecureAuthStore::readNativeEmailLogins() {
  return call<std::vector<PendingNativeEmailLogin>>(
      channel_, "readNativeEmailLogins", {}, Mapping::auth,
      [](const Value& answer) { return PendingNativeEmailLogin::listFromValue(answer); });
}

Future<void> MethodChannelSecureAuthStore::saveNativeEmailLogin(PendingNativeEmailLogin login) {
  try {
    // Stricter than the check in beginNativeRefresh: the login must also equal itself after the
    // round trip, so one that parses but loses or changes a field is refused. The throw is caught
    // just below and becomes a failed future.
    if (!(PendingNativeEmailLogin::fromMap(login.toMap()) == login)) {
      throw AuthFailure("auth.secure_storage_invalid");
    }
  } catch (const AuthFailure& failure) {
    return Future<void>::failed(failure);
  }
  return callVoid(channel_, "saveNativeEmailLogin", login.toMap());
}

Future<bool> MethodChannelSecureAuthStore::completeNativeEmailLogin(PendingNativeEmailLogin login,
                                                                    AuthSession session) {
  return callBool(channel_, "completeNativeEmailLogin",
                  ValueMap{{"operation", login.toMap()}, {"session", session.toMap()}});
}

Future<void> MethodChannelSecureAuthStore::removeNativeEmailLogin(QString operationId) {
  return callVoid(channel_, "removeNativeEmailLogin", operationIdArgument(operationId));
}

Future<std::vector<PendingAuthOperation>>
MethodChannelSecureAuthStore::readPendingAuthOperations() {
  return call<std::vector<PendingAuthOperation>>(
      channel_, "readPendingAuthOperations", {}, Mapping::auth,
      [](const Value& answer) { return PendingAuthOperation::listFromValue(answer); });
}

Future<void> MethodChannelSecureAuthStore::removePendingAuthOperation(QString operationId) {
  return callVoid(channel_, "removePendingAuthOperation", operationIdArgument(operationId));
}

Future<void> MethodChannelSecureAuthStore::discardDeviceKeyRotationCandidate(QString publicKey) {
  return callVoid(channel_, "discardDeviceKeyRotationCandidate",
                  ValueMap{{"candidatePublicKey", publicKey.toStdString()}});
}

Future<std::vector<SecureCleanupCandidate>> MethodChannelSecureAuthStore::readCleanupCandidates() {
  return call<std::vector<SecureCleanupCandidate>>(
      channel_, "readCleanupCandidates", {}, Mapping::auth,
      [](const Value& answer) { return SecureCleanupCandidate::listFromValue(answer); });
}

Future<void> MethodChannelSecureAuthStore::appendCleanupCandidateIfAbsent(
    SecureCleanupCandidate candidate) {
  // Sends the whole candidate, as does removeCleanupCandidateExact. No comparison with stored
  // candidates is made here.
  return callVoid(channel_, "appendCleanupCandidateIfAbsent", candidate.toMap());
}

Future<void> MethodChannelSecureAuthStore::removeCleanupCandidateExact(
    SecureCleanupCandidate candidate) {
  return callVoid(channel_, "removeCleanupCandidateExact", candidate.toMap());
}

Future<void> MethodChannelSecureAuthStore::writeSignOutIntent(SecureSignOutIntent intent) {
  // The key is tested before toMap is called, so an intent with a bad key is neither converted nor
  // sent.
  if (!SecureSignOutIntent::isValidKey(intent.idempotencyKey)) {
    return failedBeforeSend<void>("auth.secure_storage_invalid");
  }
  return callVoid(channel_, "writeSignOutIntent", intent.toMap());
}

Future<std::optional<SecureSignOutIntent>> MethodChannelSecureAuthStore::readSignOutIntent() {
  return call<std::optional<SecureSignOutIntent>>(
      channel_, "readSignOutIntent", {}, Mapping::auth,
      [](const Value& answer) -> std::optional<SecureSignOutIntent> {
        if (answer.isNull()) return std::nullopt;
        return SecureSignOutIntent::fromMap(answer);
      });
}

Future<void> MethodChannelSecureAuthStore::clearSignOutIntent() {
  return callVoid(channel_, "clearSignOutIntent");
}

Future<void> MethodChannelSecureAuthStore::writeCheckoutRecoveryExpiry(QDateTime expiry) {
  // The expiry must lie strictly in the future: with the clock at 12:00:00, 12:00:00 is refused
  // and 12:00:01 is sent. Validity is tested first, so an invalid date is never compared.
  if (!expiry.isValid() || expiry <= clock_()) {
    return failedBeforeSend<void>("auth.secure_storage_invalid");
  }
  return callVoid(channel_, "writeCheckoutRecoveryExpiry",
                  ValueMap{{"expiresAt", clientTimestamp(expiry).toStdString()}});
}

Future<std::optional<QDateTime>> MethodChannelSecureAuthStore::readCheckoutRecoveryExpiry() {
  return call<std::optional<QDateTime>>(channel_, "readCheckoutRecoveryExpiry", {}, Mapping::auth,
                                        [](const Value& answer) -> std::optional<QDateTime> {
                                          if (answer.isNull()) return std::nullopt;
                                          // Three cases are told apart: null is no expiry, text
                                          // that parses is the expiry, and anything else is an
                                          // invalid store. The clock is not consulted, so a time
                                          // already past is returned as it was read.
                                          if (!answer.isString()) wrongShape(Mapping::auth);
                                          const std::optional<QDateTime> expiry = parseIso8601(
                                              QString::fromStdString(answer.asString()));
                                          if (!expiry) wrongShape(Mapping::auth);
                                          return expiry;
                                        });
}

Future<void> MethodChannelSecureAuthStore::clearCheckoutRecoveryExpiry() {
  return callVoid(channel_, "clearCheckoutRecoveryExpiry");
}

Future<void> MethodChannelSecureAuthStore::clearDevice() {
  return callVoid(channel_, "clearDevice", {}, Mapping::device);
}

Future<std::optional<DeviceProvision>> MethodChannelSecureAuthStore::readProvision() {
  // The channel's method name differs from the C++ one; it is part of the agreement with the host
  // and does not follow a rename here.
  return call<std::optional<DeviceProvision>>(
      channel_, "readDeviceProvision", {}, Mapping::device,
      [](const Value& answer) -> std::optional<DeviceProvision> {
        if (answer.isNull()) return std::nullopt;
        // A non-map is refused with the device code before fromMap sees it.
        if (!answer.isMap()) wrongShape(Mapping::device);
        return DeviceProvision::fromMap(answer);
      });
}

Future<QString> MethodChannelSecureAuthStore::loadOrCreateDevicePublicKey() {
  return call<QString>(channel_, "loadOrCreateDevicePublicKey", {}, Mapping::device,
                       [](const Value& answer) {
                         if (!answer.isString()) wrongShape(Mapping::device);
                         QString key = QString::fromStdString(answer.asString());
                         // The key is matched before it is returned, so callers get text that fits
                         // the pattern or a DeviceFailure, never an empty optional or a raw reply.
                         if (!publicKeyPattern().match(key).hasMatch()) {
                           wrongShape(Mapping::device);
                         }
                         return key;
                       });
}

Future<QString> MethodChannelSecureAuthStore::signDeviceRequest(Bytes bytes) {
  // Accepts 1 to 65536 bytes. The test has to come before the call below, which moves the bytes
  // away.
  if (bytes.empty() || bytes.size() > kMaxSignedBytes) {
    return Future<QString>::failed(DeviceFailure("device.secure_storage_invalid"));
  }
  // The bytes are the whole argument, not an entry of a map as in the other calls that send data.
  return call<QString>(channel_, "signDeviceRequest", Value(std::move(bytes)), Mapping::device,
                       [](const Value& answer) {
                         if (!answer.isString()) wrongShape(Mapping::device);
                         QString signature = QString::fromStdString(answer.asString());
                         if (!signaturePattern().match(signature).hasMatch()) {
                           wrongShape(Mapping::device);
                         }
                         return signature;
                       });
}

}  // namespace nuvrel::app
