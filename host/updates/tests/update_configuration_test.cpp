/*
 * Runs tables of bundle values, version strings and mount lines through the update configuration
 * functions and checks which are accepted and what they yield. Input the parsers cannot use comes
 * back as an empty optional, so a caller has to treat "no value" as a normal answer. The last two
 * tests join the pieces: build info combines a bundle table with a configuration and a mount
 * reader, and the skipped-update store compares its record with that build info and deletes it
 * once it is outdated.
 */
#include "host/updates/update_configuration.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace nuvrel::host {
namespace {

using updates::compareVersions;
using updates::updateConfiguration;
using updates::validatedBundleString;
using updates::versionComponents;

// 32 bytes.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A null identifier leaves the key out of the map altogether. The default key is acceptable, so a
// row in the feed table can fail only because of its identifier, channel or address.
ValueMap table(const char* identifier, const char* channel, const char* feed,
               const char* key = kKey) {
  ValueMap map;
  if (identifier) map.set("CFBundleIdentifier", identifier);
  map.set("NuvrelUpdateChannel", channel);
  map.set("SUFeedURL", feed);
  map.set("SUPublicEDKey", key);
  return map;
}

// The address must use https, name a host and carry no query, fragment or user part, where even a
// bare "@" counts. Text such as "$(HOST)" is a build setting that was not filled in and is
// refused.
TEST(UpdateConfigurationTest, FeedAddressRules) {
  struct Case {
    const char* identifier;
    const char* channel;
    const char* feed;
    bool valid;
  };
  const char* prod = "com.nuvrel.client";
  const char* staging = "com.nuvrel.client.staging";
  // The identifier limits the channel. The production client takes only production, and the
  // staging client only staging with the extra "isolated" folder. Other or absent identifiers may
  // use either channel, with the path ending in the channel name and the file. Folders in front of
  // that ending are allowed, as in "/a/b/production/appcast.xml".
  for (const Case& c : {
           Case{prod, "production", "https://u.nuvrel.com/production/appcast.xml", true},
           Case{prod, "production", "https://u.nuvrel.com/a/b/production/appcast.xml", true},
           Case{prod, "staging", "https://u.nuvrel.com/staging/appcast.xml", false},
           Case{prod, "production", "https://u.nuvrel.com/production/appcast.xml?x=1", false},
           Case{prod, "production", "https://u.nuvrel.com/production/appcast.xml#top", false},
           Case{prod, "production", "https://me@u.nuvrel.com/production/appcast.xml", false},
           Case{prod, "production", "https://@u.nuvrel.com/production/appcast.xml", false},
           Case{prod, "production", "https://me:pw@u.nuvrel.com/production/appcast.xml", false},
           Case{prod, "production", "http://u.nuvrel.com/production/appcast.xml", false},
           Case{prod, "production", "https://$(HOST)/production/appcast.xml", false},
           Case{prod, "production", "https:///production/appcast.xml", false},
           Case{staging, "staging", "https://u.nuvrel.com/staging/isolated/appcast.xml", true},
           Case{staging, "staging", "https://u.nuvrel.com/staging/appcast.xml", false},
           Case{staging, "production", "https://u.nuvrel.com/staging/isolated/appcast.xml", false},
           Case{"org.example", "staging", "https://u.example/staging/appcast.xml", true},
           Case{"org.example", "production", "https://u.example/production/appcast.xml", true},
           Case{nullptr, "staging", "https://u.example/staging/appcast.xml", true},
           Case{"org.example", "beta", "https://u.example/beta/appcast.xml", false},
       }) {
    EXPECT_EQ(updateConfiguration(table(c.identifier, c.channel, c.feed)).has_value(), c.valid)
        << c.feed << " " << c.channel;
  }
  EXPECT_EQ(updateConfiguration({}), std::nullopt);
  EXPECT_EQ(*updateConfiguration(
                table(prod, "production", "https://u.nuvrel.com/production/appcast.xml")),
            (NuvrelUpdateConfiguration{
                QStringLiteral("production"),
                QUrl(QStringLiteral("https://u.nuvrel.com/production/appcast.xml"))}));
}

TEST(UpdateConfigurationTest, KeyAndBuildChannel) {
  const char* feed = "https://u.nuvrel.com/production/appcast.xml";
  // Bytes of all ones make the encodings differ: each full group of six bits is 63, written "/" in
  // standard Base64 and "_" in the URL form. With zero bytes the last row would be the same text
  // as the first.
  const QByteArray bytes31(31, '\xff'), bytes32(32, '\xff'), bytes33(33, '\xff');
  struct Case {
    std::string key;
    bool valid;
  };
  // The decoded length must be exactly 32 bytes, so 31 and 33 both fail. A leading space is
  // refused and not trimmed.
  for (const Case& c :
       {Case{bytes32.toBase64().toStdString(), true}, Case{bytes31.toBase64().toStdString(), false},
        Case{bytes33.toBase64().toStdString(), false}, Case{"$(SU_KEY)", false},
        Case{" " + bytes32.toBase64().toStdString(), false},
        Case{bytes32.toBase64(QByteArray::Base64UrlEncoding).toStdString(), false}}) {
    EXPECT_EQ(updateConfiguration(table("com.nuvrel.client", "production", feed, c.key.c_str()))
                  .has_value(),
              c.valid)
        << c.key;
  }
  // The build channel is an optional cross-check on one map that is overwritten step by step:
  // equal to the update channel passes, a number is ignored as if absent, and a different string
  // voids the whole configuration.
  ValueMap info = table("com.nuvrel.client", "production", feed);
  info.set("NuvrelBuildChannel", "production");
  EXPECT_TRUE(updateConfiguration(info));
  info.set("NuvrelBuildChannel", 7);
  EXPECT_TRUE(updateConfiguration(info));
  info.set("NuvrelBuildChannel", "staging");
  EXPECT_FALSE(updateConfiguration(info));
}

TEST(UpdateConfigurationTest, BundleStrings) {
  struct Case {
    Value value;
    bool valid;
  };
  // Values are refused, not cleaned up, when they have outer spaces, line breaks, unfilled
  // placeholders or the wrong type. The length limit includes 128 and excludes 129.
  for (const Case& c : {Case{"1.2.3", true}, Case{" 1.2.3", false}, Case{"1.2.3\n", false},
                        Case{"", false}, Case{std::string(128, '1'), true},
                        Case{std::string(129, '1'), false}, Case{"$(MARKETING_VERSION)", false},
                        Case{"1\r2", false}, Case{12, false}, Case{Value(), false}}) {
    EXPECT_EQ(validatedBundleString(&c.value).has_value(), c.valid);
  }
  // A null pointer is allowed and means that the key was not found.
  EXPECT_EQ(validatedBundleString(nullptr), std::nullopt);
}

TEST(UpdateConfigurationTest, VersionComparison) {
  // A plus sign in front of a component is accepted, so "+2" reads as 2, while a lone "+" or a
  // minus sign is refused below.
  EXPECT_EQ(versionComponents(QStringLiteral("1.+2.3")), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(versionComponents(QStringLiteral("18446744073709551615")),
            (std::vector<std::uint64_t>{UINT64_MAX}));
  // The long number is one more than the largest 64-bit value and must be refused, not wrapped to
  // zero. The row with nine components goes one past the limit of eight tested afterwards.
  for (const char* bad :
       {"1..2", "", "1.", "18446744073709551616", "1.2a", "+", "-1", "1.2.3.4.5.6.7.8.9", " 1"}) {
    EXPECT_EQ(versionComponents(QString::fromLatin1(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(versionComponents(QStringLiteral("1.2.3.4.5.6.7.8"))->size(), 8u);
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> result;
  };
  // Components compare as numbers, so 1.10 is above 1.9, and missing ones count as zero, so 1.2
  // equals 1.2.0. If either side cannot be read there is no result, which differs from 0 for
  // equal.
  for (const Case& c : {Case{"1.2", "1.2.0", 0}, Case{"1.10", "1.9", 1}, Case{"120", "121", -1},
                        Case{"18446744073709551615", "1", 1}, Case{"1..2", "1", std::nullopt},
                        Case{"2", "x", std::nullopt}}) {
    EXPECT_EQ(compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.result)
        << c.a << " " << c.b;
  }
}

TEST(UpdateConfigurationTest, InstallationSourceFromTheMountTable) {
  // Lines follow the Linux mountinfo layout: the mount point is the fifth field, and the file
  // system type and device come after the lone dash. A space in a path is written as \040, so the
  // reader must decode it before comparing paths.
  const QByteArray mounts =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 7:0 / /media/Nuvrel\\040Disk rw shared:2 - squashfs /dev/loop0 ro\n"
      "31 22 0:40 / /mnt/cd ro shared:3 - iso9660 /dev/sr0 ro\n"
      "32 22 7:1 / /mnt/loop rw shared:4 - ext4 /dev/loop3 rw\n"
      "33 22 8:17 / /mnt/usb rw shared:5 master:7 - vfat /dev/sdb1 rw\n"
      "malformed line\n";
  struct Case {
    const char* path;
    std::optional<QByteArray> mounts;
    NuvrelInstallationSource source;
  };
  using S = NuvrelInstallationSource;
  // A path inside the applications folder is settled without the mount table, but the folder
  // itself does not count as inside. Elsewhere, squashfs and iso9660 mounts and loop devices count
  // as disk images, while a USB partition does not. The malformed line is skipped as long as
  // others can be read; a table with no usable line gives unknown, as does a missing one.
  for (const Case& c : {
           Case{"/Applications/Nuvrel", mounts, S::kApplications},
           Case{"/Applications/Tools/Nuvrel", std::nullopt, S::kApplications},
           Case{"/Applications", mounts, S::kOther},
           Case{"/media/Nuvrel Disk/Nuvrel", mounts, S::kMountedDiskImage},
           Case{"/mnt/cd/Nuvrel", mounts, S::kMountedDiskImage},
           Case{"/mnt/loop/Nuvrel", mounts, S::kMountedDiskImage},
           Case{"/mnt/usb/Nuvrel", mounts, S::kOther},
           Case{"/mnt/usbstick/Nuvrel", mounts, S::kOther},
           Case{"/home/ada/Nuvrel", mounts, S::kOther},
           Case{"/home/ada/Nuvrel", std::nullopt, S::kUnknown},
           Case{"/home/ada/Nuvrel", QByteArray("garbage"), S::kUnknown},
           Case{"/x/AppTranslocation/Nuvrel", mounts, S::kUnknown},
       }) {
    EXPECT_EQ(updates::installationSource(QString::fromUtf8(c.path),
                                          QStringLiteral("/Applications"), c.mounts),
              c.source)
        << c.path;
  }
}

TEST(UpdateConfigurationTest, BuildInfoReadsTheTable) {
  QTemporaryDir dir;
  FixedBundleInfoSource bundle(BundleInfo{QStringLiteral("org.example"), QStringLiteral("1.0"),
                                          QStringLiteral("7"), dir.path()});
  const InstallationEnvironment environment{QStringLiteral("/Applications"),
                                            [] { return std::optional<QByteArray>(); }};
  const NuvrelUpdateConfiguration staging{QStringLiteral("staging"), QUrl()};
  EXPECT_EQ(updates::buildInfo(bundle, staging, environment),
            (NuvrelBuildInfo{QStringLiteral("1.0"), QStringLiteral("7"), QStringLiteral("staging"),
                             NuvrelInstallationSource::kUnknown}));
  // Without a configuration the channel has a fixed placeholder name, and the rest of the build
  // info is still returned.
  EXPECT_EQ(updates::buildInfo(bundle, std::nullopt, environment)->channel,
            QStringLiteral("unconfigured"));
  // The production identifier overrides the staging configuration passed in, so the reported
  // channel is "production".
  bundle.setInformationTable(ValueMap{{"CFBundleIdentifier", "com.nuvrel.client"},
                                      {"CFBundleShortVersionString", "1.0"},
                                      {"CFBundleVersion", "7"}});
  EXPECT_EQ(updates::buildInfo(bundle, staging, environment)->channel,
            QStringLiteral("production"));
  // One unusable string, here a version with a leading space, empties the whole result; no partly
  // filled build info is returned.
  bundle.setInformationTable(
      ValueMap{{"CFBundleShortVersionString", " 1.0"}, {"CFBundleVersion", "7"}});
  EXPECT_EQ(updates::buildInfo(bundle, staging, environment), std::nullopt);
}

// A skip stands while the running build is behind it. Reading it through current() also deletes it
// once the build has caught up, so the rows check both the return value and the stored key.
TEST(UpdateConfigurationTest, SkippedRecordRetiresOnceTheRunningBuildReachesIt) {
  QTemporaryDir dir;
  const auto defaults = std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("d.conf")));
  SkippedUpdateStore store(defaults, QStringLiteral("production"));
  EXPECT_EQ(store.versionKey(), QStringLiteral("NuvrelSkippedUpdateVersion.production"));
  EXPECT_EQ(store.buildKey(), QStringLiteral("NuvrelSkippedUpdateBuild.production"));
  const auto running = [](const char* version, const char* build) {
    return NuvrelBuildInfo{QString::fromLatin1(version), QString::fromLatin1(build),
                           QStringLiteral("production"), NuvrelInstallationSource::kOther};
  };
  struct Case {
    const char* skippedVersion;
    const char* skippedBuild;
    std::optional<NuvrelBuildInfo> running;
    bool stands;
  };
  // Build 120 against 119 stands and against 120 or 121 is retired. If the build cannot be read,
  // as with "b120", the versions decide: 1.2 against 1.1 stands, against 1.2.0 it is equal and
  // retired. With nothing comparable, or no running build known, the skip is kept.
  for (const Case& c : {
           Case{"1.2", "120", running("1.1", "119"), true},
           Case{"1.2", "120", running("1.2", "120"), false},
           Case{"1.2", "120", running("1.3", "121"), false},
           Case{"1.2", "b120", running("1.1", "119"), true},
           Case{"1.2", "b120", running("1.2.0", "120"), false},
           Case{"x", "b120", running("1.2", "120"), true},
           Case{"1.2", "120", std::nullopt, true},
       }) {
    // Recorded anew for each row, because an earlier row may have removed it.
    store.record(ValueMap{{"version", c.skippedVersion}, {"build", c.skippedBuild}});
    const std::optional<ValueMap> current = store.current(c.running);
    EXPECT_EQ(current.has_value(), c.stands) << c.skippedBuild;
    EXPECT_EQ(defaults->contains(store.buildKey()), c.stands) << c.skippedBuild;
  }
  // The last row left a complete record; writing one without a build makes current() return
  // nothing, though 1.2 is ahead of the running 1.0. The version key stays stored, so an
  // incomplete record is ignored and not retired.
  store.record(ValueMap{{"version", "1.2"}});
  EXPECT_EQ(store.current(running("1.0", "1")), std::nullopt);
  EXPECT_TRUE(defaults->contains(store.versionKey()));
}

}  // namespace
}  // namespace nuvrel::host
