#pragma once

#include <QString>
#include <QStringList>

// What the application writes is its user's alone: folders 0700, files 0600, whatever the
// desktop session's umask.
namespace nuvrel::host {

// Gives every file and folder this process creates from here on no access for group or
// others (a umask of 077), and narrows the application's folders that an earlier run or
// release left open. First thing in main, before any thread or file exists.
void keepApplicationFilesPrivate(const QString& applicationId);

// Makes the folder 0700 when missing (its parent must exist); an existing folder of this user
// that grants others any access is narrowed to 0700. False when the path is not a folder, or
// is one of someone else's.
bool makePrivateFolder(const QString& path);

// The application's own folders under the user's XDG homes (settings, data, cache); their
// owners make the files inside private.
QStringList applicationFolders(const QString& applicationId);

// Narrows every folder at or below each of `roots` that grants others any access to 0700,
// without following links.
void narrowFolders(const QStringList& roots);

}  // namespace nuvrel::host
