/*
 * Stores keychain items in the desktop's Secret Service through blocking libsecret calls. Each
 * operation checks its arguments, connects, and searches with attributes built from the key; what
 * it finds is then read, replaced or deleted, while an add goes on only when nothing was found.
 * Before a call reports that an item is absent, it checks that the default collection exists and
 * is unlocked. Owning wrappers release the GLib objects on every exit, including throws, and one
 * helper turns a GError into a KeychainError.
 */
#include "host/platform/keychain/keychain_secret_service.h"

// glib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QByteArray>
#include <memory>
#include <utility>

namespace nuvrel::host {
namespace {

// Static because libsecret is handed a pointer to it. With SECRET_SCHEMA_NONE the schema name
// takes part in matching, so changing the name would hide the items already stored.
const SecretSchema* itemSchema() {
  static const SecretSchema schema = {"com.nuvrel.client.KeychainItem",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"accessibility", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

const char* kBinaryContentType = "application/octet-stream";

// Takes ownership of the error. A null error is allowed: the message then ends in "failed."
// without a detail in brackets.
[[noreturn]] void failWith(GError* error, const char* step) {
  // The service's text names the D-Bus or collection problem, never item data.
  const QString detail = error != nullptr ? QString::fromUtf8(error->message) : QString();
  // The text has been copied by now, and nothing after the throw could free the error.
  if (error != nullptr) g_error_free(error);
  throw KeychainError(
      KeychainErrorKind::kUnavailable,
      QStringLiteral("Secret Service: %1 failed%2")
          .arg(QLatin1String(step),
               detail.isEmpty() ? QStringLiteral(".") : QStringLiteral(" (%1).").arg(detail)));
}

// unique_ptr calls a deleter only for a non-null pointer, so this one and the two below need no
// null check.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// A search result; owns the items.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  // The source is left null, so its destructor frees nothing and the items are released once.
  ItemList(ItemList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  ~ItemList() { g_list_free_full(list_, g_object_unref); }

  bool empty() const { return list_ == nullptr; }
  // The list must not be empty, since its head node is dereferenced; callers test empty() first.
  SecretItem* first() const { return SECRET_ITEM(list_->data); }
  template <typename F>
  void forEach(F f) const {
    for (GList* node = list_; node != nullptr; node = node->next) f(SECRET_ITEM(node->data));
  }

 private:
  GList* list_;
};

// Holds just the parts of the key. The accessibility is left out, so a lookup finds an item
// whichever class it was created with.
std::unique_ptr<GHashTable, HashTableUnref> lookupAttributes(const KeychainItemKey& key) {
  // The table releases names and values with g_free, so both go in as g_strdup copies; the UTF-8
  // buffer itself is gone once the insert statement ends.
  std::unique_ptr<GHashTable, HashTableUnref> table(
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  auto insert = [&](const char* name, const QString& value) {
    g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.toUtf8().constData()));
  };
  insert("service", key.service);
  insert("account", key.account);
  // Always set, so that an item without a group never matches a lookup within a group.
  insert("access-group", key.accessGroup.value_or(QString()));
  return table;
}

GObjectPtr<SecretService> connect() {
  GError* error = nullptr;
  // Opening the session here prepares the transfer of secrets, which the search needs to load
  // them.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) failWith(error, "connecting to the service");
  return GObjectPtr<SecretService>(service);
}

ItemList search(SecretService* service, const KeychainItemKey& key) {
  GError* error = nullptr;
  auto attributes = lookupAttributes(key);
  // SECRET_SEARCH_ALL returns all matches instead of just the first, which update() and remove()
  // rely on. Loading the secrets now lets read() take the value from the item. The unlock flag is
  // left out, so locked items come back locked.
  GList* items = secret_service_search_sync(
      service, itemSchema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  // An empty result is a null list too, so the error, not the pointer, tells a failure from
  // "nothing found".
  if (error != nullptr) failWith(error, "searching");
  // The list takes ownership before the lock check, so the items are freed if that check throws.
  // One locked match fails the whole call.
  ItemList list(items);
  list.forEach([](SecretItem* item) {
    if (secret_item_get_locked(item)) {
      throw KeychainError(KeychainErrorKind::kUnavailable, "Secret Service: the item is locked.");
    }
  });
  return list;
}

// The collection new items go to. A search of a locked collection still finds its items (as
// locked), but finds nothing for a missing one, so a call that found no item asks this too:
// a locked or missing default collection fails the call instead of passing for "no item".
GObjectPtr<SecretCollection> unlockedDefaultCollection(SecretService* service) {
  GError* error = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) failWith(error, "opening the default collection");
  // Null without an error means that no collection carries the default alias.
  if (!collection) {
    throw KeychainError(KeychainErrorKind::kUnavailable,
                        "Secret Service: there is no default collection.");
  }
  if (secret_collection_get_locked(collection.get())) {
    throw KeychainError(KeychainErrorKind::kUnavailable,
                        "Secret Service: the default collection is locked.");
  }
  return collection;
}

std::unique_ptr<SecretValue, ValueUnref> secretValue(const Bytes& data) {
  static const char kEmpty[] = "";
  // data() of an empty container may be null, so an empty item passes a valid pointer with length
  // 0. The explicit length also keeps zero bytes inside the data.
  const char* bytes = data.empty() ? kEmpty : reinterpret_cast<const char*>(data.data());
  return std::unique_ptr<SecretValue, ValueUnref>(
      secret_value_new(bytes, static_cast<gssize>(data.size()), kBinaryContentType));
}

// The name is only recorded as an attribute on the new item; nothing in this file reads it back.
const char* accessibilityName(KeychainAccessibility accessibility) {
  switch (accessibility) {
    case KeychainAccessibility::kWhenUnlockedThisDeviceOnly:
      return "when-unlocked-this-device-only";
    case KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly:
      break;
  }
  return "after-first-unlock-this-device-only";
}

}  // namespace

std::optional<Bytes> SecretServiceKeychain::read(const KeychainItemKey& key) {
  checkKeychainArguments(key, nullptr);
  auto service = connect();
  ItemList items = search(service.get(), key);
  if (items.empty()) {
    // Called for its exceptions alone; the returned collection is released at once.
    unlockedDefaultCollection(service.get());
    return std::nullopt;
  }
  // If several items match, the first one answers.
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(items.first()));
  if (!value) {
    throw KeychainError(KeychainErrorKind::kUnavailable,
                        "Secret Service: the item's secret could not be loaded.");
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Reported as unavailable, not as an invalid argument, because the stored item is at fault and
  // not the call.
  if (length > kMaxItemBytes) {
    throw KeychainError(KeychainErrorKind::kUnavailable,
                        "Secret Service: the item is larger than the store accepts.");
  }
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
  // Copies the bytes before the value is released. A stored item of length 0 gives empty Bytes,
  // which callers can tell from nullopt.
  return Bytes(begin, begin + length);
}

bool SecretServiceKeychain::update(const KeychainItemKey& key, const Bytes& data) {
  checkKeychainArguments(key, &data);
  auto service = connect();
  ItemList items = search(service.get(), key);
  if (items.empty()) {
    unlockedDefaultCollection(service.get());
    return false;
  }
  auto value = secretValue(data);
  // Every match gets the new secret, so a later read cannot pick one that still holds the old
  // data.
  items.forEach([&](SecretItem* item) {
    GError* error = nullptr;
    if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error)) {
      failWith(error, "replacing an item's secret");
    }
  });
  return true;
}

bool SecretServiceKeychain::add(const KeychainItemKey& key, const Bytes& data,
                                KeychainAccessibility accessibility) {
  checkKeychainArguments(key, &data);
  auto service = connect();
  // A locked duplicate does not get as far as this return: search() throws for it.
  if (!search(service.get(), key).empty()) return false;
  GObjectPtr<SecretCollection> collection = unlockedDefaultCollection(service.get());
  auto attributes = lookupAttributes(key);
  // Added after the search, so the class is stored with the item without narrowing the duplicate
  // check.
  g_hash_table_insert(attributes.get(), g_strdup("accessibility"),
                      g_strdup(accessibilityName(accessibility)));
  // A readable title such as "mail/anna" for service "mail" and account "anna". Lookups go by the
  // attributes, so the label need not be unique.
  const QByteArray label = (key.service + QLatin1Char('/') + key.account).toUtf8();
  auto value = secretValue(data);
  GError* error = nullptr;
  // Without the replace flag the service does not overwrite a matching item, so the search above
  // is what keeps the key unique.
  GObjectPtr<SecretItem> item(
      secret_item_create_sync(collection.get(), itemSchema(), attributes.get(), label.constData(),
                              value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
  if (!item) failWith(error, "creating an item");
  return true;
}

bool SecretServiceKeychain::remove(const KeychainItemKey& key) {
  checkKeychainArguments(key, nullptr);
  auto service = connect();
  ItemList items = search(service.get(), key);
  if (items.empty()) {
    unlockedDefaultCollection(service.get());
    return false;
  }
  // Deletes every match; one left behind would make the item reappear on the next read.
  items.forEach([](SecretItem* item) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &error)) failWith(error, "deleting an item");
  });
  return true;
}

}  // namespace nuvrel::host
