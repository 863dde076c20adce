#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <optional>

namespace nuvrel {

// Parses "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|+hh:mm|-hh:mm)" and converts to UTC. The date and
// time must exist (no 24:00, no leap second, no February 30th); years 0001-9999. QDateTime
// holds milliseconds, so fraction digits beyond the third are dropped (truncated).
std::optional<QDateTime> parseIso8601(QStringView text);

// "2026-01-02T03:04:05.123Z" with 3 fraction digits, "2026-01-02T03:04:05.123000Z" with 6
// (QDateTime has millisecond resolution, so the last three are zero). Any other digit count
// is treated as 3. The instant is converted to UTC first; an invalid one gives an empty string.
QString formatIso8601Utc(const QDateTime& instant, int fractionDigits = 3);

}  // namespace nuvrel
