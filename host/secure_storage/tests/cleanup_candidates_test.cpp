/*
 * Exercises the stored cleanup list, in which candidates and reservations share one keychain item
 * and one limit of 16 entries. A reservation holds a slot until it is fulfilled with a candidate
 * or released. The tests compare the stored text as well as the answers, because a refused call
 * has to leave the item as it was and reading must not rewrite it.
 */
#include <gtest/gtest.h>

#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

// Both tokens are fixed, so two of these candidates can differ only in user and expiry.
StoredCleanupCandidate candidate(const char* user, const char* expiresAt = "2026-03-01T12:30:45Z") {
  return {QString::fromLatin1(user), QStringLiteral("jwt"), QStringLiteral("refresh"),
          QString::fromLatin1(expiresAt)};
}

QString reservationId(char fill) { return QString(16, QLatin1Char(fill)); }

class CleanupCandidatesTest : public SecureStorageTest {};

TEST_F(CleanupCandidatesTest, ReservationsHoldSlotsUntilFulfilledOrReleased) {
  auto storage = service();
  // Fifteen candidates leave one of the 16 slots free. The users have to differ, since an equal
  // candidate would not be appended again.
  for (int i = 0; i < 15; ++i) {
    storage.appendCleanupCandidateIfAbsent({QStringLiteral("u%1").arg(i), QStringLiteral("jwt"),
                                            QStringLiteral("r"),
                                            QStringLiteral("2026-03-01T12:30:45Z")});
  }
  EXPECT_TRUE(storage.reserveCleanupSlot(reservationId('a')));
  EXPECT_TRUE(storage.reserveCleanupSlot(reservationId('a'))) << "held already, even when full";
  EXPECT_FALSE(storage.reserveCleanupSlot(reservationId('b'))) << "full";
  // On a full list the two calls answer differently: reserving returns false, appending throws.
  EXPECT_AUTH_FAILURE(storage.appendCleanupCandidateIfAbsent(candidate("late")), kInvalid);

  // This works on a full list because the reservation already counts: the candidate takes over its
  // slot and the total stays at 16.
  storage.fulfillCleanupReservation(reservationId('a'), candidate("fulfilled"));
  const auto entries = storage.readCleanupEntries();
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries.back(), StoredCleanupEntry::forCandidate(candidate("fulfilled")));
  const std::string before = *stored("secure-cleanup-candidates-v1");
  // Reservation 'a' was used up by the first fulfilment and 'c' was never made. Both fail alike,
  // and neither attempt changes the stored text.
  EXPECT_AUTH_FAILURE(storage.fulfillCleanupReservation(reservationId('a'), candidate("again")),
                      kInvalid);
  EXPECT_AUTH_FAILURE(storage.fulfillCleanupReservation(reservationId('c'), candidate("never")),
                      kInvalid);
  EXPECT_EQ(*stored("secure-cleanup-candidates-v1"), before);
}

TEST_F(CleanupCandidatesTest, ReservationIdsAndRelease) {
  auto storage = service();
  // Fifteen characters are too few. The next id has sixteen, so it fails for its '/' and not for
  // its length.
  EXPECT_AUTH_FAILURE(storage.reserveCleanupSlot(QString(15, QLatin1Char('a'))), kInvalid);
  EXPECT_AUTH_FAILURE(storage.reserveCleanupSlot(QString(15, QLatin1Char('a')) + QLatin1Char('/')),
                      kInvalid);
  EXPECT_TRUE(storage.reserveCleanupSlot(QString(128, QLatin1Char('a'))));
  storage.appendCleanupCandidateIfAbsent(candidate("kept"));
  // The second release finds nothing to drop and still succeeds, so releasing can be repeated. The
  // candidate is untouched by either call.
  storage.releaseCleanupReservation(QString(128, QLatin1Char('a')));
  storage.releaseCleanupReservation(QString(128, QLatin1Char('a')));
  EXPECT_EQ(storage.readCleanupCandidates(), std::vector{candidate("kept")});
  EXPECT_EQ(storage.readCleanupEntries().size(), 1u);
}

TEST_F(CleanupCandidatesTest, AppendAndExactRemoval) {
  auto storage = service();
  storage.removeCleanupCandidateExact(candidate("none"));
  EXPECT_FALSE(stored("secure-cleanup-candidates-v1")) << "empty list: nothing written";
  // Unlike the removal above, a release writes the list even when it held nothing, which leaves
  // "[]" behind.
  storage.releaseCleanupReservation(reservationId('x'));
  EXPECT_EQ(*stored("secure-cleanup-candidates-v1"), "[]");

  storage.appendCleanupCandidateIfAbsent(candidate("u"));
  storage.appendCleanupCandidateIfAbsent(candidate("u"));
  storage.appendCleanupCandidateIfAbsent(candidate("u", "2026-03-02T12:30:45Z"));
  EXPECT_EQ(storage.readCleanupCandidates().size(), 2u) << "only expiresAt differs: a second entry";

  // A fulfilment may duplicate a stored candidate; removal takes the first only.
  storage.reserveCleanupSlot(reservationId('r'));
  storage.fulfillCleanupReservation(reservationId('r'), candidate("u"));
  // The list is now u, u with the later expiry, u. Taking out the first match leaves the later
  // expiry in front and the fulfilled copy behind it.
  storage.removeCleanupCandidateExact(candidate("u"));
  const auto left = storage.readCleanupCandidates();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], candidate("u", "2026-03-02T12:30:45Z"));
  EXPECT_EQ(left[1], candidate("u"));
}

TEST_F(CleanupCandidatesTest, EarlierPlainArrayIsReadAndRewrittenByTheNextWrite) {
  const std::string plain = "[" + writeJson(candidate("a").toJsonValue()) + "," +
                            writeJson(candidate("b").toJsonValue()) + "," +
                            writeJson(candidate("c").toJsonValue()) + "]";
  put("secure-cleanup-candidates-v1", plain);
  auto storage = service();
  EXPECT_EQ(storage.readCleanupEntries().size(), 3u);
  EXPECT_EQ(*stored("secure-cleanup-candidates-v1"), plain) << "reading never rewrites";
  // The first write converts the whole list: the three bare candidates gain a "kind", and the
  // reservation follows as the fourth entry.
  ASSERT_TRUE(storage.reserveCleanupSlot(reservationId('n')));
  const Value entries = storedJson("secure-cleanup-candidates-v1");
  ASSERT_EQ(entries.asList().size(), 4u);
  EXPECT_EQ(entries.asList()[0].get("kind")->asString(), "candidate");
  EXPECT_EQ(entries.asList()[3],
            Value(ValueMap{{"kind", "reservation"}, {"operationId", "nnnnnnnnnnnnnnnn"}}));
}

TEST_F(CleanupCandidatesTest, BrokenItemsFailEveryOperation) {
  // An unknown kind, a reservation id that is too short, and an object where the list should be.
  const char* items[] = {
      R"([{"kind":"other"}])",
      R"([{"kind":"reservation","operationId":"short"}])",
      R"({"kind":"candidate"})",
  };
  auto storage = service();
  for (const char* item : items) {
    put("secure-cleanup-candidates-v1", item);
    EXPECT_AUTH_FAILURE(storage.readCleanupCandidates(), kInvalid);
    EXPECT_AUTH_FAILURE(storage.reserveCleanupSlot(reservationId('a')), kInvalid);
    EXPECT_AUTH_FAILURE(storage.appendCleanupCandidateIfAbsent(candidate("a")), kInvalid);
    // The failed reservation and append must not replace a broken item with a fresh list, so its
    // text has to survive them.
    EXPECT_EQ(*stored("secure-cleanup-candidates-v1"), item);
  }
}

}  // namespace
}  // namespace nuvrel::host
