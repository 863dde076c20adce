#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/platform/desktop/url_opener.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/updater/updater.h"
#include "host/updates/update_windows.h"

namespace nuvrel::host {

// The updater's user driver with the host's own windows, in the language the UI chose, picked
// anew for each window. At most one dialog and one status window exist; replacing either
// never answers it. Main thread.
class LocalizedUpdateUserDriver final
    : public StandardUserDriver,
      public std::enable_shared_from_this<LocalizedUpdateUserDriver> {
 public:
  struct Options {
    std::shared_ptr<const BundleInfoSource> appBundle;
    std::function<std::optional<QString>()> preference;
    std::function<void(UpdaterChoice)> readyChoice;
    StandardUserDriverDelegate* delegate = nullptr;
    // Opens an information address in the browser.
    std::shared_ptr<UrlOpener> opener;
    // Brings the main window to the front (raise, activateWindow).
    std::function<void()> bringToFront;
  };

  explicit LocalizedUpdateUserDriver(Options options);
  ~LocalizedUpdateUserDriver() override;

  void showUpdateFound(const UpdateItem& item, const UpdateState& state, Reply reply) override;
  void showUpdateReleaseNotes(const QByteArray& data, const QString& mimeType) override;
  void showReadyToInstallAndRelaunch(Reply reply) override;
  void showUserInitiatedUpdateCheck(Action cancel) override;
  void showDownloadInitiated(Action cancel) override;
  void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) override;
  void showDownloadDidReceiveData(std::uint64_t length) override;
  void showDownloadDidStartExtractingUpdate() override;
  void showExtractionReceivedProgress(double progress) override;
  void showInstallingUpdate(bool applicationTerminated,
                            Action retryTerminatingApplication) override;
  void showUpdaterError(const UpdaterError& error, Action acknowledgement) override;
  void showUpdateNotFound(const UpdaterError& error, Action acknowledgement) override;
  void showUpdateInstalledAndRelaunched(bool relaunched, Action acknowledgement) override;
  void showUpdateInFocus() override;
  void dismissUpdateInstallation() override;

  UpdateDialogController* dialog() const { return dialog_.get(); }
  UpdateStatusController* status() const { return status_.get(); }
  bool hasPrompt() const { return prompt_.has_value(); }
  std::uint64_t receivedLength() const { return receivedLength_; }

  // UTF-8, else UTF-16 (a byte-order mark decides, little-endian without one), else empty.
  static QString decodeReleaseNotes(const QByteArray& data);

 private:
  struct Prompt {
    UpdateItem item;
    bool ready = false;
    std::function<void(UpdaterChoice)> onChoice;
    Reply reply;
  };

  UpdateDialogLanguage language() const;
  QString currentVersion() const;
  void closeDialog();
  void closeStatus();
  void showDialog(const UpdateItem& item, const QString& notes, bool ready, bool installPrompt,
                  std::function<void(UpdaterChoice)> onChoice, Reply reply);
  void openStatus(UpdateText title, const QString& message, std::optional<UpdateText> button,
                  bool showsProgress, Action action, bool dismissible);
  void showProgressOfDownload();
  // Hides the status window first, then runs the updater's function.
  Action closingThen(Action then);

  Options options_;
  std::unique_ptr<UpdateDialogController> dialog_;
  std::optional<UpdateItem> update_;
  std::optional<Prompt> prompt_;
  std::unique_ptr<UpdateStatusController> status_;
  std::uint64_t expectedLength_ = 0;
  std::uint64_t receivedLength_ = 0;
};

}  // namespace nuvrel::host
