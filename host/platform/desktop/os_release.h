#pragma once

#include <QString>
#include <map>

namespace nuvrel::host {

// The fields of os-release(5) under `root`: <root>/etc/os-release, or <root>/usr/lib/os-release
// when the first does not exist. Values are unquoted and unescaped as the format says; lines
// that are not assignments are skipped, and a later assignment of a name wins. Empty when
// neither file can be read. Reads at most 64 KiB.
std::map<QString, QString> readOsRelease(const QString& root = QStringLiteral("/"));

// One value of an os-release assignment, unquoted (exposed for tests).
QString unquoteOsReleaseValue(const QString& raw);

}  // namespace nuvrel::host
