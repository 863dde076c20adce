/*
 * Turns environment settings into a keychain backend and holds the argument check that backends
 * run before they touch their store. The settings are read first and then passed to the factory,
 * which builds the vault or the Secret Service keychain. A setting that names no backend still
 * yields a keychain object, one whose calls fail with the reason.
 */
#include "host/platform/keychain/keychain.h"

#include <QDir>
#include <QStandardPaths>
#include <QtGlobal>
#include <cstdio>

#include "host/platform/keychain/keychain_secret_service.h"
#include "host/platform/keychain/keychain_vault.h"

namespace nuvrel::host {

void checkKeychainArguments(const KeychainItemKey& key, const Bytes* data) {
  if (key.service.isEmpty() || key.account.isEmpty()) {
    throw KeychainError(KeychainErrorKind::kInvalidArgument,
                        "A keychain item needs a service and an account.");
  }
  if (key.accessGroup && key.accessGroup->isEmpty()) {
    throw KeychainError(KeychainErrorKind::kInvalidArgument,
                        "A keychain access group must not be empty.");
  }
  // A null pointer means the call carries no data, as in a read or a remove. Exactly kMaxItemBytes
  // still passes.
  if (data != nullptr && data->size() > Keychain::kMaxItemBytes) {
    throw KeychainError(KeychainErrorKind::kInvalidArgument,
                        "The keychain item is larger than the store accepts.");
  }
}

KeychainSettings KeychainSettings::fromEnvironment() {
  KeychainSettings settings;
  const QString backend = qEnvironmentVariable("NUVREL_KEYCHAIN");
  // The comparison is case-sensitive, so "Vault" throws.
  if (backend.isEmpty() || backend == QLatin1String("secret-service")) {
    settings.backend = KeychainBackend::kSecretService;
  } else if (backend == QLatin1String("vault")) {
    settings.backend = KeychainBackend::kVault;
  } else {
    throw ArgumentError("NUVREL_KEYCHAIN",
                        "Unknown keychain backend; use secret-service or vault.");
  }
  settings.vaultDirectory = qEnvironmentVariable("NUVREL_KEYCHAIN_VAULT_DIR");
  return settings;
}

std::unique_ptr<Keychain> makeKeychain(const KeychainSettings& settings) {
  switch (settings.backend) {
    case KeychainBackend::kVault: {
      QString directory = settings.vaultDirectory;
      if (directory.isEmpty()) {
        directory = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                    QStringLiteral("/nuvrel/keychain-vault");
      }
      // cleanPath drops a trailing slash, so "/a/b/" and "/a/b" give the same item paths.
      return std::make_unique<VaultKeychain>(QDir::cleanPath(directory));
    }
    case KeychainBackend::kSecretService:
      break;
  }
  return std::make_unique<SecretServiceKeychain>();
}

std::unique_ptr<Keychain> makeKeychainFromEnvironment() {
  try {
    return makeKeychain(KeychainSettings::fromEnvironment());
  } catch (const ArgumentError& error) {
    std::fprintf(stderr, "Nuvrel cannot open its keychain (%s): %s\n", error.code().c_str(),
                 qPrintable(error.message()));
    return std::make_unique<UnavailableKeychain>(error.message());
  }
}

}  // namespace nuvrel::host
