#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/value.h"

namespace nuvrel::host {

// The updater stand-in's vocabulary, shaped by what the update controller and its user driver
// call: an item offered by the feed, the user's choice, the item's stage, and errors.

enum class UpdaterChoice : int { kSkip = 0, kInstall = 1, kDismiss = 2 };
enum class UpdateStage : int { kNotDownloaded = 0, kDownloaded = 1, kInstalling = 2 };
enum class UpdateCheck { kUpdates, kUpdateInformation };

struct UpdaterError {
  static constexpr const char* kDomain = "NuvrelUpdater";
  // The feed offers nothing newer: a cycle that ends with it ends like one without an error.
  static constexpr int kNoUpdate = 1001;
  // A check asked of an updater that never started.
  static constexpr int kNotStarted = 1002;
  static constexpr int kInvalidFeed = 1003;
  static constexpr int kDownloadFailed = 1004;
  static constexpr int kSignatureInvalid = 1005;
  static constexpr int kArchiveInvalid = 1006;
  static constexpr int kInstallFailed = 1007;
  static constexpr int kInvalidConfiguration = 1008;

  QString domain = QLatin1String(kDomain);
  int code = 0;
  QString description;

  bool isNoUpdate() const { return domain == QLatin1String(kDomain) && code == kNoUpdate; }
};

struct UpdateEnclosure {
  QUrl url;
  std::uint64_t length = 0;
  // Ed25519 signature of the whole archive, strict base64; none for an unsigned item.
  std::optional<QString> signature;
  friend bool operator==(const UpdateEnclosure&, const UpdateEnclosure&) = default;
};

struct UpdateItem {
  QString displayVersion;
  // The build.
  QString version;
  std::optional<QString> description;
  std::optional<QString> descriptionFormat;
  std::optional<QUrl> releaseNotesURL;
  bool critical = false;
  bool informationOnly = false;
  std::optional<QUrl> informationURL;
  std::optional<UpdateEnclosure> enclosure;

  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
  // {version: display version, build: version}.
  ValueMap record() const {
    return ValueMap{{"version", displayVersion.toStdString()}, {"build", version.toStdString()}};
  }
};

struct UpdateState {
  UpdateStage stage = UpdateStage::kNotDownloaded;
  bool userInitiated = false;
};

// The updater's callbacks to its owner, on the main thread.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual void didFindValidUpdate(const UpdateItem& item) = 0;
  virtual void didNotFindUpdate(const UpdaterError& error) = 0;
  virtual void userDidMakeChoice(UpdaterChoice choice, const UpdateItem& item,
                                 UpdateStage stage) = 0;
  virtual void willDownloadUpdate(const UpdateItem& item) = 0;
  virtual void didDownloadUpdate(const UpdateItem& item) = 0;
  virtual void didExtractUpdate(const UpdateItem& item) = 0;
  virtual void didFinishUpdateCycle(UpdateCheck check,
                                    const std::optional<UpdaterError>& error) = 0;
  // True holds installing and relaunching until `resume` runs (at most once).
  virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> resume) = 0;
  // True when the owner installs at once with `immediate`; false waits for the quit.
  virtual bool willInstallOnQuit(const UpdateItem& item, std::function<void()> immediate) = 0;
  virtual void willRelaunch() = 0;
};

// How the updater asks the user and reports progress. Every reply is answered at most once;
// a reply superseded by a new prompt or a dismissal becomes inert, and the updater never
// waits for it.
class UserDriver {
 public:
  using Reply = std::function<void(UpdaterChoice)>;
  using Action = std::function<void()>;

  virtual ~UserDriver() = default;
  virtual void showUpdateFound(const UpdateItem& item, const UpdateState& state, Reply reply) = 0;
  virtual void showUpdateReleaseNotes(const QByteArray& data, const QString& mimeType) = 0;
  virtual void showReadyToInstallAndRelaunch(Reply reply) = 0;
  virtual void showUserInitiatedUpdateCheck(Action cancel) = 0;
  virtual void showDownloadInitiated(Action cancel) = 0;
  virtual void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) = 0;
  virtual void showDownloadDidReceiveData(std::uint64_t length) = 0;
  virtual void showDownloadDidStartExtractingUpdate() = 0;
  virtual void showExtractionReceivedProgress(double progress) = 0;
  virtual void showInstallingUpdate(bool applicationTerminated,
                                    Action retryTerminatingApplication) = 0;
  virtual void showUpdaterError(const UpdaterError& error, Action acknowledgement) = 0;
  virtual void showUpdateNotFound(const UpdaterError& error, Action acknowledgement) = 0;
  virtual void showUpdateInstalledAndRelaunched(bool relaunched, Action acknowledgement) = 0;
  virtual void showUpdateInFocus() = 0;
  virtual void dismissUpdateInstallation() = 0;
};

// The release-notes hook of the standard driver.
class StandardUserDriverDelegate {
 public:
  virtual ~StandardUserDriverDelegate() = default;
  // The text shown for the item's notes.
  virtual QString releaseNotesText(const QString& plainNotes, const UpdateItem& item) = 0;
};

// The stand-in's own driver shows no window: prompts are answered "dismiss", reports are
// acknowledged at once. Drivers that show windows override what they show.
class StandardUserDriver : public UserDriver {
 public:
  explicit StandardUserDriver(StandardUserDriverDelegate* delegate = nullptr)
      : delegate_(delegate) {}

  void showUpdateFound(const UpdateItem&, const UpdateState&, Reply reply) override {
    reply(UpdaterChoice::kDismiss);
  }
  void showUpdateReleaseNotes(const QByteArray&, const QString&) override {}
  void showReadyToInstallAndRelaunch(Reply reply) override { reply(UpdaterChoice::kDismiss); }
  void showUserInitiatedUpdateCheck(Action) override {}
  void showDownloadInitiated(Action) override {}
  void showDownloadDidReceiveExpectedContentLength(std::uint64_t) override {}
  void showDownloadDidReceiveData(std::uint64_t) override {}
  void showDownloadDidStartExtractingUpdate() override {}
  void showExtractionReceivedProgress(double) override {}
  void showInstallingUpdate(bool, Action) override {}
  void showUpdaterError(const UpdaterError&, Action acknowledgement) override { acknowledgement(); }
  void showUpdateNotFound(const UpdaterError&, Action acknowledgement) override {
    acknowledgement();
  }
  void showUpdateInstalledAndRelaunched(bool, Action acknowledgement) override {
    acknowledgement();
  }
  void showUpdateInFocus() override {}
  void dismissUpdateInstallation() override {}

 protected:
  StandardUserDriverDelegate* standardDelegate() const { return delegate_; }

 private:
  StandardUserDriverDelegate* delegate_;
};

// The updater itself.
class Updater {
 public:
  virtual ~Updater() = default;
  // None on success, else the error's code. A check of an unstarted updater ends its cycle at
  // once with UpdaterError::kNotStarted.
  virtual std::optional<int> start() = 0;
  // With the user driver's windows.
  virtual void checkForUpdates() = 0;
  // Silent: no window; the delegate hears found / not found and the end of the cycle.
  virtual void checkForUpdateInformation() = 0;
  virtual bool canCheckForUpdates() const = 0;
  virtual bool sessionInProgress() const = 0;
  virtual bool allowsAutomaticUpdates() const = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
};

// Makes the updater over a driver and a delegate, both of which outlive it.
using UpdaterFactory =
    std::function<std::unique_ptr<Updater>(UserDriver& driver, UpdaterDelegate& delegate)>;

}  // namespace nuvrel::host
