/*
 * Keeps a map of settings in memory and mirrors it to one INI text file. A change takes the
 * object's mutex and then the lock file, rereads the file if its stamp differs, edits a copy of
 * the map, writes that copy and adopts it only once the write succeeded. Loading runs through
 * decode() and the unescaping helpers, which have to match the escaping ones used by encode().
 * Lookups answer from memory alone, so another process's write shows only after the next change
 * made here. load() and write() expect mutex_ to be held.
 */
#include "base/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringConverter>
#include <QStringList>
#include <cerrno>

namespace nuvrel {
namespace {

// ---- Qt's INI escaping, as far as the defaults use it --------------------------------------

bool plainKeyChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'-' || c == u'.';
}

// The key "a/b c" becomes "a\b%20c", and U+20AC becomes "%U20AC". An equals sign turns into "%3D",
// which is why decode() can split a line at its first "=".
void appendEscapedKey(const QString& key, QByteArray& out) {
  for (const QChar qc : key) {
    const char16_t c = qc.unicode();
    if (c == u'/') {
      out += '\\';
    } else if (plainKeyChar(c)) {
      out += static_cast<char>(c);
    } else if (c <= 0xFF) {
      out += '%' + QByteArray::number(c, 16).toUpper().rightJustified(2, '0');
    } else {
      out += "%U" + QByteArray::number(c, 16).toUpper().rightJustified(4, '0');
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<QString> unescapedKey(QByteArrayView key) {
  QString out;
  for (qsizetype i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '\\') {
      out += u'/';
    } else if (c == '%') {
      const bool wide = i + 1 < key.size() && key[i + 1] == 'U';
      const qsizetype digits = wide ? 4 : 2;
      // The code digits begin after "%" or "%U"; a key that ends before all of them are there is
      // rejected whole.
      const qsizetype start = i + (wide ? 2 : 1);
      if (start + digits > key.size()) return std::nullopt;
      int code = 0;
      for (qsizetype d = 0; d < digits; ++d) {
        const int v = hexValue(key[start + d]);
        if (v < 0) return std::nullopt;
        code = code * 16 + v;
      }
      out += QChar(static_cast<char16_t>(code));
      // Stops on the last digit, since the loop's own increment steps past it.
      i = start + digits - 1;
    } else {
      out += QLatin1Char(c);
    }
  }
  return out;
}

// Appends to what the caller already has in out, so the checks for blanks and the opening quote
// work from start and not from the beginning of the buffer.
void appendEscapedValue(const QString& text, QByteArray& out) {
  const qsizetype start = out.size();
  bool quote = false;
  bool escapeNextIfHex = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c >= 0x80) {
      // A run of non-ASCII text as UTF-8, surrogate pairs whole.
      qsizetype end = i;
      while (end < text.size() && text[end].unicode() >= 0x80) ++end;
      out += text.mid(i, end - i).toUtf8();
      i = end - 1;
      escapeNextIfHex = false;
      continue;
    }
    if (c == u';' || c == u',' || c == u'=') quote = true;
    // A \x or \0 escape has no fixed length, so the reader would swallow a following digit. Such
    // digits are escaped too, and the flag stays set for the next one: the character 1 followed by
    // "a1" is written "\x1\x61\x31".
    if (escapeNextIfHex && hexValue(static_cast<char>(c)) >= 0) {
      out += "\\x" + QByteArray::number(c, 16);
      continue;
    }
    escapeNextIfHex = false;
    switch (c) {
      case u'\0':
        out += "\\0";
        escapeNextIfHex = true;
        break;
      case u'\a':
        out += "\\a";
        break;
      case u'\b':
        out += "\\b";
        break;
      case u'\f':
        out += "\\f";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\r':
        out += "\\r";
        break;
      case u'\t':
        out += "\\t";
        break;
      case u'\v':
        out += "\\v";
        break;
      case u'"':
      case u'\\':
        out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c <= 0x1F || c == 0x7F) {
          out += "\\x" + QByteArray::number(c, 16);
          escapeNextIfHex = true;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // Bare commas would split the value into a list and bare blanks at either end would be trimmed
  // on reading. The size check keeps an empty text from looking at bytes that belong to the key.
  if (quote || (out.size() > start && (out.at(start) == ' ' || out.back() == ' '))) {
    out.insert(start, '"');
    out += '"';
  }
}

// A value as Qt reads it: quoted and bare parts, backslash escapes, bare commas between the
// items of a list.
QVariant unescapedValue(QByteArrayView raw) {
  QStringList items;
  QByteArray current;
  bool quoted = false;
  bool list = false;
  QString pending;
  // Bytes are collected and decoded as UTF-8 in one go, so a multi-byte character is not cut.
  // Escapes that name a code unit flush first to keep the characters in order.
  const auto flushBytes = [&] {
    pending += QString::fromUtf8(current);
    current.clear();
  };
  qsizetype i = 0;
  while (i < raw.size()) {
    const char c = raw[i++];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      flushBytes();
      items.push_back(pending.trimmed());
      pending.clear();
      list = true;
    } else if (c == '\\' && i < raw.size()) {
      const char e = raw[i++];
      switch (e) {
        case 'a':
          current += '\a';
          break;
        case 'b':
          current += '\b';
          break;
        case 'f':
          current += '\f';
          break;
        case 'n':
          current += '\n';
          break;
        case 'r':
          current += '\r';
          break;
        case 't':
          current += '\t';
          break;
        case 'v':
          current += '\v';
          break;
        case 'x': {
          char32_t code = 0;
          while (i < raw.size() && hexValue(raw[i]) >= 0) code = (code << 4) + hexValue(raw[i++]);
          flushBytes();
          pending += QChar(static_cast<char16_t>(code));
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Octal digits are read for as long as they last: "\101" goes 1, 8, 65 and gives "A".
            int code = e - '0';
            while (i < raw.size() && raw[i] >= '0' && raw[i] <= '7')
              code = code * 8 + (raw[i++] - '0');
            flushBytes();
            pending += QChar(static_cast<char16_t>(code));
          } else {
            // Covers the escaped quote and backslash, which stand for themselves. The quote does
            // not toggle quoted here because it was consumed together with its backslash.
            current += e;
          }
      }
    } else if (!quoted && (c == ' ' || c == '\t') && current.isEmpty() && pending.isEmpty()) {
      // leading blanks of a bare part
    } else {
      current += c;
    }
  }
  flushBytes();
  if (list) {
    items.push_back(pending.trimmed());
    return items;
  }
  // Trailing blanks of a bare value are not part of it; quoted ones were kept as written.
  const bool endsQuoted = !raw.isEmpty() && raw.back() == '"';
  QString text = endsQuoted ? pending : pending.trimmed();
  // Undoes the doubling done by appendText(): "@@x" in the file is the text "@x".
  if (text.startsWith(QLatin1String("@@"))) return text.remove(0, 1);
  // Qt's own types ("@ByteArray(...)", "@Variant(...)") are kept, but never read as text.
  if (text.startsWith(u'@')) return text.toUtf8();
  return text;
}

// What the defaults keep of a value: a list as it is, a flag as "true" or "false", anything
// else as its text.
QVariant storedForm(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return value;
  if (value.typeId() == QMetaType::QByteArray) {
    return QByteArray("@ByteArray(") + value.toByteArray() + ')';
  }
  if (value.typeId() == QMetaType::Bool) {
    return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  }
  return value.toString();
}

// Qt keeps a leading "@" for its own types and doubles one that is text.
void appendText(const QString& text, QByteArray& out) {
  appendEscapedValue(text.startsWith(u'@') ? u'@' + text : text, out);
}

// ---- the file ---------------------------------------------------------------------------------

QString stampNow() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// Renames what stands at path beside itself; the new name, or empty when it could not move.
QString setAside(const QString& path) {
  const QByteArray from = QFile::encodeName(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    QString aside = path + QStringLiteral(".damaged-") + stampNow();
    // The stamp has a resolution of one second, so a second file set aside within it gets "-1",
    // the next "-2", and so on.
    if (attempt > 0) aside += u'-' + QString::number(attempt);
    const QByteArray to = QFile::encodeName(aside);
    struct stat taken {};
    // rename() silently replaces an existing file, so a name that is taken, even by a dangling
    // link, is skipped.
    if (::lstat(to.constData(), &taken) == 0) continue;
    if (::rename(from.constData(), to.constData()) != 0) return {};
    return aside;
  }
  return {};
}

// write() may take only part of the data or be interrupted by a signal; the loop goes on from what
// was done until all of it is out.
bool writeAll(int fd, const QByteArray& data) {
  qsizetype done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += n;
  }
  return true;
}

// A rename is durable only once the folder that holds the name has been synced. Failure is
// ignored, as the new file is already in place by then.
void syncFolder(const QByteArray& folder) {
  const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Holds an exclusive advisory lock on "<file>.lock" while it lives, so that two processes of
// the same user do not interleave their read-modify-writes. Without a lock file (a folder we
// cannot write) the write goes on unguarded and fails on its own.
class FileLock {
 public:
  // The lock sits on a file of its own because write() replaces the defaults file by renaming: a
  // lock on that one would stay with the old inode, and the next process would lock the new one.
  explicit FileLock(const QString& path)
      : fd_(::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next user.
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

std::mutex& faultMutex() {
  static std::mutex mutex;
  return mutex;
}

UserDefaults::Fault& installedFault() {
  static UserDefaults::Fault fault;
  return fault;
}

// The hook runs while faultMutex() is held, so it must not call setFaultForTesting() itself.
int injectedError(const char* step, const QString& path) {
  const std::lock_guard<std::mutex> guard(faultMutex());
  return installedFault() ? installedFault()(step, path) : 0;
}

}  // namespace

void UserDefaults::setFaultForTesting(Fault fault) {
  const std::lock_guard<std::mutex> guard(faultMutex());
  installedFault() = std::move(fault);
}

QByteArray UserDefaults::encode(const std::map<QString, QVariant>& entries) {
  QByteArray out;
  // No entries means an empty file without a header, which decode() accepts as whole.
  if (entries.empty()) return out;
  out += "[General]\n";
  for (const auto& [key, value] : entries) {
    appendEscapedKey(key, out);
    out += '=';
    if (value.typeId() == QMetaType::QStringList) {
      const QStringList items = value.toStringList();
      for (qsizetype i = 0; i < items.size(); ++i) {
        // The blank after the comma is dropped on reading, where leading blanks of a bare part are
        // skipped.
        if (i > 0) out += ", ";
        QByteArray item;
        appendText(items[i], item);
        if (!item.startsWith('"') && item.contains(',')) item = '"' + item + '"';
        out += item;
      }
    } else if (value.typeId() == QMetaType::QByteArray) {
      // Bypasses appendText(), because the leading "@" marks one of Qt's types here and doubling
      // it would turn the value into plain text.
      appendEscapedValue(QString::fromUtf8(value.toByteArray()), out);
    } else {
      appendText(value.toString(), out);
    }
    out += '\n';
  }
  return out;
}

// Adds to entries without clearing them, and a key that occurs twice keeps its last value. A bad
// line is skipped and makes the result false, but reading goes on, so the caller gets all that
// could be read.
bool UserDefaults::decode(const QByteArray& text, std::map<QString, QVariant>& entries) {
  bool whole = true;
  QString section;
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = text.indexOf('\n', start);
    // A last line without its line end was cut short: its value may be part of one.
    if (end < 0) {
      whole = false;
      break;
    }
    QByteArrayView line(text.constData() + start, end - start);
    start = end + 1;
    if (line.endsWith('\r')) line.chop(1);
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(';') || line.startsWith('#')) continue;
    if (!QUtf8StringView(line).isValidUtf8()) {
      whole = false;
      continue;
    }
    if (line.startsWith('[')) {
      const std::optional<QString> name =
          line.endsWith(']') ? unescapedKey(line.sliced(1, line.size() - 2).trimmed())
                             : std::nullopt;
      if (!name) {
        whole = false;
        section = QStringLiteral("\x01");  // entries under a broken header are not read
        continue;
      }
      // Keys of the general section stand alone, in whatever case its name is written; others get
      // the section as prefix, so "port=1" under "[net]" is stored as "net/port".
      section = name->compare(QLatin1String("general"), Qt::CaseInsensitive) == 0 ? QString()
                                                                                  : *name + u'/';
      continue;
    }
    const qsizetype equals = line.indexOf('=');
    const std::optional<QString> key =
        equals > 0 ? unescapedKey(line.first(equals).trimmed()) : std::nullopt;
    if (!key || key->isEmpty() || section.startsWith(u'\x01')) {
      whole = false;
      continue;
    }
    entries[section + *key] = unescapedValue(line.sliced(equals + 1).trimmed());
  }
  return whole;
}

UserDefaults::UserDefaults(QString path) : path_(std::move(path)) {
  const std::lock_guard<std::mutex> guard(mutex_);
  load();
}

// Reads the file afresh; under mutex_.
void UserDefaults::load() {
  entries_.clear();
  // The default stamp has size -1, which no file has, and stands for "no file". reloadIfChanged()
  // builds the same stamp when the name is absent, so a missing file is not loaded again and
  // again.
  loaded_ = Stamp{};
  const QByteArray name = QFile::encodeName(path_);
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a named
  // pipe. A folder does open read-only, hence the S_ISREG check below.
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return;
  struct stat info {};
  const bool plain = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  QByteArray text;
  bool readable = plain && injectedError("read", path_) == 0;
  if (readable) {
    char buffer[65536];
    // Reading stops one buffer at most past the limit, which is enough to tell that the file is
    // too large without holding all of it.
    while (text.size() <= kMaxFileBytes) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readable = false;
        break;
      }
      if (n == 0) break;
      text.append(buffer, n);
    }
  }
  if (fd >= 0) ::close(fd);
  if (!readable) {
    // A link, a folder or an unreadable file is never written over: it is moved aside and the
    // defaults start empty. When even that fails, writes fail too, and nothing is lost.
    setAside_ = setAside(path_);
    return;
  }
  const bool oversized = text.size() > kMaxFileBytes;
  if (oversized) {
    text.truncate(kMaxFileBytes);
    // Cuts back to the last complete line; without any line end lastIndexOf() gives -1 and the
    // text becomes empty.
    text.truncate(text.lastIndexOf('\n') + 1);
  }
  const bool whole = decode(text, entries_) && !oversized;
  if (!whole) {
    // The entries that read are kept; the file as found is set aside first.
    setAside_ = setAside(path_);
    // Puts a clean file with the surviving entries under the name, only after the damaged one has
    // been moved away. A successful write also sets loaded_.
    if (!setAside_.isEmpty() && !entries_.empty()) write(entries_);
    return;
  }
  // Taken from the descriptor that was read and not from the name, so it describes these very
  // contents even if the name has been replaced meanwhile.
  loaded_ = Stamp{info.st_dev, info.st_ino, info.st_size,
                  static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void UserDefaults::reloadIfChanged() {
  struct stat info {};
  Stamp now;
  if (::lstat(QFile::encodeName(path_).constData(), &info) == 0) {
    now = Stamp{info.st_dev, info.st_ino, info.st_size,
                static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }
  // Also catches a file that has vanished: the default stamp differs from the loaded one, and
  // load() then empties the entries.
  if (now != loaded_) load();
}

// Writes the entries as the new file; under mutex_.
bool UserDefaults::write(const std::map<QString, QVariant>& entries) {
  const QFileInfo target(path_);
  const QByteArray folder = QFile::encodeName(target.path());
  if (!QDir(target.path()).exists()) {
    QDir().mkpath(target.path());
    ::chmod(folder.constData(), 0700);
  }
  // The temporary file lies in the target's folder because rename() is atomic only within one file
  // system. mkostemp() fills in the six X's in place, so the array holds the real name afterwards.
  QByteArray temporary = folder + "/." + QFile::encodeName(target.fileName()) + ".XXXXXX";
  if (injectedError("write", path_) != 0) return false;
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The data is synced before the rename; otherwise a crash could leave the new name pointing at a
  // file whose contents never reached the disk.
  const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, encode(entries)) && ::fsync(fd) == 0;
  // close() comes first in the condition so that it runs even when writing failed.
  if (::close(fd) != 0 || !written ||
      ::rename(temporary.constData(), QFile::encodeName(path_).constData()) != 0) {
    ::unlink(temporary.constData());
    return false;
  }
  syncFolder(folder);
  struct stat info {};
  if (::lstat(QFile::encodeName(path_).constData(), &info) == 0) {
    // Remembers the stamp of our own write, so the next change does not read the file back.
    loaded_ = Stamp{info.st_dev, info.st_ino, info.st_size,
                    static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }
  return true;
}

bool UserDefaults::change(const QString& key, const QVariant* value) {
  const std::lock_guard<std::mutex> guard(mutex_);
  const FileLock lock(path_);
  // Another process may have written since: its entries are kept under this change.
  reloadIfChanged();
  std::map<QString, QVariant> next = entries_;
  if (value != nullptr) {
    next[key] = storedForm(*value);
  } else if (next.erase(key) == 0 && status_ == NoError) {
    return true;
  }
  const bool saved = write(next);
  status_ = saved ? NoError : AccessError;
  // After a failed write the old map stays, so memory does not show a value the file lacks.
  if (saved) entries_ = std::move(next);
  return saved;
}

QVariant UserDefaults::value(const QString& key, const QVariant& fallback) const {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = entries_.find(key);
  return found == entries_.end() ? fallback : found->second;
}

bool UserDefaults::contains(const QString& key) const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return entries_.count(key) != 0;
}

void UserDefaults::setValue(const QString& key, const QVariant& value) { change(key, &value); }

void UserDefaults::remove(const QString& key) { change(key, nullptr); }

UserDefaults::Status UserDefaults::status() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return status_;
}

QString UserDefaults::setAsidePath() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return setAside_;
}

}  // namespace nuvrel
