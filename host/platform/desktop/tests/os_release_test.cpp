/*
 * Checks unquoting case by case, then file choice and parsing under a temporary root, and last the
 * os-release of the machine running the tests.
 */
#include "host/platform/desktop/os_release.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace nuvrel::host {
namespace {

TEST(OsRelease, UnquotesAsTheFormatSays) {
  struct Case {
    const char* raw;
    const char* value;
  };
  for (const Case& c : {Case{"\"12\"", "12"}, Case{"12", "12"}, Case{"'a \"b\"'", "a \"b\""},
                        Case{"\"a \\\"b\\\" \\$x \\\\ \\n\"", "a \"b\" $x \\ \\n"},
                        Case{"plain\\ text", "plain text"}, Case{"\"\"", ""}}) {
    EXPECT_EQ(unquoteOsReleaseValue(QString::fromUtf8(c.raw)), QString::fromUtf8(c.value)) << c.raw;
  }
}

TEST(OsRelease, ReadsEtcThenTheVendorCopy) {
  QTemporaryDir root;
  // Neither file exists yet, which gives an empty map and no error.
  EXPECT_TRUE(readOsRelease(root.path()).empty());
  QDir().mkpath(root.filePath(QStringLiteral("usr/lib")));
  QFile vendor(root.filePath(QStringLiteral("usr/lib/os-release")));
  ASSERT_TRUE(vendor.open(QIODevice::WriteOnly));
  vendor.write("# comment\nID=debian\nVERSION_ID=\"12\"\nnot an assignment\nID=later\n");
  // Closing flushes QFile's buffer, so that the reader sees the text.
  vendor.close();
  auto fields = readOsRelease(root.path());
  EXPECT_EQ(fields[QStringLiteral("VERSION_ID")], QStringLiteral("12"));
  EXPECT_EQ(fields[QStringLiteral("ID")], QStringLiteral("later"));
  // The comment and the line without = add nothing, and the second ID replaces the first.
  EXPECT_EQ(fields.size(), 2u);

  QDir().mkpath(root.filePath(QStringLiteral("etc")));
  QFile etc(root.filePath(QStringLiteral("etc/os-release")));
  ASSERT_TRUE(etc.open(QIODevice::WriteOnly));
  etc.write("VERSION_ID=13\n");
  etc.close();
  // Once the etc file exists the vendor copy is not read; the two are not merged.
  EXPECT_EQ(readOsRelease(root.path())[QStringLiteral("VERSION_ID")], QStringLiteral("13"));
}

TEST(OsRelease, ThisMachine) {
  // Debian 12 writes VERSION_ID="12"; whatever runs the tests has some os-release.
  const auto fields = readOsRelease();
  EXPECT_TRUE(fields.contains(QStringLiteral("ID")));
}

}  // namespace
}  // namespace nuvrel::host
