/*
 * Asks for approval of the system extension while a connect waits for it, and turns the answer
 * into a follow-up call. The prompt listens to the tunnel state; a change runs onState, which
 * takes down a dialog that no longer applies and schedules a new one through the event loop. The
 * sheet host shows the dialog and returns its answer as a future, which ends in onDialogClosed.
 * The intent number of the waiting connect ties these steps together: a late answer for another
 * intent leads to no call.
 */
#include "client/presentation/connection/extension_setup_prompt.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "client/presentation/connection/screen_icons.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"

namespace nuvrel::app {

ExtensionSetupDialog::ExtensionSetupDialog(const AppLocalizations& catalogue, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QString::fromLatin1(kObjectName));
  setAttribute(Qt::WA_StyledBackground);
  setProperty("surface", QStringLiteral("dialog"));
  const Theme theme = appleLightTheme();
  const QString title = catalogue.pick(InlineText::allowNuvrelToConnect);
  setAccessibleName(title);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  auto* icon = new QLabel(this);
  icon->setPixmap(themedIcon(IconName::shield, theme.primary).pixmap(32, 32));
  icon->setAlignment(Qt::AlignHCenter);
  auto* heading = new HeadingLabel(QStringLiteral("title"), this);
  heading->setHeading(title);
  heading->setStyleSheet(QStringLiteral("font-size: 13.5pt; font-weight: 600;"));
  heading->setAlignment(Qt::AlignHCenter);
  heading->setWordWrap(true);
  auto* body = new QLabel(catalogue.pick(InlineText::openSystemSettingsChooseByCategory));
  body->setWordWrap(true);
  body->setProperty("role", QStringLiteral("muted"));
  body->setStyleSheet(QStringLiteral("font-size: 10.5pt;"));
  body->setTextInteractionFlags(Qt::NoTextInteraction);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidget(body);
  scroll->setMinimumHeight(120);
  scroll->viewport()->setAutoFillBackground(false);
  // This has to follow setWidget, which turns the label's background fill on; otherwise the label
  // would cover the dialog's surface.
  body->setAutoFillBackground(false);
  column->addWidget(icon);
  column->addWidget(heading);
  column->addWidget(scroll, 1);
  column->addSpacing(4);

  auto* later = makeButton(ButtonVariant::text, QString::fromLatin1(kLaterName), this);
  later->setText(catalogue.pick(InlineText::setUpLater));
  auto* open = makeButton(ButtonVariant::filled, QString::fromLatin1(kOpenName), this);
  open->setText(catalogue.ui(MessageId::openSystemSettings));
  open->setIcon(screenIcon(ScreenIcon::openInNew, theme.onPrimary, 18));
  open->setIconSize(QSize(18, 18));
  open->setLayoutDirection(Qt::RightToLeft);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  buttons->addWidget(later);
  buttons->addWidget(open);
  column->addLayout(buttons);
  connect(later, &QPushButton::clicked, this, [this] { Q_EMIT answered(false); });
  connect(open, &QPushButton::clicked, this, [this] { Q_EMIT answered(true); });
  setTabOrder(later, open);
}

QSize ExtensionSetupDialog::sizeHint() const { return {440, 420}; }

MacosExtensionSetupPrompt::MacosExtensionSetupPrompt(ViewScope& scope,
                                                     view::TunnelControlHolder& tunnel,
                                                     view::ExtensionSetupControl& setup,
                                                     QWidget* page, bool enabled, QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      tunnel_(tunnel),
      setup_(setup),
      page_(page),
      enabled_(enabled) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (page_) layout->addWidget(page_);
  // The stream covers later changes, and the direct call below covers a connect that already waits
  // at construction.
  subscription_ = tunnel_.stream([this](const view::TunnelControlState&) { onState(); });
  onState();
}

MacosExtensionSetupPrompt::~MacosExtensionSetupPrompt() {
  // The subscription goes first, so that a state change caused by the cancel cannot call onState
  // on an object being destroyed.
  subscription_ = {};
  dismiss(/*cancel=*/true, /*quietly=*/false);
}

void MacosExtensionSetupPrompt::setPromptEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (!enabled) {
    // Turning the prompt off cancels the waiting connect only if its dialog is up; otherwise no
    // intent is recorded here and none is cancelled.
    dismiss(/*cancel=*/true, /*quietly=*/false);
  } else {
    onState();
  }
}

bool MacosExtensionSetupPrompt::shouldPrompt(const view::TunnelControlState& state,
                                             std::optional<int> pending) const {
  // An intent is prompted once: after 7 has been shown, more state changes with 7 give false,
  // while a new connect with 8 passes again.
  return enabled_ && pending && pending != lastPromptedIntent_ &&
         state.extensionMessageKey == QStringLiteral("approveExtension") &&
         state.status == TunnelStatus::disconnected &&
         state.extensionStatus == SystemExtensionStatus::awaitingApproval;
}

void MacosExtensionSetupPrompt::onState() {
  const view::TunnelControlState state = tunnel_.state();
  const std::optional<int> pending = setup_.pendingExtensionConnectIntent();
  // An open dialog is stale once its intent is replaced or gone, the tunnel leaves disconnected,
  // or the extension is enabled. No cancel is sent then.
  if (dialog_ &&
      (!enabled_ || pending != dialogIntent_ || state.status != TunnelStatus::disconnected ||
       state.extensionStatus == SystemExtensionStatus::enabled)) {
    dismiss(/*cancel=*/false, /*quietly=*/true);
  }
  if (!shouldPrompt(state, pending)) return;
  // After the current frame, and only when it all still holds then.
  QTimer::singleShot(0, this, [this] {
    // Several state changes can queue several of these calls; the first to show a dialog sets
    // dialog_ and the last intent, so the rest stop at the check.
    const std::optional<int> now = setup_.pendingExtensionConnectIntent();
    if (!isVisible() || dialog_ || !shouldPrompt(tunnel_.state(), now)) return;
    lastPromptedIntent_ = now;
    showApproval(*now);
  });
}

void MacosExtensionSetupPrompt::showApproval(int intent) {
  SheetHost* host = scope_.sheetHost();
  if (!host) return;
  auto* dialog = new ExtensionSetupDialog(scope_.appStrings());
  dialog_ = dialog;
  dialogIntent_ = intent;
  quietRemoval_ = false;
  QPointer<SheetHost> guardedHost = host;
  connect(dialog, &ExtensionSetupDialog::answered, host, [guardedHost, dialog](bool open) {
    if (guardedHost) guardedHost->close(dialog, QVariant(open));
  });
  QPointer<MacosExtensionSetupPrompt> self = this;
  host->present(dialog, SheetOptions{.dismissible = false, .draggable = false, .centered = true})
      .then([self, dialog, intent](const Future<QVariant>& done) {
        // The future can finish after the prompt is destroyed, so the guarded pointer is tested
        // before a member is read.
        if (!self) return;
        const bool quietly = self->quietRemoval_ && self->dialog_ == nullptr;
        // A failed presentation counts as no answer: the invalid QVariant leads to a cancel, as
        // "Set up later" does.
        self->onDialogClosed(dialog, intent, done.hasFailure() ? QVariant() : done.result(),
                             quietly);
      });
}

void MacosExtensionSetupPrompt::onDialogClosed(QWidget* dialog, int intent, const QVariant& answer,
                                               bool removedQuietly) {
  // dismiss may have cleared the pointer already, or a newer dialog may be stored; that one must
  // keep its intent.
  if (dialog_ == dialog) {
    dialog_ = nullptr;
    dialogIntent_.reset();
  }
  if (removedQuietly) return;
  // The answer to intent 7 must not open the settings or cancel for intent 8, so the pending
  // intent is read again here.
  if (!isVisible() || !enabled_ || setup_.pendingExtensionConnectIntent() != intent) return;
  if (answer.isValid() && answer.toBool()) {
    setup_.openExtensionSettings();
  } else {
    setup_.cancelExtensionSetup(intent);
  }
}

void MacosExtensionSetupPrompt::dismiss(bool cancel, bool quietly) {
  if (cancel && dialogIntent_) setup_.cancelExtensionSetup(*dialogIntent_);
  QPointer<QWidget> dialog = dialog_;
  dialog_ = nullptr;
  dialogIntent_.reset();
  // Either way nothing more is owed for this dialog: a cancel has just been sent, or the
  // connect no longer waits.
  quietRemoval_ = true;
  (void)quietly;
  if (!dialog) return;
  QPointer<SheetHost> host = scope_.sheetHost();
  // Closing waits for the event loop, so the sheet is not removed inside the state callback or
  // destructor that asked for it. The lambda holds no pointer to the prompt and still works after
  // its destruction.
  QTimer::singleShot(0, host.data(), [host, dialog] {
    if (host && dialog && host->isOpen(dialog)) host->close(dialog);
  });
}

}  // namespace nuvrel::app
