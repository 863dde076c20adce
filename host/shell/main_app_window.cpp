#include "host/shell/main_app_window.h"

#include <QEvent>
#include <QPalette>
#include <QStyle>

#include "base/failure.h"
#include "embedder/app_loader.h"
#include "embedder/preferences_store_plugin.h"
#include "host/policy/policy_verification_controller.h"
#include "host/secure_storage/policy_activation_state.h"
#include "host/secure_storage/policy_storage_channel_handler.h"
#include "host/secure_storage/system_keychain_data_store.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::host {

MainAppWindow::MainAppWindow(Options options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      content_(new QWidget(this)),
      messenger_(std::make_unique<InProcessMessenger>()),
      plugins_(std::make_unique<PluginRegistry>(messenger_->host())) {
  content_->setObjectName(QStringLiteral("content"));
  setCentralWidget(content_);
  configureAppearance();
  registerPlugins();
  registerChannels();
}

MainAppWindow::~MainAppWindow() = default;

QString MainAppWindow::titleFor(const QString& applicationId) {
  const QString staging = QLatin1String(build::kStagingApplicationId);
  const bool isStaging =
      applicationId == staging || applicationId == staging + QStringLiteral(".tunnel");
  return isStaging ? QStringLiteral("Nuvrel Staging") : QStringLiteral("Nuvrel");
}

void MainAppWindow::configureAppearance() {
  setWindowTitle(titleFor(options_.applicationId));

  // Light whatever the desktop theme says, on a white background.
  QPalette light = style()->standardPalette();
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Base, Qt::white);
  setPalette(light);
  setAutoFillBackground(true);
  content_->setAutoFillBackground(true);

  // Fixed width, growing height only.
  content_->setMinimumSize(kContentWidth, kMinimumContentHeight);
  content_->setMaximumSize(kContentWidth, QWIDGETSIZE_MAX);
  setMinimumSize(kContentWidth, kMinimumContentHeight);
  setMaximumSize(kContentWidth, QWIDGETSIZE_MAX);
  resize(kContentWidth, kMinimumContentHeight);
  setWindowFlag(Qt::WindowFullscreenButtonHint, false);
}

void MainAppWindow::registerPlugins() {
  plugins_->registerPlugin(PreferencesStorePlugin::kName,
                           std::make_unique<PreferencesStorePlugin>(options_.defaults));
}

void MainAppWindow::registerChannels() {
  // Policy storage before policy verification; the other channels join in this order as
  // their controllers are built.
  if (!options_.keychain)
    throw ArgumentError(QStringLiteral("keychain"), QStringLiteral("is required"));
  policyController_ =
      std::make_unique<PolicyKeychainController>(std::make_shared<const PolicyKeychainService>(
          SystemKeychainDataStore::policyStore(options_.keychain, options_.bundle)));
  policyController_->registerOn(messenger_->host());

  policyVerificationController_ =
      std::make_unique<PolicyVerificationController>(PolicyVerificationService::standard());
  policyVerificationController_->attach(messenger_->host());
}

void MainAppWindow::loadApplication(const QString& libraryPath) {
  AppLoader(libraryPath).run(messenger_->app(), *content_, *plugins_);
}

void MainAppWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowFullScreen))
    setWindowState(windowState() & ~Qt::WindowFullScreen);
}

}  // namespace nuvrel::host
