#pragma once

#include "host/platform/keychain/keychain.h"

namespace nuvrel::host {

// The desktop keychain: items of the freedesktop Secret Service (gnome-keyring, KWallet)
// reached through libsecret's synchronous calls, in the default collection. An item's
// service, account and access group are lookup attributes, so the same triple always names
// the same item. The Secret Service cannot create an item only when it is missing, so add()
// looks first; within the host all keychain writers run one at a time, which keeps that
// check and the creation together. A locked collection or item, or a bus without the service,
// fails the call: nothing here prompts the user.
class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<Bytes> read(const KeychainItemKey& key) override;
  bool update(const KeychainItemKey& key, const Bytes& data) override;
  bool add(const KeychainItemKey& key, const Bytes& data,
           KeychainAccessibility accessibility) override;
  bool remove(const KeychainItemKey& key) override;
};

}  // namespace nuvrel::host
