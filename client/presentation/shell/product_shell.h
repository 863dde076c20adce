#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/subscription.h"
#include "client/presentation/scope/product_section.h"
#include "client/presentation/scope/view_scope.h"

namespace nuvrel::app {

class HeadingLabel;
class ProductDrawer;

// What the connection section's access decision says, as far as the shell's continuation
// reads it.
struct ColdStartAccessDecision {
  bool signedOut = false;
  bool accessPending = false;
  bool withholdsAccountData = false;
  bool hasNoticeText = false;

  bool isClear() const {
    return !signedOut && !accessPending && !withholdsAccountData && !hasNoticeText;
  }
};

// The root gate's inputs.
struct ProductShellInputs {
  bool coldStartGated = true;
  bool accountBootstrapPending = false;
  // The root gate's signed-in bootstrap, used before the post-sign-in continuation.
  std::function<Future<void>()> retryBootstrap{};
  // The blocking account page, when the root gate hands one in.
  std::function<QWidget*(QWidget* parent)> coldStartAccountPage{};
  // The connection section's access decision without watching.
  std::function<ColdStartAccessDecision()> accessDecision{};
};

// The frame of every page below the root gate: sidebar or drawer, top bar, the selected
// section's body, and the sign-in flow that every control needing an account goes through.
class ProductShell final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "product-shell";
  static constexpr int kWideMinimum = 720;
  static constexpr int kSidebarWidth = 172;
  static constexpr int kDrawerWidth = 260;
  static constexpr int kTopBarHeight = 56;
  static constexpr int kPostLoginChecks = 100;
  static constexpr std::chrono::milliseconds kPostLoginPollInterval{50};
  static constexpr const char* kPlatformName = "macos";
  static constexpr const char* kDrawerPlatformLabel = "Nuvrel · macOS";

  ProductShell(ViewScope& scope, ProductShellInputs inputs, QWidget* parent = nullptr);
  ~ProductShell() override;

  void setAccountBootstrapPending(bool pending);
  void setColdStartAccountPage(std::function<QWidget*(QWidget* parent)> page);

  // The login requester handed to every control that needs an account. Concurrent requests
  // share one sheet and one result; only the first purpose is carried out.
  Future<ProductLoginResult> requestLogin(ProductLoginPurpose purpose);

  bool isWide() const { return wide_; }
  bool isFocusedAccountMode() const;
  bool isDrawerOpen() const;
  void openDrawer();
  void closeDrawer();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct BodyKey {
    ProductSection section;
    bool coldStartPage;
    bool operator==(const BodyKey&) const = default;
  };

  void buildSidebar();
  void buildTopBar();
  void subscribe();
  void refresh();
  void relayout();
  void rebuildBody();
  void retranslate();
  // Speaks sign-in, sign-out and language changes.
  void announceChanges();
  void onSectionChanged(ProductSection previous, ProductSection next);
  void chooseFromSidebar(ProductSection section);
  void chooseFromDrawer(ProductSection section);
  void openSettings();
  void onEscape();

  ProductSection section() const;
  bool authenticatedColdStartAccount() const;
  bool signedIn() const;
  bool signInOffered() const;
  bool coldStartBodyShown() const;

  Future<ProductLoginResult> presentLogin();
  Future<ProductLoginResult> showLoginBottomSheet();
  Future<void> consumeLoginPurpose(ProductLoginPurpose purpose);
  Future<void> continueConnectionAfterLogin();
  Future<void> waitForPostLoginBootstrap();
  bool postLoginBootstrapSettled() const;
  void stopPostLoginPoll();

  ViewScope& scope_;
  ProductShellInputs inputs_;
  bool wide_ = true;
  ProductSection shownSection_ = ProductSection::connection;

  QWidget* sidebar_ = nullptr;
  QPushButton* sidebarDestinations_[3] = {};
  QLabel* sidebarPlatform_ = nullptr;
  QWidget* column_ = nullptr;
  QWidget* topBar_ = nullptr;
  QWidget* backWrapper_ = nullptr;
  QToolButton* back_ = nullptr;
  QToolButton* menu_ = nullptr;
  HeadingLabel* title_ = nullptr;
  QPushButton* signIn_ = nullptr;
  QWidget* bodyArea_ = nullptr;
  QPointer<QWidget> body_;
  std::optional<BodyKey> bodyKey_;
  QPointer<ProductDrawer> drawer_;
  QShortcut* settingsShortcut_ = nullptr;

  std::optional<Future<ProductLoginResult>> pendingLogin_;
  std::optional<ProductLoginPurpose> pendingPurpose_;
  QPointer<QWidget> focusBeforeLogin_;
  std::optional<Completer<void>> pollStep_;

  // What was last told to assistive tools, so that only changes are spoken.
  std::optional<bool> spokenSignedIn_;
  std::optional<AppLocale> spokenLocale_;

  Subscription subscriptions_[7];
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app
