/*
 * Keeps preferences in a map whose entries hold either a string or a list, and answers with
 * futures that are already complete. Setting and removing share write(), where an absent value
 * means removal. Two switches shape the answers: failure_ makes reads and writes fail, and
 * writesSaved_ set to false makes writes answer false while the entries stay as they are.
 */
#include "client/platform/in_memory_preferences_store.h"

#include "base/failure.h"

namespace nuvrel::app {

// Call only while failure_ is set, since it is dereferenced here.
template <class T>
Future<T> InMemoryPreferencesStore::failed() const {
  return Future<T>::failed(
      StateError(QStringLiteral("The preferences store is unavailable."), *failure_));
}

Future<std::optional<QString>> InMemoryPreferencesStore::getString(QString key) {
  if (failure_) return failed<std::optional<QString>>();
  auto it = entries_.find(key);
  if (it == entries_.end()) return Future<std::optional<QString>>::ready(std::nullopt);
  if (const auto* text = std::get_if<QString>(&it->second))
    return Future<std::optional<QString>>::ready(*text);
  // A key of the other type is an error, not an absent value.
  return Future<std::optional<QString>>::failed(
      StateError(QStringLiteral("The key holds a list."), "preferences.type_mismatch"));
}

Future<std::optional<QStringList>> InMemoryPreferencesStore::getStringList(QString key) {
  if (failure_) return failed<std::optional<QStringList>>();
  auto it = entries_.find(key);
  if (it == entries_.end()) return Future<std::optional<QStringList>>::ready(std::nullopt);
  if (const auto* list = std::get_if<QStringList>(&it->second))
    return Future<std::optional<QStringList>>::ready(*list);
  return Future<std::optional<QStringList>>::failed(
      StateError(QStringLiteral("The key holds a string."), "preferences.type_mismatch"));
}

Future<bool> InMemoryPreferencesStore::setString(QString key, QString value) {
  return write(key, Entry(std::move(value)));
}

Future<bool> InMemoryPreferencesStore::setStringList(QString key, QStringList value) {
  return write(key, Entry(std::move(value)));
}

Future<bool> InMemoryPreferencesStore::remove(QString key) { return write(key, std::nullopt); }

Future<bool> InMemoryPreferencesStore::write(const QString& key, std::optional<Entry> value) {
  // Counted before the checks, so failed and refused writes count too.
  ++writeCount_;
  // A set failure wins over a refusal.
  if (failure_) return failed<bool>();
  if (!writesSaved_) return Future<bool>::ready(false);
  if (value)
    entries_.insert_or_assign(key, std::move(*value));
  else
    entries_.erase(key);
  return Future<bool>::ready(true);
}

}  // namespace nuvrel::app
