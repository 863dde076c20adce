#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "client/platform/preferences_store.h"

namespace nuvrel::app {

// A preferences store for tests: values in memory, answers at once. Writes can be made to
// report "not saved" (nothing changes) and every operation can be made to fail.
class InMemoryPreferencesStore final : public PreferencesStore {
 public:
  using Entry = std::variant<QString, QStringList>;

  Future<std::optional<QString>> getString(QString key) override;
  Future<std::optional<QStringList>> getStringList(QString key) override;
  Future<bool> setString(QString key, QString value) override;
  Future<bool> setStringList(QString key, QStringList value) override;
  Future<bool> remove(QString key) override;

  // false: writes answer false and change nothing.
  void setWritesSaved(bool saved) { writesSaved_ = saved; }
  // A code: every operation fails with StateError carrying it; nullopt: works again.
  void setFailure(std::optional<std::string> code) { failure_ = std::move(code); }

  const std::map<QString, Entry>& entries() const { return entries_; }
  void seed(const QString& key, Entry value) { entries_.insert_or_assign(key, std::move(value)); }

  // How many writes (set or remove) were asked for, saved or not.
  int writeCount() const { return writeCount_; }

 private:
  template <class T>
  Future<T> failed() const;
  Future<bool> write(const QString& key, std::optional<Entry> value);

  std::map<QString, Entry> entries_;
  bool writesSaved_ = true;
  std::optional<std::string> failure_;
  int writeCount_ = 0;
};

}  // namespace nuvrel::app
