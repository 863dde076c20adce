/*
 * Converts a pending native refresh between its struct and a four-key map, and checks its values.
 * Both parsers share decode(), which looks at types only. fromChannel() demands the key set before
 * decoding and runs validate() after it, so a record from fromJsonValue() holds unchecked values
 * until its caller runs validate().
 */
#include "host/secure_storage/stored_pending_native_refresh.h"

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

StoredPendingNativeRefresh decode(const StrictMap& map) {
  StoredPendingNativeRefresh refresh;
  refresh.version = map.integer("version");
  refresh.operationId = map.string("operationId");
  refresh.expectedSessionEpoch = map.integer("expectedSessionEpoch");
  refresh.refreshToken = map.string("refreshToken");
  return refresh;
}

}  // namespace

StoredPendingNativeRefresh StoredPendingNativeRefresh::fromJsonValue(const Value& value) {
  return decode(authRecordDecoder().map(value));
}

StoredPendingNativeRefresh StoredPendingNativeRefresh::fromChannel(const Value& value) {
  const StrictMap map = authRecordDecoder().map(value);
  map.exactKeys({"version", "operationId", "expectedSessionEpoch", "refreshToken"});
  StoredPendingNativeRefresh refresh = decode(map);
  refresh.validate();
  return refresh;
}

Value StoredPendingNativeRefresh::toJsonValue() const {
  return ValueMap{{"version", version},
                  {"operationId", toStd(operationId)},
                  {"expectedSessionEpoch", expectedSessionEpoch},
                  {"refreshToken", toStd(refreshToken)}};
}

void StoredPendingNativeRefresh::validate() const {
  // Epoch 0 passes and -1 fails. The token must have the four-part form that
  // opaqueTokenSessionKey() accepts, so an empty token or a three-part JWT is refused.
  if (version != 1 || !matchesPattern(operationIdPattern(), operationId) ||
      expectedSessionEpoch < 0 || !opaqueTokenSessionKey(refreshToken)) {
    throw AuthKeychainFailure::invalid();
  }
}

}  // namespace nuvrel::host
