/*
 * Carries preference reads and writes over a method channel and checks the type of each reply
 * before converting it. The getters are coroutines that parse their own reply, with null standing
 * for an absent key, while the setters and remove share saved, which accepts a bool and nothing
 * else.
 */
#include "client/platform/method_channel_preferences_store.h"

#include "base/failure.h"
#include "embedder/preferences_store_plugin.h"

namespace nuvrel::app {
namespace {

[[noreturn]] void responseInvalid() {
  throw FormatError(QStringLiteral("The preferences store answered in the wrong shape."),
                    "preferences.response_invalid");
}

Value keyArgs(const QString& key) { return ValueMap{{"key", key.toStdString()}}; }

// Takes the future by value so that the coroutine owns it while it waits. A false reply is a
// normal answer, not a failure.
Future<bool> saved(Future<Value> reply) {
  const Value value = co_await reply;
  if (!value.isBool()) responseInvalid();
  co_return value.asBool();
}

}  // namespace

MethodChannelPreferencesStore::MethodChannelPreferencesStore(BinaryMessenger& messenger)
    : channel_(messenger, PreferencesStorePlugin::kChannel) {}

Future<std::optional<QString>> MethodChannelPreferencesStore::getString(QString key) {
  const Value value = co_await channel_.invoke("getString", keyArgs(key));
  if (value.isNull()) co_return std::nullopt;
  if (!value.isString()) responseInvalid();
  co_return QString::fromStdString(value.asString());
}

Future<std::optional<QStringList>> MethodChannelPreferencesStore::getStringList(QString key) {
  const Value value = co_await channel_.invoke("getStringList", keyArgs(key));
  if (value.isNull()) co_return std::nullopt;
  if (!value.isList()) responseInvalid();
  QStringList out;
  for (const Value& item : value.asList()) {
    // One item that is not text fails the whole read: a list of "a" and 1 gives an error, not a
    // list holding "a".
    if (!item.isString()) responseInvalid();
    out.push_back(QString::fromStdString(item.asString()));
  }
  co_return out;
}

Future<bool> MethodChannelPreferencesStore::setString(QString key, QString value) {
  return saved(channel_.invoke(
      "setString", ValueMap{{"key", key.toStdString()}, {"value", value.toStdString()}}));
}

Future<bool> MethodChannelPreferencesStore::setStringList(QString key, QStringList value) {
  // Built as a ValueList even when there are no items, so an empty list is sent as an empty list
  // and not as null.
  ValueList items;
  items.reserve(static_cast<std::size_t>(value.size()));
  for (const QString& item : value) items.emplace_back(item.toStdString());
  return saved(channel_.invoke("setStringList",
                               ValueMap{{"key", key.toStdString()}, {"value", std::move(items)}}));
}

Future<bool> MethodChannelPreferencesStore::remove(QString key) {
  return saved(channel_.invoke("remove", keyArgs(key)));
}

}  // namespace nuvrel::app
