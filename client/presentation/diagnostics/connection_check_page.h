#pragma once

#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QUrl>
#include <QWidget>
#include <any>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "client/diagnostics/connection_check_report.h"
#include "client/presentation/widgets/sheet_host.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;

namespace nuvrel::app {

class ManualConnectionCheck;
class ViewScope;

// What the page drives of the connection state holder's rebuild: an opaque context it only
// holds and hands back (an empty one is none). The composition adapts TunnelControlCubit.
class ConnectionCheckRebuilds {
 public:
  using Context = std::any;
  virtual ~ConnectionCheckRebuilds() = default;
  virtual Future<Context> captureRebuildContext() = 0;
  virtual bool isRebuildContextCurrent(const Context& context) const = 0;
  virtual Future<bool> rebuildConnection(Context context) = 0;
  virtual Future<Context> retryRebuildContext(Context context) = 0;
  virtual void cancelConnectionRebuild() = 0;
  // Called on every state of the holder.
  [[nodiscard]] virtual Subscription stream(std::function<void()> onChange) = 0;
};

struct ConnectionCheckPageInputs {
  ManualConnectionCheck* check = nullptr;
  ConnectionCheckRebuilds* rebuilds = nullptr;
  // Opens a website outside the application (the external-URL launcher); true when opened.
  std::function<Future<bool>(QUrl)> openWebsite;
};

// Runs the manual check as soon as it opens and shows its report in plain language, with a
// rebuild offer for a broken path and links to the AI websites. A whole page on the sheet host
// that cannot be dismissed while it is busy.
class ConnectionCheckPage final : public QWidget, public SheetContent {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "connection-check-dialog";
  static constexpr std::chrono::milliseconds kCaptureLimit{2000};
  static constexpr std::chrono::milliseconds kOpenLimit{5000};

  ConnectionCheckPage(ViewScope& scope, ConnectionCheckPageInputs inputs,
                      QWidget* parent = nullptr);
  ~ConnectionCheckPage() override;

  int sheetHeight(int available) const override;
  bool busy() const noexcept { return busy_; }
  bool rebuildOffered() const;

  // Presents a page on the scope's sheet host.
  static ConnectionCheckPage* open(ViewScope& scope, ConnectionCheckPageInputs inputs);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void run();
  void rebuild();
  void cancelRebuild();
  void openWebsite(const QString& target, const QUrl& uri);
  void render();
  QWidget* resultRow(const QString& target, const QString& title,
                     const ConnectionCheckResult& result);
  QWidget* pathBlock();
  QWidget* locationPanel();
  QWidget* sitesPanel();
  void announce(const QString& text, QWidget* source = nullptr);

  ViewScope& scope_;
  ConnectionCheckPageInputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription subscription_;

  bool busy_ = false;
  bool failed_ = false;
  bool rebuilding_ = false;
  bool rebuildFailed_ = false;
  bool rebuildCancelled_ = false;
  std::any rebuildContext_;
  std::optional<ConnectionCheckReport> report_;
  // Tells one stored report from the next, also when two are equal.
  int reportGeneration_ = 0;
  std::optional<QString> openingTarget_;
  QSet<QString> launchFailures_;

  QLabel* title_;
  QScrollArea* scroll_;
  QWidget* body_ = nullptr;
  QHBoxLayout* buttons_;
};

// The first row of the settings sheet's support section: opens the connection check page.
class ManualConnectionCheckTile final : public QPushButton {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "check-connection";

  ManualConnectionCheckTile(ViewScope& scope, ConnectionCheckPageInputs inputs,
                            QWidget* parent = nullptr);

 private:
  void retranslate();

  ViewScope& scope_;
  ConnectionCheckPageInputs inputs_;
  QLabel* title_;
  QLabel* subtitle_;
};

}  // namespace nuvrel::app
