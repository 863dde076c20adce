#include "host/platform/process/app_group_container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtGlobal>
#include <cerrno>
#include <string>

#include "host/platform/process/private_folders.h"

namespace nuvrel::host {
namespace {

// Creates the directory 0700; it must end up a directory of ours (not a link) with no access
// for others (an existing one with wider rights is narrowed).
bool ensurePrivateDirectory(const QString& path) {
  const std::string native = QFile::encodeName(path).toStdString();
  struct stat info {};
  if (::lstat(native.c_str(), &info) != 0) {
    if (errno != ENOENT) return false;
    if (::mkdir(native.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(native.c_str(), &info) != 0) return false;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 077) != 0 && ::chmod(native.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

QString AppGroupContainer::xdgDataHome() {
  const QString configured = qEnvironmentVariable("XDG_DATA_HOME");
  if (!configured.isEmpty() && QDir::isAbsolutePath(configured)) return QDir::cleanPath(configured);
  return QDir::homePath() + QStringLiteral("/.local/share");
}

std::optional<QString> AppGroupContainer::locate(const QString& groupIdentifier,
                                                 const QString& dataHome) {
  static const QRegularExpression kGroupName(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,254}")));
  if (!kGroupName.match(groupIdentifier).hasMatch()) return std::nullopt;
  const QString home = dataHome.isEmpty() ? xdgDataHome() : QDir::cleanPath(dataHome);
  // The data home may be shared with other programs; the folders from ours down are private.
  const QString ours = home + QStringLiteral("/nuvrel");
  const QString base = ours + QStringLiteral("/app-groups");
  if (!QDir().mkpath(home) || !makePrivateFolder(ours) || !makePrivateFolder(base))
    return std::nullopt;
  const QString container = base + QLatin1Char('/') + groupIdentifier;
  if (!ensurePrivateDirectory(container)) return std::nullopt;
  return container;
}

}  // namespace nuvrel::host
