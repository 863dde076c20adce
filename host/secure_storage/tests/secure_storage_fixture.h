/*
 * Builds an auth keychain service over an in-memory keychain, with a clock, bundle and file
 * attributes that the test controls, and gives tests direct access to the raw items beneath it.
 * The free functions make sample tokens, sessions and e-mail logins whose defaults agree on tenant
 * and session id, so a test changes just the part it is about. A test plants items, calls the
 * service, then compares both its answers and the stored text. Services made by one fixture share
 * one store, so what one writes the next one reads. The two macros check that a statement fails
 * with a given kind.
 */
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "host/platform/keychain/testing/keychain_fake.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/clock.h"
#include "host/platform/process/file_attributes.h"
#include "host/platform/process/testing/manual_wall_clock.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/system_keychain_data_store.h"

namespace nuvrel::host::testing {

// Raw access through key() finds the service's items only while this equals the service name under
// which the store keeps them.
inline constexpr const char* kAuthService = "com.nuvrel.client.production.auth.v2";
inline constexpr const char* kTenant = "0b6f3c1e-8d2a-4f5b-9c7e-1a2b3c4d5e6f";
inline constexpr const char* kSessionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr const char* kOtherTenant = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
// Session tests replace the last 43 characters of a token to rotate it, so a change of this length
// must be made there too.
inline constexpr const char* kTokenTail = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// File attributes chosen per path by the test.
class FakeFileAttributesReader final : public FileAttributesReader {
 public:
  // A path that the test has not entered throws, as for a missing file; there is no default set of
  // attributes.
  FileAttributes read(const QString& path) const override {
    auto it = attributes.find(path);
    if (it == attributes.end()) throw FileAttributesError(QStringLiteral("No such file."));
    return it->second;
  }
  std::map<QString, FileAttributes> attributes;
};

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A copy of a channel map with one entry set or removed.
inline ValueMap withEntry(ValueMap map, std::string key, Value value) {
  map.set(std::move(key), std::move(value));
  return map;
}
inline ValueMap withoutEntry(ValueMap map, std::string_view key) {
  map.remove(key);
  return map;
}

// Four parts joined by dots: by default n3, the tenant, the session id and the tail. The tail is
// the same for any arguments, so two tokens differ only in the parts the caller names.
inline QString opaqueToken(const char* prefix = "n3", const char* tenant = kTenant,
                           const char* session = kSessionId) {
  return QStringLiteral("%1.%2.%3.%4").arg(prefix, tenant, session, kTokenTail);
}

// The empty refresh token is allowed because the id token is a whole n3 token. The expiry carries
// milliseconds because session validation refuses a time without a fraction.
inline StoredAuthSession opaqueSession(QString userId = QStringLiteral("user-1")) {
  return {std::move(userId), opaqueToken(), QString(), QStringLiteral("2027-01-01T00:00:00.000Z"),
          std::nullopt,      std::nullopt};
}

// A session of the other form whose refresh token names tenant and session.
inline StoredAuthSession refreshableSession(QString userId = QStringLiteral("user-1"),
                                            QString refreshToken = opaqueToken("n2")) {
  // This id token does not start with n3, so validation demands a refresh token that is not empty.
  return {std::move(userId),
          QStringLiteral("eyJ.id.token"),
          std::move(refreshToken),
          QStringLiteral("2027-01-01T00:00:00.000Z"),
          std::nullopt,
          std::nullopt};
}

// 43 characters is the accepted length; tests cut one off to get a refused id. Another fill
// character gives another distinct id.
inline QString operationId(char fill = 'A') { return QString(43, QLatin1Char(fill)); }

// A save is accepted only when expectedEpoch is one above the stored epoch: on an empty store 1
// passes and 2 is refused. Version 3 also requires the installation id set below.
inline StoredNativeEmailLogin emailLogin(std::int64_t expectedEpoch, char idFill = 'E') {
  StoredNativeEmailLogin login;
  login.version = 3;
  login.operationId = operationId(idFill);
  login.expectedSessionEpoch = expectedEpoch;
  login.email = QStringLiteral("ada@example.com");
  login.challengeId = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  login.otp = QStringLiteral("123456");
  login.termsVersion = QStringLiteral("2026-01");
  login.privacyVersion = QStringLiteral("2026-01");
  login.acceptedAt = QStringLiteral("2026-03-01T12:30:45Z");
  login.installationId = QStringLiteral("5b1f1d2c-3a4e-4f60-8a7b-9c0d1e2f3a4b");
  return login;
}

// The service over an in-memory keychain with a fixed clock and bundle.
class SecureStorageTest : public ::testing::Test {
 public:
  SecureStorageTest()
      : fakeKeychain(std::make_shared<FakeKeychain>()),
        bundle(std::make_shared<FixedBundleInfoSource>(
            BundleInfo{QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0.0"),
                       QStringLiteral("42"), QStringLiteral("/Applications/Nuvrel.app")})),
        clock(
            std::make_shared<ManualWallClock>(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC))),
        files(std::make_shared<FakeFileAttributesReader>()),
        store(SystemKeychainDataStore::authStore(fakeKeychain, bundle)) {}

  // Each call makes a new service, but state lives in the shared store and keychain. The callbacks
  // capture the fixture, so a service must not outlive it.
  AuthKeychainService service() {
    AuthKeychainService::Environment environment;
    environment.clock = clock;
    environment.bundle = bundle;
    environment.fileAttributes = files;
    // Read at the time of the call, so a test can change installedOwner after the service has been
    // made.
    environment.installedConnection = [this] { return installedOwner; };
    // Counts up in the last group, padded to twelve digits: the first id ends in 000000000001. The
    // counter belongs to the fixture, so ids stay distinct across services.
    environment.newInstallationId = [this] {
      return QStringLiteral("00000000-0000-4000-8000-%1")
          .arg(++generatedIds, 12, 10, QLatin1Char('0'));
    };
    return AuthKeychainService(store, store, std::move(environment));
  }

  KeychainItemKey key(const char* account) const {
    return {QString::fromLatin1(kAuthService), QString::fromLatin1(account), std::nullopt};
  }
  // An absent item gives nullopt, while an item with no bytes gives an empty string; tests of
  // damaged records need that difference.
  std::optional<std::string> stored(const char* account) const {
    auto item = fakeKeychain->item(key(account));
    if (!item) return std::nullopt;
    return textOf(item->data);
  }
  // Goes round the service and its checks, which lets a test plant records the service would
  // refuse to write.
  void put(const char* account, std::string_view json) {
    fakeKeychain->put(key(account), bytesOf(json));
  }
  // Throws std::bad_optional_access when the item is absent.
  Value storedJson(const char* account) const { return parseJson(stored(account).value()); }
  // The copies of an item that a read found damaged and set aside, oldest first.
  std::vector<std::string> setAside(const char* account) const {
    std::vector<std::string> copies;
    const QString prefix = QString::fromLatin1(account) + QStringLiteral(".damaged-");
    // Copies come out in the iteration order of items(), and callers take back() as the latest
    // one.
    for (const auto& [itemKey, item] : fakeKeychain->items()) {
      if (itemKey.account.startsWith(prefix)) copies.push_back(textOf(item.data));
    }
    return copies;
  }

  // Members are initialized in the order declared here. The store is built from fakeKeychain and
  // bundle, so both must stay above it.
  std::shared_ptr<FakeKeychain> fakeKeychain;
  std::shared_ptr<FixedBundleInfoSource> bundle;
  std::shared_ptr<ManualWallClock> clock;
  std::shared_ptr<FakeFileAttributesReader> files;
  std::shared_ptr<SystemKeychainDataStore> store;
  std::optional<InstalledConnectionOwner> installedOwner;
  int generatedIds = 0;
};

// Fails when the statement returns normally or throws the wrong kind; an unrelated exception
// passes through to the test framework. A comma inside braces but outside parentheses would split
// the statement into two macro arguments.
#define EXPECT_AUTH_FAILURE(statement, failureKind)                                      \
  do {                                                                                   \
    try {                                                                                \
      statement;                                                                         \
      ADD_FAILURE() << "expected AuthKeychainFailure";                                   \
    } catch (const ::nuvrel::host::AuthKeychainFailure& failure) {                       \
      EXPECT_EQ(failure.kind(), ::nuvrel::host::AuthKeychainFailure::Kind::failureKind); \
    }                                                                                    \
  } while (0)

// The kind is looked up in DeviceKeychainFailure::Kind, so that type must be declared wherever the
// macro is used.
#define EXPECT_DEVICE_FAILURE(statement, failureKind)                                      \
  do {                                                                                     \
    try {                                                                                  \
      statement;                                                                           \
      ADD_FAILURE() << "expected DeviceKeychainFailure";                                   \
    } catch (const ::nuvrel::host::DeviceKeychainFailure& failure) {                       \
      EXPECT_EQ(failure.kind(), ::nuvrel::host::DeviceKeychainFailure::Kind::failureKind); \
    }                                                                                      \
  } while (0)

}  // namespace nuvrel::host::testing
