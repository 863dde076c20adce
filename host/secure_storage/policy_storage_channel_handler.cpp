/*
 * Answers the policy storage channel by passing known calls on to the shared service. The
 * registered lambda enters handle, which lets dispatch pick the operation and turns its return
 * value or exception into the reply. A wrongly typed argument throws before the service is touched
 * and ends in the same fixed error as a failed read or write.
 */
#include "host/secure_storage/policy_storage_channel_handler.h"

#include <exception>
#include <optional>

#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {
namespace {

// Not derived from std::exception, so handle can tell an unknown method from a storage failure.
struct NotImplemented {};

}  // namespace

Value PolicyKeychainController::dispatch(const MethodCall& call) const {
  if (call.method == "readState") {
    // The argument carries nothing and is ignored.
    std::optional<Bytes> state = service_->readState();
    // Having no stored state is a success with a default Value, not an error.
    return state ? Value(std::move(*state)) : Value();
  }
  if (call.method == "writeState") {
    if (!call.arguments.isBytes()) throw PolicyKeychainFailure();
    service_->writeState(call.arguments.asBytes());
    return {};
  }
  if (call.method == "acknowledgeReceipt") {
    if (!call.arguments.isInt()) throw PolicyKeychainFailure();
    service_->acknowledgeReceipt(call.arguments.asInt());
    return {};
  }
  throw NotImplemented{};
}

void PolicyKeychainController::handle(const MethodCall& call, const MethodResult& result) const {
  try {
    result.success(dispatch(call));
  } catch (const NotImplemented&) {
    result.notImplemented();
  } catch (const std::exception&) {
    // One answer for every failure, so that nothing about the stored state leaks.
    result.error(kErrorCode, std::string(kErrorMessage));
  }
}

void PolicyKeychainController::registerOn(BinaryMessenger& messenger) const {
  MethodChannel(messenger, kChannelName)
      .setMethodCallHandler(
          [this](const MethodCall& call, const MethodResult& result) { handle(call, result); });
}

}  // namespace nuvrel::host
