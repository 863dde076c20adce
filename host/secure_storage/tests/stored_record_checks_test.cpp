/*
 * Checks the functions that judge single texts in stored records: identifiers, timestamps and
 * opaque tokens. Each table pairs a text with the expected verdict, and its refused rows mark
 * where the accepted form ends. No keychain is involved; the fixture header only supplies sample
 * ids and the token tail.
 */
#include "host/secure_storage/stored_record_checks.h"

#include <gtest/gtest.h>

#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host {
namespace {

using testing::kTokenTail;

TEST(StoredRecordChecks, CanonicalUuid) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // The nil id is well formed but still refused, so code that gets past this check has an id that
  // is not all zeros.
  const Case cases[] = {
      {"7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", true},   // either case
      {"00000000-0000-0000-0000-000000000000", false},  // nil
      {"7c9e6679742540de944be07fc1f90ae7", false},      // no hyphens
      {"7c9e6679-7425-40de-944b-e07fc1f90ae", false},   // short
      {"7c9e6679-7425-40de-944b-e07fc1f90aeg", false},  // not hex
      {" 7c9e6679-7425-40de-944b-e07fc1f90ae7", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isCanonicalUUID(QString::fromLatin1(c.text)), c.accepted) << c.text;
}

TEST(StoredRecordChecks, Timestamps) {
  struct Case {
    const char* text;
    bool any;
    bool fractional;
  };
  // A fractional time is also an accepted plain time, never the other way round. One, three and
  // six digits all count as a fraction, and a zone is required, either Z or an offset with a
  // colon.
  const Case cases[] = {
      {"2026-03-01T12:30:45.250Z", true, true},
      {"2026-03-01T12:30:45.250123Z", true, true},
      {"2026-03-01T12:30:45Z", true, false},
      {"2026-03-01T12:30:45+02:00", true, false},
      {"2026-03-01T12:30:45.1-05:30", true, true},
      {"2026-03-01T12:30:45", false, false},       // no zone
      {"2026-03-01T12:30:45+0200", false, false},  // offset without colon
      {"2026-02-30T12:30:45Z", false, false},      // no such day
      {"2026-03-01 12:30:45Z", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromLatin1(c.text);
    EXPECT_EQ(parseTimestamp(text).has_value(), c.any) << c.text;
    EXPECT_EQ(parseFractionalTimestamp(text).has_value(), c.fractional) << c.text;
  }
  // The offset must be applied and not just parsed: 14:30:45 at +02:00 is 12:30:45 in UTC.
  EXPECT_EQ(parseTimestamp(QStringLiteral("2026-03-01T14:30:45+02:00"))->toUTC(),
            parseTimestamp(QStringLiteral("2026-03-01T12:30:45Z"))->toUTC());
}

TEST(StoredRecordChecks, OpaqueTokenSessionKey) {
  const QString tenant = QString::fromLatin1(testing::kTenant);
  const QString session = QString::fromLatin1(testing::kSessionId);
  const QString tail = QString::fromLatin1(kTokenTail);
  struct Case {
    QString token;
    bool accepted;
  };
  // Upper-case ids are refused here although isCanonicalUUID takes either case. In the row ending
  // in a plus sign the last part is 43 characters long again, so the character is at fault and not
  // the length.
  const Case cases[] = {
      {QStringLiteral("n3.%1.%2.%3").arg(tenant, session, tail), true},
      {QStringLiteral("n2.%1.%2.%3").arg(tenant, session, tail), true},
      {QStringLiteral("n1.%1.%2.%3").arg(tenant, session, tail), false},
      {QStringLiteral("n3.%1.%2.%3").arg(tenant.toUpper(), session, tail), false},
      {QStringLiteral("n3.%1.%2.%3.x").arg(tenant, session, tail), false},  // fifth part
      {QStringLiteral("n3.%1..%3").arg(tenant, tail), false},               // empty part
      {QStringLiteral("n3.%1.%2.%3").arg(tenant, session, tail.left(42)), false},
      {QStringLiteral("n3.%1.%2.%3+").arg(tenant, session, tail.left(42)), false},
      {QStringLiteral("n3.00000000-0000-0000-0000-000000000000.%1.%2").arg(session, tail), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opaqueTokenSessionKey(c.token).has_value(), c.accepted) << c.token.toStdString();
  }
  // The key is tenant and session joined by a dot, without prefix or tail. It relies on the first
  // row being an accepted token.
  EXPECT_EQ(*opaqueTokenSessionKey(cases[0].token), tenant + QLatin1Char('.') + session);
}

}  // namespace
}  // namespace nuvrel::host
