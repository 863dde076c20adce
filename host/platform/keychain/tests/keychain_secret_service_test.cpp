#include "host/platform/keychain/keychain_secret_service.h"

// glib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <gtest/gtest.h>

#include <QtGlobal>
#include <functional>

#include "host/platform/keychain/tests/keychain_contract.h"

namespace nuvrel::host::testing {
namespace {

// These run against a real Secret Service, so they are disabled in the unit run (where they
// could touch the developer's own keyring) and run by the integration test through
// run_with_keyring.sh, which starts a private D-Bus session with a throw-away gnome-keyring.
void skipUnlessKeyringSession(bool& ready) {
  const QByteArray session = qgetenv("NUVREL_KEYRING_SESSION");
  if (session.isEmpty()) {
    GTEST_SKIP() << "Secret Service tests run only under run_with_keyring.sh.";
  }
  if (session != "ready") {
    GTEST_SKIP() << "gnome-keyring could not be started in a private D-Bus session ("
                 << session.toStdString() << "); the Secret Service backend is untested.";
  }
  ready = true;
}

KeychainBackendCase secretServiceBackend() {
  return {"SecretService", []() -> KeychainPair {
            bool ready = false;
            skipUnlessKeyringSession(ready);
            if (!ready) return {};
            return {std::make_unique<SecretServiceKeychain>(),
                    std::make_unique<SecretServiceKeychain>()};
          }};
}

INSTANTIATE_TEST_SUITE_P(DISABLED_SecretService, KeychainContractTest,
                         ::testing::Values(secretServiceBackend()),
                         [](const auto& info) { return info.param.name; });

void expectUnavailable(const std::function<void()>& call, const char* what) {
  try {
    call();
    ADD_FAILURE() << what << " succeeded";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.kind(), KeychainErrorKind::kUnavailable) << what;
  }
}

void expectEveryCallUnavailable(Keychain& keychain, const KeychainItemKey& key) {
  const auto access = KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;
  expectUnavailable([&] { keychain.read(key); }, "read");
  expectUnavailable([&] { keychain.update(key, Bytes{1}); }, "update");
  expectUnavailable(
      [&] {
        keychain.add({key.service, QStringLiteral("new"), std::nullopt}, Bytes{1}, access);
      },
      "add");
  expectUnavailable([&] { keychain.remove(key); }, "remove");
  // A locked store must not pass for one that holds no such item.
  const KeychainItemKey missing{key.service, QStringLiteral("missing"), std::nullopt};
  expectUnavailable([&] { keychain.read(missing); }, "read of a missing item");
  expectUnavailable([&] { keychain.update(missing, Bytes{1}); }, "update of a missing item");
  expectUnavailable([&] { keychain.remove(missing); }, "remove of a missing item");
}

// A bus address that leads nowhere: no session bus, so no Secret Service. Safe in the unit
// run because it cannot reach the developer's keyring.
TEST(SecretServiceKeychain, UnreachableServiceFailsEveryCall) {
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nuvrel-test-bus");
  SecretServiceKeychain keychain;
  expectEveryCallUnavailable(
      keychain, {QStringLiteral("com.nuvrel.test"), QStringLiteral("a"), std::nullopt});
  if (saved.isEmpty()) {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
  }
}

// Locks the private keyring's default collection; it cannot be unlocked again without a
// prompt, so the integration test runs this in a process of its own.
TEST(DISABLED_SecretServiceLocked, LockedCollectionFailsEveryCall) {
  bool ready = false;
  skipUnlessKeyringSession(ready);
  if (!ready) return;
  SecretServiceKeychain keychain;
  const KeychainItemKey key{QStringLiteral("com.nuvrel.test.locked"), QStringLiteral("a"),
                            std::nullopt};
  keychain.remove(key);
  ASSERT_TRUE(keychain.add(key, Bytes{7}, KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr);

  expectEveryCallUnavailable(keychain, key);
}

}  // namespace
}  // namespace nuvrel::host::testing
