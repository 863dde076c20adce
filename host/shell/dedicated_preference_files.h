#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "embedder/preference_files.h"

namespace nuvrel::host {

// The UI application's large stores, each in "<key>.json" of its own beside the user
// defaults file: the connection event log comes near half a megabyte, and inside the
// defaults every one-key preference change would rewrite it. Files are 0600, replaced
// atomically. Main thread.
class DedicatedPreferenceFiles final : public PreferenceFiles {
 public:
  // The keys that get a file of their own.
  static QStringList dedicatedKeys();

  DedicatedPreferenceFiles(QString directory, QStringList keys = dedicatedKeys());

  QString filePath(const QString& key) const;

  bool holds(const QString& key) const override;
  std::optional<QString> read(const QString& key) const override;
  bool write(const QString& key, const QString& value) override;
  bool remove(const QString& key) override;

 private:
  QString directory_;
  QStringList keys_;
};

}  // namespace nuvrel::host
