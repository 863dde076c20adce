#pragma once

#include <QString>
#include <optional>

namespace nuvrel {

// Where the preferences store keeps the few values that get a file of their own instead of a
// place in the user defaults: large stores that only the UI application reads, so that a
// one-key preference change never rewrites them and they are never rewritten with it.
class PreferenceFiles {
 public:
  virtual ~PreferenceFiles() = default;

  // Whether `key` lives in a file of its own.
  virtual bool holds(const QString& key) const = 0;
  // The stored text; none while the file does not exist. Throws Failure when it exists but
  // cannot be read.
  virtual std::optional<QString> read(const QString& key) const = 0;
  // Replaces the file whole; false when it could not be written.
  virtual bool write(const QString& key, const QString& value) = 0;
  // False when a file that exists could not be removed.
  virtual bool remove(const QString& key) = 0;
};

}  // namespace nuvrel
