/*
 * Drives a customer account from trial to paid plan and then removes a device, using the real
 * repository, gateway and HTTP transport against an in-process fake server. Two kinds of time are
 * in play: network traffic needs the Qt event loop, while the cubit's waits sit on a manual
 * scheduler. The pump helper alternates between them and keeps the server's clock in step. The
 * test has to advance checkout by hand up to the payment, because pumping earlier would run the
 * confirmation polls too soon.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client/customer/customer_cubit.h"
#include "client/infrastructure/system_device_http_transport.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "embedder/binary_messenger.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

const QString kTenant = QStringLiteral("9b2e4c1a-7d3f-4e8b-a1c5-3f6d8e2b7a90");
const QString kEmail = QStringLiteral("customer@example.com");

fake::FakeControlPlane::Options options() {
  fake::FakeControlPlane::Options options = fake::InProcessControlPlane::testOptions();
  options.tenantId = kTenant;
  options.frozenAt = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
  return options;
}

// The customer holder over the real gateway and device transport against the fake control
// plane. HTTP runs on the Qt loop; the holder's waits run on virtual time, advanced together
// with the fake's clock whenever the loop has gone quiet.
class CustomerControlPlaneTest : public ::testing::Test {
 protected:
  // The account has to exist before a session can be issued for its email. The token is filled in
  // after the repository is built, which works because the repository's callback reads token_ when
  // it is called.
  CustomerControlPlaneTest() {
    const QDateTime now = plane().now();
    plane().addAccount(kEmail, fake::Entitlement::startedTrial(now.addDays(-1)),
                       fake::Usage::trialPeriod(now.addDays(-1)));
    token_ = plane().issueSession(kEmail, fake::Session::Kind::kNative).identityToken;
  }

  fake::FakeControlPlane& plane() { return controlPlane_.plane(); }

  // Runs the Qt loop for a few milliseconds of wall time.
  static void spin() {
    // The timer ends the loop after about 2 ms, so pending socket events get a turn without
    // blocking on a particular one.
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }

  template <class T>
  T pump(const Future<T>& future) {
    // Bounds the wait at 2000 rounds, so a future that never completes fails the expectation below
    // rather than looping forever.
    for (int round = 0; round < 2000 && !future.isReady(); ++round) {
      spin();
      if (future.isReady()) break;
      // Timers due more than two seconds ahead are left alone. Otherwise a long timer could fire
      // in virtual time while a real request is still under way.
      if (const auto due = scheduler_.nextTimerDue(); due && *due - scheduler_.now() <= 2s) {
        const auto step =
            std::chrono::duration_cast<std::chrono::milliseconds>(*due - scheduler_.now());
        // The server's clock moves before the timer fires, because the code the timer wakes may
        // send a request or read plane().now() at once and must see the later time.
        plane().advanceClock(step);
        scheduler_.advanceToNextTimer();
      }
    }
    EXPECT_TRUE(future.isReady());
    if constexpr (std::is_void_v<T>) {
      future.result();
    } else {
      return future.result();
    }
  }

  // Registers a second device straight through the transport, without the cubit. The installation
  // id and the idempotency key are random, so each call stands for a new installation.
  QString registerDevice() {
    const QString key =
        "device-register-" + QString::fromStdString(hexEncode(secureRandomBytes(16)));
    const QString body =
        QString::fromStdString(writeJson(ValueMap{{"installationId", newUuidV4().toStdString()},
                                                  {"platform", "macos"},
                                                  {"appVersion", "1.0.122"},
                                                  {"deviceName", "Spare Mac"}}));
    const DeviceHttpResult result = pump(transport_.send(
        QStringLiteral("POST"), controlPlane_.url(QStringLiteral("/v2/devices/register")), body,
        {{QStringLiteral("authorization"), "Bearer " + token_},
         {QStringLiteral("content-type"), QStringLiteral("application/json")},
         {QStringLiteral("idempotency-key"), key},
         {QStringLiteral("X-Nuvrel-Client-Platform"), QStringLiteral("macos")}}));
    EXPECT_EQ(result.statusCode, 200) << result.body.toStdString();
    return QString::fromStdString(
        parseJson(result.body.toStdString()).asMap().find("deviceId")->asString());
  }

  static QString newUuidV4() {
    // Sixteen random bytes become a version 4 UUID by fixing the version nibble and the two
    // variant bits: 0xab in byte 6 turns into 0x4b, and 0xff in byte 8 into 0xbf. The 32 hex
    // digits are then cut 8-4-4-4-12.
    Bytes bytes = secureRandomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    const QString hex = QString::fromStdString(hexEncode(bytes));
    return hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' +
           hex.mid(20);
  }

  // The members form a chain in which later ones use earlier ones, ending with the cubit. Reverse
  // destruction therefore takes the cubit down first, while the store, repository and scheduler
  // still exist.
  fake::InProcessControlPlane controlPlane_{options()};
  ManualScheduler scheduler_;
  ConnectionEvents events_{scheduler_};
  InProcessMessenger messenger_;
  nuvrel::test::FakeAuthHost host_{messenger_.host()};
  MethodChannelSecureAuthStore store_{
      MethodChannel(messenger_.app(), nuvrel::test::FakeAuthHost::kChannel),
      [this] { return plane().now(); }};
  // HTTP runs on the default scheduler, so advancing the manual one does not affect the
  // transport's own timing.
  SystemDeviceHttpTransport transport_{Scheduler::defaultScheduler()};
  CustomerApiGateway gateway_{controlPlane_.origin(), transport_, scheduler_, events_};
  QString token_;
  CustomerRepository repository_{
      gateway_, [this] { return Future<QString>::ready(token_); },
      CustomerRepository::newCustomerActionKey,
      [] { return Future<std::optional<QString>>::ready(std::nullopt); }};
  std::vector<QUrl> opened_;
  CustomerCubit cubit_{
      store_,
      repository_,
      StagingTrialClaimEligibility::forRuntime(RuntimeEnvironmentCatalog::checkedIn().front()),
      true,
      {[this](QUrl url) {
         // Recording the URL and answering true stands in for a browser that opened the page.
         opened_.push_back(url);
         return Future<bool>::ready(true);
       },
       [](QUrl) { return Future<bool>::ready(true); }},
      scheduler_,
      events_,
      [this] { return plane().now(); }};
};

TEST_F(CustomerControlPlaneTest, AccountRefreshCheckoutAndDeviceRemoval) {
  const QString spare = registerDevice();
  pump(cubit_.refresh());
  const CustomerState& ready = cubit_.state();
  ASSERT_EQ(ready.status, CustomerAccessStatus::ready)
      << ready.errorCode.value_or("").toStdString();
  EXPECT_EQ(ready.entitlement->source, EntitlementSource::trial);
  ASSERT_TRUE(ready.usage);
  EXPECT_EQ(ready.devices.size(), 1u);

  // Checkout: the page opens, the fake takes the payment after a few polls.
  const auto checkout = cubit_.startTrialUpgrade(std::nullopt, CheckoutPlan::monthly);
  // Spins instead of pumping so that virtual time stands still while the checkout request travels.
  for (int round = 0; round < 200 && opened_.empty(); ++round) {
    spin();
  }
  ASSERT_EQ(opened_.size(), 1u) << nameOf(cubit_.state().checkoutStatus).toStdString() << " "
                                << cubit_.state().checkoutErrorCode.value_or("").toStdString();
  EXPECT_EQ(opened_.front().host(), QStringLiteral("checkout.stripe.com"));
  // A pending timer shows that the cubit has reached a wait on virtual time. Only then is the
  // payment completed, so the confirming state can be checked first.
  for (int round = 0; round < 200; ++round) {
    spin();
    if (scheduler_.pendingTimers() > 0) break;
  }
  ASSERT_EQ(cubit_.state().checkoutStatus, CustomerCheckoutStatus::confirming);
  plane().completeCheckout(kEmail);
  // Pumping now fires the waiting timers, and the following polls find the completed payment.
  pump(checkout);
  EXPECT_EQ(cubit_.state().checkoutStatus, CustomerCheckoutStatus::confirmed);
  EXPECT_EQ(cubit_.state().entitlement->source, EntitlementSource::paid);
  EXPECT_FALSE(host_.checkoutMarker);

  // Removal of the other device, acknowledged on the fake's clock.
  EXPECT_TRUE(pump(cubit_.revokeDevice(spare)));
  // The result is checked on both sides: the cubit drops the device from its list and the server
  // marks it inactive.
  EXPECT_TRUE(cubit_.state().devices.empty());
  EXPECT_FALSE(cubit_.state().revokingDeviceId);
  EXPECT_FALSE(plane().devices(kEmail).front().isActive());
}

}  // namespace
}  // namespace nuvrel::app
