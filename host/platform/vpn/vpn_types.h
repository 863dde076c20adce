#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/value.h"

namespace nuvrel::host {

// Connection status of one VPN profile, numbered as the system service numbers it.
enum class VpnStatus : int {
  kInvalid = 0,
  kDisconnected = 1,
  kConnecting = 2,
  kConnected = 3,
  kReasserting = 4,
  kDisconnecting = 5,
};

// True for connecting, connected, reasserting and disconnecting.
bool isActiveStatus(VpnStatus status);

// Error codes of the VPN service's own error domain.
enum class VpnErrorCode : int {
  kConfigurationInvalid = 1,
  kConfigurationDisabled = 2,
  kConnectionFailed = 3,
  kConfigurationStale = 4,
  kConfigurationReadWriteFailed = 5,
  kConfigurationUnknown = 6,
};

inline constexpr char kVpnErrorDomain[] = "NEVPNErrorDomain";

// A refusal of the VPN service (load, save, remove, start, send).
class VpnError : public Failure {
 public:
  explicit VpnError(VpnErrorCode code, QString message = {}, bool storageFull = false);

  VpnErrorCode vpnCode() const noexcept { return vpnCode_; }
  QString domain() const { return QString::fromLatin1(kVpnErrorDomain); }
  // A profile write that failed because the disk is full (ENOSPC, EDQUOT).
  bool isStorageFull() const noexcept { return storageFull_; }

 private:
  VpnErrorCode vpnCode_;
  bool storageFull_;
};

// The reason a tunnel went down, as a provider or the service reported it.
struct VpnDisconnectError {
  QString domain;
  int code = 0;
  QString message;

  friend bool operator==(const VpnDisconnectError&, const VpnDisconnectError&) = default;
};

struct VpnOnDemandRule {
  enum class Action { kConnect, kDisconnect };
  // Numbered as the system numbers interface type matches.
  enum class InterfaceType : int { kAny = 0, kEthernet = 1, kWiFi = 2, kCellular = 3 };

  Action action = Action::kConnect;
  InterfaceType interfaceTypeMatch = InterfaceType::kAny;

  friend bool operator==(const VpnOnDemandRule&, const VpnOnDemandRule&) = default;
};

// Only tunnel-provider protocols are run by this service; the other kind stands for any
// built-in protocol (IKEv2 and the like) that a profile may carry.
enum class VpnProtocolKind { kTunnelProvider, kOther };

struct VpnProviderProtocol {
  VpnProtocolKind kind = VpnProtocolKind::kTunnelProvider;
  QString providerBundleIdentifier;
  QString serverAddress;
  bool disconnectOnSleep = false;
  // Typed values: booleans, integers, text and bytes stay distinct through persistence.
  std::optional<ValueMap> providerConfiguration;

  friend bool operator==(const VpnProviderProtocol&, const VpnProviderProtocol&) = default;
};

// The preferences of one profile: what a manager object holds as its snapshot.
struct VpnProfileConfiguration {
  QString localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  std::vector<VpnOnDemandRule> onDemandRules;
  std::optional<VpnProviderProtocol> protocol;

  // A rule set that reconnects the profile by itself when it drops.
  bool hasConnectRule() const;

  // Typed JSON form used by the profile store (bytes as base64url, order kept).
  Value toStored() const;
  // Strict; throws FormatError.
  static VpnProfileConfiguration fromStored(const Value& value);

  friend bool operator==(const VpnProfileConfiguration&, const VpnProfileConfiguration&) = default;
};

// Encodes a Value so that every type survives JSON: {"t": type, "v": value}.
Value encodeTypedValue(const Value& value);
// Strict inverse of encodeTypedValue; throws FormatError.
Value decodeTypedValue(const Value& stored);

}  // namespace nuvrel::host
