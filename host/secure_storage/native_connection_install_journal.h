#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/connection_journal_file.h"

namespace nuvrel::host {

// Each byte of a digest as two lower-case hexadecimal digits; callers join them.
std::vector<QString> lowercaseHexBytes(const Bytes& digest);

// What the install journal needs of the native runtime's tunnel material store. The
// tunnel configuration is (version 1, operationId, generation, configJSON).
class NativeTunnelMaterialSink {
 public:
  virtual ~NativeTunnelMaterialSink() = default;
  // Validates the tunnel configuration and answers its material reference; throws the store's
  // own failure for an invalid one.
  virtual QString checkedMaterialReference(const QString& operationId, std::int64_t generation,
                                           const std::string& configJSON) const = 0;
  // Keeps it write-once under its reference; a byte-equal existing item counts as stored.
  virtual void save(const QString& operationId, std::int64_t generation,
                    const std::string& configJSON) const = 0;
};

// The routing verdict of an engine configuration (0 no tunnel inbound, 1 selected services,
// 2 all traffic); throws the routing contract's failure.
using NativeRoutingCheck =
    std::function<int(std::string_view configJSON, std::string_view engineId)>;
// The product's routing contract.
NativeRoutingCheck tunnelRoutingContractCheck();

// The install journal of the native tunnel connection: the install record is written ahead of
// the tunnel material and marked ready after it, so that an interrupted install completes when
// repeated with the same intent and configuration. Refusals by the journal's rules answer
// false; broken documents, bad arguments and storage errors throw.
class NativeConnectionInstallJournal {
 public:
  static constexpr const char* kEngineId = "sing-box";

  NativeConnectionInstallJournal(const AuthKeychainService& service,
                                 NativeRoutingCheck routing = tunnelRoutingContractCheck());

  bool installNativeConnection(const StoredNativeInstallIntent& intent,
                               const std::string& configJSON,
                               const NativeTunnelMaterialSink& materialStore) const;
  std::optional<StoredNativeInstallRecord> readCurrentNativeInstall() const;
  std::optional<QString> readNativeRecoveryDigest(const StoredNativeInstallIntent& intent) const;
  bool persistNativeConnectionStop(const StoredNativeInstallIntent& intent) const;

  // Lower-case hex SHA-256 of the configuration's UTF-8 bytes.
  static QString configurationDigest(const std::string& configJSON);

 private:
  bool sessionMatches(const NativeSessionBinding& binding) const;
  // Step 7: whether the stored record lets this install go on, and whether it must be
  // written first.
  enum class Admission { kRefused, kWriteRecord, kRecordStands };
  Admission admit(const std::optional<StoredNativeInstallRecord>& stored,
                  const StoredNativeInstallIntent& intent, const QString& reference) const;

  const AuthKeychainService& service_;
  NativeRoutingCheck routing_;
  NativeConnectionJournalFiles files_;
};

}  // namespace nuvrel::host
