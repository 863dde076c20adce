#include "client/app/composition_hooks.h"

#include <memory>

#include "client/diagnostics/recorded_failure.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"
#include "packages/tunnel_domain/tunnel_failures.h"

Q_LOGGING_CATEGORY(nuvrelDiagnostics, "nuvrel.diagnostics")

namespace nuvrel::app {
std::function<Subscription(std::function<void()>)> updateRecoveryChanges(
    std::vector<ChangeSource> sources) {
  return [sources = std::move(sources)](std::function<void()> onChange) {
    auto subscriptions = std::make_shared<std::vector<Subscription>>();
    auto open = std::make_shared<bool>(true);
    for (const ChangeSource& source : sources) {
      subscriptions->push_back(source([open, onChange] {
        if (*open) onChange();
      }));
    }
    return Subscription([subscriptions, open] {
      *open = false;
      for (Subscription& subscription : *subscriptions) subscription.cancel();
    });
  };
}

ThrottledDebugPrint::ThrottledDebugPrint(Scheduler& scheduler,
                                         std::function<void(const QString&)> sink)
    : scheduler_(scheduler), sink_(std::move(sink)) {}

void ThrottledDebugPrint::defaultSink(const QString& line) {
  qCDebug(nuvrelDiagnostics).noquote() << line;
}

void ThrottledDebugPrint::print(const QString& line) {
  const Scheduler::Clock::time_point now = scheduler_.now();
  if (printed_ == 0 || now - windowStart_ >= kWindow) {
    windowStart_ = now;
    printed_ = 0;
  }
  if (printed_ >= kBurst) {
    ++dropped_;
    return;
  }
  ++printed_;
  if (dropped_ > 0) {
    sink_(line + QStringLiteral(" dropped=") + QString::number(dropped_));
    dropped_ = 0;
  } else {
    sink_(line);
  }
}

ConnectFailureReporter::ConnectFailureReporter(ConnectionEvents& events, ThrottledDebugPrint& print,
                                               std::function<bool()> diagnosticsVisible)
    : events_(events), print_(print), diagnosticsVisible_(std::move(diagnosticsVisible)) {}

void ConnectFailureReporter::report(ConnectFailureStage stage, const std::exception_ptr& failure) {
  DiagnosticStage logStage = DiagnosticStage::kTunnelStart;
  QString word;
  switch (stage) {
    case ConnectFailureStage::installedStart:
      logStage = DiagnosticStage::kInstalledStart;
      word = QStringLiteral("installed_start");
      break;
    case ConnectFailureStage::prepare:
      logStage = DiagnosticStage::kPrepare;
      word = QStringLiteral("prepare");
      break;
    case ConnectFailureStage::profile:
      logStage = DiagnosticStage::kConfiguration;
      word = QStringLiteral("profile");
      break;
    case ConnectFailureStage::tunnelStart:
      logStage = DiagnosticStage::kTunnelStart;
      word = QStringLiteral("tunnel_start");
      break;
  }
  QString code = QStringLiteral("unknown");
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const TunnelEngineException& error) {
    code = QString::fromStdString(error.code());
  } catch (const NativeConnectionFailure& error) {
    code = QString::fromStdString(error.code());
  } catch (const RecordedFailure& error) {
    // Device and authentication failures.
    code = QString::fromStdString(error.code());
  } catch (...) {
  }
  events_.record(logStage, code, 0, EventValues{.durationMeasured = false});
  const bool visible = diagnosticsVisible_ && diagnosticsVisible_();
  if (const std::optional<QString> line = safeConnectionDiagnostic(visible, code, word)) {
    print_.print(*line);
  }
}

}  // namespace nuvrel::app
