// Placeholder section bodies and sheets, shown until the real pages plug into the factory.
#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "client/presentation/policy/connection_action_policy.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/shell/page_frame.h"
#include "client/presentation/shell/product_drawer.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/language_selector.h"
#include "client/presentation/widgets/product_sheet_frame.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {
namespace {

// A plain QWidget paints its style sheet background once WA_StyledBackground is set. The card
// comes without a layout, so the caller installs one.
QWidget* card(QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setProperty("surface", QStringLiteral("card"));
  widget->setAttribute(Qt::WA_StyledBackground);
  return widget;
}

// The round power control; filled with the primary colour while it disconnects.
class PowerButton final : public QAbstractButton {
 public:
  explicit PowerButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(112, 112);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }
  // Changes the drawing alone; the action behind a click is chosen in ConnectionPlaceholder::press
  // from the policy.
  void setOn(bool on) {
    on_ = on;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme theme = appleLightTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the focus ring. In the 112 square the face is a circle of 104 and
    // the ring one of 110, so the 2 wide ring stays clear of the face's outline.
    const QRectF face = QRectF(rect()).adjusted(4, 4, -4, -4);
    QColor fill = on_ ? theme.primary : theme.card;
    // The order sets the priority: disabled wins over pressed, and pressed over hovered, so a
    // disabled button under the mouse stays grey. The outline and the glyph colour still follow
    // on_ in each of these cases.
    if (!isEnabled())
      fill = QColor(0xF1, 0xF2, 0xF5);
    else if (isDown())
      fill = on_ ? fill.darker(120) : QColor(0xE6, 0xEE, 0xF9);
    else if (underMouse())
      fill = on_ ? fill.darker(110) : QColor(0xF2, 0xF6, 0xFC);
    painter.setPen(QPen(on_ ? theme.primary : theme.outlineVariant, 1.5));
    painter.setBrush(fill);
    painter.drawEllipse(face);
    if (hasFocus()) {
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(theme.primary, 2));
      painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    QColor glyph = on_ ? theme.onPrimary : theme.primary;
    const QIcon icon = themedIcon(IconName::power, glyph);
    const QRect glyphRect(QPoint(0, 0), QSize(44, 44));
    // Moves the 44 square so that the two centres meet: 55 minus 21 gives an offset of 34, which
    // leaves 34 free on the far side too.
    icon.paint(&painter, glyphRect.translated(rect().center() - glyphRect.center()),
               Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
  }
  // The fill depends on underMouse(), so entering and leaving each ask for a repaint.
  void enterEvent(QEnterEvent* event) override {
    update();
    QAbstractButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    update();
    QAbstractButton::leaveEvent(event);
  }

 private:
  bool on_ = false;
};

// The connection control over the action policy: status, power button and its label.
class ConnectionPlaceholder final : public QWidget {
 public:
  ConnectionPlaceholder(ViewScope& scope, QWidget* parent)
      : QWidget(parent),
        scope_(scope),
        status_(new QLabel(this)),
        power_(new PowerButton(this)),
        label_(new QLabel(this)) {
    setObjectName(QStringLiteral("connection-placeholder"));
    setProperty("surface", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 40, 32, 32);
    column->setSpacing(16);
    column->addStretch(1);
    power_->setObjectName(QStringLiteral("connection-placeholder-action"));
    status_->setAlignment(Qt::AlignCenter);
    status_->setProperty("role", QStringLiteral("headline"));
    label_->setAlignment(Qt::AlignCenter);
    label_->setProperty("role", QStringLiteral("muted"));
    column->addWidget(power_, 0, Qt::AlignHCenter);
    column->addWidget(status_);
    column->addWidget(label_);
    column->addStretch(2);
    connect(power_, &QAbstractButton::clicked, this, [this] { press(); });
    connect(&scope_, &ViewScope::catalogueChanged, this, [this] { rebuild(); });
    if (auto* tunnel = scope_.holders().tunnelControl) {
      subscription_ = tunnel->stream([this](const view::TunnelControlState&) { rebuild(); });
    }
    // Fills the texts and the button state once directly, so the control is complete even when the
    // scope has no tunnel control holder to stream from.
    rebuild();
  }

 private:
  // Gathers the policy's inputs from whichever holders the scope has. An absent holder leaves the
  // default of its inputs in place, except that a missing activation holder counts as signed out.
  ConnectionActionPolicy policy() const {
    ConnectionActionPolicy::Inputs in;
    const ViewScopeHolders& h = scope_.holders();
    if (h.tunnelControl) in.state = h.tunnelControl->state();
    in.signedOut = !h.activation || !h.activation->state().signedIn;
    // Routing is taken as ready here, so this control does not hold back the connection for a
    // routing choice.
    in.routingReady = true;
    if (h.customer) in.usage = h.customer->state().usage;
    // Tells the policy whether usage is missing or was reported, so an absent value need not be
    // read as a usage of zero.
    in.usageKnown = in.usage.has_value();
    if (h.device) {
      in.deviceLimitReached = h.device->state().deviceLimitReached;
      in.fullModeAllowed = h.device->state().fullModeAllowed;
    }
    return ConnectionActionPolicy(in);
  }

  // Derives the texts, the fill and the enabled state from one policy value, so they agree with
  // each other. The button draws just a glyph, so the action label also serves as its accessible
  // name and tooltip.
  void rebuild() {
    const ConnectionActionPolicy p = policy();
    const AppLocalizations catalogue = scope_.appStrings();
    status_->setText(p.statusLabel(catalogue));
    label_->setText(p.primaryActionLabel(catalogue));
    power_->setOn(p.disconnectAction);
    power_->setEnabled(p.actionEnabled);
    power_->setAccessibleName(p.primaryActionLabel(catalogue));
    power_->setToolTip(p.primaryActionLabel(catalogue));
  }

  void press() {
    // The policy is computed again at the press, so the action follows the holder states of that
    // moment and not those of the last rebuild.
    const ConnectionActionPolicy p = policy();
    const ViewScopeHolders& h = scope_.holders();
    const bool limitNow = h.device && h.device->state().deviceLimitReached;
    switch (primaryActionFor(p, limitNow)) {
      case PrimaryAction::disconnect:
        h.tunnelControl->disconnect(true);
        break;
      case PrimaryAction::signIn:
        // An empty requester makes the press do nothing; otherwise the purpose passed on says that
        // the login was asked for in order to connect.
        if (scope_.loginRequester()) scope_.loginRequester()(ProductLoginPurpose::connect);
        break;
      case PrimaryAction::continueExtensionSetup:
        h.tunnelControl->continueExtensionSetup();
        break;
      case PrimaryAction::refreshExtensionStatus:
        h.tunnelControl->refreshExtensionStatus();
        break;
      case PrimaryAction::connect:
        if (h.tunnelControl) h.tunnelControl->connect();
        break;
      case PrimaryAction::nothing:
        break;
    }
  }

  ViewScope& scope_;
  QLabel* status_;
  PowerButton* power_;
  QLabel* label_;
  Subscription subscription_;
};

QWidget* languageCard(ViewScope& scope, QWidget* parent) {
  QWidget* box = card(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(16, 12, 16, 12);
  auto* label = new QLabel(scope.appStrings().language(), box);
  label->setProperty("role", QStringLiteral("title"));
  row->addWidget(label, 1);
  row->addWidget(new LanguageSelector(scope, LanguageSelector::Form::regular, box));
  // The label is the connection's context object, so the connection ends with the label and the
  // lambda cannot run on a deleted one.
  QObject::connect(&scope, &ViewScope::catalogueChanged, label,
                   [label, &scope] { label->setText(scope.appStrings().language()); });
  return box;
}

// A titled page for a section whose screens are not plugged in yet.
class SectionPlaceholder final : public QWidget {
 public:
  SectionPlaceholder(ViewScope& scope, ProductSection section, QWidget* parent)
      : QWidget(parent), scope_(scope), section_(section) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    std::vector<QWidget*> children;
    // The language card goes in first and so sits above the text card. The parent given here is
    // temporary: PageFrame's layout moves both cards into its column.
    if (section == ProductSection::settings) children.push_back(languageCard(scope, this));
    QWidget* box = card(this);
    auto* inner = new QVBoxLayout(box);
    inner->setContentsMargins(0, 8, 0, 8);
    placeholder_ = new AccountPlaceholder(QString(), box);
    inner->addWidget(placeholder_);
    children.push_back(box);
    // The texts start empty because retranslate supplies them. The key has two cases, and a
    // section other than account gets the settings key.
    frame_ =
        new PageFrame(QString(), QString(), children,
                      section == ProductSection::account ? QStringLiteral("account-page-surface")
                                                         : QStringLiteral("settings-page-surface"),
                      this);
    layout->addWidget(frame_);
    connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
    // Has to come after frame_ and placeholder_ are assigned, as retranslate uses both and neither
    // has an initial value.
    retranslate();
  }

 private:
  void retranslate() {
    const AppLocalizations catalogue = scope_.appStrings();
    // Outside the account section the subtitle is empty, and PageFrame then hides its label.
    frame_->setTexts(destinationText(section_, catalogue),
                     section_ == ProductSection::account
                         ? catalogue.ui(MessageId::accountAndBilling)
                         : QString());
    placeholder_->setText(section_ == ProductSection::account
                              ? catalogue.ui(MessageId::privateIdentifiersHidden)
                              : catalogue.ui(MessageId::appUpdates));
  }

  ViewScope& scope_;
  ProductSection section_;
  PageFrame* frame_;
  AccountPlaceholder* placeholder_;
};

// A prompt and a muted note without input controls. It sets no focus policy or proxy, so
// LoginBottomSheet does not move the focus into it.
class SignInPlaceholder final : public QWidget {
 public:
  explicit SignInPlaceholder(ViewScope& scope) : scope_(scope) {
    setObjectName(QStringLiteral("sign-in-placeholder"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 8, 24, 24);
    column->setSpacing(12);
    prompt_ = new QLabel(this);
    prompt_->setWordWrap(true);
    trial_ = new QLabel(this);
    trial_->setWordWrap(true);
    trial_->setProperty("role", QStringLiteral("muted"));
    column->addWidget(prompt_);
    column->addWidget(trial_);
    column->addStretch(1);
    connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
    retranslate();
  }

 private:
  void retranslate() {
    const AppLocalizations catalogue = scope_.appStrings();
    prompt_->setText(catalogue.pick(InlineText::enterYourEmailToRequestA));
    trial_->setText(catalogue.pick(InlineText::newAccounts7Days2Gb));
  }

  ViewScope& scope_;
  QLabel* prompt_;
  QLabel* trial_;
};

}  // namespace

// The connection section gets its own live control; the other sections share one titled page that
// varies its texts and cards by section. The shell context is not used.
QWidget* PlaceholderPageFactory::createSection(ProductSection section, ViewScope& scope,
                                               const ShellSectionContext&, QWidget* parent) {
  if (section == ProductSection::connection) return new ConnectionPlaceholder(scope, parent);
  return new SectionPlaceholder(scope, section, parent);
}

// The parent argument is ignored and the page is returned without one, so the caller must place it
// in a parent, as LoginBottomSheet does by handing it to its frame.
QWidget* PlaceholderPageFactory::createSignInPage(ViewScope& scope, QWidget*) {
  return new SignInPlaceholder(scope);
}

void PlaceholderPageFactory::openSettingsSheet(ViewScope& scope) {
  // Counts requests, not sheets shown: the counter also rises when there is no host and the method
  // returns without building anything.
  ++settingsSheetsOpened_;
  SheetHost* host = scope.sheetHost();
  if (!host) return;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 8, 20, 20);
  column->addWidget(languageCard(scope, content));
  column->addStretch(1);
  ProductSheetFrameOptions options;
  options.title = scope.appStrings().ui(MessageId::settings);
  options.closeKey = QStringLiteral("close-settings-sheet");
  auto* frame = new ProductSheetFrame(scope, std::move(options), content);
  host->present(frame);
}

}  // namespace nuvrel::app
