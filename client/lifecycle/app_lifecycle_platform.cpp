/*
 * Talks to the host over two channels: a method channel that reads the preferences and saves the
 * status-bar setting, and an event channel whose messages become AppLifecycleEvent values. Replies
 * and events are checked strictly, and one that does not fit the expected shape is turned into a
 * StateError rather than partly used. An event passes through decoding, then the network log, then
 * the listener.
 */
#include "client/lifecycle/app_lifecycle_platform.h"

#include <array>
#include <memory>
#include <string_view>

#include "base/failure.h"

namespace nuvrel::app {
namespace {

// The order must match AppLifecycleEvent, because positions are cast to the enum and back:
// "networkChanged" is at index 4, as is its enumerator. A new event needs its word at the same
// place in this list.
constexpr std::array<std::string_view, 8> kEventWords = {"appResumed",
                                                         "appBackground",
                                                         "systemSleep",
                                                         "systemWake",
                                                         "networkChanged",
                                                         "networkObserved",
                                                         "statusBarConnectRequested",
                                                         "statusBarDisconnectRequested"};

constexpr std::array<std::string_view, 6> kNetworkKinds = {"wifi",  "cellular",    "wired",
                                                           "other", "unavailable", "unknown"};

StateError eventUnavailable() {
  return StateError(QStringLiteral("Lifecycle event is unavailable."));
}

// The two events that may come with a "networkKind" entry; decoding and logging both rely on this
// one test.
bool carriesNetworkKind(AppLifecycleEvent event) {
  return event == AppLifecycleEvent::networkChanged || event == AppLifecycleEvent::networkObserved;
}

// The channel is taken by value so that the coroutine keeps its own copy while it waits and does
// not reach back into the platform object.
Future<AppLifecyclePreferences> readFrom(MethodChannel channel) {
  const Value reply = co_await channel.invoke("readPreferences");
  const StateError unavailable(QStringLiteral("Lifecycle preferences are unavailable."));
  // Exactly three entries, together with the three lookups below, means that an unknown extra key
  // is refused as well as a missing one.
  if (!reply.isMap() || reply.asMap().size() != 3) throw unavailable;
  const auto flag = [&](std::string_view key) {
    const Value* value = reply.get(key);
    if (value == nullptr || !value->isBool()) throw unavailable;
    return value->asBool();
  };
  co_return AppLifecyclePreferences{.launchAtLogin = flag("launchAtLogin"),
                                    .autoConnect = flag("autoConnect"),
                                    .statusBarTraffic = flag("statusBarTraffic")};
}

Future<void> saveTraffic(MethodChannel channel, bool enabled) {
  // The reply is ignored; a failed call reaches the caller through the returned future.
  co_await channel.invoke("setStatusBarTraffic", Value(enabled));
}

}  // namespace

QString nameOf(AppLifecycleEvent event) {
  // at() throws for a value outside the enum instead of reading past the table.
  const std::string_view word = kEventWords.at(static_cast<std::size_t>(event));
  return QString::fromLatin1(word.data(), static_cast<qsizetype>(word.size()));
}

AppLifecycleEvent decodeAppLifecycleEvent(const Value& message) {
  if (!message.isMap()) throw eventUnavailable();
  const Value* word = message.get("event");
  if (word == nullptr || !word->isString()) throw eventUnavailable();
  // Keys other than these two make the message invalid, even when the event word itself is known.
  for (const auto& entry : message.asMap()) {
    if (entry.first != "event" && entry.first != "networkKind") throw eventUnavailable();
  }
  std::optional<AppLifecycleEvent> event;
  for (std::size_t i = 0; i < kEventWords.size(); ++i) {
    if (word->asString() == kEventWords[i]) event = static_cast<AppLifecycleEvent>(i);
  }
  if (!event) throw eventUnavailable();
  // The network kind is optional, but when present it must belong to a network event and be one of
  // the listed words. "appResumed" with "wifi" is refused, while "networkChanged" with no kind is
  // accepted.
  if (message.asMap().contains("networkKind")) {
    const Value* kind = message.get("networkKind");
    if (!carriesNetworkKind(*event) || !kind->isString() ||
        std::find(kNetworkKinds.begin(), kNetworkKinds.end(), kind->asString()) ==
            kNetworkKinds.end()) {
      throw eventUnavailable();
    }
  }
  return *event;
}

// Keeps references to the messenger and the event log, so both must outlive this object.
MethodChannelAppLifecyclePlatform::MethodChannelAppLifecyclePlatform(BinaryMessenger& messenger,
                                                                     ConnectionEvents& events)
    : messenger_(messenger),
      log_(events),
      channel_(messenger, kChannelName),
      eventChannel_(messenger, kEventChannelName) {}

Future<AppLifecyclePreferences> MethodChannelAppLifecyclePlatform::readPreferences() {
  return readFrom(channel_);
}

Future<void> MethodChannelAppLifecyclePlatform::setStatusBarTraffic(bool enabled) {
  return saveTraffic(channel_, enabled);
}

Subscription MethodChannelAppLifecyclePlatform::events(EventCallback onEvent,
                                                       ErrorCallback onError) {
  EventCallbacks callbacks;
  // The callback captures this, so the subscription must be cancelled before the platform is
  // destroyed.
  callbacks.onEvent = [this, onEvent, onError](const Value& message) {
    AppLifecycleEvent event{};
    try {
      // Only decoding is inside the try block: an exception thrown by the listener is not passed
      // to onError as a bad message.
      event = decodeAppLifecycleEvent(message);
    } catch (...) {
      if (onError) onError(std::current_exception());
      return;
    }
    // Logged before the listener runs, so the new network kind comes ahead of whatever the
    // listener records.
    observeNetworkKind(event, message);
    if (onEvent) onEvent(event);
  };
  callbacks.onError = [onError](std::exception_ptr failure) {
    if (onError) onError(std::move(failure));
  };
  return eventChannel_.receiveBroadcastStream(Value(), std::move(callbacks));
}

void MethodChannelAppLifecyclePlatform::observeNetworkKind(AppLifecycleEvent event,
                                                           const Value& message) {
  if (!carriesNetworkKind(event)) return;
  const Value* kind = message.get("networkKind");
  if (kind == nullptr || !kind->isString()) return;
  const QString text = QString::fromStdString(kind->asString());
  // The last kind is shared by all subscriptions, so repeats are dropped across them too: wifi,
  // wifi, cellular gives two records. The first kind is recorded because an empty optional equals
  // no text.
  if (lastNetworkKind_ == text) return;
  lastNetworkKind_ = text;
  // The 0 is a placeholder duration; durationMeasured says that nothing was timed.
  log_.record(DiagnosticStage::kNetwork, QStringLiteral("ok"), 0,
              EventValues{.durationMeasured = false, .networkKind = text});
}

}  // namespace nuvrel::app
