#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <cstdint>

#include "client/l10n/app_localizations.h"

namespace nuvrel::app {

// A node's display name in the catalogue's language; names outside the known table come back
// unchanged (compared exactly).
QString localizedNodeLabel(const AppLocalizations& catalogue, const QString& name);

// "2024-03-05 17:07" in `zone` (the system's zone by default); seconds are cut off.
QString formatLocalMinute(const QDateTime& time,
                          const QTimeZone& zone = QTimeZone::systemTimeZone());
// formatLocalMinute followed by " (UTC+08:00)".
QString formatLocalTimestamp(const QDateTime& time,
                             const QTimeZone& zone = QTimeZone::systemTimeZone());

// Decimal units in integer arithmetic; one decimal rounds half up on the exact count.
// "5 GB", "1.5 GB", "0.0 GB".
QString formatGigabytes(std::int64_t bytes);
// Gigabytes from 1,000,000,000 up; else megabytes with at most two decimals: "1.23 MB",
// "10 MB", "0 MB".
QString formatUsageBytes(std::int64_t bytes);

}  // namespace nuvrel::app
