/*
 * Exercises the operations that move the stored session record between signed in, signed out,
 * refresh pending and e-mail sign-in pending. The record's epoch ties them together: an accepted
 * session write, clear, new login save or completion raises it by one, and calls that carry an
 * older epoch are answered with false or an empty result. Broken rules throw kInvalid instead. The
 * expected epochs count the calls before them, so an extra write in the middle of a test shifts
 * each later number.
 */
#include <gtest/gtest.h>

#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

class SessionOperationsTest : public SecureStorageTest {
 protected:
  // The marker expires at 13:00, one hour after the fixture's clock, so when it disappears the
  // cause is the operation and not its age. The user id goes into the JSON unescaped, so pass
  // plain ids.
  void putCheckoutMarker(const char* user) {
    put("checkout-recovery-marker-v1", std::string(R"({"version":1,"userId":")") + user +
                                           R"(","expiresAt":"2026-03-01T13:00:00Z"})");
  }
  // Completing a login requires the session to carry the login's installation id, so it is copied
  // over.
  StoredAuthSession issuedSession(const StoredNativeEmailLogin& login) {
    StoredAuthSession session = opaqueSession();
    session.installationId = login.installationId;
    return session;
  }
};

TEST_F(SessionOperationsTest, WriteSessionAdvancesEpochAndKeepsMarkerForSameUser) {
  auto storage = service();
  putCheckoutMarker("user-1");
  // Planted only to show that a session write removes this item as well.
  put("firebase-session-v1", "{}");
  storage.writeSession(opaqueSession());
  EXPECT_FALSE(stored("checkout-recovery-marker-v1")) << "no previous session: marker dropped";
  EXPECT_FALSE(stored("firebase-session-v1"));
  // The first write removed the marker, so it is planted again. Now a session of user-1 exists,
  // and a write for the same user keeps it.
  putCheckoutMarker("user-1");
  storage.writeSession(opaqueSession());
  // Two writes on an empty store: 0 to 1, then 1 to 2.
  EXPECT_EQ(storage.readSessionEpoch(), 2);
  EXPECT_TRUE(stored("checkout-recovery-marker-v1"));
  storage.writeSession(opaqueSession(QStringLiteral("user-2")));
  EXPECT_FALSE(stored("checkout-recovery-marker-v1"));
  EXPECT_EQ(storage.readSession()->userId, QStringLiteral("user-2"));
}

TEST_F(SessionOperationsTest, EpochFencedWritesAndClears) {
  auto storage = service();
  // The empty store answers 0. The write below raises it to 1, so the late write that still holds
  // 0 gets false and user-1 stays.
  const std::int64_t epoch = storage.readSessionEpoch();
  storage.writeSession(opaqueSession());  // another writer in between
  EXPECT_FALSE(storage.writeSessionIfCurrentEpoch(opaqueSession(QStringLiteral("late")), epoch));
  EXPECT_EQ(storage.readSession()->userId, QStringLiteral("user-1"));
  // A negative epoch is an invalid argument, not a mismatch, so it throws where a stale epoch
  // returns false.
  EXPECT_AUTH_FAILURE(storage.writeSessionIfCurrentEpoch(opaqueSession(), -1), kInvalid);
  EXPECT_TRUE(storage.writeSessionIfCurrentEpoch(opaqueSession(QStringLiteral("u3")), 1));
  EXPECT_EQ(storage.readSessionEpoch(), 2);

  // The write above raised the epoch to 2, so 1 is stale and the session must survive.
  EXPECT_FALSE(storage.clearSessionIfCurrentEpoch(1));
  EXPECT_TRUE(storage.readSession());
  EXPECT_AUTH_FAILURE(storage.clearSessionIfCurrentEpoch(-1), kInvalid);
  putCheckoutMarker("u3");
  // A clear that matches removes session and marker but keeps the epoch and raises it to 3, so
  // callers holding an older epoch still fail to match.
  EXPECT_TRUE(storage.clearSessionIfCurrentEpoch(2));
  EXPECT_FALSE(storage.readSession());
  EXPECT_FALSE(stored("checkout-recovery-marker-v1"));
  EXPECT_EQ(storage.readSessionEpoch(), 3);
}

TEST_F(SessionOperationsTest, ClearSessionOnEmptyItemWritesEpochOne) {
  // Clearing counts as a change even with nothing stored: epoch 0 becomes 1 and the record is
  // written without a session member.
  service().clearSession();
  EXPECT_EQ(*stored("nuvrel-session-v1"), R"({"epoch":1})");
}

TEST_F(SessionOperationsTest, InstalledConnectionOfAnotherOwnerBlocksSessionWrites) {
  auto storage = service();
  // The flag in the owner marks a retired connection, which blocks nothing even though its user
  // and tenant both differ. The sample session names its tenant only inside its id token, so the
  // tenant rows depend on that token.
  const struct {
    const char* name;
    InstalledConnectionOwner owner;
    bool accepted;
  } cases[] = {
      {"same user and tenant",
       {false, QStringLiteral("user-1"), QString::fromLatin1(kTenant)},
       true},
      {"other user", {false, QStringLiteral("user-2"), QString::fromLatin1(kTenant)}, false},
      {"other tenant", {false, QStringLiteral("user-1"), QString::fromLatin1(kOtherTenant)}, false},
      {"retired", {true, QStringLiteral("user-2"), QString::fromLatin1(kOtherTenant)}, true},
  };
  for (const auto& c : cases) {
    installedOwner = c.owner;
    // Read anew for each case because an accepted case raises the epoch twice: it is 0 for the
    // first row, 2 for both refused rows and 2 again for the retired one.
    const std::int64_t epoch = storage.readSessionEpoch();
    if (c.accepted) {
      EXPECT_NO_THROW(storage.writeSession(opaqueSession())) << c.name;
      // The plain write just above already raised the epoch by one.
      EXPECT_TRUE(storage.writeSessionIfCurrentEpoch(opaqueSession(), epoch + 1)) << c.name;
    } else {
      EXPECT_AUTH_FAILURE(storage.writeSession(opaqueSession()), kInvalid);
      // The epoch matches here, so false can only come from the owner. The plain write reports the
      // same conflict by throwing.
      EXPECT_FALSE(storage.writeSessionIfCurrentEpoch(opaqueSession(), epoch)) << c.name;
      EXPECT_EQ(storage.readSessionEpoch(), epoch) << c.name;
    }
  }
}

TEST_F(SessionOperationsTest, NativeRefreshIsTwoStepAndIdempotent) {
  auto storage = service();
  storage.writeSession(refreshableSession());  // epoch 1, refresh token n2.<tenant>.<session>.*
  // Both name the stored epoch 1 and the session's own refresh token; they differ only in
  // operation id.
  const StoredPendingNativeRefresh first{1, operationId('A'), 1, opaqueToken("n2")};
  const StoredPendingNativeRefresh second{1, operationId('B'), 1, opaqueToken("n2")};
  EXPECT_EQ(storage.beginNativeRefresh(first), first);
  EXPECT_EQ(storage.beginNativeRefresh(second), first) << "the stored refresh wins";
  // Epoch 0 is not the stored 1, so the answer is empty instead of the refresh already pending.
  EXPECT_FALSE(storage.beginNativeRefresh({1, operationId('C'), 0, opaqueToken("n2")}));

  // Only the 43-character tail changes, so the new token still names the same tenant and session,
  // as completion requires.
  const QString rotatedTail(43, QLatin1Char('Z'));
  StoredAuthSession refreshed =
      refreshableSession(QStringLiteral("user-1"),
                         opaqueToken("n2").left(opaqueToken("n2").size() - 43) + rotatedTail);
  // A different operation id gives false. The two attempts after it, with another user and another
  // tenant, throw. None of the three uses up the pending refresh, or the completion that follows
  // could not succeed.
  EXPECT_FALSE(storage.completeNativeRefresh(second, refreshed)) << "not the stored refresh";
  EXPECT_AUTH_FAILURE(
      storage.completeNativeRefresh(
          first, refreshableSession(QStringLiteral("user-2"), refreshed.refreshToken)),
      kInvalid);
  EXPECT_AUTH_FAILURE(
      storage.completeNativeRefresh(
          first, refreshableSession(QStringLiteral("user-1"), opaqueToken("n2", kOtherTenant))),
      kInvalid);
  EXPECT_TRUE(storage.completeNativeRefresh(first, refreshed));
  const StoredAuthSessionRecord record = storage.readSessionRecord();
  // Beginning the refresh left the epoch at 1; only the completion raised it.
  EXPECT_EQ(record.epoch, 2);
  EXPECT_EQ(record.session, refreshed);
  EXPECT_FALSE(record.nativeRefresh);
  EXPECT_FALSE(storage.completeNativeRefresh(first, refreshed)) << "a repeat after success";
}

TEST_F(SessionOperationsTest, PendingEmailSignInCommitsWithItsSessionExactlyOnce) {
  auto storage = service();
  const StoredNativeEmailLogin login = emailLogin(1);
  storage.saveNativeEmailLogin(login);
  storage.saveNativeEmailLogin(login);  // a repeat writes nothing
  EXPECT_EQ(storage.readSessionEpoch(), 1);
  EXPECT_EQ(storage.readNativeEmailLogins(), std::vector{login});

  StoredNativeEmailLogin changed = login;
  // The operation id stays the same, so this is not a new login: a repeat with other contents is
  // refused and does not overwrite the first.
  changed.otp = QStringLiteral("654321");
  EXPECT_AUTH_FAILURE(storage.saveNativeEmailLogin(changed), kInvalid);

  StoredAuthSession wrongInstallation = issuedSession(login);
  // Well formed but not the login's id, so the mismatch is what gets refused.
  wrongInstallation.installationId = QStringLiteral("5b1f1d2c-3a4e-4f60-8a7b-000000000000");
  EXPECT_AUTH_FAILURE(storage.completeNativeEmailLogin(login, wrongInstallation), kInvalid);

  // One commit stores the session, removes the pending login and raises the epoch from 1 to 2.
  EXPECT_TRUE(storage.completeNativeEmailLogin(login, issuedSession(login)));
  EXPECT_EQ(storage.readSessionEpoch(), 2);
  EXPECT_EQ(storage.readSession(), issuedSession(login));
  EXPECT_TRUE(storage.readNativeEmailLogins().empty());
  // The entry is gone, so a second commit cannot store the session again.
  EXPECT_AUTH_FAILURE(storage.completeNativeEmailLogin(login, issuedSession(login)), kInvalid);
  EXPECT_EQ(storage.readSessionEpoch(), 2);
}

TEST_F(SessionOperationsTest, EmailSignInRules) {
  auto storage = service();
  EXPECT_AUTH_FAILURE(storage.saveNativeEmailLogin(emailLogin(2)), kInvalid);  // "epoch + 1 only"
  // Save i expects epoch i + 1 and raises the epoch to it, so the ids run from 'a' to 'p' and the
  // epoch ends at 16.
  for (int i = 0; i < 16; ++i) storage.saveNativeEmailLogin(emailLogin(i + 1, 'a' + i));
  // 17 is the right next epoch, so the number of pending logins is what refuses this one.
  EXPECT_AUTH_FAILURE(storage.saveNativeEmailLogin(emailLogin(17, 'z')), kInvalid);  // "17th"

  // The first save expected epoch 1; later saves moved the epoch, so its commit answers false.
  EXPECT_FALSE(storage.completeNativeEmailLogin(emailLogin(1, 'a'), issuedSession(emailLogin(1))));
  // The login with fill 'p' expects 16, the current epoch. A session made from any sample login
  // fits, since they share one installation id.
  EXPECT_TRUE(
      storage.completeNativeEmailLogin(emailLogin(16, 'a' + 15), issuedSession(emailLogin(1))));
  // The commit raised the epoch to 17 and freed a place, so neither epoch nor count stands in the
  // way; the stored session does.
  EXPECT_AUTH_FAILURE(storage.saveNativeEmailLogin(emailLogin(18, 'z')),
                      kInvalid);  // "session present"
}

TEST_F(SessionOperationsTest, RemoveEmailSignInRewritesEvenWhenAbsent) {
  auto storage = service();
  // 42 characters is one too few, and the refusal comes before anything is written.
  EXPECT_AUTH_FAILURE(storage.removeNativeEmailLogin(operationId().left(42)), kInvalid);
  EXPECT_FALSE(stored("nuvrel-session-v1"));
  // No login has this id, yet a record is written, with epoch 0 and a list that is present but
  // empty.
  storage.removeNativeEmailLogin(operationId());
  EXPECT_EQ(*stored("nuvrel-session-v1"), R"({"epoch":0,"nativeEmailLogins":[]})");
  storage.saveNativeEmailLogin(emailLogin(1));
  storage.removeNativeEmailLogin(emailLogin(1).operationId);
  EXPECT_EQ(storage.readSessionEpoch(), 1) << "removal keeps the epoch";
  EXPECT_TRUE(storage.readNativeEmailLogins().empty());
}

TEST_F(SessionOperationsTest, SessionMatchesIntentComparesTheBindingKey) {
  auto storage = service();
  // The order is tenant, user, session, unlike the token parts, which hold no user.
  const NativeSessionBinding intent{QString::fromLatin1(kTenant), QStringLiteral("user-1"),
                                    QString::fromLatin1(kSessionId)};
  EXPECT_FALSE(storage.sessionMatchesIntent(intent)) << "no session";
  storage.writeSession(refreshableSession());  // key from the refresh token
  EXPECT_TRUE(storage.sessionMatchesIntent(intent));
  EXPECT_FALSE(
      storage.sessionMatchesIntent({intent.tenantId, QStringLiteral("user-2"), intent.sessionId}));
  EXPECT_FALSE(storage.sessionMatchesIntent(
      {QString::fromLatin1(kOtherTenant), intent.userId, intent.sessionId}));
  // This is a valid session, but neither of its tokens names a tenant and session, so even the
  // right user does not match.
  storage.writeSession(refreshableSession(QStringLiteral("user-1"), QStringLiteral("plain")));
  EXPECT_FALSE(storage.sessionMatchesIntent(intent)) << "token without a key";
}

TEST_F(SessionOperationsTest, LargestEpochCannotAdvance) {
  // This is the largest signed 64-bit value, so adding one would overflow. Both operations must
  // refuse and leave the stored text exactly as it was.
  put("nuvrel-session-v1", R"({"epoch":9223372036854775807})");
  auto storage = service();
  EXPECT_AUTH_FAILURE(storage.writeSession(opaqueSession()), kInvalid);
  EXPECT_AUTH_FAILURE(storage.clearSession(), kInvalid);
  EXPECT_EQ(*stored("nuvrel-session-v1"), R"({"epoch":9223372036854775807})");
}

// The read that finds a damaged record fails with invalid once and sets the record aside; it
// never blocks every later operation.
TEST_F(SessionOperationsTest, DamagedRecordIsSetAsideAndTheNextOperationsWork) {
  // A JSON value that is not an object, JSON cut short, bytes that are not JSON, and an item with
  // no bytes.
  for (const char* damaged : {"[]", "{\"version\":", "\x01\x02 random", ""}) {
    SCOPED_TRACE(damaged);
    fakeKeychain->remove(key("nuvrel-session-v1"));
    // Also removes the copy set aside in the previous round, so that exactly one copy is expected
    // below.
    for (const auto& [itemKey, item] : fakeKeychain->items()) fakeKeychain->remove(itemKey);
    put("nuvrel-session-v1", damaged);
    auto storage = service();
    EXPECT_AUTH_FAILURE(storage.readSession(), kInvalid);
    EXPECT_FALSE(stored("nuvrel-session-v1")) << "no longer under its key";
    EXPECT_EQ(setAside("nuvrel-session-v1"), std::vector<std::string>{damaged})
        << "kept whole beside it";
    // The damaged item has left its key, so the second read finds nothing and reports no session
    // instead of failing again.
    EXPECT_EQ(storage.readSession(), std::nullopt);
    storage.writeSession(opaqueSession());
    EXPECT_EQ(storage.readSession(), opaqueSession()) << "signing in again works";
    storage.clearSession();
    EXPECT_EQ(storage.readSession(), std::nullopt);
  }
}

}  // namespace
}  // namespace nuvrel::host
