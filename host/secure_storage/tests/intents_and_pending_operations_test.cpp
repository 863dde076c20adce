/*
 * Exercises three kinds of secret item that the service keeps in the keychain: the sign-out
 * intent, the checkout recovery marker and the list of pending operations. Tests write through the
 * service and compare the raw item text from stored(), or plant raw text with put() and watch how
 * the next read treats it. The checkout cases also depend on the fixture's clock and on the
 * signed-in session, because a marker belongs to a user and has a limited life. Refused input
 * surfaces as an authentication failure of kind kInvalid, and the tests then check what is left in
 * the keychain.
 */
#include <gtest/gtest.h>

#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

class IntentsTest : public SecureStorageTest {};

TEST_F(IntentsTest, SignOutIntentRoundTripAndADamagedItemIsSetAside) {
  auto storage = service();
  EXPECT_FALSE(storage.readSignOutIntent());
  const StoredSignOutIntent intent{1, QStringLiteral("signout-0123456789abcdef"),
                                   QStringLiteral("deviceRevoked")};
  storage.writeSignOutIntent(intent);
  // The exact text fixes the member order and the compact form of what is written. Reads are
  // looser, as the reordered item planted below shows.
  EXPECT_EQ(*stored("secure-sign-out-intent-v1"),
            R"({"version":1,"idempotencyKey":"signout-0123456789abcdef","phase":"deviceRevoked"})");
  EXPECT_EQ(storage.readSignOutIntent(), intent);
  // Key and phase are the ones just accepted, so the version 2 alone causes the refusal.
  EXPECT_AUTH_FAILURE(storage.writeSignOutIntent({2, intent.idempotencyKey, intent.phase}),
                      kInvalid);
  EXPECT_EQ(storage.readSignOutIntent(), intent) << "a refused write stores nothing";

  put("secure-sign-out-intent-v1",
      R"({"phase":"started","version":1,"idempotencyKey":"signout-0123456789abcdef","x":1})");
  EXPECT_EQ(storage.readSignOutIntent()->phase, QStringLiteral("started"))
      << "order free, extras ignored";
  // A damaged intent fails the read that finds it once, and is kept whole beside its name;
  // from then on no sign-out is recorded, so a new one can start.
  for (const char* damaged : {R"({"version":1,"phase":"started"})", "{\"version\":1,", "[]"}) {
    // The item is planted anew on each pass because the read in the previous pass moved it away.
    // The three texts are an object without its idempotencyKey, a cut-off object, and valid JSON
    // of the wrong type.
    put("secure-sign-out-intent-v1", damaged);
    EXPECT_AUTH_FAILURE(storage.readSignOutIntent(), kInvalid);
    EXPECT_FALSE(stored("secure-sign-out-intent-v1")) << damaged << ": set aside";
    // back() picks the latest copy, since earlier passes have set aside damaged items under the
    // same name.
    EXPECT_EQ(setAside("secure-sign-out-intent-v1").back(), damaged);
    EXPECT_FALSE(storage.readSignOutIntent());
  }
  // Setting an item aside leaves its name free, so a new intent can be written and read as usual.
  storage.writeSignOutIntent(intent);
  EXPECT_EQ(storage.readSignOutIntent(), intent);
  storage.clearSignOutIntent();
  // The second call finds no item and must still succeed, so a caller may repeat the clearing.
  storage.clearSignOutIntent();
  EXPECT_FALSE(stored("secure-sign-out-intent-v1"));
}

TEST_F(IntentsTest, CheckoutExpiryClockRules) {
  auto storage = service();
  // The time is a valid one, 30 minutes ahead of the clock, so the missing session is what makes
  // the write fail.
  EXPECT_AUTH_FAILURE(storage.writeCheckoutRecoveryExpiry(QStringLiteral("2026-03-01T12:30:00Z")),
                      kInvalid);
  EXPECT_FALSE(stored("checkout-recovery-marker-v1")) << "no session, nothing stored";
  storage.writeSession(opaqueSession());
  // An expiry must lie after now and at most 24 hours ahead, with the upper end included. Instants
  // are compared, not text: 14:00 at +02:00 is 12:00 UTC on 2 March, exactly 24 hours ahead, and
  // is accepted.
  const struct {
    const char* expiresAt;
    bool accepted;
  } cases[] = {
      {"2026-03-01T12:00:00Z", false},      // now
      {"2026-03-01T11:59:59Z", false},      // past
      {"2026-03-01T12:00:00.001Z", true},   // just ahead
      {"2026-03-02T12:00:00Z", true},       // exactly 24 hours ahead
      {"2026-03-02T12:00:01Z", false},      // a second later
      {"2026-03-02T14:00:00+02:00", true},  // the same instant with an offset
      {"tomorrow", false},
  };
  for (const auto& c : cases) {
    // Without this, a marker from an accepted row would still be stored when a refused row checks
    // that nothing was written.
    storage.clearCheckoutRecoveryExpiry();
    if (c.accepted) {
      EXPECT_NO_THROW(storage.writeCheckoutRecoveryExpiry(QString::fromLatin1(c.expiresAt)))
          << c.expiresAt;
      // The caller passes just a time; the user id in the marker comes from the current session.
      EXPECT_EQ(storage.readCheckoutRecoveryExpiry()->userId, QStringLiteral("user-1"))
          << c.expiresAt;
    } else {
      EXPECT_AUTH_FAILURE(storage.writeCheckoutRecoveryExpiry(QString::fromLatin1(c.expiresAt)),
                          kInvalid);
      EXPECT_FALSE(stored("checkout-recovery-marker-v1")) << c.expiresAt;
    }
  }
}

TEST_F(IntentsTest, CheckoutMarkerReadDropsForeignAndExpiredMarkers) {
  auto storage = service();
  storage.writeSession(opaqueSession());
  storage.writeCheckoutRecoveryExpiry(QStringLiteral("2026-03-01T13:00:00.000Z"));
  clock->advance(std::chrono::minutes(30));
  EXPECT_TRUE(storage.readCheckoutRecoveryExpiry());
  // The clock now stands at 13:00, equal to the expiry. A marker is valid strictly before its
  // expiry, and the read that finds it expired also deletes the item.
  clock->advance(std::chrono::minutes(30));
  EXPECT_FALSE(storage.readCheckoutRecoveryExpiry()) << "expired exactly now";
  EXPECT_FALSE(stored("checkout-recovery-marker-v1"));

  storage.writeCheckoutRecoveryExpiry(QStringLiteral("2026-03-01T14:00:00Z"));
  // Another user signs in through a path that keeps the marker item: a read drops it.
  put("nuvrel-session-v1",
      writeJson(ValueMap{{"epoch", 9},
                         {"session", opaqueSession(QStringLiteral("user-2")).toJsonValue()}}));
  EXPECT_FALSE(storage.readCheckoutRecoveryExpiry());
  EXPECT_FALSE(stored("checkout-recovery-marker-v1"));

  // The marker names user-2, who is now signed in, so the ownership check passes and the
  // unreadable time is what fails.
  put("checkout-recovery-marker-v1", R"({"version":1,"userId":"user-2","expiresAt":"soon"})");
  EXPECT_AUTH_FAILURE(storage.readCheckoutRecoveryExpiry(), kInvalid);
  // 9 March is more than a week ahead, beyond the 24 hours a write would allow. Such a marker is
  // reported as invalid, unlike an expired or foreign one, which is dropped without an error.
  put("checkout-recovery-marker-v1",
      R"({"version":1,"userId":"user-2","expiresAt":"2026-03-09T00:00:00Z"})");
  EXPECT_AUTH_FAILURE(storage.readCheckoutRecoveryExpiry(), kInvalid);
  EXPECT_TRUE(stored("checkout-recovery-marker-v1")) << "too far ahead stays stored";
}

class PendingOperationsTest : public SecureStorageTest {
 protected:
  // Builds a valid operation whose id depends on the fill character alone. Two calls with the same
  // fill and different receipts therefore give the same entry with new content.
  static StoredPendingAuthOperation operation(char fill, QString receipt = QStringLiteral("r")) {
    return {1,
            QString::fromLatin1(kTenant),
            operationId(fill),
            QStringLiteral("activation"),
            std::move(receipt),
            QStringLiteral("2026-03-01T12:30:45Z"),
            0,
            std::nullopt};
  }
};

TEST_F(PendingOperationsTest, UpsertReplacesInPlaceAndCapsNewEntries) {
  auto storage = service();
  EXPECT_TRUE(storage.readPendingAuthOperations().empty());
  // Fills the list to its limit: 'a' + 0 to 'a' + 15 gives the sixteen distinct ids from 'a' to
  // 'p'.
  for (int i = 0; i < 16; ++i) storage.upsertPendingAuthOperation(operation('a' + i));
  EXPECT_AUTH_FAILURE(storage.upsertPendingAuthOperation(operation('z')), kInvalid);
  // The id of 'c' is already listed, so this replaces an entry and the limit does not apply, even
  // though the list is full.
  storage.upsertPendingAuthOperation(operation('c', QStringLiteral("replaced")));
  const auto list = storage.readPendingAuthOperations();
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list[2].receipt, QStringLiteral("replaced"));
  // The neighbour is still at index 3, so the replaced entry kept its place instead of moving to
  // the end.
  EXPECT_EQ(list[3].operationId, operationId('d'));
}

TEST_F(PendingOperationsTest, RemoveRewritesAndChecksTheIdFirst) {
  auto storage = service();
  EXPECT_AUTH_FAILURE(storage.removePendingAuthOperation(operationId().left(42)), kInvalid);
  EXPECT_EQ(fakeKeychain->callCount(), 0u) << "refused before anything is read";
  // Nothing is stored yet, but the removal still writes its result, an empty array.
  storage.removePendingAuthOperation(operationId());
  EXPECT_EQ(*stored("pending-auth-operations-v1"), "[]");
  storage.upsertPendingAuthOperation(operation('a'));
  storage.upsertPendingAuthOperation(operation('b'));
  storage.removePendingAuthOperation(operationId('a'));
  ASSERT_EQ(storage.readPendingAuthOperations().size(), 1u);
}

TEST_F(PendingOperationsTest, StoredListRules) {
  const std::string valid = writeJson(operation('a').toJsonValue());
  // Cuts the closing brace off the valid object and adds one more member whose value is null.
  const std::string nullKey = valid.substr(0, valid.size() - 1) + R"(,"rotationPublicKey":null})";
  const struct {
    const char* name;
    std::string json;
    bool valid;
  } cases[] = {
      {"one", "[" + valid + "]", true},
      {"null rotation key reads as absent", "[" + nullKey + "]", true},
      {"duplicate ids", "[" + valid + "," + valid + "]", false},
      {"object instead of array", valid, false},
      {"missing member", R"([{"version":1}])", false},
  };
  for (const auto& c : cases) {
    put("pending-auth-operations-v1", c.json);
    bool ok = true;
    try {
      // Each case reads through a new service object, so the result rests on the planted item
      // alone.
      service().readPendingAuthOperations();
    } catch (const AuthKeychainFailure&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.valid) << c.name;
  }
  // The item of the last row is still in the keychain here. The upsert has to read that list
  // first, so it fails and leaves the text as it was. The last row must therefore stay an invalid
  // one, and the index 4 below must follow it.
  EXPECT_AUTH_FAILURE(service().upsertPendingAuthOperation(operation('b')), kInvalid);
  EXPECT_EQ(*stored("pending-auth-operations-v1"), cases[4].json)
      << "a broken list is not repaired";
}

}  // namespace
}  // namespace nuvrel::host
