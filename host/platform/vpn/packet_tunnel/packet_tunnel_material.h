#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "base/failure.h"
#include "base/value.h"
#include "host/platform/keychain/keychain.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"

namespace nuvrel::host {

// The tunnel material as the extension reads it: the engine configuration of one native
// install, kept by the host in a keychain item named by its material reference.
struct PacketTunnelMaterial {
  static constexpr std::size_t kMaxStoredBytes = 131072;
  static constexpr std::size_t kMaxConfigBytes = 65536;

  std::int64_t version = 1;
  QString operationId;
  std::int64_t generation = 0;
  std::string configJSON;

  // operationId "." sha256hex(decimal generation, LF, configJSON).
  QString materialReference() const;

  // Strict decode of the stored JSON form (the four keys, types as stored; extra keys
  // ignored), then the record rules. Throws FormatError.
  static PacketTunnelMaterial fromStored(const Bytes& bytes);
  // The same four keys from a start option; every key must be present.
  static PacketTunnelMaterial fromTransfer(const Bytes& bytes);

  friend bool operator==(const PacketTunnelMaterial&, const PacketTunnelMaterial&) = default;
};

// Whether `text` has the form of a material reference.
bool isMaterialReference(const QString& text);

// The keychain item of a material reference. A process running as root keeps the item
// outside the shared access group, as the host's writer does then.
KeychainItemKey packetTunnelMaterialKey(const PacketTunnelEdition& edition,
                                        const QString& reference);

// Reads the item named by `reference` and checks that it is the material of this operation
// and generation. None when no such item exists; throws FormatError when the item fails any
// check, and the keychain's own error when the keychain fails.
std::optional<PacketTunnelMaterial> loadPacketTunnelMaterial(Keychain& keychain,
                                                             const PacketTunnelEdition& edition,
                                                             const QString& reference,
                                                             const QString& operationId,
                                                             std::int64_t generation);

}  // namespace nuvrel::host
