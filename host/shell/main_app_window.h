#pragma once

#include <QMainWindow>
#include <QSettings>
#include <QString>
#include <memory>

#include "embedder/binary_messenger.h"
#include "embedder/plugin_registry.h"

namespace nuvrel::host {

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
  };

  explicit MainAppWindow(Options options, QWidget* parent = nullptr);
  ~MainAppWindow() override;

  // Loads the UI application from `libraryPath` into the content; throws AppLoadError.
  void loadApplication(const QString& libraryPath);

  QWidget* content() const { return content_; }
  BinaryMessenger& messenger() { return messenger_->host(); }
  PluginRegistry& plugins() { return *plugins_; }

  static QString titleFor(const QString& applicationId);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void configureAppearance();
  void registerPlugins();

  Options options_;
  QWidget* content_;
  std::unique_ptr<InProcessMessenger> messenger_;
  std::unique_ptr<PluginRegistry> plugins_;
};

}  // namespace nuvrel::host
