/*
 * Tests three kinds of stored data: the e-mail input history, the identity of an app installation,
 * and the receipt that tells a reinstalled copy from the one seen before. Tests act through the
 * storage service, then look at the raw keychain items or write them directly to create states
 * that the service would refuse. The fake file attributes and bundle data decide which copy of the
 * app seems to be running. Replacing an identity and confirming a reset share one precondition: no
 * stored session, and a sign-out that has reached "sessionRevoked".
 */
#include <gtest/gtest.h>

#include <bit>

#include "base/crypto.h"
#include "host/secure_storage/macos_installation_guard.h"
#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using namespace testing;

// Markers are 64 lowercase hex digits, as in a SHA-256 hex digest, and the installation id is a
// lowercase UUID.
const QString kMarker(64, QLatin1Char('a'));
const QString kOtherMarker(64, QLatin1Char('b'));
const QString kInstallation = QStringLiteral("5b1f1d2c-3a4e-4f60-8a7b-9c0d1e2f3a4b");

class EmailHistoryTest : public SecureStorageTest {};

TEST_F(EmailHistoryTest, RememberKeepsTenMostRecentFirstIgnoringCase) {
  auto storage = service();
  // Eleven addresses, user0 to user10, go into a list that holds ten, so user0 drops out and user1
  // becomes the last.
  for (int i = 0; i < 11; ++i) storage.rememberEmail(QStringLiteral("user%1@example.com").arg(i));
  auto history = storage.readEmailHistory();
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front(), QStringLiteral("user10@example.com"));
  EXPECT_EQ(history.back(), QStringLiteral("user1@example.com")) << "the oldest was dropped";
  // The address is already stored in another case. It moves to the front with its new spelling and
  // the older entry goes, so the size stays at 10.
  storage.rememberEmail(QStringLiteral("USER5@Example.com"));
  history = storage.readEmailHistory();
  EXPECT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front(), QStringLiteral("USER5@Example.com"));
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](const QString& e) {
                            return e.toLower() == QStringLiteral("user5@example.com");
                          }),
            1);
  storage.removeEmailHistory(QStringLiteral("user5@EXAMPLE.com"));
  EXPECT_EQ(storage.readEmailHistory().size(), 9u);
}

TEST_F(EmailHistoryTest, AddressAndStoredHistoryRules) {
  auto storage = service();
  // An address needs exactly one "@", no whitespace, Unicode spaces included, and at most 320
  // characters: 318 plus "@b" is just allowed, 319 plus "@b" is not. Either side of the "@" may be
  // empty.
  const struct {
    QString address;
    bool accepted;
  } cases[] = {
      {QStringLiteral("a@b@c"), false},
      {QStringLiteral("nobody"), false},
      {QStringLiteral("a b@c"), false},
      {QStringLiteral("a\u2003b@c"), false},  // em space
      {QString(319, QLatin1Char('a')) + QStringLiteral("@b"), false},
      {QString(318, QLatin1Char('a')) + QStringLiteral("@b"), true},
      {QStringLiteral("@example.com"), true},
      {QStringLiteral("user@"), true},
  };
  for (const auto& c : cases) {
    // Clearing removes the item itself, so its absence after a refused address shows that nothing
    // was written.
    storage.clearEmailHistory();
    if (c.accepted) {
      EXPECT_NO_THROW(storage.rememberEmail(c.address)) << c.address.toStdString();
    } else {
      EXPECT_AUTH_FAILURE(storage.rememberEmail(c.address), kInvalid);
      EXPECT_FALSE(stored("email-input-history-v1"));
    }
  }
  storage.clearEmailHistory();
  // Removing from a history that does not exist still writes an empty list.
  storage.removeEmailHistory(QStringLiteral("whatever"));
  EXPECT_EQ(*stored("email-input-history-v1"), "[]");
  // One bad address makes the whole stored list invalid; it is not filtered out. Adding an address
  // fails as well, because that has to read the list first.
  put("email-input-history-v1", R"(["a@b","c	d@e"])");
  EXPECT_AUTH_FAILURE(storage.readEmailHistory(), kInvalid);
  EXPECT_AUTH_FAILURE(storage.rememberEmail(QStringLiteral("x@y")), kInvalid);
  // Eleven entries are one over the limit, and reading refuses them rather than cutting the list
  // short.
  put("email-input-history-v1",
      R"(["1@a","2@a","3@a","4@a","5@a","6@a","7@a","8@a","9@a","10@a","11@a"])");
  EXPECT_AUTH_FAILURE(storage.readEmailHistory(), kInvalid);
}

class InstallationIdentityTest : public SecureStorageTest {
 protected:
  // The intent is written as raw JSON, so a test can set a phase directly without passing through
  // the earlier ones.
  void signOutCompletely(const char* phase = "sessionRevoked") {
    put("secure-sign-out-intent-v1",
        std::string(R"({"version":1,"idempotencyKey":"signout-0123456789abcdef","phase":")") +
            phase + R"("})");
  }
  KeychainItemKey legacyKey() const {
    return {QStringLiteral("com.nuvrel.client.auth"),
            QStringLiteral("app-installation-identity-v1"), std::nullopt};
  }
};

TEST_F(InstallationIdentityTest, LoadOrCreateKeepsTheFirstIdentity) {
  auto storage = service();
  // An upper-case id is refused before anything is stored, which the empty keychain confirms.
  EXPECT_AUTH_FAILURE(storage.loadOrCreateAppInstallation(kMarker, kInstallation.toUpper()),
                      kInvalid);
  EXPECT_TRUE(fakeKeychain->items().empty());
  const auto created = storage.loadOrCreateAppInstallation(kMarker, std::nullopt);
  EXPECT_EQ(created.marker, kMarker);
  EXPECT_EQ(created.installationId, QStringLiteral("00000000-0000-4000-8000-000000000001"));
  EXPECT_TRUE(fakeKeychain->item(legacyKey()))
      << "production keeps the identity under the old service";
  // Once an identity exists, the marker and id passed in are ignored and the stored pair is
  // returned.
  EXPECT_EQ(storage.loadOrCreateAppInstallation(kOtherMarker, kInstallation), created);

  // The record has valid values but one extra field, which is enough to refuse it. It is not
  // silently replaced by a new identity.
  fakeKeychain->put(legacyKey(),
                    bytesOf(R"({"marker":")" + kMarker.toStdString() + R"(","installationId":")" +
                            kInstallation.toStdString() + R"(","more":"x"})"));
  EXPECT_AUTH_FAILURE(storage.loadOrCreateAppInstallation(kMarker, std::nullopt), kInvalid);
}

TEST_F(InstallationIdentityTest, DefaultGeneratorMakesStorableIds) {
  // Only installedConnection is set here, so the id comes from the default generator and not from
  // the fixture's predictable one. The result must pass the same check that stored identities do.
  AuthKeychainService::Environment environment;
  environment.installedConnection = [] { return std::optional<InstalledConnectionOwner>(); };
  AuthKeychainService storage(store, store, std::move(environment));
  const auto created = storage.loadOrCreateAppInstallation(kMarker, std::nullopt);
  EXPECT_TRUE(AuthKeychainService::isValidAppInstallationIdentity(created.channelValue()));
}

TEST_F(InstallationIdentityTest, ReplaceNeedsTheSignedOutStateAndIsRepeatable) {
  auto storage = service();
  const auto original = storage.loadOrCreateAppInstallation(kMarker, kInstallation);
  storage.writeSession(opaqueSession());
  signOutCompletely();
  // The phase is right but a session is still stored. Below, the session is gone but the phase is
  // "deviceRevoked". Each condition alone is enough to refuse, and the identity stays as it was.
  EXPECT_AUTH_FAILURE(storage.replaceRevokedAppInstallation(kInstallation, kOtherMarker), kInvalid);
  storage.clearSession();
  signOutCompletely("deviceRevoked");
  EXPECT_AUTH_FAILURE(storage.replaceRevokedAppInstallation(kInstallation, kOtherMarker), kInvalid);
  EXPECT_EQ(storage.loadOrCreateAppInstallation(kMarker, std::nullopt), original);

  signOutCompletely();
  const auto replaced = storage.replaceRevokedAppInstallation(kInstallation, kOtherMarker);
  EXPECT_EQ(replaced.marker, kOtherMarker);
  EXPECT_NE(replaced.installationId, kInstallation);
  // The repeat after an interruption answers what was stored and writes nothing.
  EXPECT_EQ(storage.replaceRevokedAppInstallation(kInstallation, kOtherMarker), replaced);
  // This request names an old id and a marker that both differ from the stored identity, so it
  // cannot pass as a repeat of the replacement above.
  EXPECT_AUTH_FAILURE(storage.replaceRevokedAppInstallation(
                          QStringLiteral("6b1f1d2c-3a4e-4f60-8a7b-9c0d1e2f3a4b"), kMarker),
                      kInvalid);
}

TEST_F(InstallationIdentityTest, StagingKeepsTheIdentityUnderItsOwnService) {
  // The service name is derived from the bundle identifier, so the store is rebuilt after the
  // bundle changes. For staging the identity goes under the ".auth.v2" service, not the older one
  // used in production.
  bundle->set({QStringLiteral("com.nuvrel.client.staging"), QStringLiteral("1.0.0"),
               QStringLiteral("42"), QStringLiteral("/Applications/Nuvrel.app")});
  store = SystemKeychainDataStore::authStore(fakeKeychain, bundle);
  service().loadOrCreateAppInstallation(kMarker, kInstallation);
  EXPECT_TRUE(fakeKeychain->item({QStringLiteral("com.nuvrel.client.staging.auth.v2"),
                                  QStringLiteral("app-installation-identity-v1"), std::nullopt}));
  EXPECT_FALSE(fakeKeychain->item(legacyKey()));
}

class InstallationGuardTest : public InstallationIdentityTest {
 protected:
  // A new inode at the same path stands for a copy that was deleted and installed again.
  void installCopy(std::uint64_t inode, double created = 1.7e9) {
    files->attributes[QStringLiteral("/Applications/Nuvrel.app")] = {64769, inode, created};
  }
  void runFrom(const char* location, const char* build = "42") {
    bundle->set({QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0.0"),
                 QString::fromLatin1(build), QString::fromLatin1(location)});
  }
};

TEST_F(InstallationGuardTest, MarkerIsTheDigestOfVolumeInodeAndCreationBits) {
  installCopy(12345, 1.5);
  // The "./" has to be resolved, since the attributes are registered under the plain path.
  const auto marker = MacosInstallationGuard::marker(QStringLiteral("/Applications/./Nuvrel.app"),
                                                     QStringLiteral("/Applications"), *files);
  // The creation time goes in as the integer value of its bits, so a change too small for rounded
  // decimal text still changes the marker. For 1.5 the hashed text is
  // "64769:12345:4609434218613702656".
  const std::string expected = "64769:12345:" + std::to_string(std::bit_cast<std::uint64_t>(1.5));
  EXPECT_EQ(marker, QString::fromStdString(sha256Hex(expected)));
  // Only a bundle directly inside the applications folder gets a marker. A subfolder, or a suffix
  // in another case, gives an empty result and no error.
  EXPECT_FALSE(MacosInstallationGuard::marker(QStringLiteral("/Applications/Tools/Nuvrel.app"),
                                              QStringLiteral("/Applications"), *files));
  EXPECT_FALSE(MacosInstallationGuard::marker(QStringLiteral("/Applications/Nuvrel.APP"),
                                              QStringLiteral("/Applications"), *files));
  // For a path that does qualify, missing attributes are a failure. An empty result would make the
  // copy look as if it lay outside the folder.
  files->attributes[QStringLiteral("/Applications/Nuvrel.app")].creationTime.reset();
  EXPECT_THROW(MacosInstallationGuard::marker(QStringLiteral("/Applications/Nuvrel.app"),
                                              QStringLiteral("/Applications"), *files),
               MacosInstallationGuard::Failure);
}

TEST_F(InstallationGuardTest, BuildNumbers) {
  // A build number is a positive decimal without leading zeros that fits in 64 bits. The largest
  // accepted value is 2^64 - 1, and one more is refused.
  const struct {
    const char* build;
    bool valid;
  } cases[] = {{"1", true},
               {"0", false},
               {"042", false},
               {"18446744073709551615", true},
               {"18446744073709551616", false},
               {"123456789012345678901", false},
               {"4a", false}};
  for (const auto& c : cases) {
    bool valid = true;
    try {
      MacosInstallationGuard::validate(kMarker, QString::fromLatin1(c.build));
    } catch (const MacosInstallationGuard::Failure&) {
      valid = false;
    }
    EXPECT_EQ(valid, c.valid) << c.build;
  }
}

TEST_F(InstallationGuardTest, ReinstallOfTheSameBuildRaisesTheFlagUntilTheResetIsConfirmed) {
  auto storage = service();
  // The first call finds no receipt and records this copy, so there is nothing to compare and no
  // flag. Inode 200 with the same build 42 then counts as a reinstall.
  installCopy(100);
  EXPECT_FALSE(storage.prepareMacosInstallation());
  EXPECT_FALSE(storage.prepareMacosInstallation()) << "the same copy";
  installCopy(200);  // deleted and copied back
  EXPECT_TRUE(storage.prepareMacosInstallation());
  EXPECT_TRUE(storage.prepareMacosInstallation()) << "raised until completed";

  storage.writeSession(opaqueSession());
  signOutCompletely();
  using Kind = MacosInstallationGuard::Failure::Kind;
  // The kind is checked as well as the type, because the guard throws the same Failure class for
  // other problems, such as a missing receipt.
  const auto expectCleanupPending = [&] {
    try {
      storage.completeMacosInstallationReset();
      ADD_FAILURE() << "completed too early";
    } catch (const MacosInstallationGuard::Failure& failure) {
      EXPECT_EQ(failure.kind(), Kind::kCleanupPending);
    }
  };
  expectCleanupPending();  // session still stored
  storage.clearSession();
  signOutCompletely("deviceRevoked");
  expectCleanupPending();
  signOutCompletely();
  EXPECT_NO_THROW(storage.completeMacosInstallationReset());
  EXPECT_FALSE(storage.prepareMacosInstallation());

  // The inode and the build change together here. A different build marks an update, so the flag
  // stays down although the copy is new.
  installCopy(300);
  runFrom("/Applications/Nuvrel.app", "43");  // an update to another build
  EXPECT_FALSE(storage.prepareMacosInstallation());
}

TEST_F(InstallationGuardTest, CopiesOutsideApplicationsAreIgnored) {
  auto storage = service();
  // A copy run from a mounted volume gets no receipt, and confirming a reset for it does nothing.
  runFrom("/Volumes/Nuvrel/Nuvrel.app");
  EXPECT_FALSE(storage.prepareMacosInstallation());
  EXPECT_NO_THROW(storage.completeMacosInstallationReset());
  EXPECT_TRUE(fakeKeychain->items().empty());

  runFrom("/Applications/Nuvrel.app");
  installCopy(1);
  EXPECT_THROW(storage.completeMacosInstallationReset(), MacosInstallationGuard::Failure)
      << "no receipt yet";
  // Without a build number no receipt can be formed, so preparing fails instead of storing an
  // incomplete one.
  bundle->set({QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0.0"), std::nullopt,
               QStringLiteral("/Applications/Nuvrel.app")});
  EXPECT_AUTH_FAILURE(storage.prepareMacosInstallation(), kInvalid);
  // The marker "x" is malformed. The receipt must be refused and left byte for byte as it was,
  // since overwriting it would lose the record of the earlier copy.
  put("macos-installation-receipt-v1", R"({"marker":"x","build":"42","pendingReset":false})");
  runFrom("/Applications/Nuvrel.app");
  EXPECT_THROW(storage.prepareMacosInstallation(), MacosInstallationGuard::Failure);
  EXPECT_EQ(*stored("macos-installation-receipt-v1"),
            R"({"marker":"x","build":"42","pendingReset":false})");
}

}  // namespace
}  // namespace nuvrel::host
