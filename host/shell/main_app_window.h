#pragma once

#include <QMainWindow>
#include <QSettings>
#include <QString>
#include <memory>

#include "embedder/binary_messenger.h"
#include "embedder/plugin_registry.h"
#include "host/platform/bundle_info.h"
#include "host/platform/keychain.h"

namespace nuvrel::host {

class PolicyKeychainController;
class PolicyVerificationController;

// The one main window of the host: runs the UI application in its content and owns the
// embedder's messenger and plug-ins for the life of the process.
class MainAppWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kContentWidth = 720;
  static constexpr int kMinimumContentHeight = 600;

  struct Options {
    // Selects the staging title.
    QString applicationId;
    // The user defaults that back the UI application's preferences store.
    std::shared_ptr<QSettings> defaults;
    // The keychain behind the host's secure stores.
    std::shared_ptr<Keychain> keychain;
    // The bundle whose identifier picks the keychain services (staging or production).
    std::shared_ptr<const BundleInfoSource> bundle = std::make_shared<RunningBundleInfoSource>();
  };

  explicit MainAppWindow(Options options, QWidget* parent = nullptr);
  ~MainAppWindow() override;

  // Loads the UI application from `libraryPath` into the content; throws AppLoadError.
  void loadApplication(const QString& libraryPath);

  QWidget* content() const { return content_; }
  BinaryMessenger& messenger() { return messenger_->host(); }
  // The side the UI application is given when it loads.
  BinaryMessenger& appMessenger() { return messenger_->app(); }
  PluginRegistry& plugins() { return *plugins_; }

  static QString titleFor(const QString& applicationId);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void configureAppearance();
  void registerPlugins();
  void registerChannels();

  Options options_;
  QWidget* content_;
  std::unique_ptr<InProcessMessenger> messenger_;
  std::unique_ptr<PluginRegistry> plugins_;
  // Kept for the life of the window: each channel's handler refers to its controller.
  std::unique_ptr<PolicyKeychainController> policyController_;
  std::unique_ptr<PolicyVerificationController> policyVerificationController_;
};

}  // namespace nuvrel::host
