/*
 * Checks that timestamps are read strictly and written in UTC. Parsed times are compared through
 * formatIso8601Utc(), so one table can state the expected result as text and mark refusals with a
 * null pointer. The second test starts from a time with an offset, formats it at both precisions
 * and parses it back.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace nuvrel {
namespace {

TEST(TimeTest, ParsesToUtc) {
  struct Case {
    const char* text;
    const char* utc;  // formatted with 3 digits; nullptr: refused
  };
  // The offset is subtracted to reach UTC: 01:04:05-05:30 becomes 06:34:05, and half past midnight
  // at +01:00 falls into the previous year. A fraction may have one to nine digits and is cut to
  // milliseconds, so .123456789 gives .123.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000Z"},
      {"2026-01-02T03:04:05.1Z", "2026-01-02T03:04:05.100Z"},
      {"2026-01-02T03:04:05.123Z", "2026-01-02T03:04:05.123Z"},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123Z"},
      {"2026-01-02T03:04:05+02:00", "2026-01-02T01:04:05.000Z"},
      {"2026-01-02T01:04:05-05:30", "2026-01-02T06:34:05.000Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00.000Z"},
      {"2024-02-29T23:59:59.999-00:00", "2024-02-29T23:59:59.999Z"},
      {"2026-01-02T03:04:05", nullptr},              // no offset
      {"2026-01-02T03:04Z", nullptr},                // no seconds
      {"2026-01-02 03:04:05Z", nullptr},             // space for T
      {"2026-01-02t03:04:05z", nullptr},             // lower case
      {"2026-01-02T03:04:05.Z", nullptr},            // empty fraction
      {"2026-01-02T03:04:05.1234567890Z", nullptr},  // ten digits
      {"2026-01-02T03:04:05+0200", nullptr},         // offset without colon
      {"2026-01-02T03:04:05+02", nullptr},
      {"2026-01-02T03:04:05+24:00", nullptr},
      {"2026-01-02T03:04:05+02:60", nullptr},
      {"2025-02-29T00:00:00Z", nullptr},  // not a leap year
      {"2026-04-31T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-00-01T00:00:00Z", nullptr},
      {"2026-01-02T24:00:00Z", nullptr},
      {"2026-01-02T23:60:00Z", nullptr},
      {"2026-12-31T23:59:60Z", nullptr},  // leap second
      {"0000-01-01T00:00:00Z", nullptr},
      {"+2026-01-02T03:04:05Z", nullptr},
      {"2026-01-02T03:04:05Z ", nullptr},
      {"2026-1-02T03:04:05Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseIso8601(QString::fromLatin1(c.text));
    if (c.utc == nullptr) {
      EXPECT_FALSE(parsed);
      // Moves on before the empty result would be dereferenced below.
      continue;
    }
    ASSERT_TRUE(parsed);
    // Checked separately, because the formatter converts to UTC and would hide a result that kept
    // its offset.
    EXPECT_EQ(parsed->timeSpec(), Qt::UTC);
    EXPECT_EQ(formatIso8601Utc(*parsed, 3).toStdString(), c.utc);
  }
}

TEST(TimeTest, FormatsInUtcWithThreeOrSixDigits) {
  // 05:04:05.007 at two hours, or 7200 seconds, east of UTC is 03:04:05.007Z.
  const QDateTime local(QDate(2026, 1, 2), QTime(5, 4, 5, 7), Qt::OffsetFromUTC, 2 * 3600);
  EXPECT_EQ(formatIso8601Utc(local, 3), QStringLiteral("2026-01-02T03:04:05.007Z"));
  // QDateTime holds milliseconds, so the last three of the six digits are zeros.
  EXPECT_EQ(formatIso8601Utc(local, 6), QStringLiteral("2026-01-02T03:04:05.007000Z"));
  // An invalid time gives an empty string and not a made-up date.
  EXPECT_EQ(formatIso8601Utc(QDateTime(), 3), QString());
  const auto back = parseIso8601(formatIso8601Utc(local, 6));
  ASSERT_TRUE(back);
  // QDateTime compares instants, so the UTC result equals the time given with an offset.
  EXPECT_EQ(*back, local);
}

}  // namespace
}  // namespace nuvrel
