/*
 * Reads, writes and checks pending authentication operations. Both readers take the common members
 * from decodeRequired and then treat the rotation key in their own way; only fromChannel checks
 * the key set and validates. Version 2, the flow "device_key_rotation" and a rotation key go
 * together, and validate rejects an operation that has one without the others.
 */
#include "host/secure_storage/stored_pending_auth_operation.h"

#include <set>

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

StoredPendingAuthOperation decodeRequired(const StrictMap& map) {
  StoredPendingAuthOperation operation;
  operation.version = map.integer("version");
  operation.tenantId = map.string("tenantId");
  operation.operationId = map.string("operationId");
  operation.flow = map.string("flow");
  operation.receipt = map.string("receipt");
  operation.receiptExpiresAt = map.string("receiptExpiresAt");
  operation.expectedSessionEpoch = map.integer("expectedSessionEpoch");
  return operation;
}

}  // namespace

// The result is unvalidated; a rotation key is accepted here whatever the version says.
StoredPendingAuthOperation StoredPendingAuthOperation::fromJsonValue(const Value& value) {
  const StrictMap map = authRecordDecoder().map(value);
  StoredPendingAuthOperation operation = decodeRequired(map);
  operation.rotationPublicKey = map.optionalString("rotationPublicKey");
  return operation;
}

StoredPendingAuthOperation StoredPendingAuthOperation::fromChannel(const Value& value) {
  const StrictMap map = authRecordDecoder().map(value);
  StoredPendingAuthOperation operation = decodeRequired(map);
  // A key of another type is left absent instead of failing at once. Under version 2 validate then
  // rejects the operation for lacking it; under version 1 the exact key set rejects its mere
  // presence.
  const Value* key = map.entries().find("rotationPublicKey");
  if (key != nullptr && key->isString()) operation.rotationPublicKey = toQString(key->asString());
  // Uses the decoded version, so decodeRequired must run first. An unsupported version such as 3
  // is held to the shorter key set and fails in validate at the latest.
  if (operation.version == 2) {
    map.exactKeys({"version", "tenantId", "operationId", "flow", "receipt", "receiptExpiresAt",
                   "expectedSessionEpoch", "rotationPublicKey"});
  } else {
    map.exactKeys({"version", "tenantId", "operationId", "flow", "receipt", "receiptExpiresAt",
                   "expectedSessionEpoch"});
  }
  operation.validate();
  return operation;
}

Value StoredPendingAuthOperation::toJsonValue() const {
  ValueMap map{{"version", version},
               {"tenantId", toStd(tenantId)},
               {"operationId", toStd(operationId)},
               {"flow", toStd(flow)},
               {"receipt", toStd(receipt)},
               {"receiptExpiresAt", toStd(receiptExpiresAt)},
               {"expectedSessionEpoch", expectedSessionEpoch}};
  // A version 1 operation has no key to write, so its map keeps the seven members that fromChannel
  // expects.
  if (rotationPublicKey) map.set("rotationPublicKey", toStd(*rotationPublicKey));
  return map;
}

Value StoredPendingAuthOperation::channelValues(
    const std::vector<StoredPendingAuthOperation>& operations) {
  return channelValueList(operations);
}

void StoredPendingAuthOperation::validate() const {
  const bool knownFlow = flow == QLatin1String("activation") ||
                         flow == QLatin1String("email_otp") || flow == QLatin1String("google") ||
                         flow == QLatin1String("refresh") ||
                         flow == QLatin1String("device_key_rotation");
  const bool rotation = flow == QLatin1String("device_key_rotation");
  // The comparison of rotation with the version ties flow and version both ways: version 1 with
  // "refresh" gives false == false and passes, version 2 with "google" gives false == true and
  // fails. The tenant id must equal its lower-case form, and the rotation key follows the same
  // pattern as operation ids. The receipt's expiry only has to parse; it is not compared with the
  // clock here.
  const bool valid =
      (version == 1 || version == 2) && isCanonicalUUID(tenantId) &&
      tenantId == tenantId.toLower() && matchesPattern(operationIdPattern(), operationId) &&
      knownFlow && utf8SizeWithin(receipt, 1, 2048) && parseTimestamp(receiptExpiresAt) &&
      expectedSessionEpoch >= 0 && rotation == (version == 2) &&
      (version == 2 ? rotationPublicKey && matchesPattern(operationIdPattern(), *rotationPublicKey)
                    : !rotationPublicKey);
  if (!valid) throw AuthKeychainFailure::invalid();
}

void StoredPendingAuthOperation::validateList(
    const std::vector<StoredPendingAuthOperation>& operations) {
  // The length is checked first, so an oversized list is rejected without validating its entries.
  if (operations.size() > kMaxOperations) throw AuthKeychainFailure::invalid();
  std::set<QString> ids;
  for (const auto& operation : operations) {
    // Ids must be unique across the whole list, even between operations of different flows or
    // tenants; second is false when the id was already inserted.
    if (!ids.insert(operation.operationId).second) throw AuthKeychainFailure::invalid();
    operation.validate();
  }
}

}  // namespace nuvrel::host
