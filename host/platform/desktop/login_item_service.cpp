/*
 * Keeps the application's start at login as one desktop entry in the autostart folder of the
 * configuration home. The entry file is the only record of the state: status reads it anew each
 * time, registerItem writes it only when status finds none, and unregisterItem removes it. An
 * entry that is switched off is reported as requiring approval and left as it is by registerItem.
 * Failed file operations in the two changing calls become LoginItemError.
 */
#include "host/platform/desktop/login_item_service.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>

#include "host/platform/process/atomic_file.h"

namespace nuvrel::host {
namespace {

// Entries are small; anything larger is not one of ours to parse.
constexpr qint64 kMaxEntryBytes = 64 * 1024;

// Only lines under [Desktop Entry] count, so Hidden=true in another group has no effect. The
// comparison is exact and case-sensitive, with blanks around the equals sign ignored, as in
// "Hidden = true".
bool switchedOff(const QByteArray& text) {
  bool inMainGroup = false;
  for (const QByteArray& rawLine : text.split('\n')) {
    const QByteArray line = rawLine.trimmed();
    if (line.startsWith('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const qsizetype equals = line.indexOf('=');
    if (equals < 0) continue;
    const QByteArray key = line.left(equals).trimmed();
    const QByteArray value = line.mid(equals + 1).trimmed();
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return true;
  }
  return false;
}

}  // namespace

XdgAutostartLoginItemService::XdgAutostartLoginItemService(QString applicationId,
                                                           QString displayName, QString executable,
                                                           QString configHome)
    : applicationId_(std::move(applicationId)),
      displayName_(std::move(displayName)),
      executable_(std::move(executable)),
      configHome_(configHome.isEmpty()
                      ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                      : std::move(configHome)) {}

QString XdgAutostartLoginItemService::entryPath() const {
  // With /c as configuration home and app as identifier this is /c/autostart/app.desktop.
  return QDir(configHome_).filePath(QStringLiteral("autostart/%1.desktop").arg(applicationId_));
}

// Two layers are applied in turn: a$b becomes "a\$b" after quoting and "a\\$b" after escaping; a
// single backslash ends up as four.
QString XdgAutostartLoginItemService::quotedExecArgument(const QString& program) {
  // Quoting rule first: inside double quotes, ", `, $ and \ take a backslash; % is a field
  // code everywhere and is doubled.
  QString quoted = QStringLiteral("\"");
  for (const QChar c : program) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
      quoted.append(u'\\').append(c);
    } else if (c == u'%') {
      quoted.append(QStringLiteral("%%"));
    } else {
      quoted.append(c);
    }
  }
  quoted.append(u'"');
  // Then the string escapes of the value, which readers undo before they unquote.
  QString escaped;
  for (const QChar c : quoted) {
    if (c == u'\\') {
      escaped.append(QStringLiteral("\\\\"));
    } else if (c == u'\n') {
      escaped.append(QStringLiteral("\\n"));
    } else if (c == u'\t') {
      escaped.append(QStringLiteral("\\t"));
    } else if (c == u'\r') {
      escaped.append(QStringLiteral("\\r"));
    } else {
      escaped.append(c);
    }
  }
  return escaped;
}

// Both texts go in through one arg call, so a %2 inside the name is not taken for a place marker.
QString XdgAutostartLoginItemService::entryText() const {
  // The name is ours (the display name) and carries no line break.
  return QStringLiteral(
             "[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(displayName_, quotedExecArgument(executable_));
}

LoginItemStatus XdgAutostartLoginItemService::status() const {
  const QByteArray path = QFile::encodeName(entryPath());
  struct stat info {};
  // lstat sees the link itself, so a dangling link becomes kNotFound at the stat below and not
  // kNotRegistered; otherwise registerItem would replace it.
  if (::lstat(path.constData(), &info) != 0)
    return errno == ENOENT ? LoginItemStatus::kNotRegistered : LoginItemStatus::kNotFound;
  // The desktop follows a link to its entry; anything but a regular file at the end is not one.
  if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
    return LoginItemStatus::kNotFound;
  QFile file(entryPath());
  if (!file.open(QIODevice::ReadOnly)) return LoginItemStatus::kNotFound;
  // A longer entry is judged by its first 65536 bytes.
  const QByteArray text = file.read(kMaxEntryBytes);
  if (file.error() != QFileDevice::NoError) return LoginItemStatus::kNotFound;
  return switchedOff(text) ? LoginItemStatus::kRequiresApproval : LoginItemStatus::kEnabled;
}

void XdgAutostartLoginItemService::registerItem() {
  switch (status()) {
    // An entry is already present; rewriting a switched-off one would turn it on again.
    case LoginItemStatus::kEnabled:
    case LoginItemStatus::kRequiresApproval:
      return;
    case LoginItemStatus::kNotFound:
      throw LoginItemError(QStringLiteral("The autostart entry is not a readable file."));
    case LoginItemStatus::kNotRegistered:
      break;
  }
  // A missing folder also gives ENOENT and so kNotRegistered, which is why it is made here.
  const QString directory = QFileInfo(entryPath()).absolutePath();
  if (!QDir().mkpath(directory))
    throw LoginItemError(QStringLiteral("The autostart folder could not be created."));
  try {
    const QByteArray text = entryText().toUtf8();
    replaceFileAtomically(entryPath(), Bytes(text.begin(), text.end()), 0600);
  } catch (const FileSystemError&) {
    throw LoginItemError(QStringLiteral("The autostart entry could not be written."));
  }
}

void XdgAutostartLoginItemService::unregisterItem() {
  const QByteArray path = QFile::encodeName(entryPath());
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) {
    // Nothing to remove counts as done, so the call can be repeated.
    if (errno == ENOENT) return;
    throw LoginItemError(QStringLiteral("The autostart entry could not be read."));
  }
  // Never remove a folder (or whatever else) that sits where the entry belongs.
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
    throw LoginItemError(QStringLiteral("The autostart entry is not a file."));
  // For a link, unlink removes the link and leaves its target. ENOENT here means that the entry
  // went after lstat, which is the wanted state.
  if (::unlink(path.constData()) != 0 && errno != ENOENT)
    throw LoginItemError(QStringLiteral("The autostart entry could not be removed."));
}

}  // namespace nuvrel::host
