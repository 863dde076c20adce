#pragma once

#include <sys/types.h>

#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <mutex>

namespace nuvrel {

// The user defaults: text values by key in one file that Qt's INI reader reads too (the
// [General] section, Qt's key and value escaping). Every change is written at once by writing
// a new file and renaming it over the name, so a write never goes through a link and a crash
// leaves the old or the new file; the file is created 0600 in a folder created 0700.
//
// What stands at the name when it is opened, or after another process changed it:
//  - a link, a folder, anything but a plain file, or a file that cannot be read is set aside
//    (renamed "<name>.damaged-<UTC time>" beside itself, never overwritten) and the defaults
//    start empty;
//  - a file cut short, with lines that do not read or above kMaxFileBytes keeps the entries
//    that read whole; the file itself is set aside first, so nothing is lost for a later look.
// A write that fails leaves the value as it was and shows in status() until the next write.
class UserDefaults {
 public:
  enum Status { NoError, AccessError };

  // Far above what the defaults hold (a value is at most 4 MiB); a larger file is damaged.
  static constexpr qint64 kMaxFileBytes = 8 * 1024 * 1024;

  explicit UserDefaults(QString path);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // A text, or a list of texts for an entry an earlier writer stored as a bare comma list;
  // `fallback` when absent.
  QVariant value(const QString& key, const QVariant& fallback = {}) const;
  bool contains(const QString& key) const;
  // Stores the value's text (a flag as "true" or "false") and writes the file.
  void setValue(const QString& key, const QVariant& value);
  void remove(const QString& key);
  // Every change is already written; kept so that callers read like the settings they replace.
  void sync() {}
  Status status() const;
  QString fileName() const { return path_; }
  // Where the damaged file was set aside the last time one was found; empty when none was.
  QString setAsidePath() const;

  // The file's text for these entries, and the entries of a text (false when some of it did
  // not read); for tests and the benchmark.
  static QByteArray encode(const std::map<QString, QVariant>& entries);
  static bool decode(const QByteArray& text, std::map<QString, QVariant>& entries);

  // Tests only: `fault` is asked before every read ("read") and write ("write") of a defaults
  // file, and a nonzero answer fails that step with that error number: a file without read
  // permission for a user that is not root (EACCES), a full disk (ENOSPC). An empty function
  // removes it.
  using Fault = std::function<int(const char* step, const QString& path)>;
  static void setFaultForTesting(Fault fault);

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    qint64 modifiedNs = 0;
    bool operator==(const Stamp&) const = default;
  };

  void reloadIfChanged();
  void load();
  bool write(const std::map<QString, QVariant>& entries);
  bool change(const QString& key, const QVariant* value);

  QString path_;
  mutable std::mutex mutex_;
  std::map<QString, QVariant> entries_;
  Stamp loaded_;
  Status status_ = NoError;
  QString setAside_;
};

}  // namespace nuvrel
