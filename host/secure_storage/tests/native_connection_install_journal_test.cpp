/*
 * Tests how an install of a native connection is recorded so that an interrupted one can be
 * repeated. An install first checks its arguments and the routing verdict, then the session, any
 * earlier record and a pending switch; after that it writes a pending record, saves the tunnel
 * material and writes the record again as ready. A refusal by state returns false and bad input
 * throws. Stopping and retiring then decide whether a later install may take the record's place.
 * The tests compare write counts and whole journal snapshots to show that refused or repeated
 * calls change nothing.
 */
#include "host/secure_storage/native_connection_install_journal.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "host/secure_storage/native_retirement_queue.h"
#include "host/secure_storage/tests/native_journal_fixture.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"

namespace nuvrel::host::testing {
namespace {

// Two configurations that differ in content and hence in digest. Their routing is not judged in
// most tests, because the fixture supplies the verdict.
constexpr const char* kConfig = "{\"outbounds\":[]}";
constexpr const char* kOtherConfig = "{\"outbounds\":[1]}";

class InstallJournalTest : public NativeJournalTest {
 protected:
  // Makes a new journal object for each call, so whatever carries over between calls must come
  // from the stored files and the material, as after a restart. The callback reads verdict when it
  // runs, so a test can change it between installs.
  NativeConnectionInstallJournal installs() {
    return NativeConnectionInstallJournal(*auth, [this](std::string_view, std::string_view engine) {
      EXPECT_EQ(engine, "sing-box");
      return verdict;
    });
  }
  bool install(const StoredNativeInstallIntent& intent, const std::string& config = kConfig) {
    return installs().installNativeConnection(intent, config, material);
  }
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void. A failure ends the helper, not the calling test.
  void stopAndRetire(const StoredNativeInstallIntent& intent) {
    ASSERT_TRUE(installs().persistNativeConnectionStop(intent));
    ASSERT_TRUE(NativeRetirementQueue(*auth).retireNativeInstall(intent));
  }

  int verdict = 1;
  FakeMaterialSink material;
};

TEST_F(InstallJournalTest, VerdictMustBelongToTheModeBeforeTheJournalIsTouched) {
  // Verdict 1 belongs to "ai" and 2 to "full". The rows swap the two, then try 0 with both modes
  // and a value outside the pair.
  const struct {
    const char* mode;
    int verdict;
  } cases[] = {{"ai", 2}, {"full", 1}, {"ai", 0}, {"full", 0}, {"ai", 3}};
  for (const auto& c : cases) {
    verdict = c.verdict;
    const int before = journalStore->calls();
    EXPECT_AUTH_FAILURE(install(installIntent(kOperation, 1, c.mode)), kInvalid);
    EXPECT_EQ(journalStore->calls(), before) << c.mode << " " << c.verdict;
  }
  // The verdict is set back to the one that fits "ai", so the generation of 0 is the sole reason
  // for the refusal.
  StoredNativeInstallIntent bad = installIntent();
  bad.generation = 0;
  verdict = 1;
  EXPECT_AUTH_FAILURE(install(bad), kInvalid);
  EXPECT_EQ(journalStore->calls(), 0) << "a bad argument fails before the journal is read";
  verdict = 2;
  EXPECT_TRUE(install(installIntent(kOperation, 1, "full")));
}

TEST_F(InstallJournalTest, RoutingContractFailurePassesOnUnchanged) {
  // Built without a callback, the journal uses the real routing contract, which rejects this
  // configuration. Its error type reaches the caller as it is, not as an authentication failure,
  // and no record is left.
  const NativeConnectionInstallJournal real(*auth);
  EXPECT_THROW(real.installNativeConnection(installIntent(), "{\"outbounds\":[]}", material),
               TunnelRoutingContractError);
  EXPECT_EQ(snapshot().at("install"), std::nullopt);
}

TEST_F(InstallJournalTest, InstallIsReadyAndRepeatsWithoutWriting) {
  const StoredNativeInstallIntent intent = installIntent();
  EXPECT_TRUE(install(intent));
  const auto stored = journal().readNativeInstallRecord();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->materialReady);
  EXPECT_EQ(stored->materialReference, referenceOf(intent.operationId, 1, kConfig));
  EXPECT_EQ(stored->configurationDigest, QString::fromStdString(sha256Hex(std::string(kConfig))));
  EXPECT_EQ(material.items.size(), 1u);
  // The pending record is written before the material is saved, so an interruption between the two
  // leaves a trace from which the install can be completed.
  EXPECT_EQ(journalStore->writes, 2) << "pending record, then ready record";

  const int writes = journalStore->writes;
  EXPECT_TRUE(install(intent));
  EXPECT_EQ(journalStore->writes, writes);
  EXPECT_EQ(material.items.size(), 1u);

  const auto before = snapshot();
  // The same intent with another configuration is refused, because the ready record holds the
  // digest of the first one.
  EXPECT_FALSE(install(intent, kOtherConfig));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(material.items.size(), 1u);
}

TEST_F(InstallJournalTest, SessionWritersCheckTheInstallRecordWithoutWiring) {
  // installedConnection is left unset here, unlike in the fixture's own service. The session
  // writers then look at the install record in the journal store themselves.
  AuthKeychainService::Environment environment;
  environment.clock = clock;
  environment.bundle = bundle;
  environment.fileAttributes = files;
  const AuthKeychainService unwired(store, journalStore, std::move(environment));
  ASSERT_TRUE(install(installIntent()));

  const std::int64_t epoch = unwired.readSessionEpoch();
  // The recorded install belongs to user-1. The plain writer throws for another user, while the
  // conditional one below returns false; the epoch stays the same after both.
  EXPECT_AUTH_FAILURE(unwired.writeSession(opaqueSession(QStringLiteral("user-2"))), kInvalid);
  EXPECT_FALSE(unwired.writeSessionIfCurrentEpoch(opaqueSession(QStringLiteral("user-2")), epoch));
  EXPECT_EQ(unwired.readSessionEpoch(), epoch);
  EXPECT_NO_THROW(unwired.writeSession(opaqueSession()));

  stopAndRetire(installIntent());
  // A retired record no longer ties the session to its user.
  EXPECT_NO_THROW(unwired.writeSession(opaqueSession(QStringLiteral("user-2"))));

  // A record that cannot be parsed blocks the write even for the user who was allowed before,
  // instead of being taken for a missing one.
  putFile(NativeConnectionMetadataStore::kInstallKey, "{");
  EXPECT_AUTH_FAILURE(unwired.writeSession(opaqueSession()), kInvalid);
}

TEST_F(InstallJournalTest, SessionMustMatchTheIntent) {
  signInAs(QStringLiteral("user-2"));
  EXPECT_FALSE(install(installIntent()));
  EXPECT_EQ(journalStore->writes, 0);
}

TEST_F(InstallJournalTest, InterruptedInstallCompletesWhenRepeated) {
  // Faults at the pending write, the material save and the ready write in turn.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    journalFiles->remove(QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey));
    material.items.clear();
    if (step == 1) {
      material.failNextSave = true;
    } else {
      // Mutations are counted from the arming: 0 is the pending write and 1 the ready write. Step
      // 1 needs no journal fault, because its failure comes from the material save between them.
      journalStore->failMutationAt(step == 0 ? 0 : 1);
    }
    EXPECT_ANY_THROW(install(installIntent()));
    journalStore->clearFaults();
    // No recovery digest is given until the record is ready, whichever of the three steps failed.
    EXPECT_FALSE(installs().readNativeRecoveryDigest(installIntent()));
    // The repeat uses the same intent and configuration, so it can start from nothing, from a
    // pending record, or from a pending record whose material is already saved.
    EXPECT_TRUE(install(installIntent()));
    EXPECT_TRUE(journal().readNativeInstallRecord()->materialReady);
    EXPECT_TRUE(installs().readNativeRecoveryDigest(installIntent()));
  }
}

TEST_F(InstallJournalTest, PendingRecordRefusesAnotherConfigurationOrIntent) {
  // Leaves a pending record behind with its material saved, the state in which the two attempts
  // below are made.
  journalStore->failMutationAt(1);  // the ready write
  EXPECT_ANY_THROW(install(installIntent()));
  StoredNativeInstallIntent other = installIntent();
  // A different revision alone makes this another intent, although its operation and generation
  // are the same.
  other.configurationRevision = 2;
  EXPECT_FALSE(install(installIntent(), kOtherConfig));
  EXPECT_FALSE(install(other));
  EXPECT_FALSE(journal().readNativeInstallRecord()->materialReady);
}

TEST_F(InstallJournalTest, StopMarksTheRecordOnceAndBlocksTheSameIntent) {
  const StoredNativeInstallIntent intent = installIntent();
  EXPECT_FALSE(installs().persistNativeConnectionStop(intent)) << "no install recorded";
  ASSERT_TRUE(install(intent));
  StoredNativeInstallIntent other = intent;
  // The operation id still matches, but a stop must match the recorded intent in full, so another
  // node is refused.
  other.nodeId = QString::fromLatin1(kOtherNode);
  EXPECT_FALSE(installs().persistNativeConnectionStop(other));

  const int writes = journalStore->writes;
  EXPECT_TRUE(installs().persistNativeConnectionStop(intent));
  EXPECT_TRUE(installs().persistNativeConnectionStop(intent));
  // Both stops succeed, yet one write is added: the second finds the mark already set.
  EXPECT_EQ(journalStore->writes, writes + 1);
  EXPECT_TRUE(journal().readNativeInstallRecord()->isStopRequested());
  // Once a stop is recorded, the same intent can neither be installed again nor give its recovery
  // digest.
  EXPECT_FALSE(install(intent));
  EXPECT_FALSE(installs().readNativeRecoveryDigest(intent));
}

TEST_F(InstallJournalTest, RetiredRecordGivesWayByItsRules) {
  // Plants a retired record directly in the files, replacing that of the previous row. The
  // retirement queue is removed too, so a row starts without entries left by an earlier one.
  const auto retiredWith = [&](const StoredNativeInstallIntent& old) {
    journalFiles->remove(QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey));
    journalFiles->remove(QString::fromLatin1(NativeConnectionMetadataStore::kRetirementQueueKey));
    StoredNativeInstallRecord r = record(old);
    r.stopRequested = true;
    r.retired = true;
    journal().writeInstallRecord(r);
  };
  StoredNativeInstallIntent old = installIntent(kOtherOperation, 5);
  old.requestId = requestId('O');
  const auto otherDevice = [&] {
    StoredNativeInstallIntent o = old;
    o.deviceId = QString::fromLatin1(kOtherDevice);
    return o;
  }();
  const auto otherUser = [&] {
    StoredNativeInstallIntent o = old;
    o.userId = QStringLiteral("user-0");
    return o;
  }();
  // Uses another device on purpose. The generation rule does not apply there, so the shared
  // request id alone must cause the refusal.
  const auto sameRequest = [&] {
    StoredNativeInstallIntent o = old;
    o.requestId = requestId();
    o.deviceId = QString::fromLatin1(kOtherDevice);
    return o;
  }();
  // On the same device the new generation must be higher, so 6 replaces 5 but 5 does not, and the
  // user must be the same. On another device even 1 may follow 5. A reused operation or request id
  // is refused in either case.
  const struct {
    const char* name;
    StoredNativeInstallIntent retired;
    std::int64_t newGeneration;
    bool installed;
  } cases[] = {
      {"other device, lower generation", otherDevice, 1, true},
      {"same device, higher generation", old, 6, true},
      {"same device, same generation", old, 5, false},
      {"same device, other user", otherUser, 6, false},
      {"same operation", installIntent(kOperation, 1), 6, false},
      {"same request on another device", sameRequest, 6, false},
  };
  for (const auto& c : cases) {
    retiredWith(c.retired);
    EXPECT_EQ(install(installIntent(kOperation, c.newGeneration)), c.installed) << c.name;
    // The operation id alone would not do: in the "same operation" row the old record carries that
    // id too, so the record must also be not retired to count as the new one.
    EXPECT_EQ(journal().readNativeInstallRecord()->intent.operationId ==
                      QString::fromLatin1(kOperation) &&
                  !journal().readNativeInstallRecord()->isRetired(),
              c.installed)
        << c.name;
  }
}

TEST_F(InstallJournalTest, SwitchGate) {
  // Fits switchIntent() in request id and node, and has another operation id than the switch's
  // source.
  const auto target = [] {
    StoredNativeInstallIntent intent = installIntent(kOtherOperation);
    intent.requestId = requestId('S');
    intent.nodeId = QString::fromLatin1(kOtherNode);
    return intent;
  }();
  const auto withSwitch = [&](StoredNativeSwitchIntent change, bool stopped, bool cancelled) {
    journal().writeSwitchRecord({1, std::move(change), stopped, cancelled});
  };
  StoredNativeSwitchIntent otherSession = switchIntent();
  otherSession.sessionId = QString::fromLatin1(kOtherSessionId);
  StoredNativeSwitchIntent fromTarget = switchIntent();
  fromTarget.sourceOperationId = QString::fromLatin1(kOtherOperation);

  // While a switch of the same session is recorded, an install passes only if the source was
  // stopped, the switch was not cancelled and the intent is its target. The cases break one
  // condition at a time before the one that passes.
  withSwitch(switchIntent(), false, false);
  EXPECT_FALSE(install(target)) << "not stopped yet";
  withSwitch(switchIntent(), true, true);
  EXPECT_FALSE(install(target)) << "cancelled";
  withSwitch(fromTarget, true, false);
  EXPECT_FALSE(install(target)) << "the source itself";
  withSwitch(switchIntent(), true, false);
  EXPECT_FALSE(install(installIntent())) << "not the switch's target";
  EXPECT_EQ(journal().readNativeInstallRecord(), std::nullopt);
  EXPECT_TRUE(install(target));

  journalFiles->remove(QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey));
  // Neither stopped nor cancelled, this switch would block an install of its own session. It
  // belongs to another one, so it has no effect.
  withSwitch(otherSession, false, false);
  EXPECT_TRUE(install(installIntent())) << "another session's switch is ignored";
}

TEST_F(InstallJournalTest, CurrentInstallAndRecoveryDigest) {
  EXPECT_FALSE(installs().readCurrentNativeInstall());
  ASSERT_TRUE(install(installIntent()));
  EXPECT_TRUE(installs().readCurrentNativeInstall());
  EXPECT_EQ(installs().readNativeRecoveryDigest(installIntent()),
            QString::fromStdString(sha256Hex(std::string(kConfig))));
  StoredNativeInstallIntent other = installIntent();
  // The digest is given for the exact recorded intent, so a different mode is enough to get none.
  other.mode = QStringLiteral("full");
  EXPECT_FALSE(installs().readNativeRecoveryDigest(other));

  stopAndRetire(installIntent());
  EXPECT_FALSE(installs().readNativeRecoveryDigest(installIntent()));
  signInAs(QStringLiteral("user-2"));
  EXPECT_FALSE(installs().readCurrentNativeInstall());
}

// The value 10 must come out as "0a", because a dropped leading zero would shift the digits of a
// joined digest. A SHA-256 digest has 32 bytes and so joins to 64 characters.
TEST(LowercaseHexBytesTest, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(
      lowercaseHexBytes(Bytes{10, 255, 0}),
      (std::vector<QString>{QStringLiteral("0a"), QStringLiteral("ff"), QStringLiteral("00")}));
  QString joined;
  for (const QString& byte : lowercaseHexBytes(sha256(std::string("x")))) joined += byte;
  EXPECT_EQ(joined, QString::fromStdString(sha256Hex(std::string("x"))));
  EXPECT_EQ(joined.size(), 64);
}

}  // namespace
}  // namespace nuvrel::host::testing
