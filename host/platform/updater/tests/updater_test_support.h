/*
 * Gives the updater tests their inputs and their view of the results. tarOf packs listed entries
 * into an in-memory archive, with no check on their paths or links, so a test can build one that
 * must be refused. folderContents turns a folder into a map that compares with ==, and
 * RecordingDriver stands in for the user, logging prompts and answering them from its fields.
 */
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "host/platform/updater/updater.h"

namespace nuvrel::host::updater_test {

struct TarEntry {
  TarEntry(std::string path, QByteArray content = {}, unsigned type = AE_IFREG,
           std::string link = {})
      : path(std::move(path)), content(std::move(content)), type(type), link(std::move(link)) {}
  std::string path;
  QByteArray content;
  unsigned type;
  // A symbolic link's target for AE_IFLNK; on a regular file a non-empty value makes the entry a
  // hard link to that path.
  std::string link;
};

// A tar archive of the entries, in memory.
inline QByteArray tarOf(const std::vector<TarEntry>& entries) {
  QByteArray out;
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        // The writer hands over its output in blocks, and returning the full length tells it that
        // all of the block was taken.
        static_cast<QByteArray*>(data)->append(static_cast<const char*>(buffer),
                                               static_cast<qsizetype>(length));
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    // Only regular files carry data; a size on a link or folder would announce bytes that are not
    // written.
    archive_entry_set_size(entry, e.type == AE_IFREG ? e.content.size() : 0);
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG && !e.content.isEmpty())
      archive_write_data(writer, e.content.constData(), static_cast<size_t>(e.content.size()));
    archive_entry_free(entry);
  }
  // Closing flushes the last block and the end-of-archive marker into out, so it must come before
  // the return.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

inline QByteArray bundleInfoJson(const char* build) {
  return QByteArray(
             R"({"CFBundleIdentifier":"com.nuvrel.client","CFBundleShortVersionString":"2.0",)"
             R"("CFBundleVersion":")") +
         build + "\"}";
}

// Every file below `root` with its bytes, links as their targets.
inline std::map<QString, QByteArray> folderContents(const QString& root) {
  std::map<QString, QByteArray> contents;
  // Links are listed but not entered, so a link to . cannot make the walk endless. System brings
  // in links whose target is missing.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info = it.fileInfo();
    QByteArray value;
    // Asked first because isFile follows links and would report a link to a file as the file.
    if (info.isSymLink()) {
      // The link's own text, not where it leads from here.
      char target[4096];
      // readlink adds no terminating zero, so the text is cut by the returned length.
      const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
      value = "link:" + QByteArray(target, length > 0 ? static_cast<qsizetype>(length) : 0);
    } else if (info.isFile()) {
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      value = f.readAll();
    } else {
      value = "dir";
    }
    // Relative keys let trees under different roots be compared.
    contents[QDir(root).relativeFilePath(path)] = value;
  }
  return contents;
}

// Records every callback and answers prompts as scripted.
class RecordingDriver : public StandardUserDriver {
 public:
  // The reply is stored before it is called, so a test can use it again later; an empty
  // foundAnswer leaves the prompt open.
  void showUpdateFound(const UpdateItem& item, const UpdateState&, Reply reply) override {
    log.push_back("found:" + item.version.toStdString());
    foundReply = reply;
    if (foundAnswer) reply(*foundAnswer);
  }
  void showReadyToInstallAndRelaunch(Reply reply) override {
    log.push_back("ready");
    readyReply = reply;
    if (readyAnswer) reply(*readyAnswer);
  }
  void showUserInitiatedUpdateCheck(Action cancel) override {
    log.push_back("checking");
    cancelCheck = cancel;
  }
  void showDownloadInitiated(Action) override { log.push_back("download"); }
  // Summed and not logged, since the number of chunks can vary between runs.
  void showDownloadDidReceiveData(std::uint64_t length) override { received += length; }
  void showDownloadDidStartExtractingUpdate() override { log.push_back("extracting"); }
  void showInstallingUpdate(bool, Action retry) override {
    log.push_back("installing");
    this->retry = retry;
  }
  // Acknowledged at once, so the cycle does not wait for a user.
  void showUpdaterError(const UpdaterError& error, Action ack) override {
    log.push_back("error:" + std::to_string(error.code));
    ack();
  }
  void showUpdateNotFound(const UpdaterError&, Action ack) override {
    log.push_back("notFound");
    ack();
  }

  std::optional<UpdaterChoice> foundAnswer = UpdaterChoice::kInstall;
  std::optional<UpdaterChoice> readyAnswer = UpdaterChoice::kInstall;
  Reply foundReply;
  Reply readyReply;
  Action retry;
  Action cancelCheck;
  std::uint64_t received = 0;
  std::vector<std::string> log;
};

}  // namespace nuvrel::host::updater_test
