#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "client/l10n/app_localizations.h"
#include "client/presentation/connection/connection_views.h"
#include "client/presentation/policy/connection_action_policy.h"

class QVBoxLayout;

namespace nuvrel::app {

class MacosExtensionSetupPrompt;
class Spinner;
class ViewScope;

// What the connection section hands the page, derived from the account-side states.
struct TunnelPageInputs {
  view::RoutingCatalogHolder* routingCatalog = nullptr;
  std::function<void()> loadRoutingCatalog{};
  // The server-choosing view under the power button (the page takes it over), or none.
  QWidget* nodePicker = nullptr;
  std::function<void()> onManageRouting{};
  std::optional<view::CustomerUsage> usage{};
  bool usageKnown = false;
  bool fullModeAllowed = false;
  std::vector<view::AssignedServer> assignedServers{};
  bool detailsSyncing = false;
  std::function<void()> onOpenUsage{};
  bool showUsage = false;
  bool usageRefreshing = false;
  bool usageFailed = false;
  bool signedOut = false;
  std::function<void()> onSignIn{};
  // Signed in, once the service refused this device's session: the sign-out that leads back
  // to the sign-in, which the page offers under that message.
  std::function<void()> onSignOut{};
  bool accessPending = false;
  bool nodeSelectionPending = false;
  bool deviceLimitReached = false;
  std::optional<QString> noticeText{};
  bool noticeIsError = false;
  bool noticeInProgress = false;
  std::function<void()> onNoticeAction{};
  std::optional<QString> noticeActionLabel{};
};

// The round primary control: a 132-pixel circle with a gradient, grey when it cannot act, dark
// while busy, ringed when connected; hover and pressed shading and a focus ring.
class PowerButton final : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Look { active, disabled, busy };
  static constexpr int kDiameter = 132;

  explicit PowerButton(QWidget* parent = nullptr);
  void present(Look look, bool ringed, bool stopIcon, const QString& label);
  Look look() const { return look_; }
  bool ringed() const { return ringed_; }
  QSize sizeHint() const override { return {kDiameter + 12, kDiameter + 12}; }
  // The dark edge around the white label, the gradient's two stops, the busy surface.
  static QColor labelHalo();
  static std::pair<QColor, QColor> gradient();
  static QColor busySurface();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Look look_ = Look::active;
  bool ringed_ = false;
  bool hovered_ = false;
  QWidget* surface_;
  QLabel* icon_;
  // The white busy arc (the shared spinner is drawn in the primary colour).
  QVariantAnimation* spin_;
};

// Two segments, "Selected services" and "All traffic"; Left and Right choose.
class ConnectionModeSelector final : public QWidget {
  Q_OBJECT

 public:
  ConnectionModeSelector(std::function<void(TunnelRoutingMode)> onChoose,
                         QWidget* parent = nullptr);
  void present(const AppLocalizations& catalogue, TunnelRoutingMode shown, bool locked,
               bool fullEnabled);
  QPushButton* segment(TunnelRoutingMode mode) const;
  // 280 + 80 per unit of text scale above 1 (scale clamped to 1..4), at most the window less
  // the margins, at most 880.
  static int widthFor(double textScale, int windowWidth, bool compact);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void choose(TunnelRoutingMode mode);

  std::function<void(TunnelRoutingMode)> onChoose_;
  QPushButton* ai_;
  QPushButton* full_;
  bool locked_ = false;
  bool fullEnabled_ = false;
};

// The connection page: power stage, location, mode, quick actions and the messages.
class TunnelPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCompactBelow = 560;
  static constexpr int kMaxContentWidth = 640;
  static constexpr std::chrono::seconds kTakingLonger{15};

  TunnelPage(ViewScope& scope, view::TunnelControlHolder& tunnel, view::TunnelPageControl& control,
             view::ExtensionSetupControl* extensionSetup, view::UpdateRecoveryHolder* recovery,
             TunnelPageInputs inputs, QWidget* parent = nullptr);
  ~TunnelPage() override;

  void setInputs(TunnelPageInputs inputs);
  const TunnelPageInputs& inputs() const { return inputs_; }
  bool isCompact() const { return compact_; }
  bool takingLonger() const { return takingLonger_; }
  MacosExtensionSetupPrompt* prompt() const { return prompt_; }

  static QString formatDuration(std::chrono::seconds duration);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Routing {
    bool ready = true;
    bool pending = false;
  };
  Routing routing() const;
  ConnectionActionPolicy policy() const;
  void rebuild();
  void rebuildRecovery();
  void rebuildPowerStage(const ConnectionActionPolicy& policy, const AppLocalizations& catalogue);
  void rebuildLocation(const ConnectionActionPolicy& policy, const AppLocalizations& catalogue);
  void rebuildQuickActions(const ConnectionActionPolicy& policy, const AppLocalizations& catalogue);
  void rebuildMessages(const ConnectionActionPolicy& policy, const AppLocalizations& catalogue);
  QWidget* noticeCard(const AppLocalizations& catalogue);
  void syncTimer(const std::optional<MessageId>& step);
  void tickDuration();
  void press();
  void pressRecovery();
  bool recovering() const;
  void applyMargins();
  // Speaks `now` when it differs from what was last spoken; the empty text speaks nothing.
  void announceChange(QString& last, const QString& now, QWidget* source);

  ViewScope& scope_;
  view::TunnelControlHolder& tunnel_;
  view::TunnelPageControl& control_;
  view::UpdateRecoveryHolder* recovery_;
  TunnelPageInputs inputs_;
  bool compact_ = false;

  MacosExtensionSetupPrompt* prompt_ = nullptr;
  QScrollArea* scroll_;
  QWidget* column_;
  QVBoxLayout* columnLayout_;
  QWidget* recoveryNotice_;
  QLabel* recoveryText_;
  QPushButton* recoveryButton_;
  PowerButton* power_;
  QLabel* statusLabel_;
  QLabel* statusPending_;
  QWidget* statusConnected_;
  QWidget* statusIdle_;
  QLabel* guidance_;
  QLabel* duration_;
  QWidget* location_;
  QVBoxLayout* locationLayout_;
  QWidget* nodePicker_ = nullptr;
  ConnectionModeSelector* modeSelector_;
  QLabel* modeHint_;
  QWidget* quickActionsSlot_;
  QVBoxLayout* quickActionsLayout_;
  QWidget* messages_;
  QVBoxLayout* messagesLayout_;
  QLabel* footer_;
  QLabel* autoCheck_;
  QPushButton* checkAgain_;
  QPointer<QLabel> noticeLabel_;
  // The live regions' texts as last spoken, so that a rebuild repeats nothing.
  QString spokenNotice_;
  QString spokenRecovery_;
  std::optional<TunnelStatus> spokenStatus_;
  QString spokenStatusText_;
  std::optional<TunnelRoutingMode> spokenMode_;
  QString spokenModeText_;

  std::optional<MessageId> trackedStep_;
  bool takingLonger_ = false;
  int timerGeneration_ = 0;
  CancellableDelay stepTimer_;
  int durationGeneration_ = 0;
  bool durationTicking_ = false;
  std::vector<Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nuvrel::app
