#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/value.h"
#include "client/diagnostics/diagnostic_context.h"

namespace nuvrel::app {

class ConnectionEvents;

// A connection status as the check and the report see it; the names are the event values.
enum class ConnectionCheckStatus {
  kDisconnected,
  kConnecting,
  kConnected,
  kReconnecting,
  kDisconnecting,
  kFailed,
  kUnknown,
};

QString connectionCheckStatusName(ConnectionCheckStatus status);
// The status of that name; any other name is kUnknown.
ConnectionCheckStatus connectionCheckStatusFromName(const QString& name);

struct ConnectionCheckSnapshot {
  ConnectionCheckStatus osStatus = ConnectionCheckStatus::kUnknown;
  ConnectionCheckStatus appStatus = ConnectionCheckStatus::kUnknown;
  // The extension's journal shows a live, connected session while the OS reports connected.
  bool providerLive = false;

  friend bool operator==(const ConnectionCheckSnapshot&, const ConnectionCheckSnapshot&) = default;
};

// Every input is optional; a missing one reads as unknown (contexts: not read at all).
struct ConnectionCheckSnapshotInputs {
  std::function<Future<ConnectionCheckStatus>()> appStatus;
  std::function<Future<ConnectionCheckStatus>()> osStatus;
  std::function<Future<Value>()> providerJournal;
  // A context is observed when its `known` flag is set.
  std::function<Future<DiagnosticContext>()> selectedContext;
  std::function<Future<DiagnosticContext>()> appliedContext;
  // Default: ConnectionEvents::instance().
  ConnectionEvents* events = nullptr;
};

// A quick, bounded look at the connection from the app, the OS, the extension's journal and
// the two contexts. Each of the five reads is limited on its own and records one event; no
// failure escapes.
class ConnectionCheckSnapshotReader {
 public:
  static constexpr std::chrono::milliseconds kReadLimit{2000};

  explicit ConnectionCheckSnapshotReader(ConnectionCheckSnapshotInputs inputs = {});

  // `journal` is the extension snapshot the caller has already asked for. Joins the attempt
  // in force, else runs as a new attempt of action "export" (operation "diagnosticExport")
  // or "check".
  Future<ConnectionCheckSnapshot> read(std::optional<Future<Value>> journal = std::nullopt,
                                       QString operation = QStringLiteral("manualCheck"));

 private:
  std::shared_ptr<const ConnectionCheckSnapshotInputs> inputs_;
};

}  // namespace nuvrel::app
