/*
 * Looks in a signed XML feed for a newer build, downloads and verifies its archive, unpacks it
 * beside the installed folder and swaps the two. Control runs through callbacks: begin() fetches
 * the feed, feedArrived() picks an item, choose() leads to download(), then archiveArrived() and
 * askToInstall() lead to installNow() or installOnQuit(). One Session at a time holds the state,
 * and callbacks keep a weak pointer to it so that late answers do nothing once it has ended.
 * Errors inside a session go through fail(), and finish() closes it and tells the delegate.
 * start() must succeed before a check can run.
 */
#include "host/platform/updater/signed_feed_updater.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QXmlStreamReader>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/failure.h"
#include "base/json.h"
#include "host/platform/updater/update_archive.h"
#include "host/platform/updater/version_order.h"

namespace nuvrel::host {
namespace {

FormatError feedInvalid() {
  return FormatError(QStringLiteral("The update feed is invalid."), "updater.feed_invalid");
}

std::optional<QUrl> httpsURL(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
    return std::nullopt;
  return url;
}

// Accepts just the canonical padded encoding of exactly `size` bytes, by encoding the result again
// and comparing. A 32-byte key takes 44 characters, so the same key without its final padding sign
// has 43, encodes back to 44 and is refused.
std::optional<Bytes> strictBase64(const QString& text, qsizetype size) {
  const QByteArray ascii = text.toLatin1();
  const auto decoded =
      QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != size || decoded.decoded.toBase64() != ascii)
    return std::nullopt;
  return Bytes(decoded.decoded.begin(), decoded.decoded.end());
}

UpdaterError error(int code) {
  return UpdaterError{QLatin1String(UpdaterError::kDomain), code, {}};
}

}  // namespace

// ---- feed ----

UpdateFeed UpdateFeed::parse(const QByteArray& xml) {
  if (xml.size() > kMaxBytes) throw feedInvalid();
  QXmlStreamReader reader(xml);
  UpdateFeed feed;
  if (!reader.readNextStartElement() || reader.name() != QLatin1String("feed")) throw feedInvalid();
  while (reader.readNextStartElement()) {
    if (reader.name() != QLatin1String("item")) {
      reader.skipCurrentElement();
      continue;
    }
    UpdateItem item;
    bool hasVersion = false;
    while (reader.readNextStartElement()) {
      const auto name = reader.name();
      const QXmlStreamAttributes attributes = reader.attributes();
      if (name == QLatin1String("displayVersion")) {
        item.displayVersion = reader.readElementText();
      } else if (name == QLatin1String("version")) {
        item.version = reader.readElementText();
        hasVersion = true;
      } else if (name == QLatin1String("description")) {
        if (attributes.hasAttribute(QLatin1String("format")))
          item.descriptionFormat = attributes.value(QLatin1String("format")).toString();
        item.description = reader.readElementText();
      } else if (name == QLatin1String("releaseNotes")) {
        item.releaseNotesURL = httpsURL(reader.readElementText());
        if (!item.releaseNotesURL) throw feedInvalid();
      } else if (name == QLatin1String("critical")) {
        item.critical = true;
        // Moves to the end of this element. Without it, the next readNextStartElement() would meet
        // the end of critical, return false and end the item early, losing the elements after it.
        reader.skipCurrentElement();
      } else if (name == QLatin1String("informationOnly")) {
        item.informationOnly = true;
        if (attributes.hasAttribute(QLatin1String("url")))
          item.informationURL = QUrl(attributes.value(QLatin1String("url")).toString());
        reader.skipCurrentElement();
      } else if (name == QLatin1String("enclosure")) {
        UpdateEnclosure enclosure;
        // An http enclosure is kept as given and refused when it is fetched, so that the
        // refusal shows as an update error rather than a broken feed.
        enclosure.url = QUrl(attributes.value(QLatin1String("url")).toString(), QUrl::StrictMode);
        bool ok = false;
        // A missing length reads as empty text, which fails the conversion, so `ok` covers absent
        // and non-numeric values alike. Zero passes here and is refused in download().
        enclosure.length = attributes.value(QLatin1String("length")).toULongLong(&ok);
        if (!ok || !enclosure.url.isValid()) throw feedInvalid();
        if (attributes.hasAttribute(QLatin1String("signature")))
          enclosure.signature = attributes.value(QLatin1String("signature")).toString();
        item.enclosure = enclosure;
        reader.skipCurrentElement();
      } else {
        reader.skipCurrentElement();
      }
    }
    if (!hasVersion || item.version.isEmpty()) throw feedInvalid();
    if (item.displayVersion.isEmpty()) item.displayVersion = item.version;
    // This lets download() dereference the enclosure: an item without one must be informationOnly,
    // and choose() ends the session for those.
    if (!item.informationOnly && !item.enclosure) throw feedInvalid();
    feed.items.push_back(std::move(item));
  }
  // readNextStartElement() returns false at an error as well as at an end tag, so a truncated feed
  // leaves the loops as if it were complete. This check tells the two apart.
  if (reader.hasError()) throw feedInvalid();
  return feed;
}

// ---- updater ----

struct SignedFeedUpdater::Session {
  UpdateCheck check = UpdateCheck::kUpdates;
  std::optional<UpdateItem> item;
  UpdateStage stage = UpdateStage::kNotDownloaded;
  // The session owns this folder: fail(), finish() and the destructor delete it. Code that hands
  // the folder on or has used it up must reset this first.
  std::optional<QString> staged;
  QPointer<QNetworkReply> reply;
  // The MIME type of the last reply.
  std::function<QString()> contentType;
  // Replies of earlier prompts compare this and do nothing.
  int prompt = 0;
};

SignedFeedUpdater::SignedFeedUpdater(Options options, UserDriver& driver, UpdaterDelegate& delegate)
    : options_(std::move(options)), driver_(driver), delegate_(delegate) {
  network_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  if (!options_.bundle) options_.bundle = std::make_shared<RunningBundleInfoSource>();
  if (!options_.scheduleRelaunch) {
    options_.scheduleRelaunch = [](std::function<void()> start) {
      // A post routine is a plain function pointer and cannot capture, so the closure waits in a
      // static. The exchange empties it before the call, so it runs once even if the routine was
      // registered twice.
      static std::function<void()> pending;
      pending = std::move(start);
      qAddPostRoutine([] {
        if (pending) std::exchange(pending, nullptr)();
      });
    };
  }
  if (QCoreApplication* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this,
            &SignedFeedUpdater::applicationWillTerminate);
}

SignedFeedUpdater::~SignedFeedUpdater() {
  if (session_ && session_->reply) session_->reply->abort();
  if (session_ && session_->staged) QDir(*session_->staged).removeRecursively();
}

std::optional<int> SignedFeedUpdater::start() {
  // On failure started_ is left as it was, and while it is false begin() ends each check with
  // kNotStarted.
  if (!httpsURL(options_.feedURL.toString()) || options_.publicKey.size() != 32)
    return UpdaterError::kInvalidConfiguration;
  started_ = true;
  return std::nullopt;
}

void SignedFeedUpdater::checkForUpdates() { begin(UpdateCheck::kUpdates); }

void SignedFeedUpdater::checkForUpdateInformation() { begin(UpdateCheck::kUpdateInformation); }

void SignedFeedUpdater::begin(UpdateCheck check) {
  if (!started_) {
    // Ends at once: a check that never ends would hold its caller's reply for ever.
    delegate_.didFinishUpdateCycle(check, error(UpdaterError::kNotStarted));
    return;
  }
  if (session_) return;
  session_ = std::make_shared<Session>();
  session_->check = check;
  if (check == UpdateCheck::kUpdates) {
    const std::weak_ptr<Session> weak = session_;
    driver_.showUserInitiatedUpdateCheck([this, weak] {
      // Once the session has ended, both sides of the comparison can be null and so equal, which
      // is why the second test is needed. Cancelling leaves the feed request running; its late
      // reply fails the session test below.
      if (weak.lock() == session_ && session_) finish(std::nullopt);
    });
  }
  const std::weak_ptr<Session> current = session_;
  fetch(options_.feedURL, UpdateFeed::kMaxBytes, kFeedTimeoutMs, std::nullopt,
        [this, current](std::optional<QByteArray> body) {
          if (!session_ || current.lock() != session_) return;
          if (!body) return fail(UpdaterError::kDownloadFailed);
          feedArrived(*body);
        });
}

void SignedFeedUpdater::fetch(const QUrl& url, qint64 maxBytes, int timeoutMs,
                              std::optional<qint64> exactLength,
                              std::function<void(std::optional<QByteArray>)> done) {
  if (url.scheme() != QLatin1String("https")) return done(std::nullopt);
  QNetworkRequest request(url);
  if (options_.tls) request.setSslConfiguration(*options_.tls);
  request.setTransferTimeout(timeoutMs);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = network_.get(request);
  if (session_) session_->reply = reply;
  auto body = std::make_shared<QByteArray>();
  if (exactLength) body->reserve(*exactLength);
  connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
    if (target.scheme() != QLatin1String("https")) reply->abort();
  });
  connect(reply, &QNetworkReply::readyRead, reply, [this, reply, body, maxBytes, exactLength] {
    const QByteArray chunk = reply->readAll();
    *body += chunk;
    // Never more than declared: an over-long body stops at once.
    if (body->size() > (exactLength ? *exactLength : maxBytes)) reply->abort();
    if (exactLength) driver_.showDownloadDidReceiveData(static_cast<std::uint64_t>(chunk.size()));
  });
  connect(reply, &QNetworkReply::finished, this, [reply, body, maxBytes, exactLength, done] {
    // deleteLater() waits for the event loop, so the reply still exists while `done` runs and
    // contentType can read its header.
    reply->deleteLater();
    *body += reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Success needs status 200 from a final https address. With a declared length of 123, a body
    // of 122 bytes fails here, and 124 aborts once readyRead sees it or fails here too. Without a
    // declared length, a body up to maxBytes passes.
    const bool ok = reply->error() == QNetworkReply::NoError && status == 200 &&
                    reply->url().scheme() == QLatin1String("https") && body->size() <= maxBytes &&
                    (!exactLength || body->size() == *exactLength);
    done(ok ? std::optional<QByteArray>(std::move(*body)) : std::nullopt);
  });
  if (session_)
    session_->contentType = [reply = QPointer<QNetworkReply>(reply)] {
      // The MIME type without parameters ("text/plain; charset=utf-8" gives "text/plain").
      return reply ? reply->header(QNetworkRequest::ContentTypeHeader)
                         .toString()
                         .section(u';', 0, 0)
                         .trimmed()
                   : QString();
    };
}

std::optional<QString> SignedFeedUpdater::skippedBuild() const {
  if (!options_.defaults) return memorySkipped_;
  const QVariant value = options_.defaults->value(QStringLiteral("NuvrelUpdaterSkippedBuild"));
  // A stored value of another type counts as no skipped build instead of being converted.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

void SignedFeedUpdater::setSkippedBuild(const QString& build) {
  memorySkipped_ = build;
  if (options_.defaults) {
    options_.defaults->setValue(QStringLiteral("NuvrelUpdaterSkippedBuild"), build);
    options_.defaults->sync();
  }
}

void SignedFeedUpdater::feedArrived(const QByteArray& body) {
  UpdateFeed feed;
  try {
    feed = UpdateFeed::parse(body);
  } catch (const Failure&) {
    return fail(UpdaterError::kInvalidFeed);
  }
  // An installed copy that names no build counts as build 0, so an update can still be offered to
  // it.
  const QString running = options_.bundle->bundleInfo().buildVersion.value_or(QStringLiteral("0"));
  const std::optional<QString> skipped = skippedBuild();
  std::optional<UpdateItem> offer;
  for (const UpdateItem& item : feed.items) {
    // Keeps the highest build that is newer than the running one and not skipped. With 209
    // running, 211 skipped and items 210, 211 and 208, the offer is 210. Of equal builds, the
    // first in the feed stays.
    if (compareVersions(item.version, running) != 1 || item.version == skipped) continue;
    if (!offer || compareVersions(item.version, offer->version) == 1) offer = item;
  }
  if (!offer) {
    const UpdaterError none = error(UpdaterError::kNoUpdate);
    delegate_.didNotFindUpdate(none);
    if (session_->check == UpdateCheck::kUpdates) {
      const std::weak_ptr<Session> weak = session_;
      driver_.showUpdateNotFound(none, [] {});
    }
    return finish(none);
  }
  session_->item = offer;
  delegate_.didFindValidUpdate(*offer);
  if (session_->check == UpdateCheck::kUpdateInformation) return finish(std::nullopt);

  // The prompt number and the shared `answered` flag let each prompt take one answer. This prompt
  // is number 1; askToInstall() raises it to 2, after which a late answer to the first is dropped.
  // The flag is shared so that copies of the callback see the same value.
  const int prompt = ++session_->prompt;
  const std::weak_ptr<Session> weak = session_;
  driver_.showUpdateFound(
      *offer, {UpdateStage::kNotDownloaded, true},
      [this, weak, prompt, answered = std::make_shared<bool>(false)](UpdaterChoice choice) {
        const auto session = weak.lock();
        if (*answered || !session || session != session_ || session->prompt != prompt) {
          return;
        }
        *answered = true;
        choose(choice);
      });
  if (offer->releaseNotesURL) {
    fetch(*offer->releaseNotesURL, UpdateFeed::kMaxBytes, kFeedTimeoutMs, std::nullopt,
          [this, weak](std::optional<QByteArray> notes) {
            if (!notes || weak.lock() != session_ || !session_) return;
            const QString type = session_->contentType ? session_->contentType() : QString();
            driver_.showUpdateReleaseNotes(*notes, type);
          });
  }
}

void SignedFeedUpdater::choose(UpdaterChoice choice) {
  const UpdateItem item = *session_->item;
  delegate_.userDidMakeChoice(choice, item, session_->stage);
  if (choice == UpdaterChoice::kSkip) {
    setSkippedBuild(item.version);
    return finish(std::nullopt);
  }
  // An information-only item ends here even when the choice was to install, since it may have no
  // enclosure to download.
  if (choice != UpdaterChoice::kInstall || item.informationOnly) return finish(std::nullopt);
  download();
}

void SignedFeedUpdater::download() {
  const UpdateItem item = *session_->item;
  const UpdateEnclosure enclosure = *item.enclosure;
  // A missing signature, a length of 0 or one above 512 MiB (536870912 bytes) is refused before
  // the archive is requested. archiveArrived() relies on this when it dereferences the signature.
  if (enclosure.url.scheme() != QLatin1String("https") || !enclosure.signature ||
      enclosure.length == 0 || enclosure.length > static_cast<quint64>(kMaxArchiveBytes)) {
    return fail(UpdaterError::kDownloadFailed);
  }
  delegate_.willDownloadUpdate(item);
  const std::weak_ptr<Session> weak = session_;
  driver_.showDownloadInitiated([this, weak] {
    if (weak.lock() == session_ && session_) {
      if (session_->reply) session_->reply->abort();
      finish(std::nullopt);
    }
  });
  driver_.showDownloadDidReceiveExpectedContentLength(enclosure.length);
  fetch(enclosure.url, kMaxArchiveBytes, kDownloadTimeoutMs, static_cast<qint64>(enclosure.length),
        [this, weak](std::optional<QByteArray> body) {
          if (weak.lock() != session_ || !session_) return;
          if (!body) return fail(UpdaterError::kDownloadFailed);
          archiveArrived(std::move(*body));
        });
}

void SignedFeedUpdater::archiveArrived(QByteArray body) {
  const UpdateItem item = *session_->item;
  const std::optional<Bytes> signature = strictBase64(*item.enclosure->signature, 64);
  // The whole archive is checked before a single byte of it is unpacked. One copy only: the
  // network buffer goes before the bytes are checked.
  const Bytes archive(reinterpret_cast<const std::uint8_t*>(body.constData()),
                      reinterpret_cast<const std::uint8_t*>(body.constData()) + body.size());
  body = QByteArray();
  if (!signature || !ed25519Verify(options_.publicKey, archive, *signature))
    return fail(UpdaterError::kSignatureInvalid);
  delegate_.didDownloadUpdate(item);
  session_->stage = UpdateStage::kDownloaded;
  driver_.showDownloadDidStartExtractingUpdate();

  const QFileInfo installed(options_.bundle->bundleInfo().location);
  // The copy is staged in the parent of the installed folder so that the later rename stays on one
  // file system. For /opt/app the path is /opt/.app.update- followed by a UUID, hidden by its
  // leading dot and different for each attempt.
  const QString staged = installed.absolutePath() + QStringLiteral("/.") + installed.fileName() +
                         QStringLiteral(".update-") + QString::fromStdString(randomUuidV4());
  try {
    UpdateArchive::extract(archive, staged, [this](double fraction) {
      driver_.showExtractionReceivedProgress(fraction);
    });
  } catch (const Failure&) {
    return fail(UpdaterError::kArchiveInvalid);
  }
  session_->staged = staged;
  // The downgrade guard rests on signed bytes: the copy must name the offered, newer build.
  const std::optional<ValueMap> info = stagedBundleInformation(staged);
  // A valid signature alone would let an older signed archive pass under a newer feed entry. If
  // the feed offers 210 and the copy names 205, or gives its build as a number instead of a
  // string, the update stops here.
  const Value* build = info ? info->find("CFBundleVersion") : nullptr;
  const QString running = options_.bundle->bundleInfo().buildVersion.value_or(QStringLiteral("0"));
  if (build == nullptr || !build->isString() ||
      QString::fromStdString(build->asString()) != item.version ||
      compareVersions(item.version, running) != 1) {
    return fail(UpdaterError::kArchiveInvalid);
  }
  delegate_.didExtractUpdate(item);
  askToInstall();
}

void SignedFeedUpdater::askToInstall() {
  const int prompt = ++session_->prompt;
  const std::weak_ptr<Session> weak = session_;
  driver_.showReadyToInstallAndRelaunch(
      [this, weak, prompt, answered = std::make_shared<bool>(false)](UpdaterChoice choice) {
        const auto session = weak.lock();
        if (*answered || !session || session != session_ || session->prompt != prompt) return;
        *answered = true;
        if (choice == UpdaterChoice::kInstall) return installNow();
        // Dismissing does not discard the update: the staged copy is kept for the quit. The
        // remaining answers delete it.
        if (choice == UpdaterChoice::kDismiss) return installOnQuit();
        QDir(*session_->staged).removeRecursively();
        session_->staged.reset();
        finish(std::nullopt);
      });
}

void SignedFeedUpdater::installNow() {
  // Copied because `resume` may run inside the delegate call below and end the session while the
  // delegate still uses the item.
  const UpdateItem item = *session_->item;
  const std::weak_ptr<Session> weak = session_;
  // Copies of this closure share `ran`, so the delegate may keep it and call it again without
  // installing twice. It also does nothing once the session has ended.
  auto resume = [this, weak, ran = std::make_shared<bool>(false)] {
    if (*ran || weak.lock() != session_ || !session_ || !session_->staged) return;
    *ran = true;
    session_->stage = UpdateStage::kInstalling;
    driver_.showInstallingUpdate(false, [this] {
      if (options_.requestQuit) options_.requestQuit();
    });
    const QString installed = options_.bundle->bundleInfo().location;
    try {
      swapFolders(*session_->staged, installed);
    } catch (const Failure&) {
      return fail(UpdaterError::kInstallFailed);
    }
    session_->staged.reset();
    delegate_.willRelaunch();
    // Takes the running executable's file name in the root of the installed folder, which holds
    // the new copy after the swap.
    const QString program =
        QDir(installed).filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    options_.scheduleRelaunch([program] { QProcess::startDetached(program, {}); });
    finish(std::nullopt);
    if (options_.requestQuit) options_.requestQuit();
  };
  // True means the delegate calls `resume` later. The session stays open until then, so new checks
  // are dropped in begin().
  if (delegate_.shouldPostponeRelaunch(item, resume)) return;
  resume();
}

void SignedFeedUpdater::installOnQuit() {
  const UpdateItem item = *session_->item;
  const std::weak_ptr<Session> weak = session_;
  const bool immediate = delegate_.willInstallOnQuit(item, [this, weak] {
    if (weak.lock() == session_ && session_) installNow();
  });
  if (immediate) return;
  // The path leaves the session before finish(), which would otherwise delete the folder meant for
  // the quit.
  stagedForQuit_ = session_->staged;
  session_->staged.reset();
  finish(std::nullopt);
}

void SignedFeedUpdater::applicationWillTerminate() {
  if (!stagedForQuit_) return;
  // Taking the path out first makes a second call do nothing, since both the host and aboutToQuit
  // can call this. If the swap fails, the installed copy stays as it was and the staged one is
  // removed.
  const QString staged = *std::exchange(stagedForQuit_, std::nullopt);
  try {
    swapFolders(staged, options_.bundle->bundleInfo().location);
  } catch (const Failure&) {
    QDir(staged).removeRecursively();
  }
}

void SignedFeedUpdater::fail(int code) {
  if (!session_) return;
  if (session_->staged) {
    QDir(*session_->staged).removeRecursively();
    session_->staged.reset();
  }
  const UpdaterError failure = error(code);
  // An information check shows the user no error; the delegate still gets it through finish().
  if (session_->check == UpdateCheck::kUpdates) driver_.showUpdaterError(failure, [] {});
  finish(failure);
}

void SignedFeedUpdater::finish(const std::optional<UpdaterError>& failure) {
  // The session is detached before the delegate is told, so that callback can start a new check,
  // and a repeated finish() returns on the next line.
  const std::shared_ptr<Session> ended = std::exchange(session_, nullptr);
  if (!ended) return;
  if (ended->staged) QDir(*ended->staged).removeRecursively();
  delegate_.didFinishUpdateCycle(ended->check, failure);
}

void SignedFeedUpdater::swapFolders(const QString& staged, const QString& installed) {
  const QByteArray from = QFile::encodeName(staged);
  const QByteArray to = QFile::encodeName(installed);
  // RENAME_EXCHANGE swaps both names in one step, so the installed path names a complete folder
  // throughout. Both folders must exist on the same file system. The parent's write permission is
  // tested first because the rename changes entries there.
  if (::access(QFile::encodeName(QFileInfo(installed).absolutePath()).constData(), W_OK) != 0 ||
      ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) != 0) {
    // No two-rename fallback: a crash between the renames would leave no application at all.
    throw FormatError(QStringLiteral("The update could not be installed."),
                      "updater.install_failed");
  }
  // `staged` now holds the old copy.
  QDir(staged).removeRecursively();
}

std::optional<ValueMap> SignedFeedUpdater::stagedBundleInformation(const QString& folder) {
  QFile file(QDir(folder).filePath(QLatin1String(kBundleInfoFile)));
  const QFileInfo info(file);
  // A link is refused so that the information comes from the copy itself, and a file above 64 KiB
  // is not read. Missing, oversized and malformed files all give nullopt, which archiveArrived()
  // reports as an invalid archive.
  if (info.isSymLink() || !info.isFile() || info.size() > 65536 || !file.open(QIODevice::ReadOnly))
    return std::nullopt;
  try {
    const Value value = parseJson(file.readAll().toStdString());
    if (!value.isMap()) return std::nullopt;
    return value.asMap();
  } catch (const Failure&) {
    return std::nullopt;
  }
}

UpdaterFactory signedFeedUpdaterFactory(SignedFeedUpdater::Options base, const QString& publicKey) {
  const std::optional<Bytes> key = strictBase64(publicKey, 32);
  if (!key) return {};
  base.publicKey = *key;
  // The options are captured by value, so each updater gets its own copy, while the bundle source
  // and defaults behind shared pointers are common to them.
  return [base](UserDriver& driver, UpdaterDelegate& delegate) -> std::unique_ptr<Updater> {
    return std::make_unique<SignedFeedUpdater>(base, driver, delegate);
  };
}

}  // namespace nuvrel::host
