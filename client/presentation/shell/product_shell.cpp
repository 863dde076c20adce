/*
 * Runs the main product window: a sidebar or a drawer for navigation, a top bar, and one page for
 * the current section. The section lives in a holder outside the shell. Clicks ask that holder to
 * change, and its stream then leads back to refresh, which lays out the bars, remakes the page if
 * its key changed and announces what changed. Login requests from the shell and from pages meet in
 * requestLogin, which shows one sheet at a time and afterwards carries out the purpose it was
 * opened for. Work that waits must check that the shell still exists before touching members.
 */
#include "client/presentation/shell/product_shell.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "client/presentation/policy/connection_action_policy.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/shell/login_sheet.h"
#include "client/presentation/shell/product_drawer.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {
namespace {

constexpr ProductSection kSections[] = {ProductSection::connection, ProductSection::account,
                                        ProductSection::settings};

// Runs `task` after the current event, if `owner` is still there.
void afterThisFrame(QObject* owner, std::function<void()> task) {
  QTimer::singleShot(0, owner, std::move(task));
}

}  // namespace

ProductShell::ProductShell(ViewScope& scope, ProductShellInputs inputs, QWidget* parent)
    : QWidget(parent), scope_(scope), inputs_(std::move(inputs)) {
  setObjectName(QString::fromLatin1(kObjectName));
  // A QWidget subclass draws its style sheet background only with this attribute or with its own
  // paintEvent.
  setAttribute(Qt::WA_StyledBackground);
  setProperty("surface", QStringLiteral("page"));
  // Set before subscribe, because the section stream compares each new section with this value.
  shownSection_ = section();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  buildSidebar();
  row->addWidget(sidebar_);
  column_ = new QWidget(this);
  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Needs column_ as its parent, so it cannot move above the creation of column_. Both bars must
  // also exist before refresh, since relayout uses their buttons unchecked.
  buildTopBar();
  column->addWidget(topBar_);
  column->addWidget(makeDivider(column_));
  bodyArea_ = new QWidget(column_);
  auto* bodyLayout = new QVBoxLayout(bodyArea_);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(bodyArea_, 1);
  row->addWidget(column_, 1);

  // Tab order follows the visual order: sidebar top to bottom, then the top bar.
  QWidget::setTabOrder(sidebarDestinations_[0], sidebarDestinations_[1]);
  QWidget::setTabOrder(sidebarDestinations_[1], sidebarDestinations_[2]);
  QWidget::setTabOrder(sidebarDestinations_[2], back_);
  QWidget::setTabOrder(back_, menu_);
  QWidget::setTabOrder(menu_, signIn_);

  settingsShortcut_ = new QShortcut(QKeySequence(QStringLiteral("Ctrl+,")), this);
  settingsShortcut_->setContext(Qt::WindowShortcut);
  connect(settingsShortcut_, &QShortcut::activated, this, &ProductShell::openSettings);
  // These callbacks, like the login requester below, hold a plain pointer to the shell. The
  // destructor replaces them with empty ones for that reason.
  if (SheetHost* host = scope_.sheetHost()) {
    host->setEscapeFallback([this] { onEscape(); });
    // When the last sheet closes and the control that opened it is gone (the page was made
    // again meanwhile), the page's first control takes the focus.
    host->setFocusFallback([this] {
      if (body_ && isVisible()) focusWhenAble(firstFocusableControl(body_, true));
    });
  }

  scope_.setLoginRequester([this](ProductLoginPurpose purpose) { return requestLogin(purpose); });
  connect(&scope_, &ViewScope::catalogueChanged, this, &ProductShell::retranslate);
  subscribe();
  retranslate();
  refresh();
}

// The scope and the sheet host are not owned here and may outlive the shell, so callbacks that
// point at it are taken back. A pending poll step is completed first so that its coroutine does
// not stay suspended.
ProductShell::~ProductShell() {
  guard_.invalidate();
  stopPostLoginPoll();
  if (SheetHost* host = scope_.sheetHost()) {
    host->setEscapeFallback({});
    host->setFocusFallback({});
  }
  scope_.setLoginRequester({});
}

void ProductShell::buildSidebar() {
  sidebar_ = new QWidget(this);
  sidebar_->setObjectName(QStringLiteral("desktop-navigation"));
  setAccessibleRole(sidebar_, QAccessible::PageTabList);
  sidebar_->setProperty("surface", QStringLiteral("sidebar"));
  sidebar_->setAttribute(Qt::WA_StyledBackground);
  sidebar_->setFixedWidth(kSidebarWidth);
  auto* column = new QVBoxLayout(sidebar_);
  column->setContentsMargins(12, 18, 12, 16);
  column->setSpacing(4);
  auto* name = new QLabel(QStringLiteral("Nuvrel"), sidebar_);
  name->setProperty("role", QStringLiteral("brand"));
  name->setContentsMargins(10, 0, 0, 14);
  column->addWidget(name);
  for (ProductSection section : kSections) {
    QPushButton* button = makeDestination(section, sidebar_);
    connect(button, &QPushButton::clicked, this, [this, section] { chooseFromSidebar(section); });
    sidebarDestinations_[static_cast<int>(section)] = button;
    column->addWidget(button);
  }
  column->addStretch(1);
  sidebarPlatform_ = new QLabel(QString::fromUtf8(kDrawerPlatformLabel), sidebar_);
  sidebarPlatform_->setProperty("role", QStringLiteral("caption"));
  sidebarPlatform_->setContentsMargins(10, 0, 0, 0);
  column->addWidget(sidebarPlatform_);
}

void ProductShell::buildTopBar() {
  topBar_ = new QWidget(column_);
  topBar_->setObjectName(QStringLiteral("product-top-bar"));
  topBar_->setFixedHeight(kTopBarHeight);
  auto* row = new QHBoxLayout(topBar_);
  row->setContentsMargins(12, 0, 16, 0);
  row->setSpacing(4);
  // The wrapper is what relayout shows, hides and renames by section, while the button inside
  // keeps its own object name.
  backWrapper_ = new QWidget(topBar_);
  auto* wrap = new QHBoxLayout(backWrapper_);
  wrap->setContentsMargins(0, 0, 0, 0);
  back_ = makeIconButton(IconName::back, QStringLiteral("back-to-connection"), backWrapper_);
  wrap->addWidget(back_);
  connect(back_, &QToolButton::clicked, this, [this] {
    if (auto* shell = scope_.holders().productShell) shell->select(ProductSection::connection);
  });
  menu_ = makeIconButton(IconName::menu, QStringLiteral("open-navigation-drawer"), topBar_);
  connect(menu_, &QToolButton::clicked, this, &ProductShell::openDrawer);
  title_ = new HeadingLabel(QStringLiteral("title"), topBar_);
  title_->setObjectName(QStringLiteral("product-top-bar-title"));
  // Ignoring the width hint keeps a long translated title from forcing a larger minimum width on
  // the window. The stretch given to it below hands it the space left over.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  title_->setContentsMargins(6, 0, 0, 0);
  signIn_ = makeButton(ButtonVariant::text, QStringLiteral("top-account-action"), topBar_);
  signIn_->setIcon(themedIcon(IconName::login, appleLightTheme().primary));
  signIn_->setIconSize(QSize(18, 18));
  connect(signIn_, &QPushButton::clicked, this,
          [this] { requestLogin(ProductLoginPurpose::signInOnly); });
  row->addWidget(backWrapper_);
  row->addWidget(menu_);
  row->addWidget(title_, 1);
  row->addWidget(signIn_);
}

// Each holder is optional. A missing one takes no slot, so the used entries of subscriptions_ stay
// packed from index 0 and a further watch needs room in that array.
void ProductShell::subscribe() {
  const ViewScopeHolders& h = scope_.holders();
  int i = 0;
  if (h.productShell) {
    subscriptions_[i++] = h.productShell->stream([this](const ProductSection& next) {
      // The stream delivers just the new section, so the old one comes from shownSection_. Going
      // from settings to connection gives previous = settings, next = connection, and leaves
      // shownSection_ at connection.
      const ProductSection previous = std::exchange(shownSection_, next);
      onSectionChanged(previous, next);
      refresh();
    });
  }
  auto watch = [this, &i](auto* holder) {
    if (!holder) return;
    subscriptions_[i++] = holder->stream([this](const auto&) { refresh(); });
  };
  watch(h.activation);
  watch(h.startupSafety);
  watch(h.secureSignOut);
  watch(h.customer);
  watch(h.tunnelControl);
}

ProductSection ProductShell::section() const {
  ProductShellCubit* shell = scope_.holders().productShell;
  return shell ? shell->state() : ProductSection::connection;
}

bool ProductShell::signedIn() const {
  view::ActivationHolder* activation = scope_.holders().activation;
  return activation && activation->state().signedIn;
}

// A holder that is absent does not block: without startupSafety or secureSignOut the answer rests
// on signedIn alone. With them, startup must be ready and sign-out must not be blocking.
bool ProductShell::authenticatedColdStartAccount() const {
  const ViewScopeHolders& h = scope_.holders();
  if (h.startupSafety && h.startupSafety->state().status != view::StartupSafetyStatus::ready) {
    return false;
  }
  if (h.secureSignOut && h.secureSignOut->state().isBlocking()) return false;
  return signedIn();
}

// In this mode relayout takes away the sidebar, the back button and the menu button. It covers the
// account section whatever the tunnel does, but the connection section only while the tunnel is
// disconnected, so navigation returns once a connection starts. A missing tunnel holder counts as
// disconnected, whereas a missing customer holder turns the mode off.
bool ProductShell::isFocusedAccountMode() const {
  if (!inputs_.coldStartGated || inputs_.accountBootstrapPending || !inputs_.coldStartAccountPage) {
    return false;
  }
  if (!authenticatedColdStartAccount()) return false;
  view::CustomerHolder* customer = scope_.holders().customer;
  if (!customer || !customer->state().canShowStagingTrialClaim) return false;
  const ProductSection current = section();
  if (current == ProductSection::account) return true;
  view::TunnelControlHolder* tunnel = scope_.holders().tunnelControl;
  const bool disconnected = !tunnel || tunnel->state().status == TunnelStatus::disconnected;
  return current == ProductSection::connection && disconnected;
}

// This is not the opposite of signedIn. Without an activation holder both are false, and a busy
// activation or a failed session restore also withholds the button. The startup and sign-out
// conditions count only in a gated shell.
bool ProductShell::signInOffered() const {
  view::ActivationHolder* activation = scope_.holders().activation;
  if (!activation) return false;
  const view::ActivationState state = activation->state();
  if (state.signedIn || state.busy || state.restoreSessionFailed) return false;
  if (inputs_.coldStartGated) {
    const ViewScopeHolders& h = scope_.holders();
    if (h.startupSafety && h.startupSafety->state().status != view::StartupSafetyStatus::ready) {
      return false;
    }
    if (h.secureSignOut && h.secureSignOut->state().isBlocking()) return false;
  }
  return true;
}

// The test of coldStartAccountPage here is what lets rebuildBody call that function without
// checking it again.
bool ProductShell::coldStartBodyShown() const {
  if (!inputs_.coldStartGated || !inputs_.coldStartAccountPage || !signedIn()) return false;
  const ViewScopeHolders& h = scope_.holders();
  const bool disconnected =
      !h.tunnelControl || h.tunnelControl->state().status == TunnelStatus::disconnected;
  return disconnected && h.customer &&
         h.customer->state().status == view::CustomerAccessStatus::blocked;
}

void ProductShell::setAccountBootstrapPending(bool pending) {
  // Returning on an equal value matters because the reset below would otherwise remake the page
  // and lose what the user had entered or scrolled.
  if (inputs_.accountBootstrapPending == pending) return;
  inputs_.accountBootstrapPending = pending;
  // The page shown was made for the previous flag: it would keep offering the preparation.
  bodyKey_.reset();
  refresh();
}

void ProductShell::setColdStartAccountPage(std::function<QWidget*(QWidget*)> page) {
  inputs_.coldStartAccountPage = std::move(page);
  // The key does not record which function made the page, so without the reset an equal key would
  // leave the old page in place.
  bodyKey_.reset();
  refresh();
}

void ProductShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shown for the first time with nothing focused: the page's first control takes the keys.
  QPointer<ProductShell> self(this);
  // Waiting for the current event to end lets focus that is set during showing settle first. This
  // steps in only if no widget of the application has it and no sheet is open.
  afterThisFrame(this, [self] {
    if (!self || !self->body_ || QApplication::focusWidget() != nullptr) return;
    if (SheetHost* host = self->scope_.sheetHost(); host && host->depth() > 0) return;
    focusWhenAble(firstFocusableControl(self->body_, true));
  });
}

void ProductShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// May be called for each state change, however small: rebuildBody returns early on an equal key,
// and announceChanges speaks only when the locale or the sign-in state differs from the last one
// recorded.
void ProductShell::refresh() {
  relayout();
  rebuildBody();
  announceChanges();
}

// The first pass has nothing recorded to compare with, so it stores the values and stays silent.
// One message at most is spoken per pass: if the locale and the sign-in state change together, the
// sign-in message replaces the language one.
void ProductShell::announceChanges() {
  const AppLocalizations catalogue = scope_.appStrings();
  QString spoken;
  const AppLocale locale = scope_.locale();
  if (spokenLocale_ && *spokenLocale_ != locale && scope_.catalogue()) {
    spoken = scope_.catalogue()->language() + QStringLiteral(": ") + ownName(locale);
  }
  spokenLocale_ = locale;
  view::ActivationHolder* activation = scope_.holders().activation;
  // Empty means there is no activation holder, which is kept apart from signed out so that its
  // absence is not announced as a sign-out.
  const std::optional<bool> in =
      activation ? std::optional<bool>(signedIn()) : std::optional<bool>();
  if (in && spokenSignedIn_ && *spokenSignedIn_ != *in) {
    spoken = *in ? catalogue.pick(InlineText::signedIn) : catalogue.ui(MessageId::removed);
  }
  spokenSignedIn_ = in;
  if (spoken.isEmpty()) return;
  if (Announcer* announcer = scope_.announcer()) announcer->announce(spoken);
}

void ProductShell::relayout() {
  const bool focused = isFocusedAccountMode();
  // Focused mode counts as narrow at whatever width, which hides the sidebar. The menu button
  // tests focused separately, so it does not appear in the sidebar's place.
  wide_ = width() >= kWideMinimum && !focused;
  const ProductSection current = section();
  sidebar_->setVisible(wide_);
  for (ProductSection s : kSections) {
    sidebarDestinations_[static_cast<int>(s)]->setChecked(s == current);
  }
  // Back and menu are never visible together. A narrow window shows the menu on connection and
  // back on the other two sections. A wide one shows back beside the sidebar there and neither
  // button on connection.
  backWrapper_->setVisible(!focused && current != ProductSection::connection);
  backWrapper_->setObjectName(current == ProductSection::settings
                                  ? QStringLiteral("close-settings-sheet")
                                  : QStringLiteral("back-to-connection-wrapper"));
  menu_->setVisible(!focused && current == ProductSection::connection && !wide_);
  signIn_->setVisible(signInOffered() && current != ProductSection::account);
  title_->setHeading(destinationText(current, scope_.appStrings()));
  // The sidebar now offers the same destinations, so a drawer left open from the narrow layout is
  // closed.
  if (wide_ && drawer_) closeDrawer();
}

void ProductShell::rebuildBody() {
  // The cold start flag is set only for the connection section. If coldStartBodyShown is true
  // while settings shows, the key is still {settings, false}, so changes of that condition do not
  // remake the settings page.
  const BodyKey key{section(), section() == ProductSection::connection && coldStartBodyShown()};
  if (bodyKey_ == key && body_) return;
  // A page made again (a language change) gives the focus back to the control that had it.
  const FocusKeeper keeper(bodyArea_);
  bodyKey_ = key;
  // Deletion is deferred because the change that led here may have come from a control inside the
  // old page, whose handler is still running.
  if (body_) body_->deleteLater();
  QWidget* next = nullptr;
  if (key.coldStartPage) {
    next = inputs_.coldStartAccountPage(bodyArea_);
  } else if (PageFactory* factory = scope_.pageFactory()) {
    next = factory->createSection(
        key.section, scope_,
        ShellSectionContext{inputs_.coldStartGated, inputs_.accountBootstrapPending}, bodyArea_);
  }
  // With no factory, or one that returns null, an empty page stands in, so the code below and
  // body_ always have a widget.
  if (!next) next = new QWidget(bodyArea_);
  next->setParent(bodyArea_);
  bodyArea_->layout()->addWidget(next);
  next->show();
  body_ = next;
  // The page takes keyboard focus when shown (not away from an open sheet): its first control,
  // else the page itself, named after its section.
  if (!scope_.sheetHost() || scope_.sheetHost()->depth() == 0) {
    orderTabsVisually(next);
    // While the shell is hidden nothing is focused here. The deferred step in showEvent does it
    // once the shell appears.
    QWidget* first = isVisible() ? firstFocusableControl(next, true) : nullptr;
    if (first && first->isEnabled()) {
      first->setFocus(Qt::OtherFocusReason);
    } else if (isVisible()) {
      // Until its first control can take the focus (the power button waits for the
      // connection's preparation), the page holds it, named after its section.
      if (next->focusPolicy() == Qt::NoFocus) next->setFocusPolicy(Qt::ClickFocus);
      if (next->accessibleName().isEmpty()) {
        next->setAccessibleName(destinationText(key.section, scope_.appStrings()));
      }
      next->setFocus(Qt::OtherFocusReason);
      focusWhenAble(first);
    }
  }
}

// Changes texts in place and leaves the page in bodyArea_ alone. An open drawer is a separate
// widget with its own texts, so it is told too.
void ProductShell::retranslate() {
  const AppLocalizations catalogue = scope_.appStrings();
  for (ProductSection s : kSections) {
    QPushButton* button = sidebarDestinations_[static_cast<int>(s)];
    button->setText(destinationText(s, catalogue));
    button->setAccessibleName(button->text());
  }
  back_->setToolTip(catalogue.pick(InlineText::back));
  back_->setAccessibleName(back_->toolTip());
  menu_->setToolTip(catalogue.pick(InlineText::openNavigationMenu));
  menu_->setAccessibleName(menu_->toolTip());
  signIn_->setText(catalogue.pick(InlineText::signIn));
  signIn_->setAccessibleName(signIn_->text());
  title_->setHeading(destinationText(section(), catalogue));
  if (drawer_) drawer_->retranslate();
  announceChanges();
}

void ProductShell::onSectionChanged(ProductSection previous, ProductSection next) {
  // Usage is fetched again only on a return to connection. Settings to connection passes, while
  // connection to connection and connection to account stop here.
  if (next != ProductSection::connection || previous == ProductSection::connection) return;
  if (inputs_.coldStartGated &&
      (inputs_.accountBootstrapPending || !authenticatedColdStartAccount())) {
    return;
  }
  if (view::CustomerHolder* customer = scope_.holders().customer) customer->refreshUsage();
}

void ProductShell::chooseFromSidebar(ProductSection chosen) {
  // The checked state always mirrors the section, never the click.
  relayout();
  if (chosen == ProductSection::account) {
    // The account section is never selected directly. When signed in, requestLogin goes on to
    // select it without a sheet; otherwise it asks for a login first.
    requestLogin(ProductLoginPurpose::account);
    return;
  }
  if (auto* shell = scope_.holders().productShell) shell->select(chosen);
}

bool ProductShell::isDrawerOpen() const { return drawer_ && drawer_->isVisible(); }

void ProductShell::openDrawer() {
  if (drawer_) return;
  drawer_ = new ProductDrawer(
      scope_, section(), [this](ProductSection chosen) { chooseFromDrawer(chosen); }, this);
  drawer_->show();
  // The drawer is a sibling of the sidebar and the column, so it has to be raised to cover them.
  drawer_->raise();
  drawer_->destination(section())->setFocus(Qt::TabFocusReason);
}

void ProductShell::closeDrawer() {
  if (!drawer_) return;
  drawer_->hide();
  drawer_->deleteLater();
  // Cleared at once, not when the deferred deletion happens, so that openDrawer can make a new
  // drawer in the meantime.
  drawer_ = nullptr;
}

void ProductShell::chooseFromDrawer(ProductSection chosen) {
  closeDrawer();
  switch (chosen) {
    case ProductSection::connection:
      if (auto* shell = scope_.holders().productShell) shell->select(chosen);
      // The focused button went away with the drawer, so the focus returns to the control that
      // opened it.
      menu_->setFocus(Qt::OtherFocusReason);
      break;
    case ProductSection::account:
      // The click of the closing drawer is still being handled, so the sheet waits for the next
      // turn of the event loop. The settings sheet below does the same.
      afterThisFrame(this, [this] { requestLogin(ProductLoginPurpose::account); });
      break;
    case ProductSection::settings:
      afterThisFrame(this, [this] {
        if (PageFactory* factory = scope_.pageFactory()) factory->openSettingsSheet(scope_);
      });
      break;
  }
}

// A wide window shows settings as a section, a narrow one as a sheet over the current section,
// which then stays unchanged.
void ProductShell::openSettings() {
  if (wide_) {
    if (auto* shell = scope_.holders().productShell) shell->select(ProductSection::settings);
    return;
  }
  if (PageFactory* factory = scope_.pageFactory()) factory->openSettingsSheet(scope_);
}

// One press undoes one layer: an open drawer closes first, and only a further press leaves the
// settings section of the wide layout.
void ProductShell::onEscape() {
  if (drawer_) {
    closeDrawer();
    return;
  }
  if (wide_ && section() == ProductSection::settings) {
    if (auto* shell = scope_.holders().productShell) shell->select(ProductSection::connection);
  }
}

Future<ProductLoginResult> ProductShell::requestLogin(ProductLoginPurpose purpose) {
  if (!scope_.holders().activation || signedIn()) {
    // The lambda is a coroutine, so it takes the shell and the purpose as parameters, which are
    // copied into its frame. Captures would live in the temporary lambda object and be gone once
    // the coroutine resumed.
    return [](ProductShell* self, ProductLoginPurpose p) -> Future<ProductLoginResult> {
      co_await self->consumeLoginPurpose(p);
      co_return ProductLoginResult::success;
    }(this, purpose);
  }
  // A second request while a login is pending shares its future, and the purpose of the first one
  // stands. A connect request followed by an account request still continues with connect.
  if (pendingLogin_ && !pendingLogin_->isReady()) return *pendingLogin_;
  pendingPurpose_ = purpose;
  focusBeforeLogin_ = QApplication::focusWidget();
  Future<ProductLoginResult> pending = presentLogin();
  if (pending.isReady()) return pending;
  pendingLogin_ = pending;
  QPointer<ProductShell> self(this);
  pending.then([self, pending](const Future<ProductLoginResult>&) {
    // Compared with this login's own future, so that a late completion cannot clear a newer login
    // stored since.
    if (self && self->pendingLogin_ && *self->pendingLogin_ == pending) self->pendingLogin_.reset();
  });
  return pending;
}

Future<ProductLoginResult> ProductShell::presentLogin() {
  QPointer<ProductShell> self(this);
  ProductLoginResult result = ProductLoginResult::cancelled;
  try {
    result = co_await showLoginBottomSheet();
  } catch (...) {
    result = ProductLoginResult::cancelled;
  }
  // The sheet may have stayed open for a long time, so the shell can be gone by now. No member may
  // be touched before this check.
  if (!self) co_return result;
  // Purpose and focus are taken out together, which keeps a later login from inheriting them.
  const std::optional<ProductLoginPurpose> purpose = std::exchange(pendingPurpose_, std::nullopt);
  QPointer<QWidget> focus = std::exchange(focusBeforeLogin_, nullptr);
  afterThisFrame(this, [focus] {
    // The control may have been hidden or destroyed while the sheet was open, in which case the
    // focus is left where it is.
    if (focus && focus->isVisible() && focus->focusPolicy() != Qt::NoFocus) focusWhenAble(focus);
  });
  if (result == ProductLoginResult::success && purpose) {
    try {
      co_await consumeLoginPurpose(*purpose);
    } catch (...) {
      // Carrying out the purpose reports through the holders' states.
    }
  }
  // The result describes the login alone: it stays success even if carrying out the purpose
  // failed.
  co_return result;
}

Future<ProductLoginResult> ProductShell::showLoginBottomSheet() {
  SheetHost* host = scope_.sheetHost();
  if (!host) co_return ProductLoginResult::cancelled;
  auto* sheet = new LoginBottomSheet(scope_);
  // The validity test below is needed because toInt() turns an invalid QVariant into 0, which says
  // nothing about how the sheet ended.
  const QVariant answer = co_await host->present(
      sheet, SheetOptions{.dismissible = false, .draggable = false, .centered = false});
  // A sheet closed without a result counts as cancelled.
  co_return answer.isValid() && answer.toInt() == LoginBottomSheet::kSuccess
      ? ProductLoginResult::success
      : ProductLoginResult::cancelled;
}

Future<void> ProductShell::consumeLoginPurpose(ProductLoginPurpose purpose) {
  switch (purpose) {
    case ProductLoginPurpose::connect:
      co_await continueConnectionAfterLogin();
      break;
    case ProductLoginPurpose::account:
      // Checked again because the sign-in state can change between the request and this point.
      if (!scope_.holders().activation || signedIn()) {
        if (auto* shell = scope_.holders().productShell) shell->select(ProductSection::account);
      }
      break;
    case ProductLoginPurpose::signInOnly:
      break;
  }
}

// Carries a connect request on after login: prepare the account, refresh usage, then pass a series
// of gates before acting on the tunnel. Failing a gate ends it quietly, and the caller gets no
// reason.
Future<void> ProductShell::continueConnectionAfterLogin() {
  QPointer<ProductShell> self(this);
  // Repeated after each wait, since the user may have signed out or the shell may have been
  // destroyed meanwhile.
  auto stillOn = [&self] { return self && self->signedIn(); };
  if (!stillOn()) co_return;
  if (inputs_.retryBootstrap) {
    co_await inputs_.retryBootstrap();
    if (!stillOn()) co_return;
  }
  // This wait also ends when its checks run out, so returning from it does not prove that the
  // account is ready. The conditions below are tested on the state as it is then.
  co_await waitForPostLoginBootstrap();
  if (!stillOn()) co_return;
  const ViewScopeHolders holders = scope_.holders();
  if (holders.customer) {
    co_await holders.customer->refreshUsage();
    if (!stillOn()) co_return;
  }
  const ColdStartAccessDecision decision = inputs_.coldStartGated && inputs_.accessDecision
                                               ? inputs_.accessDecision()
                                               : ColdStartAccessDecision{};
  if (!decision.isClear()) co_return;
  std::optional<view::CustomerState> customer;
  if (holders.customer) customer = holders.customer->state();
  // A customer in one of these states is not connected automatically, even though the login itself
  // succeeded.
  if (customer && (customer->paidEntitlementEnded || customer->requiresTrialUpgrade ||
                   customer->canShowStagingTrialClaim)) {
    co_return;
  }
  view::TunnelControlHolder* tunnel = holders.tunnelControl;
  // Read after the waits above, so a tunnel that was started in the meantime is left as it is.
  if (!tunnel || tunnel->state().status != TunnelStatus::disconnected) co_return;

  ConnectionActionPolicy::Inputs in;
  in.state = tunnel->state();
  if (holders.device) {
    const view::DeviceState device = holders.device->state();
    in.nodeSelectionPending = device.nodeSelectionPending;
    in.deviceLimitReached = device.deviceLimitReached;
    in.fullModeAllowed = device.hasUsableProvision && device.fullModeAllowed;
  }
  in.signedOut = false;
  if (holders.routingCatalog) {
    const view::RoutingCatalogState routing = holders.routingCatalog->state();
    // A catalogue that is neither busy nor loaded counts as pending only while it has no message.
    // With hasCatalog false and messageKey set, routingPending is false, and routingReady then
    // depends on loadFailed.
    in.routingPending = routing.isBusy || (!routing.hasCatalog && !routing.messageKey);
    in.routingReady = !routing.isBusy && !routing.loadFailed;
  } else {
    in.routingReady = true;
  }
  if (customer) in.usage = customer->usage;
  in.usageKnown = in.usage.has_value();
  // The policy picks the step, and only these three actions are carried out here. Other results
  // leave the tunnel untouched.
  switch (continuationActionFor(ConnectionActionPolicy(in))) {
    case PrimaryAction::continueExtensionSetup:
      co_await tunnel->continueExtensionSetup();
      break;
    case PrimaryAction::refreshExtensionStatus:
      co_await tunnel->refreshExtensionStatus();
      break;
    case PrimaryAction::connect:
      co_await tunnel->connect();
      break;
    default:
      break;
  }
}

// Work in progress is tested first and outweighs the rest. After that one outcome is enough:
// routing has a catalogue or a message, the customer is blocked, or the device reports a failure.
// With no catalogue and no message but a blocked customer the result is true, since waiting longer
// for routing would not help.
bool ProductShell::postLoginBootstrapSettled() const {
  if (inputs_.accountBootstrapPending) return false;
  const ViewScopeHolders& h = scope_.holders();
  std::optional<view::CustomerState> customer;
  if (h.customer) customer = h.customer->state();
  std::optional<view::DeviceState> device;
  if (h.device) device = h.device->state();
  if (customer &&
      (customer->status == view::CustomerAccessStatus::loading || customer->isUsageRefreshing ||
       customer->revokingDeviceId || customer->trialClaiming)) {
    return false;
  }
  if (device && device->isLoading) return false;
  bool routingSettled = true;
  if (h.routingCatalog) {
    const view::RoutingCatalogState routing = h.routingCatalog->state();
    routingSettled = routing.hasCatalog || routing.messageKey.has_value();
  }
  const bool blocked = customer && customer->status == view::CustomerAccessStatus::blocked;
  const bool deviceProblem = device && (device->errorCode || device->leaseFailureCode);
  return routingSettled || blocked || deviceProblem;
}

Future<void> ProductShell::waitForPostLoginBootstrap() {
  QPointer<ProductShell> self(this);
  for (int check = 0; check < kPostLoginChecks; ++check) {
    // Tested before each delay, so an account that is already settled costs no wait. The loop
    // stops after kPostLoginChecks steps at the latest.
    if (!self || postLoginBootstrapSettled()) co_return;
    // One step at a time: disposal completes the step so the wait resumes and ends.
    Completer<void> step;
    pollStep_ = step;
    // The callback holds its own copy of step and touches no member, because the timer can fire
    // after the shell is gone.
    scope_.scheduler().delay(kPostLoginPollInterval).then([step](const Future<void>&) {
      step.complete();
    });
    co_await step.future();
    if (!self) co_return;
    pollStep_.reset();
  }
}

void ProductShell::stopPostLoginPoll() {
  // The member is emptied before complete() runs, so code resumed by the completion does not find
  // the old step in pollStep_.
  if (pollStep_) std::exchange(pollStep_, std::nullopt)->complete();
}

}  // namespace nuvrel::app
