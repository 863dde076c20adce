/*
 * Drives the real controller through an in-process method channel and checks what the application
 * side is answered. Table tests send odd arguments or make the store throw, and compare the
 * outcome with fixed codes. The storage tests run as sequences in which a step builds on what
 * earlier ones stored, so their order matters. Methods that need a task hand their reply to a
 * recorder that answers nothing, and the test then plays the task. Tests that need another service
 * register a second controller on the same messenger, which then receives the calls.
 */
#include "host/native_runtime/auth_keychain_controller.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <stdexcept>

#include "host/native_runtime/tests/auth_channel_fixture.h"
#include "host/platform/keychain/keychain.h"
#include "host/platform/process/atomic_file.h"
#include "host/platform/process/storage_reserve.h"
#include "host/platform/vpn/vpn_types.h"

namespace nuvrel::host::testing {
namespace {

using StopMethod = NativeConnectionTaskStarter::StopMethod;
using ConnectionMethod = NativeConnectionTaskStarter::ConnectionMethod;

// Results in the form outcome() gives them: kOk and kNotImplemented are the fixture's own words,
// the others are error codes from the channel.
constexpr const char* kOk = "ok";
constexpr const char* kInvalid = "auth.secure_storage_invalid";
constexpr const char* kUnavailable = "auth.secure_storage_unavailable";
constexpr const char* kDeviceInvalid = "device.secure_storage_invalid";
constexpr const char* kUntrusted = "device.configuration_untrusted";
constexpr const char* kNotImplemented = "notImplemented";
const std::string kMarker(64, 'a');

// Has to describe the same intent as installIntent() with its defaults, since the task tests
// compare what the controller parsed from this value with that intent.
Value intentValue(std::int64_t generation = 1) {
  return installIntent(kOperation, generation).channelValue();
}

// The intent is well formed, so when a row built on this map is refused, the reason lies in the
// added entries or in one that is absent.
ValueMap withIntent(std::initializer_list<ValueMap::Entry> more = {}) {
  ValueMap map{{"intent", intentValue()}};
  for (const auto& entry : more) map.set(entry.first, entry.second);
  return map;
}

ValueMap sessionValue() { return opaqueSession().channelValue().asMap(); }

// Has the keys and types that verifyDeviceProvision asks for, but no configuration that verifies.
// Taking a key away or changing its type answers kUntrusted, while the whole map gets past that
// check and answers kDeviceInvalid.
ValueMap provisionKeys() {
  return ValueMap{
      {"deviceId", kDevice},
      {"credentialKind", "vless_reality"},
      {"presentedToken", "9b2d3c4e-5f60-4a7b-8c9d-0e1f2a3b4c5d"},
      {"configuration",
       ValueMap{{"algorithm", "Ed25519"}, {"keyId", "config-key-1"}, {"payload", "eyJ9"}}},
      {"configSigningPublicKey", std::string(43, 'A')},
      {"configSigningKeyId", "config-key-1"},
      {"validatedAt", "2026-03-01T12:00:00Z"}};
}

using AuthKeychainControllerTest = AuthChannelTest;

// The expected code depends on the method as well as on the mistake. A string instead of bytes is
// kInvalid for signDeviceKeyRotationCandidate but kDeviceInvalid for signDeviceRequest, and an otp
// of the wrong type in saveNativeEmailLogin is kUnavailable. Method names must match exactly,
// including case.
TEST_F(AuthKeychainControllerTest, ArgumentFormsAnswerTheRowsFailure) {
  // Numbers are matched by type, not converted: for the epoch, the string "1", the double 1.0 and
  // the bool true are all refused. Unknown keys are refused too, as in the rows with "extra" or
  // "third", whereas readEmailHistory ignores the argument it is given.
  const struct {
    const char* method;
    Value arguments;
    const char* expected;
  } cases[] = {
      {"readEmailHistory", ValueMap{{"any", 1}}, kOk},
      {"rememberEmail", ValueMap{{"email", "ada@example.com"}}, kInvalid},
      {"removeEmailHistory", 5, kInvalid},
      {"prepareMacosInstallation", ValueMap{}, kInvalid},
      {"completeMacosInstallationReset", "", kInvalid},
      {"loadOrCreateAppInstallation", ValueMap{{"marker", kMarker}}, kOk},
      {"loadOrCreateAppInstallation",
       ValueMap{{"installationId", "5b1f1d2c-3a4e-4f60-8a7b-9c0d1e2f3a4b"}}, kInvalid},
      {"loadOrCreateAppInstallation", ValueMap{{"marker", kMarker}, {"third", "x"}}, kInvalid},
      {"loadOrCreateAppInstallation", ValueMap{{"marker", 1}}, kInvalid},
      {"replaceRevokedAppInstallation", ValueMap{{"previousId", "p"}}, kInvalid},
      {"signDeviceKeyRotationCandidate", "payload", kInvalid},
      {"signDeviceRequest", "payload", kDeviceInvalid},
      {"commitDeviceKeyRotationCandidate", ValueMap{{"candidatePublicKey", 5}}, kInvalid},
      {"discardDeviceKeyRotationCandidate", ValueMap{{"candidatePublicKey", "k"}, {"extra", "x"}},
       kInvalid},
      {"writeSession", "session", kInvalid},
      {"writeSessionIfCurrentEpoch",
       ValueMap{{"epoch", 1}, {"session", sessionValue()}, {"extra", 0}}, kInvalid},
      {"writeSessionIfCurrentEpoch", ValueMap{{"epoch", "1"}, {"session", sessionValue()}},
       kInvalid},
      {"writeSessionIfCurrentEpoch", ValueMap{{"epoch", 1.0}, {"session", sessionValue()}},
       kInvalid},
      {"clearSessionIfCurrentEpoch", ValueMap{{"epoch", true}}, kInvalid},
      {"writeCheckoutRecoveryExpiry", ValueMap{}, kInvalid},
      {"fulfillCleanupReservation", ValueMap{{"operationId", "x"}, {"candidate", "c"}}, kInvalid},
      {"persistNativeConnectionStop", withIntent({{"extra", 1}}), kInvalid},
      {"readNativeRecoveryDigest", ValueMap{{"intent", "intent"}}, kInvalid},
      {"readNativeRetirements", ValueMap{}, kInvalid},
      {"readNativeConnectionJournal", "", kInvalid},
      {"readNativeSwitchIntent", ValueMap{}, kInvalid},
      {"replaceCancelledNativeSwitchIntent", ValueMap{{"expected", switchIntent().channelValue()}},
       kInvalid},
      {"completeNativeRefresh", ValueMap{{"operation", ValueMap{}}}, kInvalid},
      {"saveNativeEmailLogin", withEntry(emailLogin(1).channelValue().asMap(), "otp", 123456),
       kUnavailable},
      {"saveNativeEmailLogin", withEntry(emailLogin(1).channelValue().asMap(), "otp", Bytes{1}),
       kUnavailable},
      {"writeDeviceProvision", "provision", kDeviceInvalid},
      {"verifyDeviceProvision", "provision", kUntrusted},
      {"verifyDeviceProvision", withoutEntry(provisionKeys(), "validatedAt"), kUntrusted},
      {"verifyDeviceProvision", withEntry(provisionKeys(), "configSigningKeyId", 1), kUntrusted},
      {"verifyDeviceProvision", provisionKeys(), kDeviceInvalid},
      {"installNativeConnection", withIntent(), kInvalid},
      {"installNativeConnection", withIntent({{"configJSON", 7}}), kInvalid},
      {"installNativeConnection", withIntent({{"configJSON", "{}"}, {"diagnosticAttemptId", "a"}}),
       kInvalid},
      {"startNativeConnection", withIntent({{"configJSON", "{}"}}), kInvalid},
      {"repairNativeConnection", ValueMap{{"configJSON", "{}"}}, kInvalid},
      {"repairStoppingNativeConnection", withIntent({{"diagnosticAttemptId", "a"}}), kInvalid},
      {"stopNativeSwitch", withEntry(switchIntent().channelValue().asMap(), "extra", "x"),
       kInvalid},
      {"readSessions", Value(), kNotImplemented},
      {"ReadSession", Value(), kNotImplemented},
      {"readsession", Value(), kNotImplemented},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.method, c.arguments), c.expected) << c.method;
  }
  // The refused connection and switch rows must fail before the hand-over, so the recorder stays
  // empty and no recovery is cancelled.
  EXPECT_TRUE(tasks->started.empty());
  EXPECT_EQ(recoveryCancels, 0);
}

// Asks only whether the controller knows each name, so one map with an unexpected key serves for
// every method and whatever code comes back is accepted, except notImplemented.
TEST_F(AuthKeychainControllerTest, EveryMethodOfTheTableIsAnswered) {
  const char* const methods[] = {"probeVpnPath",
                                 "cancelVpnPathProbe",
                                 "readEmailHistory",
                                 "rememberEmail",
                                 "removeEmailHistory",
                                 "clearEmailHistory",
                                 "prepareMacosInstallation",
                                 "completeMacosInstallationReset",
                                 "loadOrCreateAppInstallation",
                                 "replaceRevokedAppInstallation",
                                 "loadOrCreateDevicePublicKey",
                                 "prepareDeviceKeyRotationCandidate",
                                 "signDeviceKeyRotationCandidate",
                                 "commitDeviceKeyRotationCandidate",
                                 "discardDeviceKeyRotationCandidate",
                                 "writeSession",
                                 "readSessionEpoch",
                                 "writeSessionIfCurrentEpoch",
                                 "clearSessionIfCurrentEpoch",
                                 "readSession",
                                 "clearSession",
                                 "readCleanupCandidates",
                                 "reserveCleanupSlot",
                                 "fulfillCleanupReservation",
                                 "releaseCleanupReservation",
                                 "appendCleanupCandidateIfAbsent",
                                 "removeCleanupCandidateExact",
                                 "writeSignOutIntent",
                                 "readSignOutIntent",
                                 "clearSignOutIntent",
                                 "writeCheckoutRecoveryExpiry",
                                 "readCheckoutRecoveryExpiry",
                                 "clearCheckoutRecoveryExpiry",
                                 "persistNativeConnectionStop",
                                 "pauseNativeConnection",
                                 "stopNativeConnection",
                                 "retireNativeConnection",
                                 "enableNativeRecovery",
                                 "readNativeRecoveryDigest",
                                 "readNativeRetirements",
                                 "completeNativeRetirement",
                                 "readNativeConnectionJournal",
                                 "installNativeConnection",
                                 "startNativeConnection",
                                 "repairNativeConnection",
                                 "repairStoppingNativeConnection",
                                 "stopNativeSwitch",
                                 "readNativeSwitchIntent",
                                 "replaceCancelledNativeSwitchIntent",
                                 "cancelNativeSwitchIntent",
                                 "persistNativeSwitchIntent",
                                 "confirmNativeSwitchStopped",
                                 "beginNativeRefresh",
                                 "completeNativeRefresh",
                                 "readNativeEmailLogins",
                                 "saveNativeEmailLogin",
                                 "completeNativeEmailLogin",
                                 "removeNativeEmailLogin",
                                 "readPendingAuthOperations",
                                 "upsertPendingAuthOperation",
                                 "removePendingAuthOperation",
                                 "signDeviceRequest",
                                 "writeDeviceProvision",
                                 "verifyDeviceProvision",
                                 "readDeviceProvision",
                                 "clearDeviceProvision",
                                 "clearDevice"};
  // Guards the list itself: a method dropped from it by accident changes the count and fails here
  // instead of going untested.
  EXPECT_EQ(std::size(methods), 67u);
  for (const char* method : methods) {
    EXPECT_NE(outcome(method, ValueMap{{"unexpected", true}}), kNotImplemented) << method;
  }
  EXPECT_TRUE(tasks->started.empty()) << "no task starts on a bad argument";
}

// Values are written and read back through the channel, so the parsing of arguments and the
// encoding of answers are both checked against the same expected value.
TEST_F(AuthKeychainControllerTest, StorageRowsRunTheirOperation) {
  // Session and epoch.
  const std::int64_t epoch = call("readSessionEpoch").asInt();
  // The additional entry is accepted here and left out of what is stored, as the next read shows;
  // writeSessionIfCurrentEpoch, by contrast, refuses an unknown key beside its epoch and session.
  EXPECT_TRUE(call("writeSession", withEntry(sessionValue(), "dropped", 1)).isNull());
  EXPECT_EQ(call("readSession"), Value(sessionValue()));
  // The write raised the epoch by one. Had it been 0 at first, it is 1 now, so the conditional
  // write for 0 answers false and changes nothing, while the clear for 1 goes through.
  EXPECT_EQ(call("readSessionEpoch"), Value(epoch + 1));
  EXPECT_EQ(
      call("writeSessionIfCurrentEpoch", ValueMap{{"epoch", epoch}, {"session", sessionValue()}}),
      Value(false));
  EXPECT_EQ(call("clearSessionIfCurrentEpoch", ValueMap{{"epoch", epoch + 1}}), Value(true));
  EXPECT_TRUE(call("readSession").isNull());
  // Signed out: an e-mail sign-in is recorded, then committed with its session.
  const Value login = emailLogin(call("readSessionEpoch").asInt() + 1).channelValue();
  call("saveNativeEmailLogin", login);
  EXPECT_EQ(call("readNativeEmailLogins"), Value(ValueList{login}));
  // The session takes over the login's installation id, so that the two agree when the login is
  // completed.
  const Value issued = withEntry(sessionValue(), "installationId", *login.get("installationId"));
  EXPECT_EQ(call("completeNativeEmailLogin", ValueMap{{"operation", login}, {"session", issued}}),
            Value(true));
  // One call did both halves: the login record is gone and its session is the stored one.
  EXPECT_EQ(call("readNativeEmailLogins"), Value(ValueList{}));
  EXPECT_EQ(call("readSession"), issued);

  // E-mail history and installation identity.
  call("rememberEmail", "ada@example.com");
  EXPECT_EQ(call("readEmailHistory"), Value(ValueList{Value("ada@example.com")}));
  // Removal ignores letter case, so the upper-case spelling takes out the address remembered in
  // lower case.
  call("removeEmailHistory", "ADA@example.com");
  EXPECT_EQ(call("readEmailHistory"), Value(ValueList{}));
  const Value identity = call("loadOrCreateAppInstallation", ValueMap{{"marker", kMarker}});
  EXPECT_EQ(*identity.get("marker"), Value(kMarker));
  // The fixture's generator counts up and pads to twelve digits, so this is the first id it made.
  // A step added above that creates an installation would shift the number.
  EXPECT_EQ(*identity.get("installationId"), Value("00000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(call("loadOrCreateAppInstallation", ValueMap{{"marker", std::string(64, 'b')}}),
            identity)
      << "the stored identity stands";
  // A copy outside the Applications folder has no installation to reconcile.
  bundle->set(BundleInfo{QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0.0"),
                         QStringLiteral("42"), QStringLiteral("/tmp/Nuvrel.app")});
  EXPECT_EQ(call("prepareMacosInstallation", Value()), Value(false));
  EXPECT_EQ(call("completeMacosInstallationReset", Value()), Value(true));

  // Device key: public key, signature and the rotation candidate.
  EXPECT_EQ(call("loadOrCreateDevicePublicKey").asString().size(), 43u);
  EXPECT_EQ(call("signDeviceRequest", Bytes{1, 2, 3}).asString().size(), 86u);
  // Preparing answers the candidate's public key, and the rotation signature below is made while
  // the candidate is still uncommitted.
  const Value candidate = call("prepareDeviceKeyRotationCandidate");
  EXPECT_EQ(call("signDeviceKeyRotationCandidate", Bytes{4}).asString().size(), 86u);
  // The commit names the public key it is meant for. From then on loadOrCreateDevicePublicKey
  // answers the candidate's key, so the order of prepare, sign and commit matters here.
  call("commitDeviceKeyRotationCandidate", ValueMap{{"candidatePublicKey", candidate}});
  EXPECT_EQ(call("loadOrCreateDevicePublicKey"), candidate);
  EXPECT_TRUE(call("readDeviceProvision").isNull());

  // Sign-out intent, checkout marker and pending operations.
  const Value signOut = ValueMap{
      {"version", 1}, {"idempotencyKey", "signout-0123456789abcdef"}, {"phase", "started"}};
  call("writeSignOutIntent", signOut);
  EXPECT_EQ(call("readSignOutIntent"), signOut);
  call("writeCheckoutRecoveryExpiry", ValueMap{{"expiresAt", "2026-03-01T18:00:00.000Z"}});
  EXPECT_EQ(call("readCheckoutRecoveryExpiry"), Value("2026-03-01T18:00:00.000Z"));
  call("clearCheckoutRecoveryExpiry");
  EXPECT_TRUE(call("readCheckoutRecoveryExpiry").isNull());

  const Value operation = ValueMap{{"version", 1},
                                   {"tenantId", kTenant},
                                   {"operationId", operationId('P').toStdString()},
                                   {"flow", "refresh"},
                                   {"receipt", "receipt"},
                                   {"receiptExpiresAt", "2026-03-01T12:30:45Z"},
                                   {"expectedSessionEpoch", 0}};
  call("upsertPendingAuthOperation", operation);
  EXPECT_EQ(call("readPendingAuthOperations"), Value(ValueList{operation}));
  // The upsert took the whole record, but removal needs no more than its operation id.
  call("removePendingAuthOperation", ValueMap{{"operationId", operationId('P').toStdString()}});
  EXPECT_EQ(call("readPendingAuthOperations"), Value(ValueList{}));

  // Cleanup slots.
  const std::string slot(20, 'C');
  // The slot is reserved first and filled afterwards under the same operation id. The list read at
  // the end holds the candidate alone, without that id.
  EXPECT_EQ(call("reserveCleanupSlot", ValueMap{{"operationId", slot}}), Value(true));
  const Value cleanup = ValueMap{{"userId", "user-1"},
                                 {"idToken", "jwt"},
                                 {"refreshToken", "r"},
                                 {"expiresAt", "2026-03-01T12:30:45Z"}};
  call("fulfillCleanupReservation", ValueMap{{"operationId", slot}, {"candidate", cleanup}});
  EXPECT_EQ(call("readCleanupCandidates"), Value(ValueList{cleanup}));
}

// Follows one install record from stored to stopped to retired, reading each stage through the
// channel, and then one switch intent up to its cancellation.
TEST_F(AuthKeychainControllerTest, NativeRecordRowsReadTheJournals) {
  EXPECT_TRUE(call("readNativeConnectionJournal", Value()).isNull());
  StoredNativeInstallRecord stored = record(installIntent());
  // Written through the journal directly, because installNativeConnection would only hand a task
  // to the recorder, which stores nothing.
  journal().writeInstallRecord(stored);
  EXPECT_EQ(call("readNativeConnectionJournal", Value()), stored.channelValue());
  EXPECT_EQ(call("readNativeRecoveryDigest", withIntent()),
            Value(stored.configurationDigest->toStdString()));
  EXPECT_EQ(call("persistNativeConnectionStop", withIntent()), Value(true));
  // Persisting the stop withdraws the digest although the install record itself is still stored,
  // as the direct read of the journal further down confirms.
  EXPECT_TRUE(call("readNativeRecoveryDigest", withIntent()).isNull());
  // Called on the queue itself for the same reason: retireNativeConnection on the channel starts a
  // task and the recorder would not carry it out.
  EXPECT_TRUE(NativeRetirementQueue(*auth).retireNativeInstall(installIntent()));
  EXPECT_TRUE(call("readNativeConnectionJournal", Value()).isNull()) << "retired yet stored";
  EXPECT_TRUE(journal().readNativeInstallRecord().has_value());
  ASSERT_EQ(call("readNativeRetirements", Value()).asList().size(), 1u);
  EXPECT_EQ(call("completeNativeRetirement", withIntent()), Value(true));
  // A repeated completion answers true as well, so a caller that missed the first answer can send
  // the call again.
  EXPECT_EQ(call("completeNativeRetirement", withIntent()), Value(true)) << "nothing left";
  EXPECT_EQ(call("readNativeRetirements", Value()), Value(ValueList{}));

  const Value change = switchIntent().channelValue();
  EXPECT_EQ(call("persistNativeSwitchIntent", change), Value(true));
  const Value switchRecord = call("readNativeSwitchIntent", Value());
  // A newly stored switch is not cancelled, and its intent comes back exactly as it was sent.
  EXPECT_EQ(*switchRecord.get("cancelled"), Value(false));
  EXPECT_EQ(*switchRecord.get("intent"), change);
  EXPECT_EQ(call("cancelNativeSwitchIntent", change), Value(true));
}

// The failures carry a path, a token or a message of their own, and none of it may reach the
// application. outcome() checks that for every code, as it expects one fixed message and null
// details.
TEST_F(AuthKeychainControllerTest, FailuresBecomeTheFixedStorageErrors) {
  // A store whose every call throws what the test chose.
  class ThrowingStore final : public KeychainDataStore {
   public:
    std::optional<Bytes> read(const QString&) override { std::rethrow_exception(failure); }
    void write(const Bytes&, const QString&) override { std::rethrow_exception(failure); }
    void remove(const QString&) override { std::rethrow_exception(failure); }
    // Must be set before the store is used, since rethrowing a null exception_ptr is undefined.
    std::exception_ptr failure;
  };
  // The same object stands in for the keychain and for the journal store, so the chosen failure
  // arises whichever of the two is asked.
  auto store = std::make_shared<ThrowingStore>();
  auto service =
      std::make_shared<const AuthKeychainService>(store, store, AuthKeychainService::Environment{});
  // The cancel callback is left empty, which does no harm because this test calls a storage read
  // and no stop method.
  AuthKeychainController failing(service, {}, tasks, vpn.service(), bundle, scheduler);
  // Registering on the fixture's messenger puts this controller in place of the fixture's own, so
  // outcome() reaches the throwing store.
  failing.registerOn(messenger.host());
  // A full disk is recognised in four forms: a FileSystemError with ENOSPC, a KeychainError or a
  // VpnError whose last argument is true, and storageFull(). A FileSystemError with code 5 and a
  // KeychainError without the flag answer kUnavailable, as do exceptions of types unknown to
  // storage.
  const struct {
    std::exception_ptr failure;
    const char* expected;
  } cases[] = {
      {std::make_exception_ptr(AuthKeychainFailure::invalid()), kInvalid},
      {std::make_exception_ptr(AuthKeychainFailure::unavailable()), kUnavailable},
      {std::make_exception_ptr(DeviceKeychainFailure(DeviceKeychainFailure::Kind::kUnavailable)),
       "device.secure_storage_unavailable"},
      {std::make_exception_ptr(DeviceKeychainFailure(DeviceKeychainFailure::Kind::kInvalid)),
       kDeviceInvalid},
      {std::make_exception_ptr(
           DeviceKeychainFailure(DeviceKeychainFailure::Kind::kConfigurationUntrusted)),
       kUntrusted},
      {std::make_exception_ptr(FileSystemError(QStringLiteral("/private/path"), 5)), kUnavailable},
      {std::make_exception_ptr(FileSystemError(QStringLiteral("/private/path"), ENOSPC)),
       "storage.full"},
      // A full disk under the vault keychain or the VPN profiles, and through the store.
      {std::make_exception_ptr(KeychainError(KeychainErrorKind::kUnavailable, {}, true)),
       "storage.full"},
      {std::make_exception_ptr(KeychainError(KeychainErrorKind::kUnavailable)), kUnavailable},
      {std::make_exception_ptr(
           VpnError(VpnErrorCode::kConfigurationReadWriteFailed, QStringLiteral("x"), true)),
       "storage.full"},
      {std::make_exception_ptr(AuthKeychainFailure::storageFull()), "storage.full"},
      {std::make_exception_ptr(FormatError(QStringLiteral("token abc"))), kUnavailable},
      {std::make_exception_ptr(std::runtime_error("secret")), kUnavailable},
  };
  for (const auto& c : cases) {
    store->failure = c.failure;
    // The provision read passes store failures through unchanged.
    EXPECT_EQ(outcome("readDeviceProvision"), c.expected);
  }
}

// A reserve is room held back on the disk that can be given up when a write finds none. Here
// writes fail for as long as the reserve of their folder stands, so a write that succeeds proves
// that the controller released it first. The keychain and the container each have their own
// reserve, which shows that only the one concerned is spent.
TEST_F(AuthKeychainControllerTest, OnAFullDiskOnlyTheSignOutAndTheStopsWritesUseTheReserve) {
  using Folder = StorageReserves::Folder;
  // The size has no bearing on the results: the simulated full disk looks at whether a reserve is
  // there, not at how many bytes are free.
  constexpr std::size_t kReserveBytes = 64 * 1024;
  // A keychain on a full disk: no write finds room while the vault's reserve stands.
  class FullVault final : public KeychainDataStore {
   public:
    FullVault(std::shared_ptr<KeychainDataStore> inner, std::shared_ptr<StorageReserve> reserve)
        : inner_(std::move(inner)), reserve_(std::move(reserve)) {}
    std::optional<Bytes> read(const QString& key) override { return inner_->read(key); }
    void write(const Bytes& data, const QString& key) override {
      // Once the reserve is released the same write goes through to the inner store, which is what
      // lets a second attempt succeed.
      if (reserve_ && reserve_->isHeld()) throw AuthKeychainFailure::storageFull();
      inner_->write(data, key);
    }
    void remove(const QString& key) override { inner_->remove(key); }

   private:
    std::shared_ptr<KeychainDataStore> inner_;
    std::shared_ptr<StorageReserve> reserve_;
  };
  QTemporaryDir vault;
  auto reserves = std::make_shared<StorageReserves>();
  reserves->keep(Folder::keychain, vault.path(), kReserveBytes);
  reserves->keep(Folder::data, container.path(), kReserveBytes);
  // The journal files in the container alike.
  const std::shared_ptr<StorageReserve> dataReserve = reserves->reserve(Folder::data);
  // Fails a write step with ENOSPC when the path begins with the container's folder and the data
  // reserve's file still exists; 0 lets the step go on. The folder and the reserve's path are
  // captured as copies, so the hook refers to none of this test's objects.
  setStoredFileFaultForTesting(
      [folder = container.path().toStdString(), reserved = dataReserve->path()](
          const char* step, const std::string& path) {
        return std::string(step) == "write" && path.rfind(folder, 0) == 0 && QFile::exists(reserved)
                   ? ENOSPC
                   : 0;
      });
  // Wraps the fixture's store, so what is written after the release lands there and can be read
  // back through the channel.
  const auto keychain = std::make_shared<FullVault>(store, reserves->reserve(Folder::keychain));
  auto service = std::make_shared<const AuthKeychainService>(keychain, journalStore,
                                                             AuthKeychainService::Environment{});
  const Value signOut = ValueMap{
      {"version", 1}, {"idempotencyKey", "signout-0123456789abcdef"}, {"phase", "started"}};
  // The two flags tell which reserve must still stand after the call. writeSignOutIntent uses up
  // the keychain's and leaves the container's, completeNativeRetirement does the opposite, and
  // writeSession fails without touching either.
  const struct {
    const char* method;
    Value arguments;
    const char* expected;
    bool keychainKept;
    bool dataKept;
  } cases[] = {
      {"writeSignOutIntent", signOut, kOk, false, true},
      {"completeNativeRetirement", withIntent(), kOk, true, false},
      // Every other write reports the full disk and leaves the room alone.
      {"writeSession", sessionValue(), "storage.full", true, true},
  };
  {
    // The reserves passed as the last argument are what this controller can release. The
    // controller in the next block is built without them and so has no room to make.
    AuthKeychainController full(service, {}, tasks, vpn.service(), bundle, scheduler, reserves);
    full.registerOn(messenger.host());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method);
      // Puts back the reserve that the previous row used up, so that each row begins on a full
      // disk.
      reserves->ensureAll();
      EXPECT_EQ(outcome(c.method, c.arguments), c.expected);
      EXPECT_EQ(reserves->reserve(Folder::keychain)->isHeld(), c.keychainKept);
      EXPECT_EQ(dataReserve->isHeld(), c.dataKept);
    }
    EXPECT_EQ(call("readSignOutIntent"), signOut) << "the record was stored in the room made";
    // Nothing was queued for retirement, yet completing it still writes the queue, as an empty
    // list. That write is the one that needed the container's room.
    EXPECT_EQ(file(NativeConnectionMetadataStore::kRetirementQueueKey), std::optional("[]"));
  }
  {
    // With no reserve to release, the sign-out's write reports the full disk too.
    reserves->ensureAll();
    AuthKeychainController without(service, {}, tasks, vpn.service(), bundle, scheduler);
    without.registerOn(messenger.host());
    EXPECT_EQ(outcome("writeSignOutIntent", signOut), "storage.full");
    // The failed write must not have cost the reserve, although the keychain was full.
    EXPECT_TRUE(reserves->reserve(Folder::keychain)->isHeld());
  }
  // The hook is not tied to the fixture and has to be taken out before other tests write files.
  // The checks above are expectations rather than assertions, so a failed one does not return
  // before this line.
  setStoredFileFaultForTesting({});
}

// The recorder never answers by itself, so a reply that is ready before the test has answered can
// only have come from the channel.
TEST_F(AuthKeychainControllerTest, TaskRowsHandOverAndLeaveTheReplyToTheTask) {
  // Pausing, stopping and retiring each cancel a running recovery once before the hand-over.
  // Enabling recovery must not cancel it, hence the 0.
  const struct {
    const char* method;
    StopMethod stop;
    int cancels;
  } stops[] = {{"pauseNativeConnection", StopMethod::kPause, 1},
               {"stopNativeConnection", StopMethod::kStop, 1},
               {"retireNativeConnection", StopMethod::kRetire, 1},
               {"enableNativeRecovery", StopMethod::kEnableRecovery, 0}};
  for (const auto& c : stops) {
    tasks->started.clear();
    recoveryCancels = 0;
    const Future<Value> reply = invoke(c.method, withIntent());
    // The call travels through the scheduler, so nothing has been started until it runs.
    scheduler.runUntilIdle();
    ASSERT_EQ(tasks->started.size(), 1u) << c.method;
    EXPECT_EQ(tasks->started[0].stopMethod, c.stop);
    EXPECT_EQ(tasks->started[0].installIntent, installIntent());
    EXPECT_EQ(recoveryCancels, c.cancels) << c.method;
    EXPECT_FALSE(reply.isReady()) << c.method << " answered by the channel";
    EXPECT_TRUE(tasks->started[0].result.success(true));
    // success() tells whether its answer was taken. The second one is refused, so the false it
    // carries is lost and the caller still receives true.
    EXPECT_FALSE(tasks->started[0].result.success(false)) << "one reply per call";
    EXPECT_EQ(run(reply), Value(true));
  }

  // A failing cancel is dropped; a bad intent cancels nothing and starts nothing.
  tasks->started.clear();
  recoveryCancels = 0;
  // The fixture counts the cancel before it throws. A count of 1 together with one started task
  // therefore shows that the cancel was tried and that its failure did not hold up the stop.
  cancelFails = true;
  invoke("stopNativeConnection", withIntent());
  scheduler.runUntilIdle();
  EXPECT_EQ(tasks->started.size(), 1u);
  EXPECT_EQ(recoveryCancels, 1);
  tasks->started.clear();
  recoveryCancels = 0;
  ValueMap boolGeneration = intentValue().asMap();
  // A bool must not pass for an integer: converted, true would be 1, which is the valid generation
  // of this intent.
  boolGeneration.set("generation", true);
  EXPECT_EQ(outcome("pauseNativeConnection", ValueMap{{"intent", boolGeneration}}), kInvalid);
  EXPECT_TRUE(tasks->started.empty());
  EXPECT_EQ(recoveryCancels, 0);
}

// The calls are queued first and handed over in a single run, so their position in started is the
// order in which they were invoked.
TEST_F(AuthKeychainControllerTest, ConnectionRowsHandOverTheParsedValues) {
  invoke("installNativeConnection", withIntent({{"configJSON", "{\"x\":1}"}}));
  // The start call accepts this entry with a number in it. The controller passes the arguments on
  // as they came and does not judge the entry's type.
  invoke("startNativeConnection", withIntent({{"diagnosticAttemptId", 5}}));
  invoke("startNativeConnection", withIntent());
  invoke("repairNativeConnection", withIntent());
  invoke("repairStoppingNativeConnection", withIntent());
  invoke("stopNativeSwitch", switchIntent().channelValue());
  scheduler.runUntilIdle();
  ASSERT_EQ(tasks->started.size(), 6u);
  const auto& install = *tasks->started[0].connection;
  EXPECT_EQ(install.method, ConnectionMethod::kInstall);
  EXPECT_EQ(install.configJSON, "{\"x\":1}");
  EXPECT_EQ(install.intent, installIntent());
  const auto& start = *tasks->started[1].connection;
  EXPECT_EQ(start.method, ConnectionMethod::kStart);
  // An absent configJSON stays an empty optional, so the task can tell it from an empty text.
  EXPECT_FALSE(start.configJSON.has_value());
  EXPECT_EQ(*start.arguments.find("diagnosticAttemptId"), Value(5)) << "the task reads it";
  EXPECT_EQ(tasks->started[3].connection->method, ConnectionMethod::kRepair);
  EXPECT_EQ(tasks->started[4].connection->method, ConnectionMethod::kRepairStopping);
  EXPECT_EQ(tasks->started[5].switchIntent, switchIntent());
  // Installing, starting, repairing and switching leave a running recovery alone, unlike pause,
  // stop and retire.
  EXPECT_EQ(recoveryCancels, 0);
}

// Covers the four ways a call can end: an unknown name, a refused argument, a task that is still
// at work, and a task that lets go of its reply.
TEST_F(AuthKeychainControllerTest, TheRealChannelAnswersEachCallOnce) {
  // Differs from the real method in letter case only, which is enough to make it unknown even with
  // a well-formed intent.
  const Future<Value> unknown = invoke("installnativeconnection", withIntent());
  EXPECT_THROW(run(unknown), MissingHandlerError);
  const Future<Value> refused = invoke("clearSessionIfCurrentEpoch", Value());
  EXPECT_THROW(run(refused), ChannelError);
  // A task that never answers leaves the call pending rather than answering for it.
  const Future<Value> pending = invoke("repairNativeConnection", withIntent());
  scheduler.runUntilIdle();
  EXPECT_FALSE(pending.isReady());
  // Clearing the recorder destroys the reply it was holding. That loss is what answers the pending
  // call; until then it waits, however long the scheduler runs.
  tasks->started.clear();
  scheduler.runUntilIdle();
  EXPECT_THROW(run(pending), MissingHandlerError)
      << "a dropped reply answers not implemented, never silence";
}

}  // namespace
}  // namespace nuvrel::host::testing
