/*
 * Builds the update windows from Qt widgets and turns what the user does in them into a callback.
 * UpdateWindow only forwards keys and the close box to its cancel and accept slots. The two
 * controllers fill these slots with lambdas that capture the controller, so the window must not
 * outlive it, and each destructor deletes its window. The status controller keeps a replaceable
 * action that may run many times, while the dialog controller holds a reply that it gives up on
 * first use. Clicks, Return, Escape and the close box all end in performAction or finish.
 */
#include "host/updates/update_windows.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>

namespace nuvrel::host {
namespace {

// Light whatever the desktop says; one accent, and visible hover, pressed, focus and disabled
// states on every button.
constexpr const char* kStyleSheet = R"(
QWidget#update-window { background: #ffffff; }
QLabel { color: #1d1d1f; background: transparent; }
QTextEdit { color: #1d1d1f; background: #ffffff; border: 1px solid #d2d2d7; border-radius: 6px; }
QTextEdit:focus { border: 1px solid #0a6cff; }
QProgressBar { border: none; background: #e5e5ea; border-radius: 6px; }
QProgressBar::chunk { background: #0a6cff; border-radius: 6px; }
QPushButton { color: #1d1d1f; background: #ffffff; border: 1px solid #c7c7cc; border-radius: 6px;
              padding: 5px 16px; min-height: 20px; }
QPushButton:hover { background: #f2f2f7; }
QPushButton:pressed { background: #e5e5ea; }
QPushButton:focus { border: 2px solid #0a6cff; padding: 4px 15px; }
QPushButton:disabled { color: #a1a1a6; background: #f5f5f7; border-color: #e5e5ea; }
QPushButton[primary="true"] { color: #ffffff; background: #0a6cff; border-color: #0a6cff; }
QPushButton[primary="true"]:hover { background: #0060e6; }
QPushButton[primary="true"]:pressed { background: #0052c2; }
QPushButton[primary="true"]:focus { border: 2px solid #7fb2ff; }
)";

QFont systemFont(int pointSize, bool bold) {
  QFont font = QGuiApplication::font();
  font.setPointSize(pointSize);
  font.setBold(bold);
  return font;
}

// Plain text format keeps Qt from reading a version string or message that contains tags as rich
// text. The parent owns the returned label, so callers keep the pointer only as long as the window
// lives.
QLabel* label(QWidget* parent, const QString& text, int pointSize, bool bold, bool wraps) {
  auto* l = new QLabel(text, parent);
  l->setFont(systemFont(pointSize, bold));
  l->setWordWrap(wraps);
  l->setTextFormat(Qt::PlainText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

// Centres on the part of the primary screen that panels and taskbars leave free. With no primary
// screen the window stays where it is.
void centre(QWidget* window) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
}

}  // namespace

// The object name has to match the `#update-window` selector of the style sheet, and
// WA_StyledBackground makes a QWidget subclass paint the background given there.
// CustomizeWindowHint with only the title and close hints leaves out the minimise and maximise
// buttons.
UpdateWindow::UpdateWindow(QSize size) : QWidget(nullptr, Qt::Window) {
  setObjectName(QStringLiteral("update-window"));
  setAttribute(Qt::WA_StyledBackground, true);
  setWindowModality(Qt::NonModal);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::CustomizeWindowHint);
  setFixedSize(size);
  // The palette covers what the style sheet does not name, so that desktop colours do not show
  // through in those places.
  QPalette light = style()->standardPalette();
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Base, Qt::white);
  setPalette(light);
  setStyleSheet(QLatin1String(kStyleSheet));
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
  // The close box never closes the window itself; the answer or the owner hides it.
  event->ignore();
  if (cancel) cancel();
}

// Plain Escape is consumed even when no cancel is set. Return and Enter are consumed only with an
// accept slot; otherwise they go on to QWidget like every other key.
void UpdateWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (cancel) cancel();
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && accept) {
    accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- status window ----

UpdateStatusController::UpdateStatusController(const QString& title, const QString& message,
                                               const std::optional<QString>& buttonTitle,
                                               bool showsProgress, std::function<void()> action)
    : window_(new UpdateWindow(QSize(kWidth, kHeight))) {
  window_->setWindowTitle(updateText(UpdateText::kWindowTitle, UpdateDialogLanguage::kEnglish));
  // The flag is read at the moment of the key press or close, so setAllowsDismissal works at once
  // without rewiring. It starts out false, so a new window ignores both until the owner allows
  // them.
  window_->cancel = [this] {
    if (allowsDismissal_) performAction();
  };

  titleLabel_ = label(window_, title, 17, true, false);
  titleLabel_->setObjectName(QStringLiteral("update-status-title"));
  titleLabel_->setGeometry(24, 24, 392, 28);

  QLabel* messageLabel = label(window_, message, 13, false, true);
  messageLabel->setObjectName(QStringLiteral("update-status-message"));
  messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  messageLabel->setGeometry(24, 56, 392, 62);
  // The message spans y 56 to 118 and the progress bar y 76 to 96, so the two share the same
  // space. An empty message is hidden to leave it to the bar.
  messageLabel->setVisible(!message.isEmpty());

  progress_ = new QProgressBar(window_);
  progress_->setObjectName(QStringLiteral("update-status-progress"));
  progress_->setAccessibleName(title);
  progress_->setTextVisible(false);
  progress_->setGeometry(24, 76, 392, 20);
  // A range of 0 to 0 is Qt's busy indicator; it runs until setProgress gives the bar a real
  // range.
  progress_->setRange(0, 0);
  progress_->setVisible(showsProgress);

  button_ = new QPushButton(window_);
  button_->setObjectName(QStringLiteral("update-status-button"));
  button_->setGeometry(270, 128, 146, 32);
  button_->setProperty("primary", true);
  button_->setFont(systemFont(13, false));
  QObject::connect(button_, &QPushButton::clicked, button_, [this] { performAction(); });
  // Return must not run an action whose button is hidden, so visibility is checked at the time of
  // the press.
  window_->accept = [this] {
    if (button_->isVisible()) performAction();
  };
  setButton(buttonTitle, std::move(action));
}

// The QPointer is null if the window has already been destroyed, and deleting null does nothing.
// The child widgets go with the window.
UpdateStatusController::~UpdateStatusController() { delete window_.data(); }

// The action is stored even without a title. The button is then hidden, but Escape and the close
// box can still run the action if dismissal is allowed.
void UpdateStatusController::setButton(const std::optional<QString>& title,
                                       std::function<void()> action) {
  action_ = std::move(action);
  button_->setText(title.value_or(QString()));
  button_->setAccessibleName(title.value_or(QString()));
  button_->setVisible(title.has_value());
}

// Positive infinity fails the finite test and becomes 0, not 1. The bar counts in thousandths:
// 0.4567 gives 456.7, which rounds to 457. Setting the range each time also ends the busy state.
void UpdateStatusController::setProgress(double fraction) {
  if (!std::isfinite(fraction) || fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  progress_->setRange(0, 1000);
  progress_->setValue(static_cast<int>(std::lround(fraction * 1000)));
}

void UpdateStatusController::performAction() {
  // A copy: the action may close this window and clear the slot.
  if (std::function<void()> action = action_) action();
}

// The action goes first, so a key or click that arrives later finds nothing to run. A maximum of 0
// marks a bar that is still busy, and the range 0 to 1 stops its animation; a determinate bar
// keeps its value.
void UpdateStatusController::close() {
  action_ = nullptr;
  if (progress_->maximum() == 0) progress_->setRange(0, 1);
  if (window_) window_->hide();
}

// Raises the window without activating it, so unlike the dialog it does not ask for the keyboard
// focus.
void UpdateStatusController::show() {
  centre(window_);
  window_->show();
  window_->raise();
}

// ---- dialog ----

UpdateDialogController::UpdateDialogController(const Inputs& inputs,
                                               std::function<void(UpdateDialogChoice)> reply)
    : reply_(std::move(reply)) {
  const UpdateDialogLanguage language = inputs.language;
  // Cleaned before the window exists, because whether any notes remain decides both the fixed
  // height and whether the notes section is built at all.
  const QString notes = cleanReleaseNotes(inputs.releaseNotes);
  window_ =
      new UpdateWindow(QSize(kWidth, notes.isEmpty() ? kHeightWithoutNotes : kHeightWithNotes));
  window_->setWindowTitle(updateText(UpdateText::kWindowTitle, language));
  window_->cancel = [this] { finish(UpdateDialogChoice::kDismiss); };

  auto* stack = new QVBoxLayout(window_);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(16);

  QLabel* title =
      label(window_,
            updateText(inputs.ready ? UpdateText::kReadyTitle : UpdateText::kFoundTitle, language),
            20, true, true);
  title->setObjectName(QStringLiteral("update-title"));
  stack->addWidget(title);

  QLabel* message =
      label(window_, updateAvailableMessage(inputs.version, inputs.currentVersion, language), 13,
            false, true);
  message->setObjectName(QStringLiteral("update-message"));
  stack->addWidget(message);

  if (!notes.isEmpty()) {
    QLabel* header =
        label(window_, updateText(UpdateText::kNotesHeader, language), 13, true, false);
    header->setObjectName(QStringLiteral("update-notes-header"));
    stack->addWidget(header);
    auto* text = new QTextEdit(window_);
    text->setObjectName(QStringLiteral("update-notes"));
    text->setAccessibleName(header->text());
    text->setReadOnly(true);
    text->setAcceptRichText(false);
    // Set as plain text, so markup left in the notes appears literally.
    text->setPlainText(notes);
    text->setFont(systemFont(13, false));
    // The height is fixed because the window cannot grow; longer notes scroll inside the box, and
    // wrapping at the widget width makes a horizontal bar needless.
    text->setFixedHeight(120);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->document()->setDocumentMargin(8);
    stack->addWidget(text);
  }

  QLabel* notice = label(window_, updateVpnNotice(language), 13, false, true);
  notice->setObjectName(QStringLiteral("update-vpn-notice"));
  stack->addWidget(notice);
  // The stretch takes up the spare height and keeps the button row at the bottom; the one inside
  // the row pushes the buttons to the right.
  stack->addStretch(1);

  auto* row = new QWidget(window_);
  row->setObjectName(QStringLiteral("update-buttons"));
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(10);
  rowLayout->addStretch(1);
  stack->addWidget(row);

  // The first button is left out for information-only items and for critical ones outside the
  // install prompt. With critical and installPrompt both true it is shown as kCancelUpdate, and it
  // still answers kSkip.
  if (!inputs.informationOnly && !(inputs.critical && !inputs.installPrompt)) {
    addChoiceButton(
        updateText(inputs.installPrompt ? UpdateText::kCancelUpdate : UpdateText::kSkip, language),
        UpdateDialogChoice::kSkip, row);
  }
  addChoiceButton(
      updateText(inputs.ready ? UpdateText::kInstallOnQuit : UpdateText::kRemindLater, language),
      UpdateDialogChoice::kDismiss, row);
  // informationOnly is tested before ready, so an item with both set shows kViewDetails. The
  // answer is kInstall under all three titles, so the receiver of the reply has to tell the cases
  // apart.
  addChoiceButton(updateText(inputs.informationOnly ? UpdateText::kViewDetails
                             : inputs.ready         ? UpdateText::kInstallAndRestart
                                                    : UpdateText::kInstallUpdate,
                             language),
                  UpdateDialogChoice::kInstall, row);

  // The two buttons above are added unconditionally, so back() is valid here and is the kInstall
  // button. Return through the accept slot gives the same answer as clicking it.
  QPushButton* last = buttons_.back();
  last->setProperty("primary", true);
  last->setDefault(true);
  window_->accept = [this] { finish(choices_.back()); };
  window_->setTabOrder(buttons_.front(), buttons_.back());
  last->setFocus();
}

UpdateDialogController::~UpdateDialogController() { delete window_.data(); }

// The tag is the index the new entry will get, taken before either vector grows. Both vectors must
// be extended together: with three buttons, tags 0, 1 and 2 stand for kSkip, kDismiss and
// kInstall.
void UpdateDialogController::addChoiceButton(const QString& title, UpdateDialogChoice choice,
                                             QWidget* row) {
  const int tag = static_cast<int>(buttons_.size());
  auto* button = new QPushButton(title, row);
  button->setObjectName(QStringLiteral("update-choice-%1").arg(tag));
  button->setAccessibleName(title);
  button->setProperty("tag", tag);
  button->setAutoDefault(false);
  button->setFont(systemFont(13, false));
  QObject::connect(button, &QPushButton::clicked, button,
                   [this, tag] { finish(choices_.at(static_cast<std::size_t>(tag))); });
  row->layout()->addWidget(button);
  choices_.push_back(choice);
  buttons_.push_back(button);
}

void UpdateDialogController::finish(UpdateDialogChoice choice) {
  if (!reply_) return;
  // The slot is emptied before the reply runs, so a second click or an Escape during the reply
  // returns at the test above. No member is touched after the call, as the reply may destroy this
  // controller.
  const std::function<void(UpdateDialogChoice)> reply = std::exchange(reply_, nullptr);
  if (window_) window_->hide();
  reply(choice);
}

// answered() also turns true here, although no choice was made.
void UpdateDialogController::close() {
  reply_ = nullptr;
  if (window_) window_->hide();
}

void UpdateDialogController::show() {
  centre(window_);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace nuvrel::host
