#pragma once

#include <QString>
#include <optional>

namespace nuvrel::host {

// The application-group container: the directory that the host and its tunnel extension
// share. On Linux it is a private directory (0700) under the XDG data directory,
// "<data home>/nuvrel/app-groups/<group identifier>".
class AppGroupContainer {
 public:
  // The container of the group, created when missing; nullopt when it cannot be created,
  // is not a directory owned by this user, or the group identifier is not a plain name.
  // dataHome overrides the XDG data directory (tests).
  static std::optional<QString> locate(const QString& groupIdentifier,
                                       const QString& dataHome = {});

  // $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
  static QString xdgDataHome();
};

}  // namespace nuvrel::host
