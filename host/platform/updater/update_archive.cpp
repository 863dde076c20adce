/*
 * Unpacks an update archive from memory into a new folder, or leaves no folder behind. extract
 * makes the folder and hands over to extractInto, which reads the entries in order, turns each
 * path into components, makes the parent folders and then writes the file, folder or link.
 * StagedLinks keeps the links made so far and judges each target by following it through them,
 * once when it is staged and again when the tree is complete. Every refusal is an
 * UpdateArchiveError, and extract removes what was written before passing it on.
 */
#include "host/platform/updater/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>

namespace nuvrel::host {
namespace {

// libarchive and what it pulls in (libxml2, nettle, the compressors) are opened on the first
// unpack rather than at start: an update is rare, and the mapped libraries cost close to 1 MB
// resident in every run.
struct LibArchive {
  // The pointer types come from the header by decltype, which does not use the functions and so
  // adds no link-time dependency on the library.
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8 = nullptr;
  decltype(&::archive_filter_bytes) filter_bytes = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_filter_xz) read_support_filter_xz = nullptr;
  decltype(&::archive_read_support_filter_zstd) read_support_filter_zstd = nullptr;
  decltype(&::archive_read_support_format_gnutar) read_support_format_gnutar = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
};

// The library's functions, or none when it cannot be opened.
const LibArchive* libArchive() {
  // Runs once, even with several threads, and the result is kept for the life of the process: a
  // failed load is not tried again.
  static const std::optional<LibArchive> loaded = []() -> std::optional<LibArchive> {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of an unpack. RTLD_LOCAL
    // keeps the library's symbols from serving other libraries loaded later.
    void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    LibArchive api;
    bool complete = true;
    // One missing function spoils the whole table, so callers can use any pointer in it without a
    // null check.
    const auto resolve = [&](auto& function, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      complete = complete && function != nullptr;
    };
    resolve(api.entry_filetype, "archive_entry_filetype");
    resolve(api.entry_hardlink, "archive_entry_hardlink");
    resolve(api.entry_pathname_utf8, "archive_entry_pathname_utf8");
    resolve(api.entry_perm, "archive_entry_perm");
    resolve(api.entry_size, "archive_entry_size");
    resolve(api.entry_size_is_set, "archive_entry_size_is_set");
    resolve(api.entry_symlink_utf8, "archive_entry_symlink_utf8");
    resolve(api.filter_bytes, "archive_filter_bytes");
    resolve(api.read_data_block, "archive_read_data_block");
    resolve(api.read_free, "archive_read_free");
    resolve(api.read_new, "archive_read_new");
    resolve(api.read_next_header, "archive_read_next_header");
    resolve(api.read_open_memory, "archive_read_open_memory");
    resolve(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
    resolve(api.read_support_filter_xz, "archive_read_support_filter_xz");
    resolve(api.read_support_filter_zstd, "archive_read_support_filter_zstd");
    resolve(api.read_support_format_gnutar, "archive_read_support_format_gnutar");
    resolve(api.read_support_format_tar, "archive_read_support_format_tar");
    if (!complete) return std::nullopt;
    return api;
  }();
  return loaded ? &*loaded : nullptr;
}

// Carries the table because the free function is known only at run time. The table is a static and
// so outlives the reader.
struct ArchiveCloser {
  const LibArchive* api;
  void operator()(archive* a) const { api->read_free(a); }
};

// The entry's path as components, or none when it is absolute, empty or climbs out.
std::optional<QStringList> safeComponents(const QString& path) {
  if (path.isEmpty() || path.startsWith(u'/')) return std::nullopt;
  QStringList parts;
  // Empty parts and single dots are dropped, so ./a//b/ gives a and b. Any .. is refused, even in
  // a/../b, which would stay inside.
  for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) return std::nullopt;
    parts << part;
  }
  // An entry for the root itself, such as ./, ends up here and is refused too.
  if (parts.isEmpty()) return std::nullopt;
  return parts;
}

// The links staged so far, by their path under the root, so that a link's target is judged by
// where it leads in the tree being built rather than by its text alone.
class StagedLinks {
 public:
  // Whether the link at `linkParts` with `target` leads inside the root, through the links
  // staged so far (a path not yet staged counts as a folder of that name).
  bool staysInside(const QStringList& linkParts, const QString& target) const {
    // One count for the whole walk, passed down by reference, so nested links use up the same
    // allowance. The walk starts in the folder that holds the link, as the system does: a link at
    // lib/x starts in lib.
    int hops = 0;
    return resolve(linkParts.mid(0, linkParts.size() - 1), target, hops).has_value();
  }

  void add(const QStringList& linkParts, const QString& target) {
    links_.emplace(linkParts.join(u'/'), target);
  }

  // Judged again once the tree is whole: a later link can change where an earlier one leads.
  bool allStayInside() const {
    // For example, t pointing to s/.. passes while s is unknown, since s counts as a folder. Once
    // s is staged as a link to ., the same target climbs above the root and is refused here.
    for (const auto& [path, target] : links_) {
      if (!staysInside(path.split(u'/'), target)) return false;
    }
    return true;
  }

 private:
  // Ends loops such as a to b and b to a, which would otherwise recurse without end.
  static constexpr int kMaxHops = 40;

  // The components under the root that `target` leads to from `folder`, or none when it climbs
  // above the root, is absolute or loops.
  std::optional<QStringList> resolve(QStringList folder, const QString& target, int& hops) const {
    if (target.isEmpty() || target.startsWith(u'/')) return std::nullopt;
    for (const QString& part : target.split(u'/', Qt::SkipEmptyParts)) {
      if (part == QLatin1String(".")) continue;
      if (part == QLatin1String("..")) {
        // An empty list is the root, so there is nothing left to go up from.
        if (folder.isEmpty()) return std::nullopt;
        folder.removeLast();
        continue;
      }
      // The part is added first, so that the joined path has the same form as the keys of links_.
      folder << part;
      const auto link = links_.find(folder.join(u'/'));
      if (link == links_.end()) continue;
      if (++hops > kMaxHops) return std::nullopt;
      // A link's target is relative to the folder that holds it, so the link's own name comes off
      // before its target is followed.
      folder.removeLast();
      std::optional<QStringList> resolved = resolve(std::move(folder), link->second, hops);
      if (!resolved) return std::nullopt;
      // The rest of the target goes on from where the link led, so a .. after a link means the
      // parent of its destination and not of the link.
      folder = std::move(*resolved);
    }
    return folder;
  }

  std::map<QString, QString> links_;
};

// Creates the folders above an entry; none of them may be a link.
void makeParents(const QString& root, const QStringList& parts) {
  QString path = root;
  // Stops before the last part, which is the entry itself.
  for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
    path += u'/' + parts[i];
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    // lstat looks at the name itself; stat would follow a link to a folder and let the entry
    // through.
    if (::lstat(encoded.constData(), &info) == 0) {
      if (!S_ISDIR(info.st_mode))
        throw UpdateArchiveError(QStringLiteral("An entry passes through a link."));
      continue;
    }
    if (::mkdir(encoded.constData(), 0755) != 0)
      throw UpdateArchiveError(QStringLiteral("A folder could not be made."));
  }
}

// Copies the current entry's data to a new file. total runs on across the entries, so many files
// below the single limit still cannot exceed the overall one.
void writeFile(const LibArchive& api, archive* reader, const QString& path, bool executable,
               std::int64_t& total) {
  const QByteArray encoded = QFile::encodeName(path);
  // O_EXCL fails on any existing name, a link included, so a repeated path can neither overwrite a
  // file nor write through a link.
  const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        executable ? 0755 : 0644);
  if (fd < 0) throw UpdateArchiveError(QStringLiteral("A file could not be made."));
  // Closes the descriptor on every way out, the throws below included.
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  std::int64_t written = 0;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = api.read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) throw UpdateArchiveError(QStringLiteral("The archive is damaged."));
    // Blocks must follow on without a gap. A hole would appear as an offset beyond the bytes
    // written so far, and writing on would put the data in the wrong place.
    if (offset != written) throw UpdateArchiveError(QStringLiteral("Sparse entries are refused."));
    written += static_cast<std::int64_t>(size);
    total += static_cast<std::int64_t>(size);
    // Counts the bytes as unpacked, not the size the header claims, and does so before the block
    // is written, so a small compressed archive cannot fill the disk.
    if (written > UpdateArchive::kMaxEntryBytes || total > UpdateArchive::kMaxTotalBytes)
      throw UpdateArchiveError(QStringLiteral("An entry is too large."));
    const char* data = static_cast<const char*>(block);
    // write may take only part of the block, so the rest is offered again.
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0) throw UpdateArchiveError(QStringLiteral("A file could not be written."));
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  // Forces the data to disk and brings up write errors that the system reports late, before the
  // folder can count as unpacked.
  if (::fsync(fd) != 0) throw UpdateArchiveError(QStringLiteral("A file could not be written."));
}

void extractInto(std::span<const std::uint8_t> bytes, const QString& root,
                 const std::function<void(double)>& progress) {
  const LibArchive* loaded = libArchive();
  if (loaded == nullptr) throw UpdateArchiveError(QStringLiteral("The archive reader is missing."));
  const LibArchive& api = *loaded;
  // Frees the reader on each throw below. It reads straight from bytes, which must stay valid
  // until then.
  std::unique_ptr<archive, ArchiveCloser> reader(api.read_new(), ArchiveCloser{&api});
  // Only tar formats and these three compressions are switched on; an uncompressed tar needs no
  // filter.
  api.read_support_format_tar(reader.get());
  api.read_support_format_gnutar(reader.get());
  api.read_support_filter_gzip(reader.get());
  api.read_support_filter_xz(reader.get());
  api.read_support_filter_zstd(reader.get());
  if (api.read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw UpdateArchiveError(QStringLiteral("The archive cannot be read."));
  }
  std::int64_t total = 0;
  int entries = 0;
  StagedLinks links;
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = api.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings count as damage too, and the entry limit shares this message.
    if (status != ARCHIVE_OK || ++entries > UpdateArchive::kMaxEntries)
      throw UpdateArchiveError(QStringLiteral("The archive is damaged."));
    const char* name = api.entry_pathname_utf8(entry);
    // A name that cannot be given as UTF-8 comes back null and is refused like a path that climbs
    // out.
    const std::optional<QStringList> parts =
        name ? safeComponents(QString::fromUtf8(name)) : std::nullopt;
    if (!parts) throw UpdateArchiveError(QStringLiteral("An entry lies outside the folder."));
    // Checked before the type, since a hard link can carry the type of a regular file.
    if (api.entry_hardlink(entry) != nullptr)
      throw UpdateArchiveError(QStringLiteral("Hard links are refused."));
    // Refuses an oversized entry before anything is made for it. The size may be missing, so
    // writeFile counts for itself.
    if (api.entry_size_is_set(entry) && api.entry_size(entry) > UpdateArchive::kMaxEntryBytes)
      throw UpdateArchiveError(QStringLiteral("An entry is too large."));
    makeParents(root, *parts);
    const QString path = root + u'/' + parts->join(u'/');
    const QByteArray encoded = QFile::encodeName(path);
    switch (api.entry_filetype(entry)) {
      case AE_IFREG:
        // Only the owner's execute bit is taken from the archive; the file gets 0755 or 0644, less
        // the umask.
        writeFile(api, reader.get(), path, (api.entry_perm(entry) & 0100) != 0, total);
        break;
      case AE_IFDIR: {
        struct stat info {};
        // A folder may be there already, made for an earlier entry below it or listed twice.
        // Anything else of that name, a link to a folder included, is a clash.
        if (::lstat(encoded.constData(), &info) == 0) {
          if (!S_ISDIR(info.st_mode)) throw UpdateArchiveError(QStringLiteral("A folder clashes."));
        } else if (::mkdir(encoded.constData(), 0755) != 0) {
          throw UpdateArchiveError(QStringLiteral("A folder could not be made."));
        }
        break;
      }
      case AE_IFLNK: {
        const char* target = api.entry_symlink_utf8(entry);
        // Judged before it is made, and recorded only once it exists, so links holds what is
        // really on disk. symlink fails where the name is taken.
        if (target == nullptr || !links.staysInside(*parts, QString::fromUtf8(target)))
          throw UpdateArchiveError(QStringLiteral("A link points out of the folder."));
        if (::symlink(target, encoded.constData()) != 0)
          throw UpdateArchiveError(QStringLiteral("A link could not be made."));
        links.add(*parts, QString::fromUtf8(target));
        break;
      }
      default:
        throw UpdateArchiveError(QStringLiteral("Special files are refused."));
    }
    if (progress && !bytes.empty()) {
      // Filter -1 counts the raw archive bytes consumed, not the unpacked ones, so it fits the
      // size it is divided by: 500 of 2000 bytes gives 0.25.
      progress(static_cast<double>(api.filter_bytes(reader.get(), -1)) /
               static_cast<double>(bytes.size()));
    }
  }
  if (entries == 0) throw UpdateArchiveError(QStringLiteral("The archive is empty."));
  // Has to wait for the last entry, as any later link can change the way an earlier one goes.
  if (!links.allStayInside())
    throw UpdateArchiveError(QStringLiteral("A link points out of the folder."));
}

}  // namespace

void UpdateArchive::extract(std::span<const std::uint8_t> archive, const QString& destination,
                            const std::function<void(double)>& progress) {
  const QByteArray encoded = QFile::encodeName(destination);
  // An existing destination makes this fail, and it stands outside the try so that a folder made
  // by someone else is not deleted.
  if (::mkdir(encoded.constData(), 0755) != 0)
    throw UpdateArchiveError(QStringLiteral("The staging folder could not be made."));
  try {
    extractInto(archive, destination, progress);
  } catch (...) {
    // Also runs when progress throws; the caller gets the original exception once the partial tree
    // is removed.
    QDir(destination).removeRecursively();
    throw;
  }
}

}  // namespace nuvrel::host
