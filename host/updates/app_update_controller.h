#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/user_defaults.h"
#include "base/value.h"
#include "embedder/method_channel.h"
#include "embedder/method_codec.h"
#include "host/platform/desktop/system_log.h"
#include "host/platform/desktop/url_opener.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/updater/updater.h"
#include "host/shell/termination_hand_off.h"
#include "host/updates/update_configuration.h"
#include "host/updates/update_texts.h"

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::host {

class AppUpdateRecoveryController;
class UpdateInstallationGate;

enum class NuvrelUpdateLifecycle { kIdle, kAvailable, kDownloading, kReadyToInstall };
QString updateLifecycleName(NuvrelUpdateLifecycle lifecycle);

// What the controller hands the user driver it builds: the language tag to use for each new
// window, the ready-prompt hook, and itself as the standard driver's release-notes delegate.
// Both functions hold the controller weakly.
struct UserDriverHooks {
  std::function<std::optional<QString>()> preference;
  std::function<void(UpdaterChoice)> readyChoice;
  StandardUserDriverDelegate* delegate = nullptr;
};
using UserDriverFactory = std::function<std::shared_ptr<UserDriver>(UserDriverHooks hooks)>;

// The updater with its user driver; the driver outlives the updater that refers to it.
class NuvrelUpdaterController {
 public:
  NuvrelUpdaterController(std::shared_ptr<UserDriver> driver, std::unique_ptr<Updater> updater)
      : userDriver_(std::move(driver)), updater_(std::move(updater)) {}
  Updater& updater() const { return *updater_; }
  UserDriver& userDriver() const { return *userDriver_; }

 private:
  std::shared_ptr<UserDriver> userDriver_;
  std::unique_ptr<Updater> updater_;
};

// The host's single owner of application updates: reads the update configuration, records
// the start in the update journal, runs the updater as its delegate, keeps the state that the
// UI reads over `com.nuvrel.client/update`, stops the tunnel through the installation gate
// before anything is replaced and answers a deferred quit. Main thread; held in a shared_ptr.
class AppUpdateController final : public TerminationHandOff,
                                  public UpdaterDelegate,
                                  public StandardUserDriverDelegate,
                                  public std::enable_shared_from_this<AppUpdateController> {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/update";
  static constexpr const char* kUpdaterStartFailed = "Nuvrel updater could not start (%1).";

  using Completion = std::function<void(bool)>;
  using Recorder = std::function<void(const QString& reason, const std::optional<QString>& source,
                                      const std::optional<QString>& target, const QString& code)>;

  struct Options {
    // The tunnel platform's hooks: stop the tunnel for an installation, undo that, and
    // whether the product's own VPN profile is enabled. Each answers on the main thread.
    std::function<void(Completion)> prepareInstallation;
    std::function<void()> cancelInstallationPreparation;
    std::function<void(Completion)> observeRecoveryAllowed;

    std::shared_ptr<const BundleInfoSource> bundle;
    // The host defaults, where the skipped record lives.
    std::shared_ptr<UserDefaults> defaults;
    // The UI application's stored language tag (its preferences store's "nuvrel_locale").
    std::function<std::optional<QString>()> storedLanguageTag;
    Recorder record;
    // Records the start ("appStarted"), which nothing waits on, so it need not wait for the
    // write; default: `record`.
    Recorder recordStart;
    std::shared_ptr<AppUpdateRecoveryController> recovery;
    UpdaterFactory updaterFactory;
    // Default: the stand-in's standard driver, which shows no window.
    UserDriverFactory userDriverFactory;
    std::shared_ptr<SystemLog> systemLog;
    // Opens the applications folder.
    std::shared_ptr<UrlOpener> opener;
    Scheduler* scheduler = nullptr;
    InstallationEnvironment installation = InstallationEnvironment::system();
  };

  // Use create(): the updater and the gate hold the controller weakly.
  explicit AppUpdateController(Options options);
  static std::shared_ptr<AppUpdateController> create(Options options);
  ~AppUpdateController() override;

  // The channel: every call is answered exactly once, a check maybe much later.
  void handle(const MethodCall& call, const MethodResult& result);

  // ---- TerminationHandOff ----
  bool pendingInstallation() const override { return pendingInstallation_.has_value(); }
  bool preparingInstallation() const override { return preparingInstallation_; }
  bool hasDeferredInstallation() const override { return hasDeferredInstallation_; }
  void prepareForTermination(std::function<void(Reply)> reply) override;

  // ---- UpdaterDelegate ----
  void didFindValidUpdate(const UpdateItem& item) override;
  void didNotFindUpdate(const UpdaterError& error) override;
  void userDidMakeChoice(UpdaterChoice choice, const UpdateItem& item, UpdateStage stage) override;
  void willDownloadUpdate(const UpdateItem& item) override;
  void didDownloadUpdate(const UpdateItem& item) override;
  void didExtractUpdate(const UpdateItem& item) override;
  void didFinishUpdateCycle(UpdateCheck check, const std::optional<UpdaterError>& error) override;
  bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> resume) override;
  bool willInstallOnQuit(const UpdateItem& item, std::function<void()> immediate) override;
  void willRelaunch() override;

  // ---- standard driver ----
  QString releaseNotesText(const QString& plainNotes, const UpdateItem& item) override;

  // The user's answer to the ready-to-install prompt, before the updater hears it.
  void handleReadyChoice(UpdaterChoice choice);
  // The set language's tag, else the UI's stored tag.
  std::optional<QString> dialogLanguageTag() const;

  const std::optional<NuvrelUpdateConfiguration>& configuration() const { return configuration_; }
  NuvrelUpdaterController* updaterController() const { return updaterController_.get(); }
  NuvrelUpdateLifecycle updateLifecycle() const { return updateLifecycle_; }
  const std::optional<ValueMap>& currentUpdate() const { return currentUpdate_; }
  std::optional<UpdateDialogLanguage> presentationLanguage() const { return presentationLanguage_; }
  bool immediateUpdateChosen() const { return immediateUpdateChosen_; }
  bool hasPendingResult() const { return pendingResult_.has_value(); }
  std::optional<NuvrelBuildInfo> buildInfo() const;
  std::optional<ValueMap> skippedUpdate();

  // The check-result map: outcome, the record's version and build when known, the automatic
  // state.
  ValueMap checkResult(const QString& outcome, const std::optional<ValueMap>& update) const;

 private:
  struct HeldInstallation {
    QString targetBuild;
    std::function<void()> resume;
  };

  void start();
  SkippedUpdateStore skippedStore() const;
  void clearSkippedUpdate();
  ValueMap addingAutomaticState(ValueMap map) const;
  ValueMap statusMap() const;
  void replyPending(const std::function<void(const MethodResult&)>& answer);
  void replyPendingValue(ValueMap value);
  void replyPendingError(const char* code, const char* message);
  ValueMap noUpdateResult();
  bool answering() const;

  void probeForUpdates(const MethodResult& result);
  void beginUpdate(const MethodResult& result);
  void validateUpdateRecovery(const MethodCall& call, const MethodResult& result);
  void completeBeginUpdate(bool ready, const MethodResult& result);

  void beginInstallationPreparation(const QString& targetBuild, Completion completion);
  void installationReady(std::int64_t generation, const Completion& completion);
  void installationNotReady(std::int64_t generation, const Completion& completion);
  void cancelPendingInstallation();
  // The recovery controller's cancel; false when the deletion failed.
  bool cancelRecoveryIntent();

  Options options_;
  std::optional<UpdateDialogLanguage> presentationLanguage_;
  std::optional<NuvrelUpdateConfiguration> configuration_;
  std::shared_ptr<UpdateInstallationGate> installationGate_;
  std::unique_ptr<NuvrelUpdaterController> updaterController_;
  std::optional<MethodResult> pendingResult_;
  bool pendingCheckIsProbe_ = false;
  std::optional<ValueMap> pendingCheckResult_;
  std::optional<ValueMap> currentUpdate_;
  NuvrelUpdateLifecycle updateLifecycle_ = NuvrelUpdateLifecycle::kIdle;
  bool immediateUpdateChosen_ = false;
  std::optional<HeldInstallation> pendingInstallation_;
  bool preparingInstallation_ = false;
  std::int64_t installationGeneration_ = 0;
  bool hasDeferredInstallation_ = false;
};

}  // namespace nuvrel::host
