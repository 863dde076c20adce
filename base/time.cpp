/*
 * Converts between ISO 8601 text and UTC instants. The parser reads fixed columns first, then
 * walks the optional fraction and the zone with a moving position, and leaves the calendar rules
 * to QDate and QTime. The formatter goes the other way from any valid instant.
 */
#include "base/time.h"

#include <QDate>
#include <QTime>

namespace nuvrel {
namespace {

// Reads `count` ASCII digits at `pos`; -1 when any is not a digit or the text is too short.
int digits(QStringView text, qsizetype pos, int count) {
  if (pos + count > text.size()) return -1;
  int v = 0;
  for (int i = 0; i < count; ++i) {
    const char16_t c = text[pos + i].unicode();
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c - u'0');
  }
  return v;
}

bool at(QStringView text, qsizetype pos, char16_t c) {
  return pos < text.size() && text[pos].unicode() == c;
}

}  // namespace

std::optional<QDateTime> parseIso8601(QStringView text) {
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  // A year of 0 stops here; a month or day of 0 passes and is refused by the date check at the
  // end.
  if (year < 1 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (!at(text, 4, u'-') || !at(text, 7, u'-') || !at(text, 10, u'T') || !at(text, 13, u':') ||
      !at(text, 16, u':'))
    return std::nullopt;

  qsizetype pos = 19;
  int millis = 0;
  if (at(text, pos, u'.')) {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos].unicode() >= u'0' && text[pos].unicode() <= u'9') {
      // Digits after the third are counted but not added, so ".123456" gives 123.
      if (count < 3) millis = millis * 10 + (text[pos].unicode() - u'0');
      ++count;
      ++pos;
    }
    if (count < 1 || count > 9) return std::nullopt;
    // Scales a short fraction up to milliseconds: ".5" leaves millis at 5 with count 1, and two
    // rounds make it 500.
    for (int i = count; i < 3; ++i) millis *= 10;
  }

  int offsetSeconds = 0;
  if (at(text, pos, u'Z')) {
    ++pos;
  } else if (at(text, pos, u'+') || at(text, pos, u'-')) {
    const int sign = at(text, pos, u'-') ? -1 : 1;
    const int oh = digits(text, pos + 1, 2);
    const int om = digits(text, pos + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59 || !at(text, pos + 3, u':')) return std::nullopt;
    offsetSeconds = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Whatever follows the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  const QDate date(year, month, day);
  const QTime time(hour, minute, second, millis);
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  // Local time is UTC plus the offset, so the offset is subtracted: 01:00:00+02:00 has 7200
  // seconds and becomes 23:00:00 of the day before.
  return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

QString formatIso8601Utc(const QDateTime& instant, int fractionDigits) {
  if (!instant.isValid()) return {};
  const QDateTime utc = instant.toUTC();
  const QDate d = utc.date();
  const QTime t = utc.time();
  return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d%sZ", d.year(), d.month(), d.day(),
                           t.hour(), t.minute(), t.second(), t.msec(),
                           fractionDigits == 6 ? "000" : "");
}

}  // namespace nuvrel
