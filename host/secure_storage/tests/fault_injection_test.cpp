/*
 * Proves that multi-step keychain operations survive a failure at each of their keychain calls. A
 * table of scenarios supplies a starting state, an operation and a final check;
 * runEveryFailurePoint first runs the operation cleanly to count its calls and note its answer. It
 * then starts afresh for each call, makes that call fail, and expects the failure to be reported,
 * the stored records to stay readable, and a plain repeat to give the clean answer. A new scenario
 * therefore needs an operation that can be run twice.
 */
#include <gtest/gtest.h>

#include <functional>

#include "host/secure_storage/macos_installation_guard.h"
#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

// 64 lowercase hex digits have the shape of a SHA-256 hex digest, the form in which installation
// markers are stored.
const QString kMarker(64, QLatin1Char('a'));
const QString kInstallation = QStringLiteral("5b1f1d2c-3a4e-4f60-8a7b-9c0d1e2f3a4b");

// One multi-step operation: the state it starts from, the call (answering a text that must be
// the same for a clean run and for the repeat after a failure) and what must hold afterwards.
struct Scenario {
  const char* name;
  // setup also receives the fixture, so that it can put raw items into the keychain that the
  // service itself would not write.
  std::function<void(AuthKeychainService&, SecureStorageTest&)> setup;
  std::function<std::string(AuthKeychainService&)> run;
  std::function<void(AuthKeychainService&)> settled;
};

class FaultInjectionTest : public SecureStorageTest {
 protected:
  // The store is built around a particular keychain, so both are replaced together, keychain
  // first. The file attributes are set to the same values each time, so the installed copy looks
  // unchanged between runs.
  void reset() {
    fakeKeychain = std::make_shared<FakeKeychain>();
    store = SystemKeychainDataStore::authStore(fakeKeychain, bundle);
    files->attributes[QStringLiteral("/Applications/Nuvrel.app")] = {1, 2, 3.0};
  }

  // Every stored item still reads as a valid record.
  void expectAllRecordsValid(const char* name, std::size_t failedCall) {
    // A separate service does the reading, so the checks rest on what was stored and not on the
    // instance that has just failed.
    auto storage = service();
    SCOPED_TRACE(std::string(name) + ", failure at call " + std::to_string(failedCall));
    EXPECT_NO_THROW(storage.readSessionRecord());
    EXPECT_NO_THROW(storage.readSignOutIntent());
    EXPECT_NO_THROW(storage.readPendingAuthOperations());
    EXPECT_NO_THROW(storage.readCleanupEntries());
    EXPECT_NO_THROW(storage.readEmailHistory());
    // stored() looks under the service used for the other items. The identity belongs under
    // com.nuvrel.client.auth, so finding it here is an error in itself.
    if (auto identity = stored("app-installation-identity-v1"))
      ADD_FAILURE() << "identity under the wrong service";
    if (auto identity =
            fakeKeychain->item({QStringLiteral("com.nuvrel.client.auth"),
                                QStringLiteral("app-installation-identity-v1"), std::nullopt})) {
      EXPECT_TRUE(
          AuthKeychainService::isValidAppInstallationIdentity(parseJson(textOf(identity->data))));
    }
    if (auto receipt = stored("macos-installation-receipt-v1")) {
      // An absent receipt is fine, since the fault may have come before it was written. One that
      // exists must have a valid marker and build number, or validate throws.
      const auto record = MacosInstallationGuard::Record::fromJson(bytesOf(*receipt));
      EXPECT_NO_THROW(MacosInstallationGuard::validate(record.marker, record.build));
    }
  }

  void runEveryFailurePoint(const Scenario& scenario) {
    reset();
    {
      auto storage = service();
      scenario.setup(storage, *this);
    }
    // Counting starts after setup, so its calls do not become failure points.
    const std::size_t start = fakeKeychain->callCount();
    std::string expected;
    std::size_t steps = 0;
    {
      auto storage = service();
      expected = scenario.run(storage);
      steps = fakeKeychain->callCount() - start;
      scenario.settled(storage);
    }
    // With one call or none there is no half-finished state to test. ASSERT leaves only this
    // function, so the loop in the test still goes on to the next scenario.
    ASSERT_GT(steps, 1u) << scenario.name << " is not multi-step";
    // If the clean run made 5 calls, k goes from 0 to 4, each time on a new keychain. The fault is
    // armed after setup, so that it strikes the operation and not its preparation.
    for (std::size_t k = 0; k < steps; ++k) {
      reset();
      auto storage = service();
      scenario.setup(storage, *this);
      fakeKeychain->failCallAt(k);
      bool failed = false;
      // Only these two failure types count as a report. Swallowing the fault leaves failed false,
      // and another exception type escapes and fails the test.
      try {
        scenario.run(storage);
      } catch (const AuthKeychainFailure&) {
        failed = true;
      } catch (const MacosInstallationGuard::Failure&) {
        failed = true;
      }
      EXPECT_TRUE(failed) << scenario.name << ": failure at call " << k << " was not reported";
      // Faults are cleared before the checks, as those make keychain calls of their own. The
      // repeat then uses the same service instance that saw the failure.
      fakeKeychain->clearFaults();
      expectAllRecordsValid(scenario.name, k);
      EXPECT_EQ(scenario.run(storage), expected) << scenario.name << ": repeat after call " << k;
      scenario.settled(storage);
    }
  }

  // "sessionRevoked" is the sign-out phase that replacing an installation and completing a reset
  // both require.
  static void signedOut(AuthKeychainService& storage) {
    storage.writeSignOutIntent(
        {1, QStringLiteral("signout-0123456789abcdef"), QStringLiteral("sessionRevoked")});
  }
};

TEST_F(FaultInjectionTest, EveryStepOfEveryMultiStepOperation) {
  const auto none = [](AuthKeychainService&, SecureStorageTest&) {};
  const std::vector<Scenario> scenarios = {
      {"writeSession for a new user",
       [](auto& s, auto& t) {
         // The recovery marker belongs to user "old". Writing the other session must remove it,
         // even when the first attempt stopped halfway.
         s.writeSession(opaqueSession(QStringLiteral("old")));
         t.put("checkout-recovery-marker-v1",
               R"({"version":1,"userId":"old","expiresAt":"2026-03-01T13:00:00Z"})");
         t.put("firebase-session-v1", "{}");
       },
       [](auto& s) {
         s.writeSession(opaqueSession());
         return std::string();
       },
       [](auto& s) {
         EXPECT_EQ(s.readSession(), opaqueSession());
         EXPECT_FALSE(s.readCheckoutRecoveryExpiry());
       }},
      {"writeSessionIfCurrentEpoch",
       [](auto& s, auto&) { s.writeSession(opaqueSession(QStringLiteral("old"))); },
       [](auto& s) { return std::to_string(s.writeSessionIfCurrentEpoch(opaqueSession(), 1)); },
       [](auto& s) { EXPECT_EQ(s.readSessionEpoch(), 2); }},
      {"clearSessionIfCurrentEpoch", [](auto& s, auto&) { s.writeSession(opaqueSession()); },
       [](auto& s) {
         // An interrupted clear may already have moved the epoch on, and a second call for epoch 1
         // would then be out of date. The fixed "1" stands for the clean run's answer in that
         // case.
         return s.readSessionEpoch() == 1 ? std::to_string(s.clearSessionIfCurrentEpoch(1))
                                          : std::string("1");
       },
       [](auto& s) { EXPECT_FALSE(s.readSession()); }},
      {"clearSession",
       [](auto& s, auto& t) {
         s.writeSession(opaqueSession());
         s.writeCheckoutRecoveryExpiry(QStringLiteral("2026-03-01T13:00:00Z"));
         t.put("firebase-session-v1", "{}");
       },
       [](auto& s) {
         s.clearSession();
         return std::string();
       },
       [](auto& s) {
         EXPECT_FALSE(s.readSession());
         EXPECT_FALSE(s.readCheckoutRecoveryExpiry());
       }},
      {"save and complete an e-mail sign-in", none,
       [](auto& s) {
         // The repeat starts again from saving the login, yet must still end at epoch 2 with no
         // pending login left. The session takes over the login's installationId so that the two
         // match.
         s.saveNativeEmailLogin(emailLogin(1));
         StoredAuthSession session = opaqueSession();
         session.installationId = emailLogin(1).installationId;
         return std::to_string(s.completeNativeEmailLogin(emailLogin(1), session));
       },
       [](auto& s) {
         EXPECT_EQ(s.readSessionEpoch(), 2);
         EXPECT_TRUE(s.readSession());
         EXPECT_TRUE(s.readNativeEmailLogins().empty());
       }},
      {"begin and complete a refresh", [](auto& s, auto&) { s.writeSession(refreshableSession()); },
       [](auto& s) {
         const StoredPendingNativeRefresh refresh{1, operationId(), 1, opaqueToken("n2")};
         // Setup leaves epoch 1 and completion moves it to 2. Beginning again for epoch 1 would
         // then be wrong, so the clean run's answer is given instead.
         if (s.readSessionEpoch() == 2) return std::string("1");  // completed before the fault
         s.beginNativeRefresh(refresh);
         return std::to_string(s.completeNativeRefresh(refresh, refreshableSession()));
       },
       [](auto& s) { EXPECT_FALSE(s.readSessionRecord().nativeRefresh); }},
      {"replaceRevokedAppInstallation",
       [](auto& s, auto&) {
         s.loadOrCreateAppInstallation(QString(64, QLatin1Char('c')), kInstallation);
         signedOut(s);
       },
       [](auto& s) {
         // Only the marker is compared, because the new installation id is generated. The final
         // check just requires it to differ from the old one.
         return s.replaceRevokedAppInstallation(kInstallation, kMarker).marker.toStdString();
       },
       [](auto& s) {
         EXPECT_NE(s.loadOrCreateAppInstallation(kMarker, std::nullopt).installationId,
                   kInstallation);
       }},
      {"completeMacosInstallationReset",
       [](auto& s, auto&) {
         s.prepareMacosInstallation();
         signedOut(s);
       },
       [](auto& s) {
         s.completeMacosInstallationReset();
         return std::string();
       },
       [](auto& s) { EXPECT_FALSE(s.prepareMacosInstallation()); }},
      {"upsertPendingAuthOperation", none,
       [](auto& s) {
         // The answer is the number of stored operations, so a repeat that added a second entry
         // for the same operation would be noticed.
         s.upsertPendingAuthOperation({1, QString::fromLatin1(kTenant), operationId(),
                                       QStringLiteral("refresh"), QStringLiteral("r"),
                                       QStringLiteral("2026-03-01T12:30:45Z"), 0, std::nullopt});
         return std::to_string(s.readPendingAuthOperations().size());
       },
       [](auto&) {}},
      {"reserve and fulfil a cleanup slot", none,
       [](auto& s) {
         const StoredCleanupCandidate candidate{QStringLiteral("u"), QStringLiteral("jwt"),
                                                QStringLiteral("r"),
                                                QStringLiteral("2026-03-01T12:30:45Z")};
         // If the first attempt got as far as storing the candidate, reserving again would take
         // another slot. The final check allows exactly one entry, reservation or candidate.
         if (!s.readCleanupCandidates().empty()) return std::string("1");
         s.reserveCleanupSlot(QString(16, QLatin1Char('r')));
         s.fulfillCleanupReservation(QString(16, QLatin1Char('r')), candidate);
         return std::to_string(s.readCleanupCandidates().size());
       },
       [](auto& s) { EXPECT_EQ(s.readCleanupEntries().size(), 1u); }},
      {"remember an e-mail",
       [](auto& s, auto&) { s.rememberEmail(QStringLiteral("old@example.com")); },
       [](auto& s) {
         // The answer is the newest address. The size check then shows that the repeat neither
         // duplicates it nor loses the old one.
         s.rememberEmail(QStringLiteral("new@example.com"));
         return s.readEmailHistory().front().toStdString();
       },
       [](auto& s) { EXPECT_EQ(s.readEmailHistory().size(), 2u); }},
      {"session record migration",
       [](auto&, auto& t) { t.put("nuvrel-session-v1", R"({"epoch":3,"nativeGoogleLogins":[]})"); },
       [](auto& s) { return std::to_string(s.readSessionRecord().epoch); }, [](auto&) {}},
  };
  for (const auto& scenario : scenarios) runEveryFailurePoint(scenario);
}

}  // namespace
}  // namespace nuvrel::host
