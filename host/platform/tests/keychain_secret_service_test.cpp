#include "host/platform/keychain_secret_service.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include "host/platform/tests/keychain_contract.h"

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

}  // namespace
}  // namespace nuvrel::host::testing
