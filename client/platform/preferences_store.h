#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "base/async/future.h"

namespace nuvrel::app {

// The UI application's key-value preferences store: text values and lists of text by key.
// A key holds one kind of value at a time; writing one kind replaces the other. Writes answer
// whether the store saved the value. Reads and writes fail with the store's own failure when
// it cannot be reached.
class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  virtual Future<std::optional<QString>> getString(QString key) = 0;
  virtual Future<std::optional<QStringList>> getStringList(QString key) = 0;
  virtual Future<bool> setString(QString key, QString value) = 0;
  virtual Future<bool> setStringList(QString key, QStringList value) = 0;
  // True when the store saved the removal (also when the key was absent).
  virtual Future<bool> remove(QString key) = 0;
};

}  // namespace nuvrel::app
