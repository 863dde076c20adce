#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/value.h"
#include "host/native_runtime/native_stored_tunnel_configuration.h"
#include "host/platform/keychain/keychain.h"
#include "host/platform/process/bundle_info.h"
#include "host/secure_storage/native_connection_install_journal.h"

namespace nuvrel::host {

// Where tunnel material bytes are kept, by material reference. Throws
// NativeTunnelConfigurationError.
class NativeTunnelMaterialStorage {
 public:
  virtual ~NativeTunnelMaterialStorage() = default;
  virtual std::optional<Bytes> read(const QString& reference) const = 0;
  // conflict when an item exists under the reference already.
  virtual void add(const Bytes& bytes, const QString& reference) const = 0;
};

// The keychain item shared with the packet-tunnel extension: service keychainServiceBase() +
// ".native-tunnel-material.v2", account the reference, in the app group's access group (none
// when running as root). The staging choice is made at each call.
class NativeTunnelMaterialKeychain final : public NativeTunnelMaterialStorage {
 public:
  static constexpr const char* kServiceSuffix = ".native-tunnel-material.v2";

  NativeTunnelMaterialKeychain(std::shared_ptr<Keychain> keychain,
                               std::shared_ptr<const BundleInfoSource> bundle)
      : keychain_(std::move(keychain)), bundle_(std::move(bundle)) {}

  // invalid for a reference of the wrong form.
  static KeychainItemKey query(const QString& reference, bool runningAsRoot,
                               const std::optional<QString>& bundleIdentifier);

  std::optional<Bytes> read(const QString& reference) const override;
  void add(const Bytes& bytes, const QString& reference) const override;

 private:
  KeychainItemKey itemKey(const QString& reference) const;

  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<const BundleInfoSource> bundle_;
};

// The tunnel material store: each record is written once under its reference and read back
// with every check. Also what the install journal saves through.
class NativeTunnelConfigurationStore final : public NativeTunnelMaterialSink {
 public:
  explicit NativeTunnelConfigurationStore(
      std::shared_ptr<const NativeTunnelMaterialStorage> backend)
      : backend_(std::move(backend)) {}

  // A byte-equal existing item is success; other content is conflict, also when it appeared
  // between the read and the add.
  void save(const NativeStoredTunnelConfiguration& record) const;
  // The record named by the reference, checked against it and the expected install; none
  // when no item exists.
  std::optional<NativeStoredTunnelConfiguration> load(const QString& reference,
                                                      const QString& operationId,
                                                      std::int64_t generation) const;

  QString checkedMaterialReference(const QString& operationId, std::int64_t generation,
                                   const std::string& configJSON) const override;
  void save(const QString& operationId, std::int64_t generation,
            const std::string& configJSON) const override;

 private:
  std::shared_ptr<const NativeTunnelMaterialStorage> backend_;
};

}  // namespace nuvrel::host
