#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "base/value.h"
#include "client/diagnostics/connection_events.h"
#include "embedder/binary_messenger.h"
#include "embedder/event_channel.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// The host's lifecycle preferences.
struct AppLifecyclePreferences {
  bool launchAtLogin = false;
  bool autoConnect = false;
  bool statusBarTraffic = false;

  AppLifecyclePreferences withStatusBarTraffic(bool enabled) const {
    AppLifecyclePreferences copy = *this;
    copy.statusBarTraffic = enabled;
    return copy;
  }
  friend bool operator==(const AppLifecyclePreferences&, const AppLifecyclePreferences&) = default;
};

// The host's lifecycle events, in the order of the event words.
enum class AppLifecycleEvent {
  appResumed,
  appBackground,
  systemSleep,
  systemWake,
  networkChanged,
  networkObserved,
  statusBarConnectRequested,
  statusBarDisconnectRequested,
};

QString nameOf(AppLifecycleEvent event);

// The event of one message of the lifecycle event channel; StateError "Lifecycle event is
// unavailable." for anything but the exact format.
AppLifecycleEvent decodeAppLifecycleEvent(const Value& message);

class AppLifecyclePlatform {
 public:
  using EventCallback = std::function<void(AppLifecycleEvent)>;
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  virtual ~AppLifecyclePlatform() = default;
  virtual Future<AppLifecyclePreferences> readPreferences() = 0;
  virtual Future<void> setStatusBarTraffic(bool enabled) = 0;
  // Every host event, decoded; a message that does not decode is reported to onError and the
  // stream goes on.
  [[nodiscard]] virtual Subscription events(EventCallback onEvent, ErrorCallback onError) = 0;
};

// The client of "com.nuvrel.client/lifecycle" and "com.nuvrel.client/lifecycle-events". The
// status-bar presentation travels on the same method channel (StatusBarPresentationBridge).
class MethodChannelAppLifecyclePlatform final : public AppLifecyclePlatform {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/lifecycle";
  static constexpr const char* kEventChannelName = "com.nuvrel.client/lifecycle-events";

  MethodChannelAppLifecyclePlatform(BinaryMessenger& messenger, ConnectionEvents& events);

  Future<AppLifecyclePreferences> readPreferences() override;
  Future<void> setStatusBarTraffic(bool enabled) override;
  Subscription events(EventCallback onEvent, ErrorCallback onError) override;

  BinaryMessenger& messenger() const { return messenger_; }
  const MethodChannel& channel() const { return channel_; }

 private:
  // Records a network kind in the event log when it differs from the last one recorded.
  void observeNetworkKind(AppLifecycleEvent event, const Value& message);

  BinaryMessenger& messenger_;
  ConnectionEvents& log_;
  MethodChannel channel_;
  EventChannel eventChannel_;
  std::optional<QString> lastNetworkKind_;
};

}  // namespace nuvrel::app
