#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

#include "base/decoding.h"
#include "base/value.h"

namespace nuvrel::host {

// The failure that a malformed argument of an authentication channel method raises.
enum class AuthArgumentFailure {
  kAuthInvalid,      // AuthKeychainFailure::invalid, the rule for most methods
  kDeviceInvalid,    // DeviceKeychainFailure::invalid
  kDeviceUntrusted,  // DeviceKeychainFailure::configurationUntrusted
};

// The argument forms of the authentication channel, checked strictly over a call's arguments.
// Every check that fails throws the failure given at construction, and never quotes the value.
// The arguments must outlive the maps handed out.
class AuthChannelArguments {
 public:
  explicit AuthChannelArguments(const Value& arguments,
                                AuthArgumentFailure failure = AuthArgumentFailure::kAuthInvalid);

  const Value& value() const { return arguments_; }
  const StrictDecoder& decoder() const { return decoder_; }

  // The arguments are null.
  void requireNull() const;
  QString text() const;
  const Bytes& bytes() const;
  // A map with text keys and values of any type.
  StrictMap map() const;
  // A map whose values are all texts.
  StrictMap textMap() const;
  // A map with exactly these keys.
  StrictMap exactly(std::initializer_list<std::string_view> keys) const;
  // A map with exactly the one key, whose value is a text.
  QString textUnder(std::string_view key) const;

 private:
  const Value& arguments_;
  const StrictDecoder& decoder_;
};

}  // namespace nuvrel::host
