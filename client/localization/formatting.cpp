/*
 * Turns node names, instants and byte counts into the texts the interface shows. Node names go
 * through a fixed table that leads from a name in one language to its label in another. Times
 * share padded() for their zero-filled fields, and formatLocalTimestamp builds on
 * formatLocalMinute. Byte amounts stay in integers throughout; both size functions round in
 * fixedPoint, and formatUsageBytes passes large counts on to formatGigabytes.
 */
#include "client/localization/formatting.h"

#include <QRegularExpression>
#include <array>

namespace nuvrel::app {
namespace {

struct NodeLabelRow {
  std::array<const char*, 3> names;  // matching names; unused slots are null
  const char* traditional;
  const char* simplified;
  const char* english;
};

constexpr std::array<NodeLabelRow, 3> kNodeLabels = {{
    {{"Los Angeles", "洛杉磯", "洛杉矶"}, "洛杉磯", "洛杉矶", "Los Angeles"},
    {{"Singapore", "新加坡", nullptr}, "新加坡", "新加坡", "Singapore"},
    {{"新加坡 · 漫遊優選", "新加坡 · 漫游优选", "Singapore · Roaming Preferred"},
     "新加坡 · 漫遊優選",
     "新加坡 · 漫游优选",
     "Singapore · Roaming Preferred"},
}};

QString padded(long long value, int width) {
  return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

// Count divided by `unit` with `decimals` decimals, the last one rounded half up, computed on
// the quotient and remainder so that no count overflows.
QString fixedPoint(std::int64_t count, std::int64_t unit, int decimals) {
  // A step is one unit of the last decimal, so `unit` must be divisible by 10 to the power of
  // `decimals`. For 1,250,000,000 with a unit of 1,000,000,000 and one decimal the step is
  // 100,000,000: quotient 12, remainder 50,000,000, which doubled reaches the step, so 13 and then
  // "1.3".
  std::int64_t step = unit;
  for (int i = 0; i < decimals; ++i) step /= 10;
  std::int64_t scaled = count / step + ((count % step) * 2 >= step ? 1 : 0);
  std::int64_t factor = 1;
  for (int i = 0; i < decimals; ++i) factor *= 10;
  return QStringLiteral("%1.%2")
      .arg(scaled / factor)
      .arg(scaled % factor, decimals, 10, QLatin1Char('0'));
}

}  // namespace

QString localizedNodeLabel(const AppLocalizations& catalogue, const QString& name) {
  for (const NodeLabelRow& row : kNodeLabels) {
    for (const char* candidate : row.names) {
      if (candidate == nullptr || name != QString::fromUtf8(candidate)) continue;
      switch (catalogue.kind()) {
        case AppLocalizations::Kind::en:
          return QString::fromUtf8(row.english);
        case AppLocalizations::Kind::zhHans:
          return QString::fromUtf8(row.simplified);
        // The plain Chinese catalogue shares the traditional label.
        case AppLocalizations::Kind::zh:
        case AppLocalizations::Kind::zhHant:
          return QString::fromUtf8(row.traditional);
      }
    }
  }
  return name;
}

QString formatLocalMinute(const QDateTime& time, const QTimeZone& zone) {
  const QDateTime local = time.toTimeZone(zone);
  const QDate date = local.date();
  const QTime clock = local.time();
  return QStringLiteral("%1-%2-%3 %4:%5")
      .arg(padded(date.year(), 4), padded(date.month(), 2), padded(date.day(), 2),
           padded(clock.hour(), 2), padded(clock.minute(), 2));
}

QString formatLocalTimestamp(const QDateTime& time, const QTimeZone& zone) {
  const int offsetMinutes = zone.offsetFromUtc(time) / 60;  // cut towards zero
  // The sign is printed apart because the hours alone would lose it: -30 minutes splits into 0
  // hours and 30 minutes, shown as -00:30.
  const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return QStringLiteral("%1 (UTC%2%3:%4)")
      .arg(formatLocalMinute(time, zone),
           offsetMinutes < 0 ? QStringLiteral("-") : QStringLiteral("+"), padded(magnitude / 60, 2),
           padded(magnitude % 60, 2));
}

QString formatGigabytes(std::int64_t bytes) {
  constexpr std::int64_t kGigabyte = 1'000'000'000;
  if (bytes < 0) bytes = 0;
  // Whole gigabytes carry no decimal, while 999,999,999 rounds up to "1.0 GB".
  if (bytes % kGigabyte == 0) return QStringLiteral("%1 GB").arg(bytes / kGigabyte);
  return fixedPoint(bytes, kGigabyte, 1) + QStringLiteral(" GB");
}

QString formatUsageBytes(std::int64_t bytes) {
  if (bytes > 999'999'999) return formatGigabytes(bytes);
  if (bytes <= 0) return QStringLiteral("0 MB");
  // Needs the decimal point that fixedPoint writes: "10.00" becomes "10" and "0.50" becomes "0.5",
  // but a bare "10" would lose its own zero.
  static const QRegularExpression trailingZeros(QStringLiteral("\\.?0+$"));
  QString text = fixedPoint(bytes, 1'000'000, 2);
  const QRegularExpressionMatch match = trailingZeros.match(text);
  if (match.hasMatch()) text.remove(match.capturedStart(), match.capturedLength());
  return text + QStringLiteral(" MB");
}

}  // namespace nuvrel::app
