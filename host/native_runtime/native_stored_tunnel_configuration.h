#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "base/failure.h"
#include "base/value.h"

namespace nuvrel::host {

// Failures of the tunnel material. `conflict` is also a start lease held elsewhere.
class NativeTunnelConfigurationError : public Failure {
 public:
  enum class Kind { kInvalid, kUnavailable, kConflict };

  explicit NativeTunnelConfigurationError(Kind kind) : Failure(codeOf(kind)), kind_(kind) {}

  static NativeTunnelConfigurationError invalid() {
    return NativeTunnelConfigurationError(Kind::kInvalid);
  }
  static NativeTunnelConfigurationError unavailable() {
    return NativeTunnelConfigurationError(Kind::kUnavailable);
  }
  static NativeTunnelConfigurationError conflict() {
    return NativeTunnelConfigurationError(Kind::kConflict);
  }

  Kind kind() const noexcept { return kind_; }

 private:
  static const char* codeOf(Kind kind) {
    switch (kind) {
      case Kind::kInvalid:
        return "native_tunnel_configuration.invalid";
      case Kind::kUnavailable:
        return "native_tunnel_configuration.unavailable";
      case Kind::kConflict:
        break;
    }
    return "native_tunnel_configuration.conflict";
  }
  Kind kind_;
};

// "<lower-case operation id>.<64 lower-case hex digits>".
bool isNativeMaterialReference(const QString& text);

// The tunnel material of one native install: the engine configuration that the packet-tunnel
// extension runs, named by a reference that also proves its content.
struct NativeStoredTunnelConfiguration {
  static constexpr std::size_t kMaxConfigBytes = 65536;
  static constexpr std::size_t kMaxStoredBytes = 131072;
  static constexpr const char* kRedactedText = "NativeStoredTunnelConfiguration(redacted)";

  std::int64_t version = 1;
  QString operationId;
  std::int64_t generation = 0;
  std::string configJSON;

  // operationId "." lower-case hex SHA-256 of (decimal generation, LF, configJSON).
  QString materialReference() const;
  // NativeTunnelConfigurationError::invalid at the first broken rule.
  void validate() const;
  // Compact JSON with sorted keys: configJSON, generation, operationId, version.
  Bytes storedForm() const;
  // The four keys by name with their types, extras ignored; any failure is invalid. The record
  // rules are not checked here.
  static NativeStoredTunnelConfiguration fromStoredForm(const Bytes& bytes);
  // Never prints a field: the configuration carries credentials.
  QString toString() const { return QString::fromLatin1(kRedactedText); }

  friend bool operator==(const NativeStoredTunnelConfiguration&,
                         const NativeStoredTunnelConfiguration&) = default;
};

}  // namespace nuvrel::host
