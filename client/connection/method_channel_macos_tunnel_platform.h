/*
 * Declares the macOS implementation of TunnelPlatform, which reaches the host through a
 * BinaryMessenger. Requests go out over two MethodChannels, while messages of the EventChannel
 * arrive in onEvent as raw Values. A BroadcastStream of typed TunnelEvents sits beside them for
 * subscribers. The scheduler and the event log are held by reference, so both must outlive the
 * object.
 */
#pragma once

#include <chrono>
#include <optional>

#include "base/async/broadcast_stream.h"
#include "base/async/scheduler.h"
#include "client/connection/tunnel_platform.h"
#include "client/diagnostics/connection_events.h"
#include "embedder/binary_messenger.h"
#include "embedder/event_channel.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// The tunnel operations as calls of "com.nuvrel.client/tunnel", its event stream
// "com.nuvrel.client/tunnel-events" and the recovery store "com.nuvrel.client/recovery".
class MethodChannelMacOsTunnelPlatform final : public TunnelPlatform {
 public:
  static constexpr const char* kChannel = "com.nuvrel.client/tunnel";
  static constexpr const char* kEventChannel = "com.nuvrel.client/tunnel-events";
  static constexpr const char* kRecoveryChannel = "com.nuvrel.client/recovery";

  // Limits in milliseconds, spread widely by operation: opening the settings gets 2 s, while an
  // installation gets 60 s.
  static constexpr std::chrono::milliseconds kOpenSettingsLimit{2000};
  static constexpr std::chrono::milliseconds kReadLimit{3000};
  static constexpr std::chrono::milliseconds kInstallLimit{60000};
  static constexpr std::chrono::milliseconds kStartLimit{40000};
  static constexpr std::chrono::milliseconds kStopLimit{5000};

  explicit MethodChannelMacOsTunnelPlatform(
      BinaryMessenger& messenger, Scheduler& scheduler = Scheduler::defaultScheduler(),
      ConnectionEvents& events = ConnectionEvents::instance());

  Future<QString> installExtension() override;
  Future<SystemExtensionStatus> readExtensionStatus() override;
  Future<void> openExtensionSettings() override;
  Future<TunnelStatusSnapshot> readStatus() override;
  Future<QString> readDiagnosticStatus() override;
  Future<void> startTunnel(QString configJson) override;
  Future<void> stop() override;
  Subscription events(EventCallback onEvent) override;
  Future<std::optional<QString>> readRecoveryMetadata() override;
  Future<void> markManualStop() override;

  // The event as the host must send it: exactly "status" and "osStatus", both status names.
  static std::optional<TunnelEvent> eventFromChannel(const Value& event);

 private:
  void onEvent(const Value& event);

  MethodChannel channel_;
  EventChannel eventChannel_;
  MethodChannel recovery_;
  // Not owned; the defaults of the constructor are process-wide instances, and a caller that
  // passes its own must keep them alive.
  Scheduler& scheduler_;
  ConnectionEvents& log_;
  BroadcastStream<TunnelEvent> stream_;
  // Declared last and therefore destroyed first, so the host subscription ends while the stream,
  // the log and the channels still exist.
  Subscription hostEvents_;
};

}  // namespace nuvrel::app
