/*
 * Reads and changes the remembered e-mail addresses through the host's method channel. Reading
 * filters the host's answer, while the three changing calls share one sender that treats a missing
 * handler as success.
 */
#include "client/auth/email_history_store.h"

#include "base/failure.h"
#include "client/auth/email_input.h"
#include "embedder/channel_error.h"

namespace nuvrel::app {
namespace {

constexpr qsizetype kMaxRead = 5;

// Takes the channel by value, so the coroutine has its own copy while it is suspended.
Future<QStringList> readFrom(MethodChannel channel) {
  Value answer;
  bool missing = false;
  try {
    answer = co_await channel.invoke("readEmailHistory");
  } catch (const MissingHandlerError&) {
    missing = true;
  }
  if (missing) co_return QStringList();
  // A host without the method gives an empty list, but an answer of the wrong type is an error.
  if (!answer.isList()) throw FormatError(QStringLiteral("The e-mail history is not a list."));
  QStringList addresses;
  for (const Value& entry : answer.asList()) {
    if (!entry.isString()) continue;
    const QString address = QString::fromStdString(entry.asString());
    // Bad entries are skipped before the count: of seven entries with two invalid, the other five
    // are returned.
    if (!EmailInput::isValid(address)) continue;
    addresses.push_back(address);
    if (addresses.size() == kMaxRead) break;
  }
  co_return addresses;
}

// A host that lacks the method has nothing to change.
Future<void> send(MethodChannel channel, std::string method, Value argument) {
  try {
    co_await channel.invoke(std::move(method), std::move(argument));
  } catch (const MissingHandlerError&) {
  }
}

}  // namespace

Future<QStringList> EmailHistoryStore::read() const { return readFrom(channel_); }

Future<void> EmailHistoryStore::remember(QString email) const {
  if (!EmailInput::isValid(email)) return Future<void>::ready();
  return send(channel_, "rememberEmail", email.trimmed().toStdString());
}

Future<void> EmailHistoryStore::remove(QString email) const {
  // Unlike remember, this sends the text as given, neither checked nor trimmed.
  return send(channel_, "removeEmailHistory", email.toStdString());
}

Future<void> EmailHistoryStore::clear() const { return send(channel_, "clearEmailHistory", {}); }

}  // namespace nuvrel::app
