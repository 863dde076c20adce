// The notice card and the messages of the tunnel page.
#include <QVBoxLayout>

#include "client/presentation/connection/tunnel_page.h"
#include "client/presentation/connection/tunnel_page_internal.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

// Rebuilds the page's message area from the connection policy and the page inputs. Each pass
// empties the layout and adds the entries that apply in a fixed order: an error notice, access or
// routing trouble, extension messages, the connection error, and finally a routing button.
// Conditions shared between the steps keep one problem from being reported twice. The buttons look
// up their callbacks in the page inputs when clicked, so they use the latest ones and do nothing
// if a callback is gone.
const QColor kInfoText(0x36, 0x5B, 0x95);
const QColor kInfoFill(0xED, 0xF4, 0xFF);
const QColor kErrorFill(0xFF, 0xEC, 0xEC);

// The first two tones have a filled background, the plain ones have none. plainError takes the
// error colour for its text alone.
enum class Tone { error, information, plain, plainError };

QLabel* messageLabel(const QString& text, Tone tone, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("connection-message"));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  // Keeps Qt from detecting markup in the text and rendering it as rich text.
  label->setTextFormat(Qt::PlainText);
  const Theme theme = appleLightTheme();
  switch (tone) {
    case Tone::error:
      label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px;"
                                          " padding: 8px 12px; font-size: 9.75pt; }")
                               .arg(cssColor(theme.error), cssColor(kErrorFill)));
      break;
    case Tone::information:
      label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px;"
                                          " padding: 8px 12px; font-size: 9.75pt; }")
                               .arg(cssColor(kInfoText), cssColor(kInfoFill)));
      break;
    case Tone::plain:
      label->setStyleSheet(QStringLiteral("QLabel { font-size: 9.75pt; }"));
      break;
    case Tone::plainError:
      label->setStyleSheet(
          QStringLiteral("QLabel { color: %1; font-size: 9.75pt; }").arg(cssColor(theme.error)));
      break;
  }
  // Both error tones report the same value here, so the property tells the meaning of the message
  // and not whether it has a fill.
  label->setProperty("tone", tone == Tone::information ? QStringLiteral("information")
                             : tone == Tone::plain     ? QStringLiteral("plain")
                                                       : QStringLiteral("error"));
  return label;
}

}  // namespace

// Needs inputs_.noticeText to be set, since it is dereferenced without a check. The card is
// created without a parent and gets one from the layout the caller adds it to.
QWidget* TunnelPage::noticeCard(const AppLocalizations& catalogue) {
  const Theme theme = appleLightTheme();
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("connection-notice"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setProperty("tone",
                    inputs_.noticeIsError ? QStringLiteral("error") : QStringLiteral("neutral"));
  card->setStyleSheet(
      QStringLiteral("QWidget#connection-notice { background: %1; border-radius:"
                     " 12px; }")
          .arg(inputs_.noticeIsError ? cssColor(kErrorFill) : QStringLiteral("#F1F3F6")));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(8);
  auto* text = new QLabel(*inputs_.noticeText, card);
  text->setObjectName(QStringLiteral("connection-notice-text"));
  // A QPointer, so it turns null by itself once a later rebuild has deleted this label.
  noticeLabel_ = text;
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  if (inputs_.noticeIsError) {
    text->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.error)));
  }
  column->addWidget(text);
  if (inputs_.noticeInProgress) {
    auto* progress = new Spinner(18, card);
    progress->setObjectName(QStringLiteral("connection-notice-progress"));
    column->addWidget(progress, 0, Qt::AlignHCenter);
  }
  if (inputs_.onNoticeAction) {
    auto* button =
        makeButton(ButtonVariant::outlined, QStringLiteral("connection-notice-action"), card);
    button->setText(
        inputs_.noticeActionLabel.value_or(catalogue.pick(InlineText::retryConnectionCheck)));
    const view::TunnelControlState state = tunnel_.state();
    // While a server choice is pending, the action is available only if the tunnel is disconnected
    // and idle. For example, pending and connected disables it, while without a pending choice the
    // tunnel's state does not matter.
    button->setEnabled(!inputs_.nodeSelectionPending ||
                       (state.status == TunnelStatus::disconnected && !state.isBusy));
    connect(button, &QPushButton::clicked, this, [this] {
      if (inputs_.onNoticeAction) inputs_.onNoticeAction();
    });
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  return card;
}

void TunnelPage::rebuildMessages(const ConnectionActionPolicy& policy,
                                 const AppLocalizations& catalogue) {
  // clearLayout hides the old widgets and deletes them later, not at once. A button whose click
  // leads to this rebuild therefore stays valid until its handler has returned.
  clearLayout(messagesLayout_);
  const view::TunnelControlState& state = policy.state;
  const Routing r = routing();
  // True for any notice, also one that is not an error. Such a notice gets no card here but still
  // suppresses the access message and one of the error keys below.
  const bool notice = inputs_.noticeText.has_value();
  if (notice && inputs_.noticeIsError) messagesLayout_->addWidget(noticeCard(catalogue));
  auto add = [&](const QString& text, Tone tone) {
    messagesLayout_->addWidget(messageLabel(text, tone, messages_));
  };
  // 1. access
  if (!policy.protectedConnectionAvailable && state.accessResolved && !r.pending &&
      !inputs_.signedOut && !notice) {
    add(catalogue.ui(policy.usageExhausted ? MessageId::accountUsageLimitReached
                     : inputs_.usageKnown  ? MessageId::signedAccessUnavailable
                                           : MessageId::accountUsageUnavailable),
        Tone::error);
  } else if (!r.ready && !r.pending) {
    add(catalogue.ui(MessageId::routingNeedsAttention), Tone::information);
  }
  // 2. the extension message
  if (!inputs_.signedOut && state.extensionMessageKey) {
    add(catalogue.ui(*state.extensionMessageKey), Tone::information);
  }
  // 3. the extension status
  if (!inputs_.signedOut) {
    std::optional<std::pair<MessageId, Tone>> extension;
    switch (state.extensionStatus) {
      case SystemExtensionStatus::rebootRequired:
        extension = {MessageId::restartExtension, Tone::information};
        break;
      case SystemExtensionStatus::denied:
        extension = {MessageId::extensionDenied, Tone::error};
        break;
      case SystemExtensionStatus::policyBlocked:
        extension = {MessageId::extensionPolicyBlocked, Tone::error};
        break;
      case SystemExtensionStatus::repairRequired:
        extension = {MessageId::extensionRepairRequired, Tone::plainError};
        break;
      case SystemExtensionStatus::fatalRepairRequired:
        extension = {MessageId::extensionRepairContactSupport, Tone::error};
        break;
      case SystemExtensionStatus::unavailable:
        extension = {MessageId::extensionUnavailable, Tone::error};
        break;
      default:
        break;
    }
    if (extension) {
      // The length is passed explicitly, so the conversion does not rely on a terminating zero.
      const QString id = QString::fromLatin1(l10n::messageKey(extension->first).data(),
                                             l10n::messageKey(extension->first).size());
      // Skips the status text if the same key was already shown in step 2 or belongs to the error
      // handled in step 4. If the status is denied and the error carries the key of
      // extensionDenied, the text is left to step 4.
      if (state.extensionMessageKey != id && state.errorMessageKey != id) {
        add(catalogue.ui(extension->first), extension->second);
      }
    }
  }
  // 4. the error
  if (const auto& error = state.errorMessageKey) {
    // Two keys can be hidden: the device access error while routing is pending, while signed out
    // or beside a notice, and the website choices error whenever a routing catalogue holder
    // exists, loaded or not. Other keys are shown even when signed out.
    const bool hidden = (*error == QLatin1String("signedDeviceAccessUnavailable") &&
                         (r.pending || inputs_.signedOut || notice)) ||
                        (*error == QLatin1String("reviewWebsiteChoices") && inputs_.routingCatalog);
    if (!hidden) {
      // Without a parameter this key falls through to the general lookup below.
      if (*error == QLatin1String("tunnelStartFailedCode") && state.errorMessageParameter) {
        add(catalogue.tunnelStartFailedCode(*state.errorMessageParameter), Tone::error);
      } else {
        add(catalogue.messageOrInline(*error), Tone::error);
      }
      // Connecting again would be refused the same way: the way on is a new sign-in.
      if (*error == QLatin1String("signInAgainDevice") && !inputs_.signedOut && inputs_.onSignOut) {
        auto* button =
            makeButton(ButtonVariant::text, QStringLiteral("connection-sign-out"), messages_);
        button->setText(catalogue.ui(MessageId::signOut));
        connect(button, &QPushButton::clicked, this, [this] {
          if (inputs_.onSignOut) inputs_.onSignOut();
        });
        messagesLayout_->addWidget(button, 0, Qt::AlignHCenter);
      }
    }
  }
  // 5. the routing action
  if (!r.ready && !r.pending) {
    // Decided once per rebuild and captured by the handler, so the button does what its label says
    // even if the catalogue's state changes before the next rebuild. With no holder or no loaded
    // catalogue it offers a retry, otherwise the settings.
    const bool hasCatalog = inputs_.routingCatalog && inputs_.routingCatalog->state().hasCatalog;
    auto* button =
        makeButton(ButtonVariant::text, QStringLiteral("connection-routing-action"), messages_);
    button->setText(catalogue.ui(hasCatalog ? MessageId::settings : MessageId::retryWebsiteList));
    connect(button, &QPushButton::clicked, this, [this, hasCatalog] {
      if (hasCatalog) {
        if (inputs_.onManageRouting) inputs_.onManageRouting();
      } else if (inputs_.loadRoutingCatalog) {
        inputs_.loadRoutingCatalog();
      }
    });
    messagesLayout_->addWidget(button, 0, Qt::AlignHCenter);
  }
  // Counts layout items, so a lone card or button also keeps the area visible; with none the area
  // is hidden and takes up no space.
  messages_->setVisible(messagesLayout_->count() > 0);
}

}  // namespace nuvrel::app
