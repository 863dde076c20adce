/*
 * Parses os-release text into a map from name to value. readOsRelease() picks the file, splits its
 * text into lines and matches each one against NAME=value, and unquoteOsReleaseValue() then
 * removes quotes and escapes from the value part.
 */
#include "host/platform/desktop/os_release.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace nuvrel::host {
namespace {

constexpr qint64 kMaxBytes = 64 * 1024;

bool isShellSpecial(QChar c) { return c == u'\\' || c == u'"' || c == u'$' || c == u'`'; }

}  // namespace

QString unquoteOsReleaseValue(const QString& raw) {
  const QString value = raw.trimmed();
  // Between single quotes everything is literal, backslashes included. The size check keeps a lone
  // quote from counting as both ends.
  if (value.size() >= 2 && value.front() == u'\'' && value.back() == u'\'')
    return value.mid(1, value.size() - 2);
  const bool doubleQuoted = value.size() >= 2 && value.front() == u'"' && value.back() == u'"';
  const QString body = doubleQuoted ? value.mid(1, value.size() - 2) : value;
  QString out;
  out.reserve(body.size());
  // Within double quotes \$x gives $x, while \n keeps its backslash. A backslash at the very end
  // has nothing to escape and is kept.
  for (qsizetype i = 0; i < body.size(); ++i) {
    const QChar c = body.at(i);
    // Inside double quotes only the shell's specials are escaped; outside any character is.
    if (c == u'\\' && i + 1 < body.size() && (!doubleQuoted || isShellSpecial(body.at(i + 1)))) {
      out.append(body.at(++i));
    } else {
      out.append(c);
    }
  }
  return out;
}

std::map<QString, QString> readOsRelease(const QString& root) {
  const QDir base(root);
  QFile file(base.filePath(QStringLiteral("etc/os-release")));
  // Only absence leads to the fallback: a first file that exists but cannot be opened gives an
  // empty map.
  if (!file.exists()) file.setFileName(base.filePath(QStringLiteral("usr/lib/os-release")));
  std::map<QString, QString> fields;
  if (!file.open(QIODevice::ReadOnly)) return fields;
  static const QRegularExpression assignment(QStringLiteral("\\A([A-Za-z_][A-Za-z0-9_]*)=(.*)\\z"));
  const QString text = QString::fromUtf8(file.read(kMaxBytes));
  for (const QString& line : text.split(u'\n')) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#')) continue;
    const QRegularExpressionMatch match = assignment.match(trimmed);
    if (match.hasMatch()) fields[match.captured(1)] = unquoteOsReleaseValue(match.captured(2));
  }
  return fields;
}

}  // namespace nuvrel::host
