/*
 * Handles two kinds of installation cleanup together with the host. MacosInstallationGuard asks
 * whether a reset is pending and later has the host confirm that it is complete.
 * RevokedInstallationRecovery works in two steps: request stores an intent with the current
 * installation id and a random marker, and completeAfterSignOut has the host replace that id,
 * saves the result and removes the intent. Because the intent lives in the preferences, an
 * interrupted replacement can be taken up again.
 */
#include "client/auth/macos_installation_guard.h"

#include <QRegularExpression>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"

namespace nuvrel::app {

namespace {

[[noreturn]] void failWith(const char* message) { throw StateError(QString::fromLatin1(message)); }

// Accepts a version 4 UUID in lower case: the third group begins with 4 and the fourth with 8, 9,
// a or b.
bool isInstallationId(const QString& text) {
  static const QRegularExpression regex = anchoredRegex(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  return regex.match(text).hasMatch();
}

bool isMarker(const QString& text) {
  static const QRegularExpression regex = anchoredRegex(QStringLiteral("[0-9a-f]{64}"));
  return regex.match(text).hasMatch();
}

// Takes the result of a map lookup directly: a missing key and a value that is not a string both
// give nullopt.
std::optional<QString> textOf(const Value* value) {
  if (value == nullptr || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

}  // namespace

Future<MacosInstallationGuard> MacosInstallationGuard::prepare(MethodChannel authChannel) {
  Future<Value> call = authChannel.invoke("prepareMacosInstallation");
  const Value answer = co_await call;
  // An answer that is not a boolean is an error and is not read as "no reset pending".
  if (!answer.isBool()) failWith("Installation state unavailable");
  co_return MacosInstallationGuard(std::move(authChannel), answer.asBool());
}

// The coroutine gets the shared flag and the channel as arguments, so it need not reach back into
// the guard after it has been suspended.
Future<void> MacosInstallationGuard::completeReset() { return complete(resetPending_, channel_); }

Future<void> MacosInstallationGuard::complete(std::shared_ptr<bool> resetPending,
                                              MethodChannel channel) {
  Future<Value> call = channel.invoke("completeMacosInstallationReset");
  const Value answer = co_await call;
  // The flag is cleared after a true answer. With any other answer the exception leaves it set,
  // and the reset still counts as pending.
  if (!answer.isBool() || !answer.asBool()) failWith("Installation cleanup incomplete");
  *resetPending = false;
}

RevokedInstallationRecovery::RevokedInstallationRecovery(PreferencesStore& preferences,
                                                         MethodChannel authChannel)
    : preferences_(preferences), channel_(std::move(authChannel)) {}

// Accepts exactly the object request writes: two keys, both strings in the right form. Absent,
// unparsable and malformed text all give nullopt, so a caller that must tell them apart has to
// look at the stored text itself.
std::optional<RevokedInstallationRecovery::Intent> RevokedInstallationRecovery::parseIntent(
    const std::optional<QString>& stored) {
  if (!stored) return std::nullopt;
  Value value;
  try {
    value = parseJson(stored->toStdString());
  } catch (...) {
    return std::nullopt;
  }
  if (!value.isMap() || value.asMap().size() != 2) return std::nullopt;
  const auto previousId = textOf(value.asMap().find("previousId"));
  const auto marker = textOf(value.asMap().find("marker"));
  if (!previousId || !marker || !isInstallationId(*previousId) || !isMarker(*marker)) {
    return std::nullopt;
  }
  return Intent{*previousId, *marker};
}

Future<std::optional<RevokedInstallationRecovery::Intent>>
RevokedInstallationRecovery::pendingIntent() {
  Future<std::optional<QString>> read = preferences_.getString(QString::fromLatin1(kIntentKey));
  const std::optional<QString> stored = co_await read;
  co_return parseIntent(stored);
}

Future<bool> RevokedInstallationRecovery::isPending() {
  Future<std::optional<Intent>> intent = pendingIntent();
  co_return (co_await intent).has_value();
}

Future<void> RevokedInstallationRecovery::request() {
  Future<std::optional<Intent>> pending = pendingIntent();
  const auto pendingStored = co_await pending;
  // A valid intent is kept, so repeated requests hold on to the same marker and previous id.
  // Stored text that does not parse counts as none and is overwritten below.
  if (pendingStored.has_value()) co_return;
  Future<std::optional<QString>> read =
      preferences_.getString(QString::fromLatin1(kInstallationIdKey));
  const std::optional<QString> installationId = co_await read;
  if (!installationId || !isInstallationId(*installationId)) {
    failWith("Installation identity unavailable");
  }
  // 32 random bytes become 64 hex digits, the length isMarker demands.
  const QString marker = QString::fromStdString(hexEncode(secureRandomBytes(32)));
  const Value intent =
      ValueMap{{"previousId", installationId->toStdString()}, {"marker", marker.toStdString()}};
  Future<bool> saved = preferences_.setString(QString::fromLatin1(kIntentKey),
                                              QString::fromStdString(writeJson(intent)));
  const bool savedDone = co_await saved;
  // Without a saved intent completeAfterSignOut would find nothing to do, so a failed write is
  // reported to the caller.
  if (!savedDone) failWith("Installation recovery unavailable");
}

Future<void> RevokedInstallationRecovery::completeAfterSignOut() {
  // Reads the raw text and not pendingIntent, which gives nullopt both for no intent and for a
  // damaged one. Here the first means there is nothing to do and the second is an error.
  Future<std::optional<QString>> read = preferences_.getString(QString::fromLatin1(kIntentKey));
  const std::optional<QString> stored = co_await read;
  if (!stored) co_return;
  const std::optional<Intent> intent = parseIntent(stored);
  if (!intent) failWith("Installation recovery invalid");

  Value arguments = ValueMap{{"previousId", intent->previousId.toStdString()},
                             {"marker", intent->marker.toStdString()}};
  Future<Value> call = channel_.invoke("replaceRevokedAppInstallation", std::move(arguments));
  const Value answer = co_await call;
  const std::optional<QString> newId =
      answer.isMap() ? textOf(answer.asMap().find("installationId")) : std::nullopt;
  const std::optional<QString> marker =
      answer.isMap() ? textOf(answer.asMap().find("marker")) : std::nullopt;
  // The host must return a new, well-formed id and repeat the marker, which ties the answer to
  // this intent. A missing marker compares unequal too, so past this test both optionals hold a
  // value.
  if (!newId || !isInstallationId(*newId) || *newId == intent->previousId ||
      marker != intent->marker) {
    failWith("Installation recovery invalid");
  }
  // The intent goes last: until then the next sign-out repeats the replacement.
  Future<bool> idSaved = preferences_.setString(QString::fromLatin1(kInstallationIdKey), *newId);
  const bool idSavedDone = co_await idSaved;
  if (!idSavedDone) failWith("Installation recovery unavailable");
  Future<bool> markerSaved = preferences_.setString(QString::fromLatin1(kMarkerKey), *marker);
  const bool markerSavedDone = co_await markerSaved;
  // A failed write stops here with the intent still stored, so a later call starts again from the
  // same previous id and marker.
  if (!markerSavedDone) failWith("Installation recovery unavailable");
  Future<bool> removed = preferences_.remove(QString::fromLatin1(kIntentKey));
  const bool removedDone = co_await removed;
  if (!removedDone) failWith("Installation recovery unavailable");
}

}  // namespace nuvrel::app
