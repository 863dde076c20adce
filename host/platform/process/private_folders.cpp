/*
 * Keeps the application's folders closed to other users. At start a umask covers what is created
 * later and a walk narrows what already stands, while makePrivateFolder handles one folder on
 * demand. Both the walk and that call use narrowable(), which picks folders of the effective user
 * with some group or other bit set.
 */
#include "host/platform/process/private_folders.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>

namespace nuvrel::host {
namespace {

bool narrowable(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0;
}

int narrowEntry(const char* path, const struct stat* info, int type, struct FTW*) {
  // The mask only takes bits away: 0755 becomes 0700, but 0555 becomes 0500. Returning 0 keeps
  // nftw walking, even after a chmod that failed.
  if (type == FTW_D && narrowable(*info)) ::chmod(path, info->st_mode & 07700);
  return 0;
}

}  // namespace

void keepApplicationFilesPrivate(const QString& applicationId) {
  ::umask(077);
  narrowFolders(applicationFolders(applicationId));
}

bool makePrivateFolder(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  if (::mkdir(encoded.constData(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  // A folder reached through a link the user made is still theirs to use.
  struct stat info {};
  if (::stat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid()) {
    return false;
  }
  return !narrowable(info) || ::chmod(encoded.constData(), info.st_mode & 07700) == 0;
}

QStringList applicationFolders(const QString& applicationId) {
  QStringList folders;
  const auto add = [&folders](QStandardPaths::StandardLocation home, const QString& name) {
    const QString base = QStandardPaths::writableLocation(home);
    // With an empty base the name would become a path relative to the current directory.
    if (!base.isEmpty()) folders << QDir(base).filePath(name);
  };
  add(QStandardPaths::GenericConfigLocation, applicationId);
  add(QStandardPaths::GenericDataLocation, QStringLiteral("nuvrel"));
  add(QStandardPaths::GenericCacheLocation, QStringLiteral("nuvrel"));
  return folders;
}

void narrowFolders(const QStringList& roots) {
  for (const QString& root : roots) {
    const QByteArray encoded = QFile::encodeName(root);
    ::nftw(encoded.constData(), narrowEntry, 16, FTW_PHYS);
  }
}

}  // namespace nuvrel::host
