/*
 * Answers the preference calls of one channel from two stores: the user defaults, where strings
 * and lists have separate key prefixes, and optional files for the strings of certain keys.
 * handle() refuses unknown methods, decodes the arguments, then takes the file branch if the key
 * belongs there and otherwise works on the defaults. A successful write leaves a key with one kind
 * of value, because the entry of the other kind is removed along with it. Failures thrown on the
 * way become error answers at the end of handle().
 */
#include "embedder/preferences_store_plugin.h"

#include <QRegularExpression>

#include "base/decoding.h"
#include "base/failure.h"
#include "base/json.h"
#include "embedder/method_channel.h"

namespace nuvrel {
namespace {

constexpr const char* kArgumentInvalid = "preferences.argument_invalid";

QString stringKey(const QString& key) {
  return QLatin1String(PreferencesStorePlugin::kKeyPrefix) + key;
}
QString listKey(const QString& key) {
  return QLatin1String(PreferencesStorePlugin::kListKeyPrefix) + key;
}

// Decoding errors are raised as ArgumentError, which handle() answers as a bad argument.
// storedList() uses the same decoder but takes the error as a sign of damaged data.
StrictDecoder argumentDecoder() {
  return StrictDecoder([](const QString& field, const QString& reason) {
    throw ArgumentError(field, reason, kArgumentInvalid);
  });
}

// Built at the first call and static from then on, so the address that keyRule() stores stays
// valid. The first character must be a letter or digit: "a.b" fits, ".a" does not.
const QRegularExpression& keyPattern() {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]*"));
  return pattern;
}

StringRule keyRule() {
  return StringRule{&keyPattern(), 1, PreferencesStorePlugin::kMaxKeyChars, std::nullopt};
}

// The stored text of a key already checked.
std::optional<QString> readString(const UserDefaults& defaults, const QString& key) {
  const QVariant raw = defaults.value(stringKey(key));
  // An invalid variant counts as absent, whereas an empty text is a value and is returned as one.
  if (!raw.isValid()) return std::nullopt;
  return raw.toString();
}

// Pattern and character limits stay open; only the byte limit applies, 4 * 1024 * 1024 = 4194304.
StringRule valueRule() {
  return StringRule{nullptr, std::nullopt, std::nullopt,
                    static_cast<std::size_t>(PreferencesStorePlugin::kMaxValueBytes)};
}

// Syncs before reading the status, so that the answer reflects the attempt to store the change and
// not just the change in memory.
bool saved(UserDefaults& defaults) {
  defaults.sync();
  return defaults.status() == UserDefaults::NoError;
}

std::optional<QStringList> storedList(const UserDefaults& defaults, const QString& key) {
  const QVariant raw = defaults.value(listKey(key));
  if (!raw.isValid()) return std::nullopt;
  try {
    const Value parsed = parseJson(raw.toString().toStdString());
    QStringList out;
    for (const QString& item : argumentDecoder().list(parsed, QStringLiteral("value")).strings())
      out.push_back(item);
    return out;
  } catch (const Failure&) {
    return std::nullopt;  // a damaged entry reads as absent
  }
}

// A string under a key that lives in a file of its own; one stored in the defaults by an
// earlier version moves into the file at its first read.
std::optional<QString> readFileString(UserDefaults& defaults, PreferenceFiles& files,
                                      const QString& key) {
  if (std::optional<QString> stored = files.read(key)) return stored;
  const std::optional<QString> legacy = readString(defaults, key);
  // The entry in the defaults goes only after the file has been written. If the write fails, the
  // old text is still returned and the next read tries the move again.
  if (legacy && files.write(key, *legacy)) {
    defaults.remove(stringKey(key));
    defaults.sync();
  }
  return legacy;
}

// Drops what an earlier version left of `key` in the defaults; writes them only then.
bool dropLegacyString(UserDefaults& defaults, const QString& key) {
  if (!defaults.contains(stringKey(key))) return true;
  defaults.remove(stringKey(key));
  return saved(defaults);
}

void handle(UserDefaults& defaults, PreferenceFiles* files, const MethodCall& call,
            const MethodResult& result) {
  const StrictDecoder decoder = argumentDecoder();
  const std::string& method = call.method;
  const bool withValue = method == "setString" || method == "setStringList";
  // The method is checked before the arguments, so an unknown one is answered as not implemented
  // whatever came with it.
  if (!withValue && method != "getString" && method != "getStringList" && method != "remove") {
    result.notImplemented();
    return;
  }
  try {
    const StrictMap args = decoder.map(call.arguments, QStringLiteral("arguments"));
    if (withValue)
      args.exactKeys({"key", "value"});
    else
      args.exactKeys({"key"});
    const QString key = args.string("key", keyRule());
    if (files != nullptr && files->holds(key)) {
      if (method == "getString") {
        if (defaults.contains(listKey(key))) {
          result.error("preferences.type_mismatch", "The key holds a list.");
          return;
        }
        const std::optional<QString> value = readFileString(defaults, *files, key);
        result.success(value ? Value(value->toStdString()) : Value());
        return;
      }
      if (method == "setString") {
        const QString value = args.string("value", valueRule());
        if (defaults.contains(listKey(key))) {
          defaults.remove(listKey(key));
          defaults.sync();
        }
        const bool written = files->write(key, value);
        // A failed file write skips the drop, so a string still in the defaults is kept. The
        // answer is true only if both steps succeed.
        result.success(written && dropLegacyString(defaults, key));
        return;
      }
      if (method == "remove") {
        const bool removed = files->remove(key);
        defaults.remove(listKey(key));
        // dropLegacyString() stands on the left so that it runs even when the file could not be
        // removed; with `removed` first, && would skip it.
        result.success(dropLegacyString(defaults, key) && removed);
        return;
      }
      // Only the two list methods get here. A key that holds no string lets getStringList fall
      // through to the shared code below, which answers with the stored list or null;
      // setStringList is refused either way.
      if (files->read(key) || defaults.contains(stringKey(key))) {
        result.error("preferences.type_mismatch", "The key holds a string.");
        return;
      }
      if (method == "setStringList") {
        result.error(kArgumentInvalid, "The key holds only strings.");
        return;
      }
    }

    if (method == "getString") {
      if (defaults.contains(listKey(key))) {
        result.error("preferences.type_mismatch", "The key holds a list.");
        return;
      }
      const auto value = readString(defaults, key);
      result.success(value ? Value(value->toStdString()) : Value());
    } else if (method == "getStringList") {
      if (defaults.contains(stringKey(key))) {
        result.error("preferences.type_mismatch", "The key holds a string.");
        return;
      }
      const auto value = storedList(defaults, key);
      // A missing list and a damaged one both answer null, while a stored empty list answers an
      // empty list.
      if (!value) {
        result.success();
        return;
      }
      ValueList items;
      for (const QString& item : *value) items.emplace_back(item.toStdString());
      result.success(Value(std::move(items)));
    } else if (method == "setString") {
      const QString value = args.string("value", valueRule());
      // Removing the list first lets setString change the kind of a key without a type mismatch.
      // The sync in saved() covers both changes.
      defaults.remove(listKey(key));
      defaults.setValue(stringKey(key), value);
      result.success(saved(defaults));
    } else if (method == "setStringList") {
      const StrictList list = args.list("value");
      ValueList items;
      // Counts the UTF-8 bytes of the items without the quotes and commas of the JSON: the items
      // "ab" and "é" count 2 + 2 = 4. A list of exactly the limit passes, and the check comes
      // before the defaults are touched, so a refused list leaves the old value in place.
      qsizetype bytes = 0;
      for (const QString& item : list.strings()) {
        items.emplace_back(item.toStdString());
        bytes += items.back().asString().size();
      }
      if (bytes > PreferencesStorePlugin::kMaxValueBytes)
        throw ArgumentError(QStringLiteral("value"), QStringLiteral("The list is too large."),
                            kArgumentInvalid);
      defaults.remove(stringKey(key));
      defaults.setValue(listKey(key), QString::fromStdString(writeJson(Value(std::move(items)))));
      result.success(saved(defaults));
    } else {
      defaults.remove(stringKey(key));
      defaults.remove(listKey(key));
      result.success(saved(defaults));
    }
  } catch (const ArgumentError& e) {
    result.error(kArgumentInvalid, e.message().toStdString());
  } catch (const Failure& e) {
    // A file that exists but cannot be read ends here, so the caller learns of it instead of
    // getting null.
    result.error("preferences.unavailable", e.message().toStdString());
  }
}

}  // namespace

// Without `files`, handle() skips its file branch and the defaults hold every key.
PreferencesStorePlugin::PreferencesStorePlugin(std::shared_ptr<UserDefaults> defaults,
                                               std::shared_ptr<PreferenceFiles> files)
    : defaults_(std::move(defaults)), files_(std::move(files)) {}

void PreferencesStorePlugin::attach(BinaryMessenger& messenger) {
  // The handler captures the shared pointers and not the plug-in, so both stores stay alive as
  // long as the handler does, even after the plug-in is gone.
  MethodChannel(messenger, kChannel)
      .setMethodCallHandler(
          [defaults = defaults_, files = files_](const MethodCall& call, MethodResult result) {
            handle(*defaults, files.get(), call, result);
          });
}

bool PreferencesStorePlugin::isValidKey(const QString& key) {
  // The length is tested first, so a key of 129 characters is refused without running the pattern.
  return key.size() <= kMaxKeyChars && keyPattern().match(key).hasMatch();
}

// Looks only in the defaults: for a key with a file of its own it finds just a text that has not
// moved there yet. An invalid key gives the same empty result as an absent one.
std::optional<QString> PreferencesStorePlugin::storedString(const UserDefaults& defaults,
                                                            const QString& key) {
  if (!isValidKey(key)) return std::nullopt;
  return readString(defaults, key);
}

}  // namespace nuvrel
