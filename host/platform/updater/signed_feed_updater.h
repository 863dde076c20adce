#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/user_defaults.h"
#include "base/value.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/updater/updater.h"

namespace nuvrel::host {

// The feed, "appcast.xml", in the stand-in's own small XML (at most 1 MiB):
//
//   <feed>
//     <item>
//       <displayVersion>2.1.0</displayVersion>      the version shown to the user
//       <version>210</version>                      the build, compared as dotted numbers
//       <description format="text/html">…</description>   optional; format optional
//       <releaseNotes>https://…</releaseNotes>      optional
//       <critical/>                                 optional
//       <informationOnly url="https://…"/>          optional: a page, nothing to install
//       <enclosure url="https://…" length="123" signature="<base64 Ed25519>"/>
//     </item>
//   </feed>
//
// The archive is a tar of the application folder whose root holds "bundle-info.json"
// ({"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion"}).
struct UpdateFeed {
  static constexpr qsizetype kMaxBytes = 1024 * 1024;
  std::vector<UpdateItem> items;
  // Throws FormatError ("updater.feed_invalid") for anything else.
  static UpdateFeed parse(const QByteArray& xml);
};

// The updater stand-in: a signed feed over https, the Ed25519 check of the whole archive
// before anything is extracted, extraction beside the installed folder and an atomic swap.
// Main thread.
class SignedFeedUpdater final : public QObject, public Updater {
  Q_OBJECT

 public:
  static constexpr qint64 kMaxArchiveBytes = 512LL * 1024 * 1024;
  static constexpr int kFeedTimeoutMs = 30000;
  static constexpr int kDownloadTimeoutMs = 300000;
  static constexpr const char* kBundleInfoFile = "bundle-info.json";

  struct Options {
    QUrl feedURL;
    // SUPublicEDKey, 32 bytes.
    Bytes publicKey;
    std::shared_ptr<const BundleInfoSource> bundle;
    // None: the system's trust store.
    std::optional<QSslConfiguration> tls;
    // Where the skipped build is kept ("NuvrelUpdaterSkippedBuild"); none keeps it in memory.
    std::shared_ptr<UserDefaults> defaults;
    // Asks the application to quit (the host's termination gate).
    std::function<void()> requestQuit;
    // Starts `start` after the event loop has ended; default: when the application object goes.
    std::function<void(std::function<void()> start)> scheduleRelaunch;
  };

  SignedFeedUpdater(Options options, UserDriver& driver, UpdaterDelegate& delegate);
  ~SignedFeedUpdater() override;

  std::optional<int> start() override;
  void checkForUpdates() override;
  void checkForUpdateInformation() override;
  bool canCheckForUpdates() const override { return started_ && !session_; }
  bool sessionInProgress() const override { return session_ != nullptr; }
  // No automatic checks on Linux.
  bool allowsAutomaticUpdates() const override { return false; }
  bool automaticallyDownloadsUpdates() const override { return false; }

  // The host lets the application terminate: an update waiting for the quit is installed now,
  // without a relaunch.
  void applicationWillTerminate();

  // The installation step on its own, for tests: swaps `staged` with the installed folder.
  static void swapFolders(const QString& staged, const QString& installed);
  // The copy's own bundle information, from its bundle-info.json.
  static std::optional<ValueMap> stagedBundleInformation(const QString& folder);

 private:
  struct Session;

  void begin(UpdateCheck check);
  void feedArrived(const QByteArray& body);
  void fail(int code);
  void finish(const std::optional<UpdaterError>& error);
  void choose(UpdaterChoice choice);
  void download();
  void archiveArrived(QByteArray body);
  void askToInstall();
  void installNow();
  void installOnQuit();
  std::optional<QString> skippedBuild() const;
  void setSkippedBuild(const QString& build);
  void fetch(const QUrl& url, qint64 maxBytes, int timeoutMs, std::optional<qint64> exactLength,
             std::function<void(std::optional<QByteArray>)> done);

  Options options_;
  UserDriver& driver_;
  UpdaterDelegate& delegate_;
  QNetworkAccessManager network_;
  bool started_ = false;
  std::shared_ptr<Session> session_;
  std::optional<QString> memorySkipped_;
  // Staged copy waiting for the quit.
  std::optional<QString> stagedForQuit_;
};

// The factory that AppUpdateController takes; none when the key is not 32 bytes of base64.
UpdaterFactory signedFeedUpdaterFactory(SignedFeedUpdater::Options base, const QString& publicKey);

}  // namespace nuvrel::host
