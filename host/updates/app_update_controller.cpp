/*
 * Answers the update channel and drives the updater through its callbacks, with at most one
 * waiting check reply and one held installation. A probe or begin call stores its reply and starts
 * a check; callbacks then move the lifecycle and may prepare a result, and the user's choice or
 * the end of the cycle sends it. When the updater wants to relaunch, its resume callback is held
 * while the installation gate runs the preparation, and is called once that succeeds and any
 * recovery operation is marked installed. A generation number, raised by each cancellation, makes
 * late gate callbacks return without effect.
 */
#include "host/updates/app_update_controller.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>
#include <cstdlib>
#include <limits>

#include "base/async/scheduler.h"
#include "base/encoding.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/updates/recovery/app_update_recovery_controller.h"
#include "host/updates/update_installation_gate.h"

namespace nuvrel::host {
namespace {

constexpr const char* kInvalidRequest = "update.invalid_request";
constexpr const char* kInvalidRequestMessage = "The secure update request was rejected.";
constexpr const char* kBuildInfoInvalid = "app.build_info_invalid_request";
constexpr const char* kBuildInfoInvalidMessage = "Running app metadata request was rejected.";
constexpr const char* kBusy = "update.busy";
constexpr const char* kBusyMessage = "A secure update check is already in progress.";
constexpr const char* kUnavailable = "update.unavailable";
constexpr const char* kUnavailableMessage = "Secure updates are not configured for this build.";
constexpr const char* kRecoveryUnavailable = "update.recovery_unavailable";
constexpr const char* kKeychainCause = "keychainUnavailable";
constexpr const char* kInstallLocationUnavailable = "app.install_location_unavailable";
constexpr const char* kInstallLocationMessage = "The Applications folder could not be opened.";
constexpr const char* kPreparationFailed = "update.preparation_failed";
constexpr const char* kPreparationFailedMessage =
    "The tunnel stop could not be confirmed. Retry installation in Settings.";
constexpr const char* kCheckFailed = "update.check_failed";
constexpr const char* kCheckFailedMessage = "The secure update check failed.";
constexpr const char* kChoiceUnknown = "update.choice_unknown";
constexpr const char* kChoiceUnknownMessage = "The secure update choice was not recognized.";

// An empty map is not null, so a call that passes one is rejected as having arguments.
bool hasNoArguments(const MethodCall& call) { return call.arguments.isNull(); }

// A null message sends the code without any message text.
void fail(const MethodResult& result, const char* code, const char* message) {
  result.error(code, message ? std::optional<std::string>(message) : std::nullopt);
}

// Exactly 64 lower-case hexadecimal digits. The \z anchor also refuses a trailing newline, which $
// would let through.
bool isFingerprint(const QString& text) {
  static const QRegularExpression kHex(QStringLiteral("\\A[0-9a-f]{64}\\z"));
  return kHex.match(text).hasMatch();
}

}  // namespace

QString updateLifecycleName(NuvrelUpdateLifecycle lifecycle) {
  switch (lifecycle) {
    case NuvrelUpdateLifecycle::kIdle:
      return QStringLiteral("idle");
    case NuvrelUpdateLifecycle::kAvailable:
      return QStringLiteral("available");
    case NuvrelUpdateLifecycle::kDownloading:
      return QStringLiteral("downloading");
    case NuvrelUpdateLifecycle::kReadyToInstall:
      break;
  }
  return QStringLiteral("readyToInstall");
}

// Fills in the collaborators that later code calls without a test. Recovery, defaults, the updater
// factory and the tunnel hooks may stay empty, and their users cope with that.
AppUpdateController::AppUpdateController(Options options) : options_(std::move(options)) {
  if (!options_.bundle) options_.bundle = std::make_shared<RunningBundleInfoSource>();
  if (!options_.record) options_.record = [](const auto&, const auto&, const auto&, const auto&) {};
  // Must follow the default for record, which it copies; the other way round it could copy an
  // empty function.
  if (!options_.recordStart) options_.recordStart = options_.record;
  if (!options_.storedLanguageTag)
    options_.storedLanguageTag = [] { return std::optional<QString>(); };
  if (!options_.systemLog) options_.systemLog = std::make_shared<SyslogSystemLog>();
  if (!options_.opener) options_.opener = std::make_shared<DesktopUrlOpener>();
  if (options_.scheduler == nullptr) options_.scheduler = &Scheduler::defaultScheduler();
  if (!options_.userDriverFactory) {
    options_.userDriverFactory = [](UserDriverHooks hooks) -> std::shared_ptr<UserDriver> {
      return std::make_shared<StandardUserDriver>(hooks.delegate);
    };
  }
  // Read once, after the bundle has its default. Without a configuration no updater is created,
  // and status replies name the channel "unconfigured".
  configuration_ = updates::updateConfiguration(options_.bundle->informationTable());
}

std::shared_ptr<AppUpdateController> AppUpdateController::create(Options options) {
  // Two steps, because weak_from_this yields nothing until a shared pointer owns the object, and
  // start hands out weak pointers.
  auto controller = std::make_shared<AppUpdateController>(std::move(options));
  controller->start();
  return controller;
}

AppUpdateController::~AppUpdateController() = default;

void AppUpdateController::start() {
  const std::weak_ptr<AppUpdateController> weak = weak_from_this();
  // Created before the early return below, since cancelling and terminating use the gate even when
  // there is no updater. Its last callback withdraws the recovery intent first and the tunnel
  // preparation second.
  installationGate_ = std::make_shared<UpdateInstallationGate>(
      *options_.scheduler, options_.prepareInstallation, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->cancelRecoveryIntent();
        if (self->options_.cancelInstallationPreparation)
          self->options_.cancelInstallationPreparation();
      });
  options_.recordStart(QStringLiteral("appStarted"), std::nullopt, std::nullopt,
                       QStringLiteral("ok"));
  // The controller stays usable without an updater: status and build information still work, while
  // checks answer that updates are unavailable.
  if (!configuration_ || !options_.updaterFactory) return;

  UserDriverHooks hooks;
  // The stored-language function is captured on its own, so the dialog still gets a language after
  // the controller is gone.
  hooks.preference = [weak, stored = options_.storedLanguageTag]() -> std::optional<QString> {
    if (const auto self = weak.lock()) return self->dialogLanguageTag();
    return stored();
  };
  hooks.readyChoice = [weak](UpdaterChoice choice) {
    if (const auto self = weak.lock()) self->handleReadyChoice(choice);
  };
  hooks.delegate = this;
  std::shared_ptr<UserDriver> driver = options_.userDriverFactory(std::move(hooks));
  // The updater is built on the driver, so the driver must exist first; both are then handed to
  // one owner.
  std::unique_ptr<Updater> updater = options_.updaterFactory(*driver, *this);
  updaterController_ =
      std::make_unique<NuvrelUpdaterController>(std::move(driver), std::move(updater));
  // Started only after the member is set, so a callback made during the start finds the updater. A
  // failure is just logged, and the updater is kept.
  if (const std::optional<int> error = updaterController_->updater().start()) {
    options_.systemLog->write(QString::fromLatin1(kUpdaterStartFailed).arg(*error),
                              SystemLogLevel::kError);
  }
}

// ---- state ----

std::optional<QString> AppUpdateController::dialogLanguageTag() const {
  // A language set through setLocale wins over the stored one for as long as this controller
  // lives.
  if (presentationLanguage_) return updateDialogLanguageTag(*presentationLanguage_);
  return options_.storedLanguageTag();
}

std::optional<NuvrelBuildInfo> AppUpdateController::buildInfo() const {
  return updates::buildInfo(*options_.bundle, configuration_, options_.installation);
}

SkippedUpdateStore AppUpdateController::skippedStore() const {
  return SkippedUpdateStore(
      options_.defaults, configuration_ ? configuration_->channel : QStringLiteral("unconfigured"));
}

std::optional<ValueMap> AppUpdateController::skippedUpdate() {
  // Without defaults no skip can be stored, so none is reported.
  if (!options_.defaults) return std::nullopt;
  return skippedStore().current(buildInfo());
}

void AppUpdateController::clearSkippedUpdate() {
  if (options_.defaults) skippedStore().clear();
}

ValueMap AppUpdateController::addingAutomaticState(ValueMap map) const {
  bool allowed = false;
  bool enabled = false;
  if (updaterController_) {
    allowed = updaterController_->updater().allowsAutomaticUpdates();
    // Automatic downloading counts only while it is allowed: if the updater has it switched on but
    // disallows automatic updates, both values are false.
    enabled = allowed && updaterController_->updater().automaticallyDownloadsUpdates();
  }
  map.set("automaticUpdatesAllowed", allowed);
  map.set("automaticUpdatesEnabled", enabled);
  map.set("lifecycle", updateLifecycleName(updateLifecycle_).toStdString());
  return map;
}

ValueMap AppUpdateController::checkResult(const QString& outcome,
                                          const std::optional<ValueMap>& update) const {
  ValueMap map;
  map.set("outcome", outcome.toStdString());
  if (update) {
    // Only these two fields of the update record reach the client, and one that the record lacks
    // is left out.
    for (const char* key : {"version", "build"}) {
      if (const Value* value = update->find(key)) map.set(key, *value);
    }
  }
  return addingAutomaticState(std::move(map));
}

ValueMap AppUpdateController::statusMap() const {
  ValueMap map;
  map.set("available", configuration_.has_value());
  map.set("channel", configuration_ ? configuration_->channel.toStdString() : "unconfigured");
  return addingAutomaticState(std::move(map));
}

// True while a beginUpdate waits for its reply. A probe does not count, because it is answered at
// the end of the cycle and not by the user's choice.
bool AppUpdateController::answering() const { return pendingResult_ && !pendingCheckIsProbe_; }

void AppUpdateController::replyPending(const std::function<void(const MethodResult&)>& answer) {
  // The reply is taken out and all check state cleared before answering, so an answer that starts
  // a new check finds the controller idle and its fresh state is not wiped. With no reply waiting,
  // the state is still cleared.
  std::optional<MethodResult> result = std::exchange(pendingResult_, std::nullopt);
  pendingCheckResult_.reset();
  currentUpdate_.reset();
  pendingCheckIsProbe_ = false;
  if (result) answer(*result);
}

// By value: the prepared result it is often given is cleared before the answer goes out.
void AppUpdateController::replyPendingValue(ValueMap value) {
  replyPending([&](const MethodResult& result) { result.success(Value(value)); });
}

void AppUpdateController::replyPendingError(const char* code, const char* message) {
  replyPending([&](const MethodResult& result) { fail(result, code, message); });
}

ValueMap AppUpdateController::noUpdateResult() {
  // A stored skip explains why nothing was offered, so it is reported as "skipped" with its
  // version and build instead of "upToDate".
  if (const std::optional<ValueMap> skipped = skippedUpdate())
    return checkResult(QStringLiteral("skipped"), skipped);
  return checkResult(QStringLiteral("upToDate"), std::nullopt);
}

// ---- channel ----

void AppUpdateController::handle(const MethodCall& call, const MethodResult& result) {
  const std::string& method = call.method;
  if (method == "consumeUpdateRecovery") {
    if (!hasNoArguments(call)) return fail(result, kInvalidRequest, kInvalidRequestMessage);
    try {
      const std::optional<ValueMap> receipt =
          options_.recovery ? options_.recovery->consume() : std::nullopt;
      // Null tells the client that there is nothing to recover, either because there is no receipt
      // or because there is no recovery controller.
      result.success(receipt ? Value(*receipt) : Value());
    } catch (const AuthKeychainFailure& failure) {
      // Without a keychain nothing says whether an update left a connection to restore: the
      // answer says so, so the client can name the keychain rather than a failed restore.
      const bool noKeychain =
          failure.kind() == AuthKeychainFailure::Kind::kUnavailable && !failure.isStorageFull();
      // The cause is sent only when the keychain itself is unavailable. Full storage and the other
      // keychain failures get the bare code.
      result.error(kRecoveryUnavailable, std::nullopt,
                   noKeychain ? Value(ValueMap{{"cause", std::string(kKeychainCause)}}) : Value());
    } catch (const std::exception&) {
      fail(result, kRecoveryUnavailable, nullptr);
    }
    return;
  }
  if (method == "validateUpdateRecovery") return validateUpdateRecovery(call, result);
  if (method == "cancelUpdateRecovery") {
    if (!hasNoArguments(call)) return fail(result, kInvalidRequest, kInvalidRequestMessage);
    try {
      if (options_.recovery) options_.recovery->cancel();
      result.success();
    } catch (const std::exception&) {
      fail(result, kRecoveryUnavailable, nullptr);
    }
    return;
  }
  if (method == "setLocale") {
    const std::optional<UpdateDialogLanguage> language =
        call.arguments.isString()
            ? updateDialogLanguageNamed(QString::fromStdString(call.arguments.asString()))
            : std::nullopt;
    // Rejected before the member changes, so an unknown name leaves the earlier language in force.
    if (!language) return fail(result, kInvalidRequest, kInvalidRequestMessage);
    presentationLanguage_ = language;
    result.success();
    return;
  }
  if (method == "readStatus") {
    result.success(Value(statusMap()));
    return;
  }
  if (method == "readBuildInfo") {
    if (!hasNoArguments(call)) return fail(result, kBuildInfoInvalid, kBuildInfoInvalidMessage);
    const std::optional<NuvrelBuildInfo> info = buildInfo();
    result.success(info ? Value(info->channelValue()) : Value());
    return;
  }
  if (method == "openApplicationsFolder") {
    if (!hasNoArguments(call)) return fail(result, kBuildInfoInvalid, kBuildInfoInvalidMessage);
    const QUrl folder =
        QUrl::fromLocalFile(QDir::cleanPath(options_.installation.applicationsFolder));
    options_.opener->open(folder, [result](bool accepted) {
      if (accepted) {
        result.success(true);
      } else {
        fail(result, kInstallLocationUnavailable, kInstallLocationMessage);
      }
    });
    return;
  }
  if (method == "checkForUpdates") {
    if (!updaterController_) return fail(result, kUnavailable, kUnavailableMessage);
    // Answered before the check begins: the reply confirms the request and not its outcome.
    // Nothing is stored as pending, so this check sends no result over the channel.
    result.success();
    updaterController_->updater().checkForUpdates();
    return;
  }
  if (method == "probeForUpdates") {
    if (!hasNoArguments(call)) return fail(result, kInvalidRequest, kInvalidRequestMessage);
    return probeForUpdates(result);
  }
  if (method == "beginUpdate" || method == "recheckSkippedVersion") {
    if (!hasNoArguments(call)) return fail(result, kInvalidRequest, kInvalidRequestMessage);
    return beginUpdate(result);
  }
  result.notImplemented();
}

void AppUpdateController::validateUpdateRecovery(const MethodCall& call,
                                                 const MethodResult& result) {
  const Value& arguments = call.arguments;
  // Exactly three entries, so a map with the right three keys and one more is rejected.
  bool valid = arguments.isMap() && arguments.asMap().size() == 3;
  QString fingerprint, nodeId, mode;
  if (valid) {
    for (const auto& [key, value] : arguments.asMap()) {
      // All values must be strings before the lookups below, which read them as text without
      // testing again.
      if (!value.isString()) valid = false;
    }
  }
  if (valid) {
    const ValueMap& map = arguments.asMap();
    const Value* f = map.find("fingerprint");
    const Value* n = map.find("nodeId");
    const Value* m = map.find("mode");
    valid = f && n && m;
    if (valid) {
      fingerprint = QString::fromStdString(f->asString());
      nodeId = QString::fromStdString(n->asString());
      mode = QString::fromStdString(m->asString());
      valid = isFingerprint(fingerprint) && isCanonicalUuid(nodeId) &&
              (mode == QLatin1String("ai") || mode == QLatin1String("full"));
    }
  }
  if (!valid) return fail(result, kInvalidRequest, kInvalidRequestMessage);
  // A host that cannot observe recovery answers false, which is a valid reply and not an error.
  if (!options_.observeRecoveryAllowed) {
    result.success(false);
    return;
  }
  const std::weak_ptr<AppUpdateController> weak = weak_from_this();
  options_.observeRecoveryAllowed([weak, result, fingerprint, nodeId, mode](bool allowed) {
    if (!allowed) {
      result.success(false);
      return;
    }
    const auto self = weak.lock();
    // The hook may answer after the controller has gone, so both are tested again here.
    if (!self || !self->options_.recovery) {
      result.success(false);
      return;
    }
    try {
      // The fingerprint is computed from the current context, after the hook has allowed it. A
      // missing context or one that has changed since gives false; only an exception becomes an
      // error.
      const auto context = self->options_.recovery->contextFingerprint(nodeId, mode);
      result.success(context.has_value() && context->fingerprint == fingerprint);
    } catch (const std::exception&) {
      fail(result, kRecoveryUnavailable, nullptr);
    }
  });
}

void AppUpdateController::probeForUpdates(const MethodResult& result) {
  if (!updaterController_) return fail(result, kUnavailable, kUnavailableMessage);
  // One check at a time: a second one would overwrite the reply that is still waiting.
  if (pendingResult_ || updaterController_->updater().sessionInProgress())
    return fail(result, kBusy, kBusyMessage);
  // Set before the check starts, because the updater may call back during that call and its
  // callbacks read these fields.
  pendingResult_ = result;
  pendingCheckIsProbe_ = true;
  pendingCheckResult_.reset();
  currentUpdate_.reset();
  updaterController_->updater().checkForUpdateInformation();
}

void AppUpdateController::beginUpdate(const MethodResult& result) {
  // An installation held from an earlier relaunch request is prepared again instead of checking
  // anew. This is the retry after a failed preparation; the waiting check reply is not involved.
  if (pendingInstallation_) {
    if (preparingInstallation_) return fail(result, kBusy, kBusyMessage);
    const std::weak_ptr<AppUpdateController> weak = weak_from_this();
    beginInstallationPreparation(pendingInstallation_->targetBuild, [weak, result](bool ready) {
      if (const auto self = weak.lock()) self->completeBeginUpdate(ready, result);
    });
    return;
  }
  if (!updaterController_) return fail(result, kUnavailable, kUnavailableMessage);
  // Stricter than a pending reply alone: the updater itself must also be able to take a
  // user-visible check.
  if (pendingResult_ || !updaterController_->updater().canCheckForUpdates())
    return fail(result, kBusy, kBusyMessage);
  pendingResult_ = result;
  pendingCheckIsProbe_ = false;
  pendingCheckResult_.reset();
  currentUpdate_.reset();
  updaterController_->updater().checkForUpdates();
}

void AppUpdateController::completeBeginUpdate(bool ready, const MethodResult& result) {
  if (ready) {
    // The version and build come from the last update record; if that was cleared, the reply has
    // the outcome without them.
    result.success(Value(checkResult(QStringLiteral("updateAvailable"), currentUpdate_)));
  } else {
    fail(result, kPreparationFailed, kPreparationFailedMessage);
  }
}

// ---- updater callbacks ----

void AppUpdateController::didFindValidUpdate(const UpdateItem& item) {
  currentUpdate_ = item.record();
  updateLifecycle_ = NuvrelUpdateLifecycle::kAvailable;
  // A newly offered update makes an earlier skip obsolete. If the user skips this one too,
  // userDidMakeChoice stores it again.
  clearSkippedUpdate();
  if (pendingResult_ && pendingCheckIsProbe_)
    pendingCheckResult_ = checkResult(QStringLiteral("updateAvailable"), currentUpdate_);
}

void AppUpdateController::didNotFindUpdate(const UpdaterError&) {
  // With nobody waiting, the lifecycle is left for the end of the cycle to settle.
  if (!pendingResult_) return;
  updateLifecycle_ = NuvrelUpdateLifecycle::kIdle;
  // Held back until didFinishUpdateCycle, so the client hears once the updater's cycle is over.
  pendingCheckResult_ = noUpdateResult();
}

void AppUpdateController::userDidMakeChoice(UpdaterChoice choice, const UpdateItem& item,
                                            UpdateStage stage) {
  // Taken before the branches change any state; it decides whether this choice also answers a
  // waiting beginUpdate.
  const bool answer = answering();
  const ValueMap record = item.record();
  switch (choice) {
    case UpdaterChoice::kDismiss:
      // Putting off an update that is already downloaded leaves it ready to install, while one
      // dismissed before the download goes back to merely available.
      updateLifecycle_ = stage == UpdateStage::kDownloaded || stage == UpdateStage::kInstalling
                             ? NuvrelUpdateLifecycle::kReadyToInstall
                             : NuvrelUpdateLifecycle::kAvailable;
      cancelPendingInstallation();
      // An installation already under way has to pass the gate when the application quits, which
      // this flag brings about in prepareForTermination.
      if (stage == UpdateStage::kInstalling) hasDeferredInstallation_ = true;
      immediateUpdateChosen_ = false;
      cancelRecoveryIntent();
      if (answer) replyPendingValue(checkResult(QStringLiteral("remindedLater"), record));
      return;
    case UpdaterChoice::kInstall:
      switch (stage) {
        case UpdateStage::kNotDownloaded:
          updateLifecycle_ = NuvrelUpdateLifecycle::kDownloading;
          break;
        case UpdateStage::kDownloaded:
        case UpdateStage::kInstalling:
          updateLifecycle_ = NuvrelUpdateLifecycle::kReadyToInstall;
          break;
        default:
          updateLifecycle_ = NuvrelUpdateLifecycle::kAvailable;
      }
      // Handed to the recovery controller when the preparation begins, to tell an update the user
      // wants now from one that was put off.
      immediateUpdateChosen_ = true;
      hasDeferredInstallation_ = false;
      clearSkippedUpdate();
      // The waiting call is answered at the choice, before any download or preparation has
      // finished.
      if (answer) replyPendingValue(checkResult(QStringLiteral("updateAvailable"), record));
      return;
    case UpdaterChoice::kSkip:
      updateLifecycle_ = NuvrelUpdateLifecycle::kIdle;
      cancelPendingInstallation();
      hasDeferredInstallation_ = false;
      immediateUpdateChosen_ = false;
      cancelRecoveryIntent();
      // Stored so that later checks which find nothing can report this version as skipped.
      if (options_.defaults) skippedStore().record(record);
      if (answer) replyPendingValue(checkResult(QStringLiteral("skipped"), record));
      return;
  }
  // Reached for a choice outside the three: the update stays available, and a waiting call gets an
  // error.
  updateLifecycle_ = NuvrelUpdateLifecycle::kAvailable;
  if (answer) replyPendingError(kChoiceUnknown, kChoiceUnknownMessage);
}

void AppUpdateController::willDownloadUpdate(const UpdateItem& item) {
  currentUpdate_ = item.record();
  updateLifecycle_ = NuvrelUpdateLifecycle::kDownloading;
}

void AppUpdateController::didDownloadUpdate(const UpdateItem& item) {
  currentUpdate_ = item.record();
  updateLifecycle_ = NuvrelUpdateLifecycle::kReadyToInstall;
}

void AppUpdateController::didExtractUpdate(const UpdateItem& item) {
  currentUpdate_ = item.record();
  // From here on a quit goes through the installation gate, unless a later choice or error clears
  // the flag.
  hasDeferredInstallation_ = true;
}

void AppUpdateController::didFinishUpdateCycle(UpdateCheck,
                                               const std::optional<UpdaterError>& error) {
  // Finding no update also arrives as an error, so the state is reset for both kinds before they
  // are told apart. For an up-to-date probe, didNotFindUpdate has prepared "upToDate", isNoUpdate
  // is true, and that prepared result is sent below.
  if (error) {
    cancelPendingInstallation();
    hasDeferredInstallation_ = false;
    immediateUpdateChosen_ = false;
    cancelRecoveryIntent();
    updateLifecycle_ = NuvrelUpdateLifecycle::kIdle;
    currentUpdate_.reset();
    if (!pendingResult_) return;
    // A real failure takes precedence over a result prepared earlier in the same cycle.
    if (!error->isNoUpdate()) return replyPendingError(kCheckFailed, kCheckFailedMessage);
  } else if (!pendingResult_) {
    return;
  }
  if (pendingCheckResult_) return replyPendingValue(*pendingCheckResult_);
  // No callback prepared a result although the cycle ended, so it counts as having found nothing.
  updateLifecycle_ = NuvrelUpdateLifecycle::kIdle;
  replyPendingValue(noUpdateResult());
}

void AppUpdateController::willRelaunch() {
  if (options_.recovery) options_.recovery->markRelaunching();
}

QString AppUpdateController::releaseNotesText(const QString& plainNotes, const UpdateItem&) {
  return releaseNotesWithNotice(plainNotes, updateDialogLanguage(options_.storedLanguageTag()));
}

// ---- installation ----

bool AppUpdateController::cancelRecoveryIntent() {
  // Nothing to withdraw counts as success. The result matters to prepareForTermination, which
  // refuses to quit on false; the other callers go on regardless.
  if (!options_.recovery) return true;
  try {
    options_.recovery->cancel();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool AppUpdateController::shouldPostponeRelaunch(const UpdateItem& item,
                                                 std::function<void()> resume) {
  hasDeferredInstallation_ = false;
  // A preparation is already running for the held installation. It keeps its own resume callback,
  // and this request is just postponed.
  if (preparingInstallation_) return true;
  // Held before the preparation begins, because installationReady takes the resume callback from
  // here. No channel call waits for this preparation, hence the empty completion.
  pendingInstallation_ = HeldInstallation{item.version, std::move(resume)};
  beginInstallationPreparation(item.version, [](bool) {});
  return true;
}

void AppUpdateController::beginInstallationPreparation(const QString& targetBuild,
                                                       Completion completion) {
  preparingInstallation_ = true;
  // Copied into both callbacks. If it is 4 here and a cancellation raises it to 5, a callback
  // still carrying 4 is ignored.
  const std::int64_t generation = installationGeneration_;
  if (options_.recovery) options_.recovery->noteChosenUpdate(targetBuild, immediateUpdateChosen_);
  const std::weak_ptr<AppUpdateController> weak = weak_from_this();
  installationGate_->begin(
      [weak, generation, completion] {
        if (const auto self = weak.lock()) self->installationReady(generation, completion);
      },
      [weak, generation, completion] {
        if (const auto self = weak.lock()) self->installationNotReady(generation, completion);
      });
}

void AppUpdateController::installationReady(std::int64_t generation, const Completion& completion) {
  // A cancelled preparation must neither resume the installation nor reset the flag of a newer
  // preparation.
  if (generation != installationGeneration_) return;
  preparingInstallation_ = false;
  // The stored intent must move from armed to installed before the installation resumes. If the
  // move fails or throws, intent and tunnel preparation are withdrawn, but the installation stays
  // held so that beginUpdate can try again.
  if (options_.recovery && options_.recovery->operation()) {
    bool advanced = false;
    try {
      advanced = options_.recovery->intent().transition(*options_.recovery->operation(),
                                                        AppUpdateRecoveryIntent::Phase::kArmed,
                                                        AppUpdateRecoveryIntent::Phase::kInstalled);
    } catch (const std::exception&) {
      advanced = false;
    }
    if (!advanced) {
      cancelRecoveryIntent();
      if (options_.cancelInstallationPreparation) options_.cancelInstallationPreparation();
      completion(false);
      return;
    }
  }
  // Taken out before any callback runs, so the resume callback can be used once only. The
  // completion goes first, which lets a waiting client get its answer before the installation
  // continues.
  std::optional<HeldInstallation> held = std::exchange(pendingInstallation_, std::nullopt);
  completion(true);
  if (held && held->resume) held->resume();
}

void AppUpdateController::installationNotReady(std::int64_t generation,
                                               const Completion& completion) {
  if (generation != installationGeneration_) return;
  preparingInstallation_ = false;
  // The held installation is kept on purpose: the next beginUpdate finds it and repeats the
  // preparation without a new check.
  completion(false);
}

void AppUpdateController::cancelPendingInstallation() {
  // An overflow would let a stale preparation answer again; stop instead.
  if (installationGeneration_ == std::numeric_limits<std::int64_t>::max()) std::abort();
  // Raised before the gate is cancelled, so callbacks of the old preparation are already stale if
  // the cancellation sets them off. The held resume callback is then dropped uncalled.
  ++installationGeneration_;
  pendingInstallation_.reset();
  preparingInstallation_ = false;
  installationGate_->cancel();
  cancelRecoveryIntent();
}

bool AppUpdateController::willInstallOnQuit(const UpdateItem&, std::function<void()>) {
  // The cancellation below leaves this flag alone, so the quit that follows still goes through the
  // gate in prepareForTermination. The callback passed in is not kept.
  hasDeferredInstallation_ = true;
  cancelPendingInstallation();
  immediateUpdateChosen_ = false;
  cancelRecoveryIntent();
  return false;
}

// Choices from the driver's ready prompt. Unlike userDidMakeChoice this answers no waiting call
// and stores no skip; it just sets what a later relaunch or quit will do.
void AppUpdateController::handleReadyChoice(UpdaterChoice choice) {
  switch (choice) {
    case UpdaterChoice::kSkip:
      cancelPendingInstallation();
      hasDeferredInstallation_ = false;
      immediateUpdateChosen_ = false;
      updateLifecycle_ = NuvrelUpdateLifecycle::kIdle;
      currentUpdate_.reset();
      return;
    case UpdaterChoice::kInstall:
      hasDeferredInstallation_ = false;
      immediateUpdateChosen_ = true;
      updateLifecycle_ = NuvrelUpdateLifecycle::kReadyToInstall;
      return;
    case UpdaterChoice::kDismiss:
      cancelPendingInstallation();
      // The update remains ready, and the flag makes the next quit run the preparation first.
      hasDeferredInstallation_ = true;
      immediateUpdateChosen_ = false;
      updateLifecycle_ = NuvrelUpdateLifecycle::kReadyToInstall;
      return;
  }
}

void AppUpdateController::prepareForTermination(std::function<void(Reply)> reply) {
  // Quitting is refused while a preparation runs, since its outcome still decides whether the held
  // installation resumes.
  if (preparingInstallation_) return reply(Reply::kCancel);
  if (!hasDeferredInstallation_ && !pendingInstallation_) return reply(Reply::kTerminate);
  hasDeferredInstallation_ = false;
  // An installation at quit must not leave an intent to restore the connection. If it cannot be
  // withdrawn, the flag is put back and the quit refused, so the next attempt takes this path
  // again.
  if (!cancelRecoveryIntent()) {
    hasDeferredInstallation_ = true;
    return reply(Reply::kCancel);
  }
  const std::weak_ptr<AppUpdateController> weak = weak_from_this();
  // The quit waits for the gate's answer. Both callbacks reply even when the controller has gone;
  // a failed preparation also restores the flag, so the next quit tries again.
  installationGate_->begin([reply] { reply(Reply::kTerminate); },
                           [weak, reply] {
                             if (const auto self = weak.lock())
                               self->hasDeferredInstallation_ = true;
                             reply(Reply::kCancel);
                           });
}

}  // namespace nuvrel::host
