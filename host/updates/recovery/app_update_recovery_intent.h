#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/value.h"
#include "host/secure_storage/keychain_data_store.h"

namespace nuvrel::host {

// Where the one recovery record lives; absent reads as none.
class AppUpdateRecoveryStore {
 public:
  virtual ~AppUpdateRecoveryStore() = default;
  virtual std::optional<Bytes> read() = 0;
  virtual void write(const Bytes& data) = 0;
  // A missing item counts as done.
  virtual void remove() = 0;
};

// The record's keychain item: account "app-update-recovery-v1" of the authentication service.
// Failures other than a missing item are AuthKeychainFailure::unavailable.
class KeychainAppUpdateRecoveryStore final : public AppUpdateRecoveryStore {
 public:
  static constexpr const char* kAccount = "app-update-recovery-v1";

  explicit KeychainAppUpdateRecoveryStore(std::shared_ptr<KeychainDataStore> keychain)
      : keychain_(std::move(keychain)) {}

  std::optional<Bytes> read() override;
  void write(const Bytes& data) override;
  void remove() override;

 private:
  std::shared_ptr<KeychainDataStore> keychain_;
};

// What the relaunched copy reconnects to, as a fingerprint of the connection context.
struct AppUpdateRecoveryContext {
  QString fingerprint;
  QString mode;

  friend bool operator==(const AppUpdateRecoveryContext&,
                         const AppUpdateRecoveryContext&) = default;
  // 64 lower-case hex digits and "ai" or "full".
  bool isValid() const;
};

// The promise of one reconnect after an immediate update: read, checked, advanced, consumed
// and deleted under one lock, every outcome reported through `observe`.
class AppUpdateRecoveryIntent {
 public:
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr double kLifetimeSeconds = 900;

  enum class Phase { kArmed, kInstalled, kRelaunch };

  struct Record {
    std::int64_t version = 1;
    QString operation;
    QString sourceBuild;
    QString targetBuild;
    QString bootSession;
    AppUpdateRecoveryContext context;
    // Seconds since 2001-01-01T00:00:00 UTC.
    double createdAt = 0;
    double expiresAt = 0;
    Phase phase = Phase::kArmed;

    friend bool operator==(const Record&, const Record&) = default;
    // Every rule of the stored form, times aside from their 900 s window.
    bool isValid() const;
    // Compact JSON.
    Bytes encode() const;
    // None for bytes that do not decode, break a rule or exceed kMaxRecordBytes. Unknown keys
    // are ignored.
    static std::optional<Record> decode(const Bytes& bytes);
  };

  // (reason, source build, target build), recorded synchronously; never calls back in here.
  using Observer = std::function<void(const QString& reason, const std::optional<QString>& source,
                                      const std::optional<QString>& target)>;

  AppUpdateRecoveryIntent(std::shared_ptr<AppUpdateRecoveryStore> store,
                          std::function<double()> now, Observer observe);

  // True when the stored record of `operation` moved from `from` to `to`.
  bool transition(const QString& operation, Phase from, Phase to);
  // The record's context for "recoveryConsumed", else none; the record is deleted either way.
  std::optional<AppUpdateRecoveryContext> consume(const QString& currentBuild,
                                                  const QString& bootSession,
                                                  const AppUpdateRecoveryContext& context);
  // Deletes the record; records nothing.
  void clear();

  // Deletes any stored record, then stores `record` when its values pass ("updateArmed", true)
  // or records "updateIneligible" (false).
  bool arm(const Record& record);
  void observe(const QString& reason, const std::optional<QString>& source = std::nullopt,
               const std::optional<QString>& target = std::nullopt) const {
    observe_(reason, source, target);
  }
  double now() const { return now_(); }
  std::recursive_mutex& lock() { return lock_; }

  static QString phaseName(Phase phase);
  static std::optional<Phase> phaseNamed(const QString& name);
  // 1 to 20 digits, no leading zero, fits 64 unsigned bits.
  static bool isBuildNumber(const QString& text);
  // Source smaller than target, both build numbers.
  static bool buildsAscend(const QString& source, const QString& target);
  // The current time as the record keeps it.
  static double secondsSinceReferenceDate();

 private:
  std::optional<Record> load();

  std::shared_ptr<AppUpdateRecoveryStore> store_;
  std::function<double()> now_;
  Observer observe_;
  std::recursive_mutex lock_;
};

}  // namespace nuvrel::host
