/*
 * Draws the devices linked to the account and carries out their removal, from the confirmation to
 * the closing toast. Holder states drive the view: rebuild() throws the old rows away and has
 * card() draw new ones, whose buttons call remove() or checkStatus(). Those two do not touch the
 * rows; progress and failures come back as new holder states and cause the next redraw. Removing
 * another device ends in a revoke call, while removing this computer ends in the secure sign-out.
 */
#include "client/presentation/account/device_list.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <algorithm>

#include "client/localization/formatting.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/toast_area.h"

namespace nuvrel::app {
namespace {

// Either sign is enough, the service's flag or the id known locally. The two can disagree: if the
// service flags one device and `thisId` names another, both count as this device.
bool isThisDevice(const view::AccountDevice& device, const std::optional<QString>& thisId) {
  return device.isCurrent || (thisId && device.deviceId == *thisId);
}

// With a null role the property stays unset, so no role-based style rule matches the label.
QLabel* line(const QString& text, const char* role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  if (role) label->setProperty("role", QString::fromLatin1(role));
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Works on its own copy, so the holder's order is left alone. This device comes first, then the
// devices with a last-seen time, newest first, then the rest. With X seen at 10:00, Y at 12:00 and
// Z never, the order is this device, Y, X, Z, even if this device has no time itself.
std::vector<view::AccountDevice> sortedDevices(std::vector<view::AccountDevice> devices,
                                               const std::optional<QString>& thisDeviceId) {
  std::stable_sort(devices.begin(), devices.end(), [&](const auto& a, const auto& b) {
    const bool thisA = isThisDevice(a, thisDeviceId);
    const bool thisB = isThisDevice(b, thisDeviceId);
    if (thisA != thisB) return thisA;
    // Has to come before the next comparison: once both sides agree on having a time, testing `a`
    // alone is enough to dereference both.
    if (a.lastSeenAt.has_value() != b.lastSeenAt.has_value()) return a.lastSeenAt.has_value();
    if (a.lastSeenAt && *a.lastSeenAt != *b.lastSeenAt) return *a.lastSeenAt > *b.lastSeenAt;
    // The id settles ties, so rows do not change places when the service lists the same devices in
    // another order.
    return a.deviceId < b.deviceId;
  });
  return devices;
}

// An empty model counts as missing. Any platform other than the two tested here is named as a Mac.
QString deviceName(const view::AccountDevice& device) {
  if (device.model && !device.model->isEmpty()) return *device.model;
  if (device.platform == QLatin1String("ios")) return QStringLiteral("Nuvrel iPhone");
  if (device.platform == QLatin1String("android")) return QStringLiteral("Nuvrel Android");
  return QStringLiteral("Nuvrel Mac");
}

// The header is built once; `body_` is the part that rebuild() empties and refills. Without a
// holder the list is drawn from a default state and shows the note for no devices.
DeviceList::DeviceList(ViewScope& scope, view::DeviceListHolder* holder,
                       std::function<Future<void>()> startSecureSignOut, QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      holder_(holder),
      startSecureSignOut_(std::move(startSecureSignOut)) {
  setObjectName(QStringLiteral("account-devices-card"));
  setProperty("surface", QStringLiteral("settingsCard"));
  setAttribute(Qt::WA_StyledBackground);
  // The rule is tied to the object name, so the border and background do not spread to the widgets
  // inside the card.
  setStyleSheet(QStringLiteral("QWidget#account-devices-card { background: #FFFFFF; border: 1px "
                               "solid %1; border-radius: 10px; }")
                    .arg(cssColor(appleLightTheme().outlineVariant)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 16);
  column->setSpacing(10);
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("account-devices"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  title_ = line(QString(), "title", header);
  count_ = line(QString(), "muted", header);
  count_->setObjectName(QStringLiteral("account-devices-count"));
  refreshing_ = new Spinner(18, header);
  refreshing_->setObjectName(QStringLiteral("device-inventory-refreshing"));
  row->addWidget(title_);
  row->addWidget(count_, 1);
  row->addWidget(refreshing_);
  column->addWidget(header);
  body_ = new QVBoxLayout;
  body_->setSpacing(10);
  column->addLayout(body_);
  if (holder_) {
    subscription_ = holder_->stream([this](const view::DeviceListState&) { rebuild(); });
  }
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] {
    // A language change leaves the state equal to the one drawn last, and rebuild() would return
    // early if that were not forgotten first.
    shown_.reset();
    rebuild();
  });
  rebuild();
}

// Show events arrive each time the list becomes visible again; `reconciled_` limits the call to
// the first one.
void DeviceList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (reconciled_ || !holder_) return;
  reconciled_ = true;
  // Resumes following the removals the service still reports as pending.
  QPointer<DeviceList> self(this);
  // The list may be gone by the time the task runs, which the guarded pointer detects. `holder_`
  // was checked before queueing and is not tested again.
  scope_.scheduler().enqueue([self] {
    if (self) self->holder_->reconcileDeviceRemovals();
  });
}

// Redraws everything when the state differs from the last one drawn. Skipping equal states matters
// beyond the cost: a redraw replaces buttons that may have the focus, and card() would announce
// its progress and failure texts again.
void DeviceList::rebuild() {
  const view::DeviceListState state = holder_ ? holder_->state() : view::DeviceListState{};
  if (shown_ && *shown_ == state) return;
  shown_ = state;
  const AppLocalizations c = scope_.appStrings();
  title_->setText(c.ui(MessageId::yourDevices));
  const auto n = static_cast<long long>(state.devices.size());
  count_->setText(c.countForm(n, c.pick(InlineText::deviceCountNone),
                              c.pick(InlineText::deviceCountOne),
                              c.pick(InlineText::deviceCountMore, {QString::number(n)})));
  refreshing_->setVisible(state.isDevicesRefreshing);

  // takeAt() hands over the layout item but not its widget, so the two are released separately.
  // The widget is deleted later because the redraw may stem from a click on one of these buttons,
  // and hidden now so that it does not show among the new rows. Only widgets may be added to
  // `body_` directly; the widgets of a nested layout would be left behind.
  while (QLayoutItem* item = body_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  body_->addWidget(line(c.pick(InlineText::reviewDevicesLinkedToThisAccount), "muted", this));
  const auto devices = sortedDevices(state.devices, state.thisDeviceId);
  for (const auto& device : devices) {
    body_->addWidget(makeDivider(this));
    body_->addWidget(card(device, state));
  }
  // The devices already known stay listed above the error.
  if (state.devicesErrorCode) {
    body_->addWidget(line(c.ui(MessageId::deviceListUpdateFailed), "error", this));
    QPushButton* retry =
        makeButton(ButtonVariant::text, QStringLiteral("retry-device-inventory"), this);
    retry->setText(c.ui(MessageId::tryAgain));
    retry->setEnabled(!state.isDevicesRefreshing);
    // Needs no null check: the default state used without a holder has no error code, so this
    // button exists only with one.
    connect(retry, &QPushButton::clicked, this, [this] { holder_->refreshDevices(); });
    body_->addWidget(retry, 0, Qt::AlignLeft);
  }
  // During a refresh or after an error an empty list may only mean that the devices are not known,
  // so the note waits for a finished, successful answer.
  if (devices.empty() && !state.isDevicesRefreshing && !state.devicesErrorCode) {
    auto* none = line(c.pick(InlineText::noDevicesAreCurrentlyLinked), "muted", this);
    none->setObjectName(QStringLiteral("account-devices-empty"));
    body_->addWidget(none);
  }
}

// Builds one device's row, its action and any failure text. `device` and `state` are references
// that end with the redraw, which is why the click handlers copy the device.
QWidget* DeviceList::card(const view::AccountDevice& device, const view::DeviceListState& state) {
  const AppLocalizations c = scope_.appStrings();
  const QString& id = device.deviceId;
  const bool removing = state.revokingDeviceId && *state.revokingDeviceId == id;
  // Only one removal runs at a time, so while another device is being removed this row's buttons
  // are drawn disabled.
  const bool otherRemoving = state.revokingDeviceId && *state.revokingDeviceId != id;
  const auto error = state.deviceRemovalErrorCodes.find(id);
  // A failure is either an error code stored for this id or a removal command that the service
  // reports as dead-lettered or superseded.
  const bool failed = error != state.deviceRemovalErrorCodes.end() || device.removalFailed();
  const bool thisDevice = isThisDevice(device, state.thisDeviceId);

  auto* box = new QWidget(this);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* row = new QWidget(box);
  row->setObjectName(QStringLiteral("customer-device-") + id);
  auto* rowLayout = new QVBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(2);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  titleRow->addWidget(line(deviceName(device), nullptr, row));
  if (thisDevice) {
    auto* badge = new QLabel(c.pick(InlineText::currentDevice), row);
    badge->setObjectName(QStringLiteral("current-device-badge-") + id);
    badge->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: "
                       "1px 6px; font-size: 9pt;")
            .arg(cssColor(appleLightTheme().primary), cssColor(QColor(0, 0x6F, 0xDD, 20))));
    titleRow->addWidget(badge);
  }
  titleRow->addStretch(1);
  rowLayout->addLayout(titleRow);
  // A reported system version replaces the platform's name entirely. With platform "ios", no
  // system version and app version "2.1", the line reads "iOS · Nuvrel 2.1".
  QString system =
      device.osVersion.value_or(device.platform == QLatin1String("ios")       ? "iOS"
                                : device.platform == QLatin1String("android") ? "Android"
                                                                              : "macOS");
  if (device.appVersion) system += QStringLiteral(" · Nuvrel ") + *device.appVersion;
  rowLayout->addWidget(line(system, "muted", row));
  if (device.lastSeenAt) {
    rowLayout->addWidget(line(
        c.pick(InlineText::lastUsedPrefix) + formatLocalMinute(*device.lastSeenAt), "muted", row));
  }
  if (device.isRevoked()) rowLayout->addWidget(line(c.ui(MessageId::removed), "muted", row));
  column->addWidget(row);

  auto* action = new QHBoxLayout;
  action->addStretch(1);
  // The first match wins: a running removal hides an earlier failure's icon, and a failure hides
  // the waiting text. A device that matches none of the four cases gets no action.
  if (removing) {
    action->addWidget(new Spinner(16, box));
    auto* text = line(c.pick(InlineText::signingOutDevice), "muted", box);
    action->addWidget(text);
    if (Announcer* announcer = scope_.announcer()) announcer->announce(text->text(), text);
  } else if (failed) {
    auto* icon = new QLabel(box);
    icon->setPixmap(themedIcon(IconName::info, appleLightTheme().error).pixmap(18, 18));
    action->addWidget(icon);
  } else if (device.removalPending()) {
    auto* text = line(c.pick(InlineText::waitingForSignOutConfirmation), "muted", box);
    action->addWidget(text);
    if (Announcer* announcer = scope_.announcer()) announcer->announce(text->text(), text);
  } else if (device.canRevoke) {
    QPushButton* remove =
        makeButton(ButtonVariant::outlined, QStringLiteral("remove-device-") + id, box);
    remove->setText(!thisDevice                               ? c.ui(MessageId::removeDevice)
                    : device.platform == QLatin1String("ios") ? c.ui(MessageId::removeThisIphone)
                    : device.platform == QLatin1String("android")
                        ? c.pick(InlineText::signOutThisDevice)
                        : c.ui(MessageId::removeThisMac));
    remove->setEnabled(!otherRemoving);
    connect(remove, &QPushButton::clicked, this, [this, device] { this->remove(device, true); });
    action->addWidget(remove);
  }
  column->addLayout(action);
  // Also offered while the removal waits at the service, because the request has then been made
  // and only its outcome is open.
  if (removing || device.removalPending()) {
    QPushButton* check =
        makeButton(ButtonVariant::text, QStringLiteral("check-device-removal-") + id, box);
    check->setText(c.ui(MessageId::checkAgain));
    check->setEnabled(!removing && !otherRemoving);
    connect(check, &QPushButton::clicked, this, [this, device] { checkStatus(device); });
    column->addWidget(check, 0, Qt::AlignRight);
  }
  if (failed) {
    auto* text = line(device.removalPending() ? c.pick(InlineText::couldNotCheckSignOutStatus)
                                              : c.pick(InlineText::couldNotSignOutDeviceTry),
                      "error", box);
    text->setObjectName(QStringLiteral("device-removal-failure-") + id);
    text->setAlignment(Qt::AlignRight);
    column->addWidget(text);
    if (Announcer* announcer = scope_.announcer()) announcer->announce(text->text(), text);
    QPushButton* retry =
        makeButton(ButtonVariant::text, QStringLiteral("retry-device-removal-") + id, box);
    retry->setText(c.pick(InlineText::retrySignOut));
    retry->setEnabled(!otherRemoving);
    connect(retry, &QPushButton::clicked, this, [this, device] {
      // A pending removal is never also a failed one, so reaching this case means an error code
      // was stored while the service still has the request. Only the status is asked for again;
      // otherwise the removal is submitted anew, without repeating the question.
      if (device.removalPending()) {
        checkStatus(device);
      } else {
        this->remove(device, false);
      }
    });
    column->addWidget(retry, 0, Qt::AlignRight);
  }
  return box;
}

// A coroutine that takes the device by value: a redraw can destroy the button and its handler,
// along with their copy, while the dialog or a call is pending.
Future<void> DeviceList::remove(view::AccountDevice device, bool confirm) {
  const QString name = deviceName(device);
  const view::DeviceListState state = holder_->state();
  const bool thisDevice = isThisDevice(device, state.thisDeviceId);
  // True when the service flags the device as current but the local id is unknown or different.
  // With device id "a1" flagged current, a local id of "b2" gives true and "a1" gives false.
  const bool serviceCurrentOnly =
      device.isCurrent && (!state.thisDeviceId || device.deviceId != *state.thisDeviceId);
  // The holders outlive the list; the list may go while a dialog or a call is out.
  view::DeviceListHolder* holder = holder_;
  auto startSignOut = startSecureSignOut_;
  // Tested after the awaits that more work follows, before anything else is done on behalf of the
  // list.
  QPointer<DeviceList> self(this);
  if (confirm) {
    SheetHost* host = scope_.sheetHost();
    // Without a place to show the question nothing is removed, since an unconfirmed removal must
    // not go ahead.
    if (!host) co_return;
    const AppLocalizations c = scope_.appStrings();
    ConfirmDialog::Texts texts{thisDevice ? c.ui(MessageId::confirmSignOutTitle)
                                          : c.pick(InlineText::confirmSignOutDevice, {name}),
                               thisDevice ? c.ui(MessageId::confirmSignOutBody)
                                          : c.pick(InlineText::thatDeviceLosesNuvrelAccessAnd),
                               c.ui(MessageId::cancel), c.ui(MessageId::signOut), true};
    auto* dialog = new ConfirmDialog(*host, std::move(texts));
    dialog->open();
    const std::optional<bool> answer = co_await dialog->result();
    // A dialog that ends without an answer gives an empty optional, which also differs from true
    // and so counts as a refusal.
    if (!self || answer != true) co_return;
  }
  if (thisDevice) {
    // When the local id matches, this step is skipped and the secure sign-out starts directly.
    if (serviceCurrentOnly) {
      // The service decides which id it revokes; this computer signs out only after that.
      const bool revoked = co_await holder->submitOwnDeviceRemoval(device.deviceId);
      if (!self || !revoked) co_return;
    }
    if (startSignOut) co_await startSignOut();
    co_return;
  }
  // Not awaited: the toast is attached to the answer, and the row follows the removal through the
  // holder's states.
  reportCompletion(holder->revokeDevice(device.deviceId), name);
}

// Asks for the outcome of a removal already requested; a true answer shows the same toast as a
// direct removal.
void DeviceList::checkStatus(const view::AccountDevice& device) {
  reportCompletion(holder_->reconcileDeviceRemoval(device.deviceId), deviceName(device));
}

// The callback captures the finished text and a guarded pointer instead of the list, so it still
// works after the list is gone. The failure is tested before the value is read. A failed or false
// answer shows no toast here.
void DeviceList::reportCompletion(Future<bool> answer, const QString& name) {
  QPointer<ToastArea> toasts = scope_.toastArea();
  const QString text = scope_.appStrings().pick(InlineText::deviceSignedOutToast, {name});
  answer.then([toasts, text](const Future<bool>& done) {
    if (done.hasFailure() || !done.get() || !toasts) return;
    toasts->show(text);
  });
}

}  // namespace nuvrel::app
