/*
 * Keeps the chosen pack ids and the routing mode as two strings in the preferences store.
 * Selections are checked before they are written, and both kinds of write queue on one shared
 * chain. Reads go straight to the store, so one issued while a write is queued may still see the
 * old value. A selection has one accepted form, which canonicalSelection produces and
 * parseSelection insists on.
 */
#include "client/connection/native_routing_preferences.h"

#include <QRegularExpression>

#include "base/decoding.h"
#include "base/json.h"

namespace nuvrel::app {

namespace {

const QRegularExpression& packIdPattern() {
  // Two to 32 characters, starting with a letter and ending with a letter or digit: "a1" fits, "a"
  // and "a-" do not.
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("[a-z][a-z0-9-]{0,30}[a-z0-9]"));
  return pattern;
}

[[noreturn]] void malformed() {
  throw FormatError(QStringLiteral("The stored routing selection is malformed."),
                    "routing.selection_invalid");
}

Future<void> requireSaved(Future<bool> write) {
  const auto saved = co_await write;
  if (!saved) throw StateError(QStringLiteral("Routing preference save failed"));
}

Future<QStringList> parsedSelection(Future<std::optional<QString>> read) {
  const std::optional<QString> stored = co_await read;
  if (!stored) co_return QStringList();
  co_return NativeRoutingPreferences::parseSelection(*stored);
}

Future<QStringList> forCatalog(Future<QStringList> selection, RoutingCatalog catalog) {
  QStringList ids = co_await selection;
  // Ids the catalog does not offer are left out of the answer only; the stored selection keeps
  // them.
  ids.removeIf([&](const QString& id) { return !catalog.isOptionalPack(id); });
  co_return ids;
}

Future<TunnelRoutingMode> parsedMode(Future<std::optional<QString>> read) {
  const std::optional<QString> stored = co_await read;
  if (!stored) co_return TunnelRoutingMode::ai;
  const auto mode = tunnelRoutingModeFromName(*stored);
  // An unknown name is an error and does not fall back to ai; that default is for nothing stored.
  if (!mode) {
    throw FormatError(QStringLiteral("The stored routing mode is malformed."),
                      "routing.mode_invalid");
  }
  co_return *mode;
}

}  // namespace

// Neither the ids nor their number are checked here; writeSelection does that before it calls
// this.
QString NativeRoutingPreferences::canonicalSelection(QStringList ids) {
  ids.sort();
  ids.removeDuplicates();
  ValueList list;
  for (const QString& id : ids) list.emplace_back(id.toStdString());
  return QString::fromStdString(
      writeJson(ValueMap{{"schemaVersion", 1}, {"selectedOptionalPackIds", std::move(list)}}));
}

QStringList NativeRoutingPreferences::parseSelection(const QString& text) {
  const StrictDecoder decoder([](const QString&, const QString&) { malformed(); });
  Value value;
  try {
    value = parseJson(text.toStdString());
  } catch (const Failure&) {
    malformed();
  }
  const StrictMap map = decoder.map(value).exactKeys({"schemaVersion", "selectedOptionalPackIds"});
  if (map.integer("schemaVersion") != 1) malformed();
  const StrictList list = map.list("selectedOptionalPackIds");
  list.sizeWithin(0, kMaxSelected);
  QStringList ids;
  // Each id must be greater than the one before: ["a1","b2"] passes, ["b2","a1"] and ["a1","a1"]
  // fail. Pack ids are ASCII, so this byte order agrees with the QString sort in
  // canonicalSelection.
  for (const QString& id : list.strings({.pattern = &packIdPattern()})) {
    // Sorted byte-wise and distinct, as written.
    if (!ids.isEmpty() && !(ids.back().toUtf8() < id.toUtf8())) malformed();
    ids << id;
  }
  return ids;
}

Future<QStringList> NativeRoutingPreferences::readSelection() {
  return parsedSelection(store_.getString(QString::fromLatin1(kSelectionKey)));
}

Future<QStringList> NativeRoutingPreferences::readForCatalog(RoutingCatalog catalog) {
  return forCatalog(readSelection(), std::move(catalog));
}

Future<void> NativeRoutingPreferences::writeSelection(QStringList ids) {
  // Repeats go before the count, so 65 ids with one repeat among them are still accepted.
  ids.removeDuplicates();
  if (ids.size() > kMaxSelected || std::any_of(ids.begin(), ids.end(), [](const QString& id) {
        return !packIdPattern().match(id).hasMatch();
      })) {
    return Future<void>::failed(
        ArgumentError(QStringLiteral("ids"), QStringLiteral("Not a routing selection.")));
  }
  // Built now, so a write that waits in the queue saves the selection as it was at the call.
  QString text = canonicalSelection(std::move(ids));
  // The store outlives the preferences; a write queued behind others must not need them.
  return writes_.run([store = &store_, text = std::move(text)] {
    return requireSaved(store->setString(QString::fromLatin1(kSelectionKey), text));
  });
}

Future<TunnelRoutingMode> NativeRoutingPreferences::readRoutingMode() {
  return parsedMode(store_.getString(QString::fromLatin1(kModeKey)));
}

Future<void> NativeRoutingPreferences::writeRoutingMode(TunnelRoutingMode mode) {
  return writes_.run([store = &store_, mode] {
    return requireSaved(store->setString(QString::fromLatin1(kModeKey), nameOf(mode)));
  });
}

}  // namespace nuvrel::app
