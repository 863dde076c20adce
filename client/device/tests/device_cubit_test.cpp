/*
 * Drives DeviceCubit with fakes on a hand-moved scheduler and checks which results reach its state
 * and which are dropped. The fixture's fields are the controls: bootstrapFailure_ decides how the
 * next native bootstrap ends, selection_ keeps the latest node selection open until a test
 * completes it, and recoveries_ counts calls of the recovery hook. Completed futures are delivered
 * by run() or runUntilIdle(), so a test calls one of them before it looks for their effect. The
 * cubit's clock follows the scheduler, which keeps lease times and timers in step.
 */
#include "client/device/device_cubit.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/auth/auth_failure.h"
#include "client/infrastructure/device_failure.h"
#include "client/l10n/app_localizations.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

// Each call makes a new object, so two enrollments with the same device id still count as
// different in a DeviceState comparison.
SharedEnrollment enrollment(const char* deviceId = "0f8fad5b-d9cb-469f-a165-70867728950e") {
  return std::make_shared<const NativeDeviceEnrollment>(
      NativeDeviceEnrollment{QString::fromLatin1(deviceId), std::nullopt, {}, std::nullopt});
}

// Only the end of the lease varies. The rest has to satisfy DeviceProvision::fromMap, hence the
// version 4 token and the signature of exactly 86 characters.
Value provisionMap(const QString& offlineValidUntil) {
  return ValueMap{
      {"deviceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"credentialKind", "vless_reality"},
      {"presentedToken", "7d444840-9dc0-41dc-b6ea-4a0f1e1f3e2d"},
      {"configuration", ValueMap{{"algorithm", "Ed25519"},
                                 {"keyId", "k1"},
                                 {"payload", "p"},
                                 {"signature", std::string(86, 'A')}}},
      {"entitlementStatus", "enabled"},
      {"offlineValidUntil", offlineValidUntil.toStdString()},
      {"lastValidatedAt", "2026-03-01T00:00:00Z"},
  };
}

class FakeDeviceRepository final : public DeviceRepositoryContract {
 public:
  Future<DeviceProvision> bootstrap() override {
    // This path always fails, so an enrollment seen in a test can only have come from the native
    // hooks in options().
    return Future<DeviceProvision>::failed(DeviceFailure("device.unavailable"));
  }
  Future<std::optional<DeviceProvision>> restoreLocalProvision() override {
    return Future<std::optional<DeviceProvision>>::ready(provision);
  }
  // Empty unless a test sets it; restoreLocalProvision() then reports that nothing is stored.
  std::optional<DeviceProvision> provision;
};

class DeviceCubitTest : public test::ManualTimeTest {
 protected:
  // Noon UTC plus the time the scheduler has moved since start_: after advance(3599s) this reads
  // 12:59:59.
  QDateTime now() const {
    return QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC)
        .addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - start_)
                      .count());
  }
  DeviceCubit::Options options() {
    return {
        .nativeBootstrap =
            [this] {
              // Read at each call, not when the cubit is built, so a test can switch between
              // success and failure on the same cubit. A null pointer means success.
              if (bootstrapFailure_) return Future<SharedEnrollment>::failed(bootstrapFailure_);
              return Future<SharedEnrollment>::ready(enrollment());
            },
        .selectNode =
            [this](QString) {
              // Replaces the previous completer, so selection_ answers only the latest call. A
              // test that wants to answer an earlier one takes a copy of the completer first.
              selection_.emplace();
              return selection_->future();
            },
        .recoverRevokedInstallation =
            [this] {
              ++recoveries_;
              return Future<void>::ready();
            },
    };
  }

  const Scheduler::Clock::time_point start_ = scheduler_.now();
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1767225600000}; }};
  FakeDeviceRepository repository_;
  std::exception_ptr bootstrapFailure_;
  std::optional<Completer<SharedEnrollment>> selection_;
  int recoveries_ = 0;
  // Declared last because it is built from the members above, and so that it is destroyed before
  // the repository and log it refers to.
  DeviceCubit cubit_{repository_, options(), scheduler_, log_, [this] { return now(); }};
};

// Each case enrolls first and then fails, so the table also shows what a failure does to an
// existing enrollment: access stays available unless the code confirms the device unusable.
TEST_F(DeviceCubitTest, BootstrapFailures) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    const char* code;
    bool limit;
    std::optional<NativeBootstrapStage> stage;
    std::optional<QString> diagnostic;
    DeviceAccessStatus access;
    const char* message;
  };
  const auto native = [](const char* code, std::optional<QString> subcode,
                         NativeBootstrapStage stage) {
    return std::make_exception_ptr(NativeConnectionFailure(code, subcode, stage));
  };
  // The error code and the diagnostic can differ. In the revoked case the subcode "device.revoked"
  // becomes the error code, while the diagnostic keeps the outer "connection.access_denied". The
  // device limit loses its "connection." prefix in the error code only. Failures that are not
  // native ones carry no stage and therefore no diagnostic.
  const std::vector<Case> cases = {
      {"device limit",
       native("connection.device_limit_reached", {}, NativeBootstrapStage::registration),
       "device_limit_reached", true, NativeBootstrapStage::registration,
       QStringLiteral("stage=register code=connection.device_limit_reached"),
       DeviceAccessStatus::confirmedUnavailable, "nativeDeviceLimit"},
      {"revoked subcode",
       native("connection.access_denied", QStringLiteral("device.revoked"),
              NativeBootstrapStage::nodes),
       "device.revoked", false, NativeBootstrapStage::nodes,
       QStringLiteral("stage=nodes code=connection.access_denied"),
       DeviceAccessStatus::confirmedUnavailable, "deviceNoLongerRegistered"},
      {"unavailable", native("connection.unavailable", {}, NativeBootstrapStage::token),
       "connection.unavailable", false, NativeBootstrapStage::token,
       QStringLiteral("stage=token code=connection.unavailable"), DeviceAccessStatus::available,
       "deviceRegistrationUnavailable"},
      {"device failure", std::make_exception_ptr(DeviceFailure("device.response_invalid")),
       "device.response_invalid", false, std::nullopt, std::nullopt, DeviceAccessStatus::available,
       "deviceRegistrationRefresh"},
      {"auth failure", std::make_exception_ptr(AuthFailure("authentication.required")),
       "authentication.required", false, std::nullopt, std::nullopt,
       DeviceAccessStatus::confirmedUnavailable, "signInAgainDevice"},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), "device.bootstrap_failed",
       false, std::nullopt, std::nullopt, DeviceAccessStatus::available,
       "deviceRegistrationUnavailable"},
  };
  for (const auto& c : cases) {
    // A new cubit for each case starts at revision 0, so the 1 expected below comes from the
    // successful bootstrap alone.
    DeviceCubit cubit(repository_, options(), scheduler_, log_);
    bootstrapFailure_ = nullptr;
    // Must finish before the next call: bootstrap() is single flight, so an overlapping call would
    // not start the failing attempt.
    run(cubit.bootstrap());  // an enrollment first
    bootstrapFailure_ = c.failure;
    run(cubit.bootstrap());
    const DeviceState& s = cubit.state();
    EXPECT_EQ(s.errorCode, QString::fromLatin1(c.code)) << c.name;
    EXPECT_EQ(s.deviceLimitReached, c.limit) << c.name;
    EXPECT_EQ(s.failedStage, c.stage) << c.name;
    EXPECT_EQ(s.bootstrapDiagnostic, c.diagnostic) << c.name;
    EXPECT_EQ(s.accessStatus(), c.access) << c.name;
    EXPECT_EQ(s.errorMessageId(), QString::fromLatin1(c.message)) << c.name;
    EXPECT_EQ(s.errorMessage(), AppLocalizationsEn().ui(QString::fromLatin1(c.message))) << c.name;
    EXPECT_EQ(s.revision, 1) << c.name;
    if (c.limit) {
      EXPECT_TRUE(s.errorMessage()->contains(QStringLiteral("device limit"))) << c.name;
    }
    // Only the device limit drops the enrollment. Even the revoked case keeps it and is marked
    // unusable through its error code.
    EXPECT_EQ(s.enrollment == nullptr, c.limit) << c.name;
  }
}

// Two successes take the revision from 0 to 2, each with a new enrollment object for the same
// device; the failure that follows leaves it at 2.
TEST_F(DeviceCubitTest, RevisionRisesOnlyOnSuccessAndEnrollmentsCompareByIdentity) {
  EXPECT_EQ(cubit_.state().errorMessage(), std::nullopt);
  run(cubit_.bootstrap());
  const DeviceState first = cubit_.state();
  EXPECT_EQ(first.revision, 1);
  run(cubit_.bootstrap());
  EXPECT_EQ(cubit_.state().revision, 2);
  EXPECT_NE(cubit_.state(), first);
  EXPECT_EQ(*cubit_.state().enrollment->deviceId.data(), *first.enrollment->deviceId.data());
  bootstrapFailure_ = std::make_exception_ptr(DeviceFailure("device.unavailable"));
  run(cubit_.bootstrap());
  EXPECT_EQ(cubit_.state().revision, 2);
}

// Covers a selection overtaken by a bootstrap, one that is applied, and one overtaken by a
// sign-out.
TEST_F(DeviceCubitTest, StaleSelectionsPublishNothing) {
  run(cubit_.bootstrap());
  cubit_.selectNode(QStringLiteral("node-a"));
  Completer<SharedEnrollment> stale = *selection_;
  // A newer bootstrap moves the generation: the older selection's answer is dropped.
  run(cubit_.bootstrap());
  const DeviceState afterBootstrap = cubit_.state();
  stale.complete(enrollment("1c6b1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b"));
  scheduler_.runUntilIdle();
  EXPECT_EQ(cubit_.state(), afterBootstrap);

  cubit_.selectNode(QStringLiteral("node-a"));
  selection_->complete(enrollment("1c6b1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b"));
  scheduler_.runUntilIdle();
  EXPECT_EQ(cubit_.state().deviceId(), QStringLiteral("1c6b1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b"));
  // The selection replaced the enrollment without raising the revision, which still counts the two
  // bootstraps.
  EXPECT_EQ(cubit_.state().revision, 2);

  cubit_.selectNode(QStringLiteral("node-b"));
  // The chosen node shows at once, while its answer is still open.
  EXPECT_EQ(cubit_.state().selectedNodeId, QStringLiteral("node-b"));
  cubit_.completeSecureSignOut();
  const DeviceState reset = cubit_.state();
  EXPECT_EQ(reset, (DeviceState{.revision = 2}));
  // Answers the node-b selection after the sign-out; it must not bring an enrollment back into the
  // reset state.
  selection_->complete(enrollment());
  scheduler_.runUntilIdle();
  EXPECT_EQ(cubit_.state(), reset);
}

// The caller always gets the failure, but the state takes it only if no bootstrap has started
// since the observation began.
TEST_F(DeviceCubitTest, LateDeviceLimitStillFailsAndLeavesTheState) {
  run(cubit_.bootstrap());
  Completer<void> preparation;
  const auto observed = cubit_.observeNativePreparation([&] { return preparation.future(); });
  // Makes the observation above out of date while its preparation is still open.
  run(cubit_.bootstrap());
  const DeviceState before = cubit_.state();
  preparation.fail(std::make_exception_ptr(
      NativeConnectionFailure("connection.device_limit_reached", {}, NativeBootstrapStage::nodes)));
  EXPECT_THROW(run(observed), NativeConnectionFailure);
  EXPECT_EQ(cubit_.state(), before);

  // No bootstrap comes between this time, so the same failure is recorded: the limit flag is set
  // and the enrollment dropped, with the revision still at 2.
  const auto current = cubit_.observeNativePreparation([] {
    return Future<void>::failed(NativeConnectionFailure("connection.device_limit_reached"));
  });
  EXPECT_THROW(run(current), NativeConnectionFailure);
  EXPECT_TRUE(cubit_.state().deviceLimitReached);
  EXPECT_EQ(cubit_.state().revision, 2);
  EXPECT_FALSE(cubit_.state().enrollment);
}

TEST_F(DeviceCubitTest, LeaseTimerAndRevokedRecovery) {
  // Empty options mean no native bootstrap, so this cubit depends on the stored provision and its
  // lease.
  DeviceCubit stored(repository_, {}, scheduler_, log_, [this] { return now(); });
  repository_.provision = DeviceProvision::fromMap(provisionMap("2026-03-01T13:00:00Z"));
  run(stored.restoreLocalProvision());
  EXPECT_EQ(stored.state().accessStatus(), DeviceAccessStatus::available);
  // The lease runs from 12:00 to 13:00, which is 3600 seconds. One second short of that nothing
  // has expired; the next second fires the timer.
  scheduler_.advance(3599s);
  EXPECT_FALSE(stored.state().offlineFailureCode);
  scheduler_.advance(1s);
  EXPECT_EQ(stored.state().offlineFailureCode, QStringLiteral("device.offline_lease_expired"));
  EXPECT_EQ(stored.state().accessStatus(), DeviceAccessStatus::confirmedUnavailable);

  // Without a revoked error in the state the hook is not called. After the bootstrap below fails
  // with "device.revoked", the same call reaches it once.
  run(cubit_.recoverRevokedInstallation());
  EXPECT_EQ(recoveries_, 0);
  bootstrapFailure_ = std::make_exception_ptr(DeviceFailure("device.revoked"));
  run(cubit_.bootstrap());
  run(cubit_.recoverRevokedInstallation());
  EXPECT_EQ(recoveries_, 1);
}

}  // namespace
}  // namespace nuvrel::app
