/*
 * Checks the session record as a whole: which stored texts can be read, which are refused and
 * which are rewritten on reading, then which records may be written. Each call goes through a
 * newly made service over the same store, so results come from the keychain and not from a
 * service's memory. Reads are checked for side effects by counting the fake keychain's update
 * operations and by comparing the stored text.
 */
#include <gtest/gtest.h>

#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

class SessionRecordTest : public SecureStorageTest {
 protected:
  // The session alone, without the epoch and the session member that a full record puts around it.
  std::string sessionJson() { return writeJson(opaqueSession().toJsonValue()); }
  // Only the version number changes; the other fields stay those of a version 3 login.
  std::string loginJson(std::int64_t version, char fill) {
    StoredNativeEmailLogin login = emailLogin(1, fill);
    login.version = version;
    return writeJson(login.toJsonValue());
  }
  // Counts updates since the fixture was made, so callers compare two readings. Other kinds of
  // operation are not counted, which is why a test that expects no item also looks for the item
  // itself.
  std::size_t writes() {
    std::size_t n = 0;
    for (auto op : fakeKeychain->operations()) n += op == KeychainOperation::kUpdate;
    return n;
  }
};

TEST_F(SessionRecordTest, NoItemReadsEmptyAndWritesNothing) {
  const StoredAuthSessionRecord record = service().readSessionRecord();
  EXPECT_EQ(record, StoredAuthSessionRecord{});
  EXPECT_EQ(writes(), 0u);
  EXPECT_FALSE(stored("nuvrel-session-v1"));
}

TEST_F(SessionRecordTest, LegacyBareSessionReadsAtEpochZeroWithoutRewrite) {
  put("nuvrel-session-v1", sessionJson());
  // The second pass shows that the first read did not turn the bare session into a full record.
  for (int i = 0; i < 2; ++i) {
    const StoredAuthSessionRecord record = service().readSessionRecord();
    EXPECT_EQ(record.epoch, 0);
    EXPECT_EQ(record.session, opaqueSession());
  }
  EXPECT_EQ(*stored("nuvrel-session-v1"), sessionJson());
}

// Which stored items read, which are refused, and which are migrated by one write-back.
TEST_F(SessionRecordTest, ReadTable) {
  const std::string session = sessionJson();
  // When rewritten is set, the first read must cause exactly one update. The logins field is the
  // number left after the read.
  struct Case {
    const char* name;
    std::string json;
    bool valid;
    bool rewritten;
    std::size_t logins;
  };
  // Retired members are dropped whatever they hold, and the cleaned record is written back. With
  // logins of versions 1 and 3, the first goes and one remains; a version 4 login instead makes
  // the whole record unreadable. The pending refresh in the last row names the record's own epoch
  // 2, so the absent session is what makes it invalid.
  const std::vector<Case> cases = {
      {"plain record", R"({"epoch":4,"session":)" + session + "}", true, false, 0},
      {"google logins null", R"({"epoch":4,"nativeGoogleLogins":null})", true, true, 0},
      {"google logins value", R"({"epoch":4,"nativeGoogleLogins":[1,2]})", true, true, 0},
      {"v1 login dropped",
       R"({"epoch":0,"nativeEmailLogins":[)" + loginJson(1, 'a') + "," + loginJson(3, 'b') + "]}",
       true, true, 1},
      {"v4 login", R"({"epoch":0,"nativeEmailLogins":[)" + loginJson(4, 'a') + "]}", false, false,
       0},
      {"unknown member ignored", R"({"epoch":1,"later":{"x":1}})", true, false, 0},
      {"negative epoch", R"({"epoch":-1})", false, false, 0},
      {"largest epoch", R"({"epoch":9223372036854775807})", true, false, 0},
      {"epoch as text", R"({"epoch":"1"})", false, false, 0},
      {"not json", "{epoch", false, false, 0},
      {"refresh without session",
       R"({"epoch":2,"nativeRefresh":{"version":1,"operationId":")" + operationId().toStdString() +
           R"(","expectedSessionEpoch":2,"refreshToken":")" + opaqueToken().toStdString() +
           R"("}})",
       false, false, 0},
  };
  for (const auto& c : cases) {
    put("nuvrel-session-v1", c.json);
    // Taken after the item is planted, so only updates caused by the read count.
    const std::size_t before = writes();
    try {
      const StoredAuthSessionRecord record = service().readSessionRecord();
      EXPECT_TRUE(c.valid) << c.name;
      EXPECT_EQ(record.emailLoginsOrEmpty().size(), c.logins) << c.name;
      EXPECT_FALSE(record.hasRetiredGoogleLogins) << c.name;
      EXPECT_EQ(writes() - before, c.rewritten ? 1u : 0u) << c.name;
      if (c.rewritten) {
        EXPECT_FALSE(storedJson("nuvrel-session-v1").get("nativeGoogleLogins")) << c.name;
        // Reads the item just written back. Without this a migration that repeats on each read
        // would go unnoticed.
        service().readSessionRecord();
        EXPECT_EQ(writes() - before, 1u) << c.name << ": second read wrote again";
      }
    } catch (const AuthKeychainFailure& failure) {
      EXPECT_FALSE(c.valid) << c.name;
      EXPECT_EQ(failure.kind(), AuthKeychainFailure::Kind::kInvalid) << c.name;
      EXPECT_FALSE(stored("nuvrel-session-v1")) << c.name << ": set aside";
      // Copies from earlier refused rows are still there, so only the last one belongs to this
      // row.
      EXPECT_EQ(setAside("nuvrel-session-v1").back(), c.json) << c.name << ": kept whole";
    }
  }
}

TEST_F(SessionRecordTest, RecordRules) {
  // A session of the other form with a pending refresh of its own token.
  StoredAuthSessionRecord base;
  // The pending refresh below must name this same epoch and the session's own refresh token. The
  // rows break one of these links at a time: raising the epoch to 4, for example, leaves the
  // refresh expecting 3.
  base.epoch = 3;
  base.session = refreshableSession(QStringLiteral("user-1"), opaqueToken());
  base.nativeRefresh = StoredPendingNativeRefresh{1, operationId(), 3, opaqueToken()};
  struct Case {
    const char* name;
    std::function<void(StoredAuthSessionRecord&)> change;
    bool valid;
  };
  const auto logins = [](int count, bool sameId) {
    std::vector<StoredNativeEmailLogin> list;
    // With sameId the operation ids all repeat; otherwise they run upward from 'a', so 17 logins
    // are distinct and only their number is wrong.
    for (int i = 0; i < count; ++i) list.push_back(emailLogin(1, sameId ? 'a' : 'a' + i));
    return list;
  };
  const Case cases[] = {
      {"pending refresh of the session", [](auto&) {}, true},
      {"refresh of another epoch", [](auto& r) { r.epoch = 4; }, false},
      {"refresh of another token",
       [](auto& r) { r.session->refreshToken = opaqueToken("n2", kOtherTenant); }, false},
      {"refresh without session", [](auto& r) { r.session.reset(); }, false},
      {"16 logins",
       [&](auto& r) {
         r.nativeRefresh.reset();
         r.nativeEmailLogins = logins(16, false);
       },
       true},
      {"17 logins", [&](auto& r) { r.nativeEmailLogins = logins(17, false); }, false},
      {"two logins, one id", [&](auto& r) { r.nativeEmailLogins = logins(2, true); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that one row's change does not reach the next.
    StoredAuthSessionRecord record = base;
    c.change(record);
    bool valid = true;
    try {
      service().writeSessionRecord(record);
    } catch (const AuthKeychainFailure&) {
      valid = false;
    }
    EXPECT_EQ(valid, c.valid) << c.name;
  }
}

TEST_F(SessionRecordTest, WrittenRecordRoundTripsAndKeepsEmptyListDistinct) {
  StoredAuthSessionRecord record;
  record.epoch = 7;
  // A list that is present but empty is written as [], while an unset list leaves the member out.
  // Equality after reading back shows that the difference survives.
  record.nativeEmailLogins.emplace();
  service().writeSessionRecord(record);
  EXPECT_EQ(*stored("nuvrel-session-v1"), R"({"epoch":7,"nativeEmailLogins":[]})");
  EXPECT_EQ(service().readSessionRecord(), record);
  record.nativeEmailLogins.reset();
  service().writeSessionRecord(record);
  EXPECT_EQ(*stored("nuvrel-session-v1"), R"({"epoch":7})");
}

TEST_F(SessionRecordTest, LockedKeychainIsUnavailable) {
  // A locked keychain must report kUnavailable and not kInvalid, so callers can tell an item out
  // of reach from a damaged one.
  fakeKeychain->setLocked(true);
  EXPECT_AUTH_FAILURE(service().readSessionRecord(), kUnavailable);
  EXPECT_AUTH_FAILURE(service().writeSessionRecord({}), kUnavailable);
}

}  // namespace
}  // namespace nuvrel::host
