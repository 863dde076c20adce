#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/value.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/clock.h"
#include "host/platform/process/file_attributes.h"
#include "host/secure_storage/keychain_data_store.h"
#include "host/secure_storage/stored_auth_session_record.h"
#include "host/secure_storage/stored_cleanup_entry.h"
#include "host/secure_storage/stored_pending_auth_operation.h"
#include "host/secure_storage/stored_sign_out_intent.h"

namespace nuvrel::host {

// Whose session the installed native connection belongs to, as far as the session writers
// need it.
struct InstalledConnectionOwner {
  bool retired = false;
  QString userId;
  QString tenantId;
};

// The fields of a native connection intent that name the session it was made for.
struct NativeSessionBinding {
  QString tenantId;
  QString userId;
  QString sessionId;

  // For validated intents (ids without dots): when the session matches one binding, it
  // matches another exactly when the two are equal.
  friend bool operator==(const NativeSessionBinding&, const NativeSessionBinding&) = default;
};

// The installation id of this machine and the marker the UI application gave when it was made.
struct AppInstallationIdentity {
  QString marker;
  QString installationId;

  friend bool operator==(const AppInstallationIdentity&, const AppInstallationIdentity&) = default;
  // The channel's text map {marker, installationId}.
  Value channelValue() const;
};

// The host's typed secure-store operations over the keychain item store and the app-group file
// store. It keeps no state of its own: every operation reads the stores afresh, validates
// every record after reading and before writing, and throws AuthKeychainFailure. The
// operations are read-modify-write sequences that are not atomic; the authentication channel
// runs them one at a time on the main thread, and each is written so that repeating an
// interrupted call with the same arguments completes it.
class AuthKeychainService {
 public:
  // The applications folder of this system; the update build info reads it from here too.
  static constexpr const char* kApplicationsFolder = "/Applications";

  // The seams default to the running system; the install-record owner defaults to the
  // service's own journal files (metadataStore).
  struct Environment {
    std::shared_ptr<const WallClock> clock = std::make_shared<SystemWallClock>();
    std::shared_ptr<const BundleInfoSource> bundle = std::make_shared<RunningBundleInfoSource>();
    std::shared_ptr<const FileAttributesReader> fileAttributes =
        std::make_shared<StatxFileAttributesReader>();
    // The owner of the native install record, nullopt when none is stored. Its failures pass
    // through the session writers unchanged.
    std::function<std::optional<InstalledConnectionOwner>()> installedConnection;
    // A random version-4 UUID in lower case.
    std::function<QString()> newInstallationId = [] {
      return QString::fromStdString(randomUuidV4());
    };
    // Where an installed copy must lie for the installation guard to fingerprint it.
    QString applicationsFolder = QLatin1String(kApplicationsFolder);
  };

  static constexpr const char* kSessionAccount = "nuvrel-session-v1";
  static constexpr const char* kLegacySessionAccount = "firebase-session-v1";
  static constexpr const char* kSignOutIntentAccount = "secure-sign-out-intent-v1";
  static constexpr const char* kCheckoutMarkerAccount = "checkout-recovery-marker-v1";
  static constexpr const char* kPendingOperationsAccount = "pending-auth-operations-v1";
  static constexpr const char* kEmailHistoryAccount = "email-input-history-v1";
  static constexpr const char* kInstallationIdentityAccount = "app-installation-identity-v1";
  static constexpr const char* kCleanupAccount = "secure-cleanup-candidates-v1";
  static constexpr std::size_t kMaxEmailHistory = 10;

  AuthKeychainService(std::shared_ptr<KeychainDataStore> keychain,
                      std::shared_ptr<KeychainDataStore> metadataStore, Environment environment);

  KeychainDataStore& keychain() const { return *keychain_; }
  KeychainDataStore& metadataStore() const { return *metadataStore_; }

  // Session record.
  StoredAuthSessionRecord readSessionRecord() const;
  void writeSessionRecord(const StoredAuthSessionRecord& record) const;

  // Session operations.
  std::optional<StoredAuthSession> readSession() const;
  void writeSession(const StoredAuthSession& session) const;
  std::int64_t readSessionEpoch() const;
  bool writeSessionIfCurrentEpoch(const StoredAuthSession& session, std::int64_t epoch) const;
  bool clearSessionIfCurrentEpoch(std::int64_t epoch) const;
  void clearSession() const;
  std::optional<StoredPendingNativeRefresh> beginNativeRefresh(
      const StoredPendingNativeRefresh& refresh) const;
  bool completeNativeRefresh(const StoredPendingNativeRefresh& refresh,
                             const StoredAuthSession& session) const;
  std::vector<StoredNativeEmailLogin> readNativeEmailLogins() const;
  void saveNativeEmailLogin(const StoredNativeEmailLogin& login) const;
  void removeNativeEmailLogin(const QString& operationId) const;
  bool completeNativeEmailLogin(const StoredNativeEmailLogin& login,
                                const StoredAuthSession& session) const;
  bool sessionMatchesIntent(const NativeSessionBinding& intent) const;
  bool sessionMatchesInstalledConnection(const StoredAuthSession& session) const;

  // Sign-out intent and checkout-recovery marker.
  std::optional<StoredSignOutIntent> readSignOutIntent() const;
  void writeSignOutIntent(const StoredSignOutIntent& intent) const;
  void clearSignOutIntent() const;
  void writeCheckoutRecoveryExpiry(const QString& expiresAt) const;
  std::optional<StoredCheckoutRecoveryMarker> readCheckoutRecoveryExpiry() const;
  void clearCheckoutRecoveryExpiry() const;
  // The parsed time when it is no later than now + 24 hours; else AuthKeychainFailure::invalid.
  QDateTime parseCheckoutRecoveryExpiry(const QString& expiresAt) const;

  // Pending auth operations.
  std::vector<StoredPendingAuthOperation> readPendingAuthOperations() const;
  void upsertPendingAuthOperation(const StoredPendingAuthOperation& operation) const;
  void removePendingAuthOperation(const QString& operationId) const;
  void writePendingAuthOperations(const std::vector<StoredPendingAuthOperation>& list) const;

  // E-mail input history and installation identity.
  std::vector<QString> readEmailHistory() const;
  void rememberEmail(const QString& email) const;
  void removeEmailHistory(const QString& email) const;
  void clearEmailHistory() const;
  AppInstallationIdentity loadOrCreateAppInstallation(
      const QString& marker, const std::optional<QString>& installationId) const;
  AppInstallationIdentity replaceRevokedAppInstallation(const QString& previousId,
                                                        const QString& marker) const;
  // Exactly the two string members, each matching its pattern.
  static bool isValidAppInstallationIdentity(const Value& map);

  // Installation guard.
  bool prepareMacosInstallation() const;
  void completeMacosInstallationReset() const;

  // Cleanup candidates and reservations.
  std::vector<StoredCleanupEntry> readCleanupEntries() const;
  void writeCleanupEntries(const std::vector<StoredCleanupEntry>& entries) const;
  std::vector<StoredCleanupCandidate> readCleanupCandidates() const;
  bool reserveCleanupSlot(const QString& operationId) const;
  void fulfillCleanupReservation(const QString& operationId,
                                 const StoredCleanupCandidate& candidate) const;
  void releaseCleanupReservation(const QString& operationId) const;
  void appendCleanupCandidateIfAbsent(const StoredCleanupCandidate& candidate) const;
  void removeCleanupCandidateExact(const StoredCleanupCandidate& candidate) const;

 private:
  void deleteLegacySession() const;
  void deleteCheckoutMarker() const;
  std::optional<AppInstallationIdentity> readInstallationIdentity() const;
  void writeInstallationIdentity(const AppInstallationIdentity& identity) const;
  void writeEmailHistory(const std::vector<QString>& history) const;
  std::optional<QString> installedCopyMarker() const;
  QString runningBuild() const;

  std::shared_ptr<KeychainDataStore> keychain_;
  std::shared_ptr<KeychainDataStore> metadataStore_;
  Environment environment_;
};

}  // namespace nuvrel::host
