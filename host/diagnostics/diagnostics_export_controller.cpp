/*
 * Answers the diagnostics method channel: metadata and refusals are answered at once, journal
 * calls later from callbacks. Update journal work runs on work_, because its calls block, while
 * the other journal goes through its transport. An export is checked against the host clock, named
 * from its own fields, held while the save panel is open and written in completeExport. exporting_
 * admits one export at a time, and self_ tells a late panel answer whether the controller still
 * exists.
 */
#include "host/diagnostics/diagnostics_export_controller.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cstdlib>

#include "base/async/serial_work_queue.h"
#include "base/failure.h"
#include "base/json.h"
#include "host/diagnostics/macos_diagnostics_journal_transport.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/native_diagnostics_transport.h"
#include "host/diagnostics/save_panel.h"
#include "host/platform/process/atomic_file.h"
#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {
namespace {

// Covers a second export during an open one, an argument that is no string, a refused report and a
// missing save panel; the caller cannot tell these apart.
constexpr const char* kInvalid = "diagnostics.invalid";
// Sent when the user chose a path but writing the file failed.
constexpr const char* kUnavailable = "diagnostics.unavailable";
constexpr const char* kClearFailed = "diagnostics.clear_failed";

// Gives exportFileName a value it can judge even for an absent field. A schema 1 report has no
// environment key, so its file name says "unknown" there.
QString textOf(const Value* value) {
  return value != nullptr && value->isString() ? QString::fromStdString(value->asString())
                                               : QStringLiteral("unknown");
}

// Callback for nftw, where zero continues the walk and anything else stops it. An entry that has
// already vanished counts as removed.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Depth first and physical: links are removed as links, never followed.
  return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

// ---- update journal over its engine ----

ValueMap NativeDiagnosticsUpdateJournal::snapshot() {
  // Blocks the caller until the engine's queue has run the task; the copied pointer keeps the
  // engine alive meanwhile.
  return journal_->queue().runAndWait([journal = journal_] { return journal->snapshot(); });
}

bool NativeDiagnosticsUpdateJournal::clear() {
  // Without a boot session nothing is touched: no new epoch starts and the file stays.
  if (!journal_->bootId()) return false;
  // The epoch changes on the calling thread before the clear is queued, so it is already new even
  // if earlier work is still waiting in that queue.
  journal_->startNewEpoch();
  return journal_->queue().runAndWait([journal = journal_] { return journal->clear(); });
}

// Matches the identifier exactly, so a variant with a suffix gets no folder. The two builds get
// separate folders and do not mix their journals.
std::optional<QString> NativeDiagnosticsUpdateJournal::directory(
    const std::optional<QString>& bundleIdentifier, const QString& dataHome) {
  if (!bundleIdentifier || dataHome.isEmpty()) return std::nullopt;
  if (*bundleIdentifier == QLatin1String(kStagingBundleIdentifierBase)) {
    return QDir(dataHome).filePath(QStringLiteral("Nuvrel Staging/UpdateDiagnostics"));
  }
  if (*bundleIdentifier == QLatin1String(kProductionBundleIdentifierBase)) {
    return QDir(dataHome).filePath(QStringLiteral("Nuvrel/ProductionV2/UpdateDiagnostics"));
  }
  return std::nullopt;
}

// ---- controller ----

DiagnosticsExportController::DiagnosticsExportController(Options options)
    : options_(std::move(options)),
      work_(std::make_unique<SerialWorkQueue>(QStringLiteral("com.nuvrel.diagnostics.channel"))),
      self_(std::make_shared<DiagnosticsExportController*>(this)) {
  // exportReport uses the clock without a null test, so it is filled in here. The other sources
  // may stay null and are tested where they are used.
  if (!options_.clock) options_.clock = std::make_shared<SystemWallClock>();
  removeSafeDiagnosticsDirectory(options_.runtimeDirectory);
}

// Nulling the pointer before self_ goes away means that code already holding a lock on it sees
// null instead of a stale address.
DiagnosticsExportController::~DiagnosticsExportController() { *self_ = nullptr; }

MethodChannel DiagnosticsExportController::attach(BinaryMessenger& messenger) {
  MethodChannel channel(messenger, kChannelName);
  channel.setMethodCallHandler(
      [this](const MethodCall& call, MethodResult result) { handle(call, result); });
  return channel;
}

void DiagnosticsExportController::handle(const MethodCall& call, const MethodResult& result) {
  const std::string& method = call.method;
  if (method == "readUpdateJournal" || method == "clearUpdateJournal") {
    // The tasks below capture this copy and not the controller, so a queued read or clear does not
    // depend on the controller's members.
    const std::shared_ptr<DiagnosticsUpdateJournal> journal = options_.updateJournal;
    if (method == "readUpdateJournal") {
      work_
          ->run([journal] {
            ValueMap snapshot =
                journal ? journal->snapshot() : NativeDiagnosticsMessages::unavailableSnapshot();
            // The session entry is taken out before the reply, so the channel's caller does not
            // receive it from this journal.
            snapshot.remove("activeSession");
            return snapshot;
          })
          .then([result](const ValueMap& snapshot) { result.success(snapshot); },
                [result](std::exception_ptr) {
                  // A thrown error still produces an answer, and one of the same shape as for a
                  // missing journal.
                  result.success(NativeDiagnosticsMessages::unavailableSnapshot());
                });
    } else {
      // A missing journal, a refused clear and an exception all answer false here, whereas
      // clearJournal reports its failures as an error.
      work_->run([journal] { return journal && journal->clear(); })
          .then([result](const bool& cleared) { result.success(cleared); },
                [result](std::exception_ptr) { result.success(false); });
    }
    return;
  }
  if (method == "metadata") {
    result.success(metadata());
    return;
  }
  if (method == "readJournal" || method == "clearJournal") {
    if (!options_.journalTransport) {
      if (method == "readJournal") {
        result.success(NativeDiagnosticsMessages::unavailableSnapshot());
      } else {
        result.error(kClearFailed);
      }
      return;
    }
    if (method == "readJournal") {
      options_.journalTransport->read([result](ValueMap snapshot) {
        // The reply is passed to the main thread whichever thread the transport calls back on. The
        // lambda is mutable so that the captured snapshot can be moved out instead of copied.
        hopToMain([result, snapshot = std::move(snapshot)]() mutable {
          result.success(Value(std::move(snapshot)));
        });
      });
    } else {
      options_.journalTransport->clear([result](bool cleared) {
        hopToMain([result, cleared] {
          if (cleared) {
            result.success(true);
          } else {
            // Only a confirmed clear is a success; false becomes an error, so the caller does not
            // see a false result.
            result.error(kClearFailed);
          }
        });
      });
    }
    return;
  }
  if (method == "export") {
    exportReport(call, result);
    return;
  }
  result.notImplemented();
}

ValueMap DiagnosticsExportController::metadata() const {
  std::optional<BundleInfo> info;
  if (options_.bundle) info = options_.bundle->bundleInfo();
  // Fields that cannot be read become "unknown" instead of being left out, so the caller finds the
  // same five keys each time.
  const QString version =
      info && !info->shortVersion.isEmpty() ? info->shortVersion : QStringLiteral("unknown");
  const QString build =
      info && info->buildVersion ? *info->buildVersion : QStringLiteral("unknown");
  std::optional<QString> osVersion;
  if (options_.osRelease) {
    if (const std::optional<QByteArray> text = options_.osRelease()) {
      osVersion = osVersionFromOsRelease(*text);
    }
  }
  return ValueMap{{"appVersion", version.toStdString()},
                  {"appBuild", build.toStdString()},
                  {"osVersion", osVersion.value_or(QStringLiteral("unknown")).toStdString()},
                  {"platform", "macos"},
                  {"osBuild", readOSBuild().toStdString()}};
}

// Returns the build string only if it fits the expected pattern, otherwise "unknown". The source
// may deliver it with or without a terminating zero: "22F82" gives the same result either way.
QString DiagnosticsExportController::readOSBuild() const {
  const std::optional<QByteArray> raw =
      options_.osBuildSource ? options_.osBuildSource() : std::nullopt;
  // The value with its terminating zero takes 1 to 64 bytes.
  if (!raw || raw->isEmpty() || raw->size() > 64) return QStringLiteral("unknown");
  // Text ends at the first zero byte, and whatever follows is ignored. If the zero comes first,
  // the text is empty and fails the pattern.
  const qsizetype end = raw->indexOf('\0');
  const QString text = QString::fromLatin1(end < 0 ? *raw : raw->left(end));
  static const QRegularExpression kBuild(
      QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,3}[A-Z][0-9]{1,6}[a-z]?")));
  // 64 bytes with no zero among them would need a 65th for the terminator, which exceeds the limit
  // above.
  if (end < 0 && raw->size() == 64) return QStringLiteral("unknown");
  return kBuild.match(text).hasMatch() ? text : QStringLiteral("unknown");
}

void DiagnosticsExportController::exportReport(const MethodCall& call, const MethodResult& result) {
  // The flag stays set from opening the panel until its answer, so a second request is refused
  // rather than opening another panel.
  if (exporting_ || !call.arguments.isString()) {
    result.error(kInvalid);
    return;
  }
  const std::int64_t now = options_.clock->now().toMSecsSinceEpoch();
  std::optional<std::string> canonical = validatedExport(call.arguments.asString(), now);
  if (!canonical) {
    result.error(kInvalid);
    return;
  }
  // The name is read from the canonical text, the same bytes that will be saved, so file name and
  // content agree.
  const Value document = parseJson(*canonical);
  const std::optional<QString> name =
      exportFileName(textOf(document.get("platform")), textOf(document.get("environment")),
                     textOf(document.get("appVersion")), textOf(document.get("appBuild")));
  if (!name || !options_.savePanel) {
    result.error(kInvalid);
    return;
  }
  // Set before open, because a panel that answers immediately runs completeExport inside that
  // call; setting it afterwards would leave exports blocked.
  exporting_ = true;
  // The callback owns the report bytes and the reply but holds the controller only weakly, so an
  // open panel does not keep it alive.
  options_.savePanel->open(*name,
                           [self = std::weak_ptr<DiagnosticsExportController*>(self_),
                            data = std::move(*canonical), result](std::optional<QString> path) {
                             const auto owner = self.lock();
                             if (owner && *owner != nullptr) {
                               (*owner)->completeExport(path, data, result);
                             } else {
                               // The controller is gone; the answer is still owed.
                               result.success(false);
                             }
                           });
}

void DiagnosticsExportController::completeExport(const std::optional<QString>& path,
                                                 const std::string& data,
                                                 const MethodResult& result) {
  // Reset before anything can fail, so a cancelled or failed save does not block the next export.
  exporting_ = false;
  // No path means no file was chosen, which is answered with false and not as an error.
  if (!path) {
    result.success(false);
    return;
  }
  // Written aside, flushed and moved into place: an earlier file there stays whole on any
  // failure. QSaveFile is not used: under a file-size limit it commits a cut-off file.
  bool written = true;
  try {
    // Mode 0600 lets only the file's owner read and write the report.
    replaceFileAtomically(*path, Bytes(data.begin(), data.end()), 0600);
  } catch (const std::exception&) {
    written = false;
  }
  if (written) {
    result.success(true);
  } else {
    result.error(kUnavailable);
  }
}

// ---- system values ----

std::optional<QString> DiagnosticsExportController::osVersionFromOsRelease(const QByteArray& text) {
  // The first VERSION_ID line decides, and later ones are not looked at. For "22.04" the parts 22
  // and 04 become 22 and 4, and a zero is added: "22.4.0".
  for (const QByteArray& rawLine : text.split('\n')) {
    const QByteArray line = rawLine.trimmed();
    if (!line.startsWith("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=".
    QByteArray value = line.mid(11);
    // Needing two characters keeps a lone quote from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.mid(1, value.size() - 2);
    }
    const QList<QByteArray> parts = value.split('.');
    if (parts.isEmpty() || parts.size() > 3) return std::nullopt;
    QStringList numbers;
    for (const QByteArray& part : parts) {
      bool ok = false;
      const qulonglong n = part.toULongLong(&ok);
      // toULongLong also takes a leading plus sign or blank, so the first character must itself be
      // a digit. "12.x" gives no version rather than a partial one.
      if (!ok || part.isEmpty() || part.front() < '0' || part.front() > '9') return std::nullopt;
      numbers << QString::number(n);
    }
    while (numbers.size() < 3) numbers << QStringLiteral("0");
    return numbers.join(QLatin1Char('.'));
  }
  return std::nullopt;
}

std::optional<QByteArray> DiagnosticsExportController::readSystemOsRelease() {
  // The first path that opens wins, even if the file has no version in it. At most 64 KiB are
  // read.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    QFile file(QString::fromLatin1(path));
    if (file.open(QIODevice::ReadOnly)) return file.read(65536);
  }
  return std::nullopt;
}

std::optional<QString> DiagnosticsExportController::environmentRuntimeDirectory() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset, so no path is built from an empty base.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return QFile::decodeName(value);
}

// Clears the leftover folder on a best-effort basis: each failed test simply returns, and the
// constructor carries on without an error.
void DiagnosticsExportController::removeSafeDiagnosticsDirectory(
    const std::optional<QString>& runtimeDirectory) {
  if (!runtimeDirectory || !QDir::isAbsolutePath(*runtimeDirectory)) return;
  struct stat info {};
  const QByteArray base = QFile::encodeName(*runtimeDirectory);
  // The runtime folder must be this user's alone, or the name below could be anyone's.
  if (::lstat(base.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
    return;
  }
  const QByteArray target = QFile::encodeName(
      QDir(*runtimeDirectory).filePath(QLatin1String(kSafeDiagnosticsDirectoryName)));
  // lstat looks at the entry itself, not at a link's target. When nothing is there, the work is
  // done.
  if (::lstat(target.constData(), &info) != 0) return;
  // A link to a directory is not a directory here, so the link is unlinked and its target keeps
  // its contents.
  if (!S_ISDIR(info.st_mode)) {
    ::unlink(target.constData());
    return;
  }
  ::nftw(target.constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace nuvrel::host
