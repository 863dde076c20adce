#pragma once

#include <QString>
#include <optional>

namespace nuvrel::host {

// The edition the packet-tunnel extension belongs to, told from its own bundle identifier:
// staging exactly for the two staging identifiers, production for anything else.
struct PacketTunnelEdition {
  bool staging = false;

  static PacketTunnelEdition fromBundleIdentifier(const std::optional<QString>& identifier);

  QString providerBundleIdentifier() const;
  // Value of the profile key "nuvrelEnvironment" this edition runs.
  QString environmentValue() const;
  // Keychain service and access group of the tunnel material.
  QString materialService() const;
  QString materialAccessGroup() const;
};

// Where the extension keeps its environment lock: the user's private runtime directory
// ($XDG_RUNTIME_DIR when it is a private directory of this user), else a 0700 directory in
// the user's cache home; never a shared temporary directory. Creates the fallback directory.
// Returns none when no private directory can be had.
std::optional<QString> packetTunnelRuntimeDirectory();

// The environment lock file's path in that directory, none as above.
std::optional<QString> packetTunnelEnvironmentLockPath();

inline constexpr char kPacketTunnelEnvironmentLockName[] = "nuvrel-tunnel-environment.lock";

// An exclusive flock on the environment lock file, held while a tunnel environment runs.
// The file must be a regular file of this user with mode 0644 and one link, opened without
// following links; anything else counts as held by someone else.
class PacketTunnelEnvironmentLock {
 public:
  // None when the lock is held elsewhere or the file is not of the expected shape.
  static std::optional<PacketTunnelEnvironmentLock> acquire(const QString& path);

  PacketTunnelEnvironmentLock(PacketTunnelEnvironmentLock&& other) noexcept;
  PacketTunnelEnvironmentLock& operator=(PacketTunnelEnvironmentLock&& other) noexcept;
  PacketTunnelEnvironmentLock(const PacketTunnelEnvironmentLock&) = delete;
  PacketTunnelEnvironmentLock& operator=(const PacketTunnelEnvironmentLock&) = delete;
  ~PacketTunnelEnvironmentLock();

 private:
  explicit PacketTunnelEnvironmentLock(int descriptor) : descriptor_(descriptor) {}
  void release();

  int descriptor_ = -1;
};

}  // namespace nuvrel::host
