/*
 * Covers the banner that warns when the app runs from a place other than an installed copy, the
 * text that sums up the running build, and the section cubit of the shell. The banner tests use
 * the real platform channel code: a fake host holds scripted replies, the update cubit restores
 * itself from them, and the banner shows the result. Replies must be scripted before the call that
 * reads them.
 */
#include <QLabel>
#include <QPushButton>

#include "client/presentation/root/running_app_install_source_banner.h"
#include "client/presentation/tests/screen_fixture.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"

namespace nuvrel::app::test {
namespace {

using nuvrel::test::ScriptedReply;
constexpr const char* kChannel = MethodChannelAppUpdatePlatform::kChannelName;

class InstallSourceBannerTest : public ScreenTest {
 protected:
  // Passing std::nullopt leaves readBuildInfo without a scripted reply, which stands for a host
  // that gives no build information. Any other value becomes the installationSource of an
  // otherwise fixed build.
  void mount(std::optional<const char*> source) {
    host_.script(
        kChannel, "readStatus",
        ScriptedReply::success(ValueMap{{"available", false}, {"channel", "unconfigured"}}));
    if (source) {
      host_.script(kChannel, "readBuildInfo",
                   ScriptedReply::success(ValueMap{{"version", "1.0.122"},
                                                   {"build", "122"},
                                                   {"channel", "production"},
                                                   {"installationSource", *source}}));
    }
    banner_ = new RunningAppInstallSourceBanner(*scope_, &updates_, root_.get());
    auto* content = new QLabel(QStringLiteral("content"));
    content->setObjectName(QStringLiteral("content"));
    banner_->setChild(content);
    layout_->addWidget(banner_);
    show();
    // Restoring comes last, after the replies are scripted and the banner is in place, so the
    // strip has to appear through a change of state and not just at construction.
    run(updates_.restore());
    pump();
  }

  // The order of these members matters: each of the next three is built from one declared above
  // it, and destruction runs the other way, so the cubit goes before the platform it uses.
  InProcessMessenger messenger_{scheduler_};
  nuvrel::test::FakeHost host_{messenger_.host(), {kChannel}};
  MethodChannelAppUpdatePlatform platform_{MethodChannel(messenger_.app(), kChannel)};
  AppUpdateCubit updates_{platform_};
  RunningAppInstallSourceBanner* banner_ = nullptr;
};

// The labels of the strip that show an image.
int drawnImages(const QWidget* strip) {
  int drawn = 0;
  // A label without an image returns a null pixmap, so text labels add nothing to the count.
  for (const QLabel* label : strip->findChildren<QLabel*>())
    drawn += label->pixmap().isNull() ? 0 : 1;
  return drawn;
}

TEST_F(InstallSourceBannerTest, NoBuildInformationOrAnInstalledCopyShowsNoBanner) {
  mount(std::nullopt);
  EXPECT_FALSE(banner_->strip()->isVisible());
  EXPECT_TRUE(banner_->findChild<QLabel*>(QStringLiteral("content"))->isVisible());
  // A strip that never shows never draws its icons.
  EXPECT_EQ(drawnImages(banner_->strip()), 0);
  // The button exists even while the strip is hidden, so it can be inspected; its icon is still
  // empty because drawing waits for the strip to show.
  EXPECT_TRUE(
      banner_->findChild<QPushButton*>(QStringLiteral("installSourceBanner.openApplications"))
          ->icon()
          .isNull());
}

TEST_F(InstallSourceBannerTest, ADiskImageCopyShowsTheBannerAndTheFolderFailure) {
  mount("mountedDiskImage");
  // Stops here if the strip is hidden, since clicks and visibility checks on its children would
  // then mean little.
  ASSERT_TRUE(banner_->strip()->isVisible());
  auto* open =
      banner_->findChild<QPushButton*>(QStringLiteral("installSourceBanner.openApplications"));
  auto* error = banner_->findChild<QLabel*>(QStringLiteral("installSourceBanner.error"));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text(), QStringLiteral("Open Applications folder"));
  EXPECT_EQ(drawnImages(banner_->strip()), 1) << "the warning sign";
  EXPECT_FALSE(open->icon().isNull()) << "the folder";
  EXPECT_FALSE(error->isVisible());
  // The reply is scripted just before the click. The error's code "x" does not matter: the label
  // shows a fixed text that tells the user what to do by hand.
  host_.script(kChannel, "openApplicationsFolder", ScriptedReply::error("x"));
  QTest::mouseClick(open, Qt::LeftButton);
  pump();
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(),
            QStringLiteral("Applications could not be opened. Open Finder and choose "
                           "Applications manually."));
  // The second script replaces the failing reply, so the same button now succeeds and the old
  // error has to disappear.
  host_.script(kChannel, "openApplicationsFolder", ScriptedReply::success(true));
  QTest::mouseClick(open, Qt::LeftButton);
  pump();
  EXPECT_FALSE(error->isVisible());
}

TEST_F(InstallSourceBannerTest, TheBuildSummaryInEachLanguage) {
  const AppBuildInfo info{QStringLiteral("1.0.122"), QStringLiteral("122"),
                          QStringLiteral("production"), AppInstallationSource::other};
  EXPECT_EQ(runningBuildSummary(AppLocalizationsEn(), info),
            QStringLiteral("1.0.122 · Build 122 · production channel"));
  EXPECT_EQ(runningBuildSummary(AppLocalizationsZhHans(), info),
            QStringLiteral("1.0.122 · 内部版本 122 · production 渠道"));
  AppBuildInfo unconfigured = info;
  // "unconfigured" is not put into the "… channel" pattern like "production"; a whole phrase takes
  // its place.
  unconfigured.channel = QStringLiteral("unconfigured");
  EXPECT_EQ(runningBuildSummary(AppLocalizationsEn(), unconfigured),
            QStringLiteral("1.0.122 · Build 122 · Not configured in this build"));
}

TEST(ProductShellCubitTest, SelectingTheCurrentSectionPublishesNothing) {
  ProductShellCubit cubit;
  int published = 0;
  // The subscription is kept in a local so that it lasts for the whole test; dropping it could end
  // the counting early.
  Subscription subscription = cubit.stream([&](ProductSection) { ++published; });
  // A new cubit already stands on the connection section, so this selects what is current. The
  // count of 0 also shows that subscribing does not replay the current section.
  cubit.select(ProductSection::connection);
  EXPECT_EQ(published, 0);
  cubit.select(ProductSection::settings);
  cubit.select(ProductSection::settings);
  // Two selections of settings publish once: the first is a change, the second repeats it.
  EXPECT_EQ(published, 1);
}

}  // namespace
}  // namespace nuvrel::app::test
