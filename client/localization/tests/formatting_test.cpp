/*
 * Checks the formatting functions against tables of inputs and expected texts. The times are UTC
 * instants paired with fixed offsets, so the results do not depend on the machine's zone. The byte
 * table runs one count through both size functions to show where they part, and the label table
 * covers translation between catalogues as well as names that must come back untouched.
 */
#include "client/localization/formatting.h"

#include <gtest/gtest.h>

namespace nuvrel::app {
namespace {

QDateTime utc(int year, int month, int day, int hour, int minute, int second) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc());
}

TEST(FormattingTest, LocalMinuteAndTimestampInInjectedZones) {
  // The 59 seconds show cutting instead of rounding. With -12,600 seconds, 09:07 UTC becomes 05:37
  // and the offset of -210 minutes prints as -03:30. The year 987 checks the padding to four
  // digits.
  const struct {
    QDateTime time;
    int offsetSeconds;
    const char* expected;
  } rows[] = {
      {utc(2024, 3, 5, 9, 7, 59), 8 * 3600, "2024-03-05 17:07 (UTC+08:00)"},
      {utc(2024, 3, 5, 9, 7, 59), -(3 * 3600 + 1800), "2024-03-05 05:37 (UTC-03:30)"},
      {utc(2024, 3, 5, 9, 7, 59), 5 * 3600 + 45 * 60, "2024-03-05 14:52 (UTC+05:45)"},
      {utc(2024, 3, 5, 9, 7, 59), 0, "2024-03-05 09:07 (UTC+00:00)"},
      // 23:59:59 local stays 23:59, on the local date, a day before the UTC date.
      {utc(2024, 3, 6, 3, 29, 59), -(3 * 3600 + 1800), "2024-03-05 23:59 (UTC-03:30)"},
      {utc(987, 6, 1, 12, 0, 0), 0, "0987-06-01 12:00 (UTC+00:00)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    const QTimeZone zone(row.offsetSeconds);
    const QString expected = QString::fromUtf8(row.expected);
    EXPECT_EQ(formatLocalTimestamp(row.time, zone), expected);
    // The first 16 characters are the date and minute, without the offset in brackets.
    EXPECT_EQ(formatLocalMinute(row.time, zone), expected.left(16));
  }
}

TEST(FormattingTest, ByteAmountsAtTheirEdges) {
  // 1,005,000 bytes are 100 steps of 10,000 with 5,000 left, exactly half, so 1.01 MB; 4,000 is
  // under half a step and gives 0 MB. 999,999,999 stays in megabytes and rounds up to 1000, one
  // byte below the switch to gigabytes. INT64_MAX shows that the rounding does not overflow.
  const struct {
    std::int64_t bytes;
    const char* gigabytes;
    const char* usage;
  } rows[] = {
      {0, "0 GB", "0 MB"},
      {4'000, "0.0 GB", "0 MB"},
      {500'000, "0.0 GB", "0.5 MB"},
      {1'005'000, "0.0 GB", "1.01 MB"},
      {1'234'567, "0.0 GB", "1.23 MB"},
      {1'500'000, "0.0 GB", "1.5 MB"},
      {10'000'000, "0.0 GB", "10 MB"},
      {40'000'000, "0.0 GB", "40 MB"},
      {999'999'999, "1.0 GB", "1000 MB"},
      {1'000'000'000, "1 GB", "1 GB"},
      {1'250'000'000, "1.3 GB", "1.3 GB"},
      {1'500'000'000, "1.5 GB", "1.5 GB"},
      {2'000'000'000, "2 GB", "2 GB"},
      {5'000'000'000, "5 GB", "5 GB"},
      {INT64_MAX, "9223372036.9 GB", "9223372036.9 GB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(formatGigabytes(row.bytes), QString::fromLatin1(row.gigabytes));
    EXPECT_EQ(formatUsageBytes(row.bytes), QString::fromLatin1(row.usage));
  }
}

TEST(FormattingTest, NodeLabelsFollowTheCatalogue) {
  // The rows point at these catalogues, so they must outlive the table.
  const AppLocalizations en = AppLocalizationsEn();
  const AppLocalizations zh = AppLocalizationsZh();
  const AppLocalizations hant = AppLocalizationsZhHant();
  const AppLocalizations hans = AppLocalizationsZhHans();
  const struct {
    const AppLocalizations* catalogue;
    const char* name;
    const char* label;
  } rows[] = {
      {&hans, "Los Angeles", "洛杉矶"},
      {&en, "洛杉磯", "Los Angeles"},
      {&hant, "洛杉矶", "洛杉磯"},
      {&en, "新加坡", "Singapore"},
      {&zh, "Singapore", "新加坡"},
      {&hans, "Singapore", "新加坡"},
      {&hant, "Singapore · Roaming Preferred", "新加坡 · 漫遊優選"},
      {&hans, "新加坡 · 漫遊優選", "新加坡 · 漫游优选"},
      // Unchanged: other case, extra spaces, other cities.
      {&hant, "singapore", "singapore"},
      {&hant, "Los  Angeles", "Los  Angeles"},
      {&en, "Singapore ·  Roaming Preferred", "Singapore ·  Roaming Preferred"},
      {&hans, "Tokyo", "Tokyo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(localizedNodeLabel(*row.catalogue, QString::fromUtf8(row.name)),
              QString::fromUtf8(row.label));
  }
}

}  // namespace
}  // namespace nuvrel::app
