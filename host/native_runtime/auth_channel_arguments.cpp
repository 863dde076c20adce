/*
 * Checks a channel call's arguments against one expected form, with the failure type chosen once
 * at construction. The constructor turns that choice into a shared decoder, and the checks report
 * through it, so a mismatch leaves by exception. The narrower forms build on the wider ones:
 * textUnder runs the exact-key check before it reads its text.
 */
#include "host/native_runtime/auth_channel_arguments.h"

#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {
namespace {

// The decoders are function statics, built on the first call and alive until exit, which lets
// AuthChannelArguments keep only a reference. Their callbacks ignore both parameters, so the field
// path and the reason never reach the exception.
const StrictDecoder& decoderFor(AuthArgumentFailure failure) {
  static const StrictDecoder authInvalid(
      [](const QString&, const QString&) { throw AuthKeychainFailure::invalid(); });
  static const StrictDecoder deviceInvalid([](const QString&, const QString&) {
    throw DeviceKeychainFailure(DeviceKeychainFailure::Kind::kInvalid);
  });
  static const StrictDecoder deviceUntrusted([](const QString&, const QString&) {
    throw DeviceKeychainFailure(DeviceKeychainFailure::Kind::kConfigurationUntrusted);
  });
  switch (failure) {
    case AuthArgumentFailure::kAuthInvalid:
      return authInvalid;
    case AuthArgumentFailure::kDeviceInvalid:
      return deviceInvalid;
    case AuthArgumentFailure::kDeviceUntrusted:
      break;
  }
  return deviceUntrusted;
}

}  // namespace

AuthChannelArguments::AuthChannelArguments(const Value& arguments, AuthArgumentFailure failure)
    : arguments_(arguments), decoder_(decoderFor(failure)) {}

void AuthChannelArguments::requireNull() const {
  if (!arguments_.isNull()) decoder_.fail({}, QStringLiteral("must be null"));
}

QString AuthChannelArguments::text() const { return decoder_.string(arguments_, {}); }

const Bytes& AuthChannelArguments::bytes() const { return decoder_.bytes(arguments_, {}); }

StrictMap AuthChannelArguments::map() const { return decoder_.map(arguments_); }

StrictMap AuthChannelArguments::textMap() const {
  const StrictMap map = decoder_.map(arguments_);
  for (const auto& [key, item] : map.entries()) {
    if (!item.isString()) decoder_.fail(map.fieldPath(key), QStringLiteral("must be a string"));
  }
  return map;
}

StrictMap AuthChannelArguments::exactly(std::initializer_list<std::string_view> keys) const {
  const StrictMap map = decoder_.map(arguments_);
  map.exactKeys(keys);
  return map;
}

QString AuthChannelArguments::textUnder(std::string_view key) const {
  return exactly({key}).string(key);
}

}  // namespace nuvrel::host
