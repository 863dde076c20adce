#include "host/shell/routing_selection_preferences.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace nuvrel::host {
namespace {

const QString kDigest(64, u'a');

QString record(const QString& ids, const QString& digest = kDigest, int version = 2) {
  return QStringLiteral(
             "{\"schemaVersion\":%1,\"selectedOptionalPackIds\":[%2],"
             "\"selectedPackCoverageSha256\":\"%3\"}")
      .arg(version)
      .arg(ids, digest);
}

QString ids(int count) {
  QStringList out;
  for (int i = 0; i < count; ++i)
    out.push_back(QStringLiteral("\"p%1\"").arg(i, 3, 10, QChar(u'0')));
  return out.join(u',');
}

class RoutingSelectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<UserDefaults> open(const QString& name = QStringLiteral("defaults.conf")) {
    return std::make_shared<UserDefaults>(dir_.filePath(name));
  }

  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> defaults_ = open();
};

TEST_F(RoutingSelectionTest, SavesOnlyCanonicalRecords) {
  const std::vector<QString> accepted{
      record({}),
      record(QStringLiteral("\"ai-core\",\"media\",\"x1\"")),
      record(ids(64)),
  };
  for (const QString& text : accepted) {
    EXPECT_NO_THROW(RoutingSelectionPreferences::save(text, *defaults_)) << text.toStdString();
    EXPECT_EQ(RoutingSelectionPreferences::read(*open()), text);
  }

  QString spaced = record({});
  spaced.replace(QStringLiteral("\"schemaVersion\":"), QStringLiteral("\"schemaVersion\": "));
  const std::vector<QString> refused{
      spaced,
      QStringLiteral("{\"selectedOptionalPackIds\":[],\"schemaVersion\":2,"
                     "\"selectedPackCoverageSha256\":\"%1\"}")
          .arg(kDigest),
      record({}, kDigest, 1),
      record({}).replace(QStringLiteral(":2,"), QStringLiteral(":2.0,")),
      record(ids(65)),
      record(QStringLiteral("\"media\",\"media\"")),
      record(QStringLiteral("\"media\",\"ai-core\"")),
      record(QStringLiteral("\"a\"")),
      record(QStringLiteral("\"a%1\"").arg(QString(32, u'b'))),
      record(QStringLiteral("\"1media\"")),
      record(QStringLiteral("\"Media\"")),
      record({}, kDigest.toUpper()),
      record({}, QString(63, u'a')),
      record({}).replace(QStringLiteral("}"), QStringLiteral(",\"extra\":true}")),
      record(QStringLiteral("\"me\\u0064ia\"")),
      QStringLiteral("[]"),
  };
  for (const QString& text : refused) {
    EXPECT_THROW(RoutingSelectionPreferences::save(text, *defaults_),
                 RoutingSelectionPreferences::Invalid)
        << text.toStdString();
  }
  EXPECT_THROW(RoutingSelectionPreferences::save(QStringLiteral("{"), *defaults_), FormatError);
  // Nothing refused replaced the last record stored.
  EXPECT_EQ(RoutingSelectionPreferences::read(*open()), accepted.back());
}

TEST_F(RoutingSelectionTest, TextLimitIs4096BytesBothWays) {
  // No valid record comes near the limit (64 ids of 32 characters are about 2.3 KB), so the
  // limit shows in which step refuses text that is not JSON: the length check comes first.
  EXPECT_THROW(RoutingSelectionPreferences::save(QString(4097, u'x'), *defaults_),
               RoutingSelectionPreferences::Invalid);
  EXPECT_THROW(RoutingSelectionPreferences::save(QString(4096, u'x'), *defaults_), FormatError);
  EXPECT_THROW(RoutingSelectionPreferences::save(QString(2049, u'\u00e9'), *defaults_),
               RoutingSelectionPreferences::Invalid);

  // Read hands back stored text of up to 4096 bytes unparsed, and refuses more.
  defaults_->setValue(QLatin1String(RoutingSelectionPreferences::kKey), QString(4096, u'x'));
  EXPECT_EQ(RoutingSelectionPreferences::read(*defaults_), QString(4096, u'x'));
  // Counted in UTF-8 bytes: 2049 two-byte characters are 4098 bytes.
  defaults_->setValue(QLatin1String(RoutingSelectionPreferences::kKey), QString(2049, u'\u00e9'));
  EXPECT_THROW(RoutingSelectionPreferences::read(*defaults_), RoutingSelectionPreferences::Invalid);
  defaults_->setValue(QLatin1String(RoutingSelectionPreferences::kKey), QString(4097, u'x'));
  EXPECT_THROW(RoutingSelectionPreferences::read(*defaults_), RoutingSelectionPreferences::Invalid);
}

TEST_F(RoutingSelectionTest, ReadRefusesWhatIsNotText) {
  EXPECT_EQ(RoutingSelectionPreferences::read(*defaults_), std::nullopt);
  defaults_->setValue(QLatin1String(RoutingSelectionPreferences::kKey),
                      QStringList{QStringLiteral("a"), QStringLiteral("b")});
  defaults_->sync();
  EXPECT_THROW(RoutingSelectionPreferences::read(*open()), RoutingSelectionPreferences::Invalid);
  defaults_->setValue(QLatin1String(RoutingSelectionPreferences::kKey), QByteArray("x"));
  defaults_->sync();
  EXPECT_THROW(RoutingSelectionPreferences::read(*open()), RoutingSelectionPreferences::Invalid);
}

TEST_F(RoutingSelectionTest, SaveThatNeverReachesTheDiskIsRefused) {
  // A regular file where the settings file's folder belongs: root can write anywhere else.
  QFile blocker(dir_.filePath(QStringLiteral("blocked")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const auto unwritable = open(QStringLiteral("blocked/defaults.conf"));
  EXPECT_THROW(RoutingSelectionPreferences::save(record({}), *unwritable),
               RoutingSelectionPreferences::Invalid);
}

}  // namespace
}  // namespace nuvrel::host
