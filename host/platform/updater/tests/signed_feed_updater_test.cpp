/*
 * Runs the signed feed updater end to end against a loopback TLS server and checks what it tells
 * its delegate, what it shows through its driver and what it leaves on disk. The fixture installs
 * a small build 100, queues a feed and, where one is needed, an archive, then spins the Qt loop
 * until the delegate has counted another finished cycle. Expectations compare the two logs with
 * exact strings and the installed folder with a snapshot of its first state. The last tests call
 * UpdateArchive and swapFolders directly, with no feed, signature or server in the way.
 */
#include "host/platform/updater/signed_feed_updater.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "base/crypto.h"
#include "host/platform/updater/tests/updater_test_support.h"
#include "host/platform/updater/update_archive.h"
#include "testing/support/future_testing.h"
#include "testing/support/loopback_tls_server.h"

namespace nuvrel::host {
namespace {

using updater_test::bundleInfoJson;
using updater_test::folderContents;
using updater_test::RecordingDriver;
using updater_test::TarEntry;
using updater_test::tarOf;

// Writes the callbacks as short strings into one log, so a test can compare their order as well as
// their content. Error codes and choices are appended as plain numbers.
class RecordingDelegate final : public UpdaterDelegate {
 public:
  void didFindValidUpdate(const UpdateItem& item) override {
    log.push_back("valid:" + item.version.toStdString());
  }
  void didNotFindUpdate(const UpdaterError& e) override {
    log.push_back("none:" + std::to_string(e.code));
  }
  void userDidMakeChoice(UpdaterChoice c, const UpdateItem&, UpdateStage) override {
    log.push_back("choice:" + std::to_string(static_cast<int>(c)));
  }
  void willDownloadUpdate(const UpdateItem&) override { log.push_back("willDownload"); }
  void didDownloadUpdate(const UpdateItem&) override { log.push_back("didDownload"); }
  void didExtractUpdate(const UpdateItem&) override { log.push_back("didExtract"); }
  // A cycle that ends without an error is logged as finished:0. The counter goes up last, and
  // runUntilCycles polls it, so the log entry is in place once a wait returns.
  void didFinishUpdateCycle(UpdateCheck, const std::optional<UpdaterError>& e) override {
    log.push_back("finished:" + std::to_string(e ? e->code : 0));
    ++cycles;
  }
  // The continuation is kept whatever the answer, which lets a test hold the install at this
  // point, look at the disk and then go on by calling resume.
  bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()> r) override {
    log.push_back("postpone");
    resume = std::move(r);
    return postpone;
  }
  // With false returned and the callback dropped, the install is still expected to happen in
  // applicationWillTerminate.
  bool willInstallOnQuit(const UpdateItem&, std::function<void()>) override {
    log.push_back("installOnQuit");
    return false;
  }
  void willRelaunch() override { log.push_back("relaunch"); }

  bool postpone = false;
  std::function<void()> resume;
  std::vector<std::string> log;
  int cycles = 0;
};

// Entries are packed in the order given, which matters: some cases are refused for what was staged
// before them, others for what comes after. The name shows up in the failure message.
struct LinkCase {
  const char* name;
  std::vector<TarEntry> entries;
};

// Links that look inside by their own text but leave the folder through links staged before
// or after them; the /etc/passwd target is only text, nothing follows it.
std::vector<LinkCase> linksThatLeave() {
  // Twenty steps down through s and twenty up cancel out as text, so ../t/ plus this plus
  // etc/passwd reads as t/etc/passwd, inside the folder. Followed through the links, t and each s
  // lead back to the root, so the first ../ already climbs above it. That takes 23 link hops,
  // below the limit of 40, so the case is refused for climbing and not for its length.
  std::string downAndUp;
  for (int i = 0; i < 20; ++i) downAndUp += "s/";
  for (int i = 0; i < 20; ++i) downAndUp += "../";
  // Three kinds of refusal are covered. In d/out, up leads to the root and the .. after it climbs
  // out, which shows when the link is staged. The loop and the link altered by a later one pass at
  // that moment, because the name they go through is not staged yet, and fail only in the check of
  // the whole tree. The entries placed through or over a link fail on the link itself, even where
  // it stays inside.
  return {
      {"link out", {{"l", {}, AE_IFLNK, "../../etc"}}},
      {"absolute link", {{"l", {}, AE_IFLNK, "/etc"}}},
      {"above through a link to the folder",
       {{"s", {}, AE_IFLNK, "."}, {"t", {}, AE_IFLNK, "s/.."}}},
      {"chain to /etc/passwd",
       {{"s", {}, AE_IFLNK, "."},
        {"t", {}, AE_IFLNK, "s/s"},
        {"lib/passwd", {}, AE_IFLNK, "../t/" + downAndUp + "etc/passwd"}}},
      {"link to a link to ..",
       {{"d", {}, AE_IFDIR}, {"d/up", {}, AE_IFLNK, ".."}, {"d/out", {}, AE_IFLNK, "up/.."}}},
      {"link to a link to .. in another folder",
       {{"d/up", {}, AE_IFLNK, ".."}, {"e", {}, AE_IFLNK, "d/up"}, {"out", {}, AE_IFLNK, "e/.."}}},
      {"made to leave by a later link", {{"t", {}, AE_IFLNK, "s/.."}, {"s", {}, AE_IFLNK, "."}}},
      {"link loop", {{"a", {}, AE_IFLNK, "b"}, {"b", {}, AE_IFLNK, "a"}}},
      {"file through a link", {{"l", {}, AE_IFLNK, "."}, {"l/x", "a"}}},
      {"file through a staged link folder",
       {{"d", {}, AE_IFDIR}, {"l", {}, AE_IFLNK, "d"}, {"l/x", "a"}}},
      {"folder through a staged link folder",
       {{"d", {}, AE_IFDIR}, {"l", {}, AE_IFLNK, "d"}, {"l/e", {}, AE_IFDIR}}},
      {"link through a staged link folder",
       {{"d", {}, AE_IFDIR}, {"l", {}, AE_IFLNK, "d"}, {"l/x", {}, AE_IFLNK, "."}}},
      {"file over a link", {{"d", {}, AE_IFDIR}, {"l", {}, AE_IFLNK, "d"}, {"l", "a"}}},
      {"folder over a link", {{"d", {}, AE_IFDIR}, {"l", {}, AE_IFLNK, "d"}, {"l", {}, AE_IFDIR}}},
  };
}

// Tests hold the updater as a local, so it is destroyed before the server, driver, delegate and
// counters it works with.
class SignedFeedUpdaterTest : public ::testing::Test {
 protected:
  // The installed folder is the only thing under root, which is what lets tests find leftovers by
  // listing root.
  SignedFeedUpdaterTest() {
    installed = root.filePath(QStringLiteral("Nuvrel"));
    QDir().mkpath(installed);
    writeFile(installed + QStringLiteral("/bundle-info.json"), bundleInfoJson("100"));
    writeFile(installed + QStringLiteral("/nuvrel"), "old binary");
    before = folderContents(installed);
    // The build given here matches the bundle-info.json written above, so the updater takes 100 as
    // installed whichever of the two it reads.
    bundle->set(BundleInfo{QStringLiteral("com.nuvrel.client"), QStringLiteral("1.0"),
                           QStringLiteral("100"), installed});
  }

  // ASSERT_TRUE returns from the function it stands in and so needs one that returns void; it
  // cannot be used in the constructor directly.
  static void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }

  // Every updater made here reports to the same driver and delegate, so logs and counts add up
  // when a test makes several. Quitting and relaunching are only counted, as doing either would
  // end or disturb the test process.
  std::unique_ptr<SignedFeedUpdater> updater() {
    SignedFeedUpdater::Options options;
    options.feedURL = server.url(QStringLiteral("/production/appcast.xml"));
    options.publicKey = key.publicKey();
    options.bundle = bundle;
    options.tls = server.clientConfiguration();
    options.requestQuit = [this] { ++quits; };
    options.scheduleRelaunch = [this](std::function<void()>) { ++relaunches; };
    auto made = std::make_unique<SignedFeedUpdater>(options, driver, delegate);
    EXPECT_EQ(made->start(), std::nullopt);
    return made;
  }

  // The build goes into the bundle-info.json inside the archive and is independent of the one the
  // feed offers, so a test can make the two disagree. The default of 200 is newer than the
  // installed 100.
  QByteArray archive(const char* build = "200") {
    return tarOf({{"bundle-info.json", bundleInfoJson(build)},
                  {"nuvrel", "new binary"},
                  {"lib", {}, AE_IFDIR},
                  {"lib/libnuvrel_app.so", "new library"}});
  }

  // Signs the whole archive as served, byte for byte, and gives the base64 text for the feed: 64
  // signature bytes become 88 characters.
  QString signatureOf(const QByteArray& data, const Ed25519PrivateKey& signer) {
    const Bytes bytes(data.begin(), data.end());
    const Bytes signature = signer.sign(bytes);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(signature.data()),
                                          static_cast<qsizetype>(signature.size()))
                                   .toBase64());
  }

  QByteArray feedOf(const QString& items) {
    return (QStringLiteral("<?xml version=\"1.0\"?><feed>") + items + QStringLiteral("</feed>"))
        .toUtf8();
  }
  // Length and signature are written as passed, true or not, and nullopt leaves the signature
  // attribute out altogether. The enclosure is left open here; the item's %2/> closes it.
  QString itemOf(const char* build, const QString& enclosureURL, qint64 length,
                 std::optional<QString> signature) {
    QString enclosure =
        QStringLiteral("<enclosure url=\"%1\" length=\"%2\"").arg(enclosureURL).arg(length);
    if (signature) enclosure += QStringLiteral(" signature=\"%1\"").arg(*signature);
    return QStringLiteral(
               "<item><displayVersion>2.0</displayVersion><version>%1</version>"
               "<description format=\"text/html\">&lt;p&gt;New&lt;/p&gt;</description>%2/>"
               "</item>")
        .arg(QLatin1String(build), enclosure);
  }

  // The feed is queued first because the updater learns the archive's URL from it. Without a body
  // no reply is queued for a download, which suits checks that should end before one.
  void serve(const QByteArray& feed, std::optional<QByteArray> body = std::nullopt) {
    server.enqueue(nuvrel::test::ScriptedHttpsReply::withBody(200, feed, "application/xml"));
    if (body)
      server.enqueue(nuvrel::test::ScriptedHttpsReply::withBody(200, *body, "application/x-tar"));
  }

  // The count is the total since the fixture was made, not the number of further cycles: a test
  // with three checks waits for 1, 2 and then 3.
  void runUntilCycles(int count) {
    nuvrel::test::runQtLoopUntil([&] { return delegate.cycles >= count; });
  }

  QTemporaryDir root;
  QString installed;
  // Taken once in the constructor; a refused update must leave the folder equal to it, links and
  // bytes included.
  std::map<QString, QByteArray> before;
  std::shared_ptr<FixedBundleInfoSource> bundle =
      std::make_shared<FixedBundleInfoSource>(BundleInfo{});
  nuvrel::test::LoopbackTlsServer server;
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  RecordingDriver driver;
  RecordingDelegate delegate;
  int quits = 0;
  int relaunches = 0;
};

// Neither the installed build 100 nor the lower 99 is offered. The outcome reaches the delegate as
// an error with code 1001, while the driver shows its not-found prompt and no error. The second
// item's signature is junk, and the feed is still accepted.
TEST_F(SignedFeedUpdaterTest, NoNewerItemIsTheNoUpdateError) {
  const QByteArray data = archive("100");
  serve(feedOf(
      itemOf("100", server.url(QStringLiteral("/a.tar")).toString(), data.size(),
             signatureOf(data, key)) +
      itemOf("99", server.url(QStringLiteral("/b.tar")).toString(), 1, QStringLiteral("x"))));
  auto u = updater();
  u->checkForUpdates();
  runUntilCycles(1);
  EXPECT_EQ(delegate.log, (std::vector<std::string>{"none:1001", "finished:1001"}));
  EXPECT_EQ(driver.log, (std::vector<std::string>{"checking", "notFound"}));
}

// One updater does all three checks. The first is a probe that reports build 200 and ends without
// a prompt, the second is a user's check answered with skip, and the third is a probe of the same
// feed that must now end with 1001.
TEST_F(SignedFeedUpdaterTest, AProbeShowsNoWindowAndASkipSuppressesTheVersion) {
  const QByteArray data = archive();
  const QByteArray feed = feedOf(itemOf("200", server.url(QStringLiteral("/a.tar")).toString(),
                                        data.size(), signatureOf(data, key)));
  serve(feed);
  auto u = updater();
  u->checkForUpdateInformation();
  runUntilCycles(1);
  EXPECT_EQ(delegate.log, (std::vector<std::string>{"valid:200", "finished:0"}));
  EXPECT_TRUE(driver.log.empty());

  // Set only now, since the driver would otherwise accept the update by default and start a
  // download for which nothing is queued.
  driver.foundAnswer = UpdaterChoice::kSkip;
  serve(feed);
  u->checkForUpdates();
  runUntilCycles(2);
  serve(feed);
  u->checkForUpdateInformation();
  runUntilCycles(3);
  EXPECT_EQ(delegate.log.back(), "finished:1001");
  EXPECT_EQ(folderContents(installed), before);
}

// With no scripted answer the driver just keeps the reply, so the session stays open until the
// test cancels it.
TEST_F(SignedFeedUpdaterTest, ADroppedPromptIsInertAndNeverWaitedFor) {
  const QByteArray data = archive();
  serve(feedOf(itemOf("200", server.url(QStringLiteral("/a.tar")).toString(), data.size(),
                      signatureOf(data, key))));
  driver.foundAnswer.reset();
  auto u = updater();
  u->checkForUpdates();
  // Waits for the prompt and not for a cycle, because the cycle cannot finish while the question
  // is open.
  nuvrel::test::runQtLoopUntil([&] { return static_cast<bool>(driver.foundReply); });
  EXPECT_TRUE(u->sessionInProgress());
  // This is the action the driver was given when the check began. It must still work once the
  // prompt is up, and it ends the cycle at once, without an error and without the loop running.
  driver.cancelCheck();
  EXPECT_FALSE(u->sessionInProgress());
  EXPECT_EQ(delegate.log.back(), "finished:0");
  // A late answer through the dropped prompt must change nothing: no download, no second finish,
  // and the updater ready for another check.
  driver.foundReply(UpdaterChoice::kInstall);
  EXPECT_EQ(delegate.log.back(), "finished:0");
  EXPECT_EQ(delegate.cycles, 1);
  EXPECT_TRUE(u->canCheckForUpdates());
}

// The first three feeds are cut off, have the wrong root element, or lack the enclosure. The last
// is one byte over the limit and counts as a failed download, since it is stopped before there is
// a feed to parse.
TEST_F(SignedFeedUpdaterTest, AMalformedFeedIsAnError) {
  struct Case {
    QByteArray feed;
    int code;
  };
  for (const Case& c :
       {Case{"<feed><item><version>2", UpdaterError::kInvalidFeed},
        Case{"<rss/>", UpdaterError::kInvalidFeed},
        Case{"<feed><item><version>200</version></item></feed>", UpdaterError::kInvalidFeed},
        // Stopped while it arrives.
        Case{QByteArray(UpdateFeed::kMaxBytes + 1, ' '), UpdaterError::kDownloadFailed}}) {
    serve(c.feed);
    auto u = updater();
    // Read before the check, as the delegate is shared by all the cases: the first waits for cycle
    // 1, the fourth for cycle 4.
    const int cycles = delegate.cycles;
    u->checkForUpdateInformation();
    runUntilCycles(cycles + 1);
    EXPECT_EQ(delegate.log.back(), "finished:" + std::to_string(c.code))
        << c.feed.left(40).toStdString();
  }
}

// Postponing splits the install in two, so the test can show that unpacking is finished while the
// installed folder is still unchanged, and that the swap happens only on resume.
TEST_F(SignedFeedUpdaterTest, ImmediateInstallSwapsAndAsksToRelaunch) {
  const QByteArray data = archive();
  serve(feedOf(itemOf("200", server.url(QStringLiteral("/a.tar")).toString(), data.size(),
                      signatureOf(data, key))),
        data);
  delegate.postpone = true;
  auto u = updater();
  u->checkForUpdates();
  nuvrel::test::runQtLoopUntil([&] { return static_cast<bool>(delegate.resume); });
  EXPECT_EQ(folderContents(installed), before);
  delegate.resume();
  // The second call must do nothing; otherwise the log would hold a second relaunch and the
  // counters below would read 2.
  delegate.resume();
  EXPECT_EQ(delegate.log,
            (std::vector<std::string>{"valid:200", "choice:1", "willDownload", "didDownload",
                                      "didExtract", "postpone", "relaunch", "finished:0"}));
  // The driver adds up the chunks it is told of, so this holds only if each byte is reported once.
  EXPECT_EQ(driver.received, static_cast<std::uint64_t>(data.size()));
  EXPECT_EQ(folderContents(installed).at(QStringLiteral("nuvrel")), "new binary");
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(quits, 1);
  // Nothing is left beside the installed folder.
  EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("Nuvrel")});
  // The installing prompt's retry asks the host to quit once more, for a host that did not quit
  // the first time.
  driver.retry();
  EXPECT_EQ(quits, 2);
}

// Dismissing the ready prompt ends the cycle with the update staged but not installed. The swap
// must then happen inside applicationWillTerminate itself, as no event loop can be relied on by
// then, and without a relaunch.
TEST_F(SignedFeedUpdaterTest, InstallOnQuitWaitsForTheHost) {
  const QByteArray data = archive();
  serve(feedOf(itemOf("200", server.url(QStringLiteral("/a.tar")).toString(), data.size(),
                      signatureOf(data, key))),
        data);
  driver.readyAnswer = UpdaterChoice::kDismiss;
  auto u = updater();
  u->checkForUpdates();
  runUntilCycles(1);
  // The last entry is the finish, so the one before it is the offer to install on quit.
  EXPECT_EQ(delegate.log.at(delegate.log.size() - 2), "installOnQuit");
  EXPECT_EQ(folderContents(installed), before);
  u->applicationWillTerminate();
  EXPECT_EQ(folderContents(installed).at(QStringLiteral("nuvrel")), "new binary");
  EXPECT_EQ(relaunches, 0);
}

// Each case spoils one thing and keeps the rest right, so the expected code shows which check
// refused it.
TEST_F(SignedFeedUpdaterTest, RefusedDownloadsLeaveTheInstalledFolderAsItWas) {
  const QByteArray data = archive();
  const QByteArray older = archive("100");
  // Still build 200 inside, but 1024 zero bytes longer than the other archive.
  const QByteArray same = archive("200") + QByteArray(1024, '\0');
  const Ed25519PrivateKey other = Ed25519PrivateKey::generate();
  const QString good = signatureOf(data, key);
  const QString url = server.url(QStringLiteral("/a.tar")).toString();
  QString httpURL = url;
  httpURL.replace(QStringLiteral("https:"), QStringLiteral("http:"));
  struct Case {
    const char* name;
    QString item;
    QByteArray body;
    int code;
  };
  // Length and signature fit the body exactly, so only the build inside, 100 or 200 against an
  // offered 300, can cause the refusal.
  const auto wrongBuild = [&](const char* offered, const QByteArray& body) {
    return itemOf(offered, url, body.size(), signatureOf(body, key));
  };
  for (const Case& c : {
           Case{"bad signature", itemOf("200", url, data.size(), signatureOf(older, key)), data,
                UpdaterError::kSignatureInvalid},
           Case{"wrong key", itemOf("200", url, data.size(), signatureOf(data, other)), data,
                UpdaterError::kSignatureInvalid},
           // Refused before anything is fetched.
           Case{"missing signature",
                itemOf("200", url, data.size(), std::nullopt),
                {},
                UpdaterError::kDownloadFailed},
           Case{"http enclosure",
                itemOf("200", httpURL, data.size(), good),
                {},
                UpdaterError::kDownloadFailed},
           Case{"shorter than declared", itemOf("200", url, data.size() + 1, good), data,
                UpdaterError::kDownloadFailed},
           Case{"longer than declared", itemOf("200", url, data.size() - 1, good), data,
                UpdaterError::kDownloadFailed},
           Case{"older build inside", wrongBuild("300", older), older,
                UpdaterError::kArchiveInvalid},
           Case{"offered build differs", wrongBuild("300", same), same,
                UpdaterError::kArchiveInvalid},
       }) {
    // An empty body stands for a case that should end before a download, so only the feed is
    // queued.
    serve(feedOf(c.item), c.body.isEmpty() ? std::nullopt : std::optional<QByteArray>(c.body));
    auto u = updater();
    const int cycles = delegate.cycles;
    u->checkForUpdates();
    runUntilCycles(cycles + 1);
    EXPECT_EQ(delegate.log.back(), "finished:" + std::to_string(c.code)) << c.name;
    EXPECT_EQ(driver.log.back(), "error:" + std::to_string(c.code)) << c.name;
    EXPECT_EQ(folderContents(installed), before) << c.name;
    // Checks that a refused download also takes its staging folder and any temporary file away
    // with it.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Nuvrel")})
        << c.name;
  }
}

// The archives carry a valid signature, length and build, so a good signature alone must not get a
// link accepted.
TEST_F(SignedFeedUpdaterTest, SignedArchivesWithLinksThatLeaveAreRefused) {
  const QString url = server.url(QStringLiteral("/a.tar")).toString();
  for (const LinkCase& c : linksThatLeave()) {
    std::vector<TarEntry> entries = {{"bundle-info.json", bundleInfoJson("200")},
                                     {"nuvrel", "new binary"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    const QByteArray body = tarOf(entries);
    serve(feedOf(itemOf("200", url, body.size(), signatureOf(body, key))), body);
    auto u = updater();
    const int cycles = delegate.cycles;
    u->checkForUpdates();
    runUntilCycles(cycles + 1);
    EXPECT_EQ(delegate.log.back(), "finished:" + std::to_string(UpdaterError::kArchiveInvalid))
        << c.name;
    EXPECT_EQ(folderContents(installed), before) << c.name;
    EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Nuvrel")})
        << c.name;
  }
}

// Feeds unpacking the bad entries directly, together with the link cases above. Paths are refused
// for any .. in them, and an archive without entries is refused too.
TEST(UpdateArchiveTest, RefusesEntriesThatLeaveTheFolder) {
  std::vector<LinkCase> cases = {
      {"absolute", {{"/etc/x", "a"}}},
      {"dot dot", {{"a/../../x", "a"}}},
      {"hard link", {{"a", "a"}, {"b", {}, AE_IFREG, "a"}}},
      {"fifo", {{"p", {}, AE_IFIFO}}},
      {"empty", {}},
  };
  for (const LinkCase& c : linksThatLeave()) cases.push_back(c);
  for (const LinkCase& c : cases) {
    QTemporaryDir dir;
    // The folder must not exist yet: extract makes it and fails if it is already there.
    const QString destination = dir.filePath(QStringLiteral("staged"));
    EXPECT_THROW(UpdateArchive::extract(tarOf(c.entries), destination), UpdateArchiveError)
        << c.name;
    EXPECT_FALSE(QFileInfo::exists(destination)) << c.name;
    // Looks beside the staging folder as well, where a/../../x would have landed.
    EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        << c.name;
  }
}

// The links must come out with their text unchanged. Targets may be staged later, may go up and
// down, and may pass through other links: d/f goes from d over up to the root, into d, over up to
// the root again and ends at f. A link to the root itself counts as inside.
TEST(UpdateArchiveTest, LinksThatStayInsideInstall) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::map<QString, QByteArray> expected;
  };
  for (const Case& c : {
           Case{"sibling",
                {{"./a/b", "x"}, {"a/l", {}, AE_IFLNK, "b"}},
                {{"a", "dir"}, {"a/b", "x"}, {"a/l", "link:b"}}},
           Case{"before its target",
                {{"lib/libx.so", {}, AE_IFLNK, "libx.so.1"}, {"lib/libx.so.1", "code"}},
                {{"lib", "dir"}, {"lib/libx.so", "link:libx.so.1"}, {"lib/libx.so.1", "code"}}},
           Case{"up and down",
                {{"bin/tool", {}, AE_IFLNK, "../lib/../lib/tool"}, {"lib/tool", "t"}},
                {{"bin", "dir"},
                 {"bin/tool", "link:../lib/../lib/tool"},
                 {"lib", "dir"},
                 {"lib/tool", "t"}}},
           Case{"through a link that stays inside",
                {{"d", {}, AE_IFDIR},
                 {"d/up", {}, AE_IFLNK, ".."},
                 {"d/f", {}, AE_IFLNK, "up/d/up/f"},
                 {"f", "x"}},
                {{"d", "dir"}, {"d/up", "link:.."}, {"d/f", "link:up/d/up/f"}, {"f", "x"}}},
           Case{"to the folder itself", {{"s", {}, AE_IFLNK, "."}}, {{"s", "link:."}}},
       }) {
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("staged"));
    UpdateArchive::extract(tarOf(c.entries), destination);
    EXPECT_EQ(folderContents(destination), c.expected) << c.name;
  }
}

// Nothing can be created or renamed in /proc, even by root, so the result does not depend on who
// runs the tests.
TEST(UpdateArchiveTest, SwapRefusedWhereTheFolderCannotBeWritten) {
  EXPECT_THROW(
      SignedFeedUpdater::swapFolders(QStringLiteral("/proc/1/x"), QStringLiteral("/proc/1/y")),
      Failure);
}

}  // namespace
}  // namespace nuvrel::host
