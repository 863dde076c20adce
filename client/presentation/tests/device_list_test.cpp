/*
 * Runs the device sort and the device list widget against a fake device holder, with no service
 * behind it. A test pushes a state into the holder and pumps, then reads labels and buttons by
 * object name; clicks come back as text entries in the holder's log. The holder's calls stay open
 * until the test answers them, so the moments before and after a reply can be checked apart.
 * Signing out this computer is a callback that the fixture merely counts.
 */
#include <QPushButton>

#include "client/presentation/account/device_list.h"
#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/controls.h"
#include "testing/screens/fake_account.h"

namespace nuvrel::app::test {
namespace {

using view::AccountDevice;
using view::DeviceListState;

// A fixed UTC instant, so the order of devices depends on neither the clock nor the time zone of
// the machine.
const QDateTime kSeen(QDate(2024, 3, 1), QTime(12, 0), QTimeZone::utc());

// Leaving out the time means "seen at kSeen", while an explicit std::nullopt means "never seen".
// Devices made with the default therefore tie on time, and other rules have to order them.
AccountDevice device(const char* id, std::optional<QDateTime> seen = kSeen) {
  return AccountDevice{.deviceId = QString::fromLatin1(id),
                       .platform = QStringLiteral("macos"),
                       .lastSeenAt = seen,
                       .canRevoke = true};
}

QStringList ids(const std::vector<AccountDevice>& devices) {
  QStringList out;
  for (const auto& d : devices) out << d.deviceId;
  return out;
}

// Each row lists its devices in the wrong order on purpose, so returning the input unchanged would
// fail. In "never seen last", b was seen 30 days before kSeen and still precedes a, which has no
// time at all.
TEST(DeviceSortTest, ThisDeviceFirstThenMostRecentThenNeverSeenThenById) {
  const QString me = QStringLiteral("m");
  struct Row {
    const char* name;
    std::vector<AccountDevice> devices;
    QStringList expected;
  } rows[] = {
      {"recent first", {device("a", kSeen), device("b", kSeen.addDays(1))}, {"b", "a"}},
      {"same time by id", {device("b"), device("a")}, {"a", "b"}},
      {"never seen last", {device("a", std::nullopt), device("b", kSeen.addDays(-30))}, {"b", "a"}},
      {"this device first", {device("a", kSeen.addDays(2)), device("m", std::nullopt)}, {"m", "a"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ids(sortedDevices(row.devices, me)), row.expected) << row.name;
  // With no local device id, the isCurrent flag alone marks this device. z has no time and the
  // later id, so nothing but the flag can put it ahead of a.
  auto flagged = device("z", std::nullopt);
  flagged.isCurrent = true;
  EXPECT_EQ(ids(sortedDevices({device("a"), flagged}, std::nullopt)), (QStringList{"z", "a"}));
}

class DeviceListTest : public ScreenTest {
 protected:
  // The state goes into the holder before the list is built, so the widget's first build already
  // has the devices. Call it once per test, since each call adds another list to the layout.
  void make(DeviceListState state) {
    devices_.push(std::move(state));
    list_ = new DeviceList(
        *scope_, &devices_,
        [this] {
          // The returned future is already complete, so the list never waits for the sign-out and
          // the counter tells whether it was asked for.
          ++signOuts_;
          return Future<void>::ready();
        },
        root_.get());
    layout_->addWidget(list_);
    show();
    pump();
  }
  QPushButton* button(const QString& key) { return find<QPushButton>(key); }
  // Answers the holder's oldest open call.
  void answer(bool value) {
    // A call must be open here, because front() needs a non-empty queue. The pump afterwards lets
    // the list react to the result before the test goes on.
    devices_.pending.front().complete(value);
    devices_.pending.pop_front();
    pump();
  }
  // The dialog must already be showing: the button is looked up by name and clicked without a null
  // check, so pump after the click that opens it.
  void confirm() {
    button("confirmation-dialog-confirm")->click();
    pump();
  }

  testing::FakeDeviceList devices_;
  DeviceList* list_ = nullptr;
  int signOuts_ = 0;
};

TEST_F(DeviceListTest, CountsInEnglishAndChinese) {
  make({});
  EXPECT_EQ(find<QLabel>("account-devices-count")->text(), QStringLiteral("No devices"));
  EXPECT_TRUE(find<QLabel>("account-devices-empty")->isVisible());
  devices_.push({.devices = {device("a")}});
  pump();
  EXPECT_EQ(find<QLabel>("account-devices-count")->text(), QStringLiteral("1 device"));
  devices_.push({.devices = {device("a"), device("b")}});
  pump();
  EXPECT_EQ(find<QLabel>("account-devices-count")->text(), QStringLiteral("2 devices"));
  // This state has no devices but is refreshing, so the count reads zero while the "empty" label
  // is absent: an unfinished refresh is not reported as an empty list.
  devices_.push({.isDevicesRefreshing = true});
  scope_->setLocale(AppLocale::traditionalChinese);
  pump();
  EXPECT_EQ(find<QLabel>("account-devices-count")->text(), QStringLiteral("0 部裝置"));
  EXPECT_EQ(find<QLabel>("account-devices-empty"), nullptr);
  EXPECT_TRUE(find<QWidget>("device-inventory-refreshing")->isVisible());
  EXPECT_TRUE(devices_.log.contains("reconcileAll"));
}

TEST_F(DeviceListTest, RemovingAnotherDeviceShowsProgressAndTheToast) {
  make({.devices = {device("a"), device("b")}, .thisDeviceId = QStringLiteral("a")});
  EXPECT_TRUE(find<QWidget>("current-device-badge-a"));
  EXPECT_EQ(button("remove-device-a")->text(), QStringLiteral("Sign out this Mac"));
  button("remove-device-b")->click();
  pump();
  confirm();
  // An assertion that stops the test, because answer() below needs the revoke call to be open.
  ASSERT_EQ(devices_.log.back(), QStringLiteral("revoke b"));
  // The fake does not report progress itself, so the test sets the id of the device being revoked,
  // as the running removal would show it.
  devices_.update([](DeviceListState& s) { s.revokingDeviceId = QStringLiteral("b"); });
  pump();
  EXPECT_TRUE(find<QWidget>("customer-device-b")->parentWidget()->findChild<Spinner*>());
  EXPECT_FALSE(button("check-device-removal-b")->isEnabled());
  // One removal at a time.
  EXPECT_FALSE(button("remove-device-a")->isEnabled());
  answer(true);
  EXPECT_EQ(announcer_->lastAnnouncement(), QStringLiteral("Nuvrel Mac has been signed out."));
}

// The same error code leads to two different offers, and the command's status decides which:
// pending asks the service again, deadLetter sends the removal again.
TEST_F(DeviceListTest, APendingOrFailedRemovalOffersCheckOrRetry) {
  auto pending = device("b");
  pending.operation = view::CredentialOperation::remove;
  pending.status = view::CredentialCommandStatus::pending;
  make({.devices = {pending}});
  ASSERT_TRUE(button("check-device-removal-b")->isEnabled());
  // Timed out while the service still reports it pending: check again.
  devices_.update([](DeviceListState& s) {
    s.deviceRemovalErrorCodes[QStringLiteral("b")] = QStringLiteral("customer.unavailable");
  });
  pump();
  EXPECT_EQ(find<QLabel>("device-removal-failure-b")->text(),
            QStringLiteral("Could not check sign-out status. Check again."));
  button("retry-device-removal-b")->click();
  // Checked without a pump, so the call has to be made during the click itself.
  EXPECT_EQ(devices_.log.back(), QStringLiteral("reconcile b"));
  // Failed outright: the retry sends the removal again without a dialog.
  devices_.update(
      [](DeviceListState& s) { s.devices[0].status = view::CredentialCommandStatus::deadLetter; });
  pump();
  // The error code set earlier is still in place and only the status has changed, so the new
  // wording comes from deadLetter.
  EXPECT_EQ(find<QLabel>("device-removal-failure-b")->text(),
            QStringLiteral("Could not sign out device. Try again."));
  button("retry-device-removal-b")->click();
  // Pumping first gives a dialog the chance to appear, which makes the check for its absence
  // meaningful.
  pump();
  EXPECT_EQ(devices_.log.back(), QStringLiteral("revoke b"));
  EXPECT_EQ(find<QWidget>("confirmation-dialog"), nullptr);
}

// The service flags s as current although the local id is "local", which no listed device has. The
// flag wins: s gets the badge, and its removal goes through submitOwn instead of revoke.
TEST_F(DeviceListTest, AServiceCurrentDeviceIsRevokedBeforeThisComputerSignsOut) {
  auto flagged = device("s");
  flagged.isCurrent = true;
  make({.devices = {flagged, device("b")}, .thisDeviceId = QStringLiteral("local")});
  EXPECT_TRUE(find<QWidget>("current-device-badge-s"));
  button("remove-device-s")->click();
  pump();
  confirm();
  EXPECT_EQ(devices_.log.back(), QStringLiteral("submitOwn s"));
  EXPECT_EQ(signOuts_, 0);
  // A refused removal must leave this computer signed in. The row stays usable, so the same steps
  // can be repeated below with a positive answer, and only that one triggers the sign-out.
  answer(false);
  EXPECT_EQ(signOuts_, 0);

  button("remove-device-s")->click();
  pump();
  confirm();
  answer(true);
  EXPECT_EQ(signOuts_, 1);
}

TEST_F(DeviceListTest, EscapeInTheDialogRemovesNothing) {
  make({.devices = {device("a"), device("b")}, .thisDeviceId = QStringLiteral("a")});
  button("remove-device-b")->click();
  pump();
  QWidget* dialog = find<QWidget>("confirmation-dialog");
  ASSERT_TRUE(dialog);
  QTest::keyClick(dialog, Qt::Key_Escape);
  pump();
  // The log may hold other calls made while the list was built, so the test looks for this entry
  // rather than for an empty log.
  EXPECT_FALSE(devices_.log.contains("revoke b"));
  EXPECT_EQ(signOuts_, 0);
}

TEST_F(DeviceListTest, AnInventoryErrorOffersTryAgain) {
  make({.devices = {device("a")}, .devicesErrorCode = QStringLiteral("devices.unavailable")});
  button("retry-device-inventory")->click();
  EXPECT_TRUE(devices_.log.contains("refresh"));
  // The error code stays set during the refresh, so the button remains present but disabled and a
  // second refresh cannot be started from it.
  devices_.update([](DeviceListState& s) { s.isDevicesRefreshing = true; });
  pump();
  EXPECT_FALSE(button("retry-device-inventory")->isEnabled());
}

}  // namespace
}  // namespace nuvrel::app::test
