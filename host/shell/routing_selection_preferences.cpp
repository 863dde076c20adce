#include "host/shell/routing_selection_preferences.h"

#include <QRegularExpression>
#include <set>

#include "base/decoding.h"
#include "base/json.h"

namespace nuvrel::host {
namespace {

StrictDecoder recordDecoder() {
  return StrictDecoder(
      [](const QString&, const QString&) { throw RoutingSelectionPreferences::Invalid(); });
}

const QRegularExpression& packIdPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[a-z][a-z0-9-]{1,31}"));
  return pattern;
}

const QRegularExpression& digestPattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[0-9a-f]{64}"));
  return pattern;
}

qsizetype utf8Size(const QString& text) { return text.toUtf8().size(); }

}  // namespace

QString RoutingSelectionPreferences::canonicalText(const QStringList& packIds,
                                                   const QString& coverageSha256) {
  // Ids and digest hold no character that JSON escapes, so each is quoted as it stands.
  QStringList quoted;
  for (const QString& id : packIds) quoted.push_back(u'"' + id + u'"');
  return QStringLiteral(
             "{\"schemaVersion\":2,\"selectedOptionalPackIds\":[%1],"
             "\"selectedPackCoverageSha256\":\"%2\"}")
      .arg(quoted.join(u','), coverageSha256);
}

std::optional<QString> RoutingSelectionPreferences::read(const UserDefaults& defaults) {
  const QVariant stored = defaults.value(QLatin1String(kKey));
  if (!stored.isValid()) return std::nullopt;
  // The settings file keeps no types for plain values; a list or a typed value is not text.
  if (stored.typeId() != QMetaType::QString) throw Invalid();
  const QString text = stored.toString();
  if (utf8Size(text) > kMaxBytes) throw Invalid();
  return text;
}

void RoutingSelectionPreferences::save(const QString& text, UserDefaults& defaults) {
  if (utf8Size(text) > kMaxBytes) throw Invalid();
  const Value parsed = parseJson(text.toStdString());
  const StrictDecoder decoder = recordDecoder();
  const StrictMap record = decoder.map(parsed);
  record.exactKeys({"schemaVersion", "selectedOptionalPackIds", "selectedPackCoverageSha256"});
  if (record.number("schemaVersion") != 2) throw Invalid();

  const StrictList ids = record.list("selectedOptionalPackIds");
  ids.sizeWithin(0, kMaxPackIds);
  QStringList packIds;
  std::set<std::string> seen;
  for (const QString& id : ids.strings()) {
    if (!seen.insert(id.toStdString()).second) throw Invalid();
    // Ascending by byte value: compare the UTF-8 bytes, not the UTF-16 units.
    if (!packIds.isEmpty() && packIds.back().toUtf8() > id.toUtf8()) throw Invalid();
    packIds.push_back(id);
  }
  for (const QString& id : packIds) {
    if (!packIdPattern().match(id).hasMatch()) throw Invalid();
  }
  const QString digest = record.string("selectedPackCoverageSha256", {&digestPattern()});
  if (canonicalText(packIds, digest) != text) throw Invalid();

  // The settings cache their writes: only what reached the disk counts as stored.
  defaults.setValue(QLatin1String(kKey), text);
  defaults.sync();
  if (defaults.status() != UserDefaults::NoError) throw Invalid();
  const QVariant back = defaults.value(QLatin1String(kKey));
  if (back.typeId() != QMetaType::QString || back.toString() != text) throw Invalid();
}

}  // namespace nuvrel::host
