// Fills both host journals of a data home to their caps, written by the journals' own code, for
// the performance harness's full-store rows:
//   nuvrel_full_host_journals <data home>
// - the update journal ("journal.json"): update events recorded through the update journal,
//   repeated over the last days up to its event and byte caps, trimmed by a last real record;
// - the extension journal's cache ("snapshot.json"): an extension journal at its event cap,
//   read once through the host's transport, which stores the snapshot in its cache file.
// Prints the two files' paths and sizes.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <cstdio>
#include <memory>

#include "base/async/scheduler.h"
#include "base/async/serial_work_queue.h"
#include "base/encoding.h"
#include "base/json.h"
#include "host/diagnostics/macos_diagnostics_journal_transport.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/update_diagnostics_journal.h"
#include "host/platform/process/clock.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_journal.h"
#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {
namespace {

constexpr std::int64_t kSpreadMs = 5LL * 24 * 3600 * 1000;

QString fillUpdateJournal(const QString& dataHome, const std::shared_ptr<const WallClock>& clock) {
  const std::optional<QString> identifier = QString::fromLatin1(kProductionBundleIdentifierBase);
  NativeDiagnosticsJournal::Options options;
  options.directory = UpdateDiagnosticsJournal::directory(identifier, dataHome);
  options.clock = clock;
  auto engine = std::make_shared<NativeDiagnosticsJournal>(std::move(options));
  UpdateDiagnosticsJournal journal(engine, QStringLiteral("122"),
                                   QString::fromStdString(randomUuidV4()));
  // What a start and a few updates record.
  journal.record(QStringLiteral("appStarted"));
  journal.record(QStringLiteral("recoveryContextMismatch"));
  journal.record(QStringLiteral("appUpdate"), QStringLiteral("121"), QStringLiteral("122"));
  journal.record(QStringLiteral("updateIneligible"), std::nullopt, QStringLiteral("123"));

  // The same events again, older, until a cap is reached.
  const NativeDiagnosticsJournal::State recorded =
      engine->queue().runAndWait([&] { return engine->loadState(); });
  NativeDiagnosticsJournal::State state = recorded;
  state.events.clear();
  const std::int64_t now = clock->now().toMSecsSinceEpoch();
  const std::size_t count = NativeDiagnosticsJournal::kMaxEvents;
  for (std::size_t n = 0; n < count; ++n) {
    Value event = recorded.events[n % recorded.events.size()];
    event.asMap().set(
        "time", now - kSpreadMs +
                    static_cast<std::int64_t>(n) * (kSpreadMs / static_cast<std::int64_t>(count)));
    event.asMap().set("sequence", static_cast<std::int64_t>(n));
    state.events.push_back(std::move(event));
  }
  state.nextSequence = static_cast<std::int64_t>(count);
  // Over the byte cap the save refuses; the next record trims it down.
  while (!engine->queue().runAndWait([&] { return engine->save(state); })) {
    state.events.erase(state.events.begin(), state.events.begin() + 5);
  }
  journal.record(QStringLiteral("appStarted"));
  return QDir(*UpdateDiagnosticsJournal::directory(identifier, dataHome))
      .filePath(QString::fromLatin1(NativeDiagnosticsJournal::kFileName));
}

// The extension's journal after many sessions: starts, route changes and stops.
std::shared_ptr<PacketTunnelJournal> fullExtensionJournal(std::int64_t now) {
  auto at = std::make_shared<std::int64_t>(now - kSpreadMs);
  auto journal = std::make_shared<PacketTunnelJournal>([at] { return *at; });
  const std::size_t count = PacketTunnelJournal::kMaxEvents + 10;
  for (std::size_t n = 0; n < count; n += 3) {
    *at = now - kSpreadMs +
          static_cast<std::int64_t>(n) * (kSpreadMs / static_cast<std::int64_t>(count));
    const std::string session = randomUuidV4();
    journal->record("tunnelStart", "ok",
                    ValueMap{{"reason", "materialValidated"},
                             {"outcome", "succeeded"},
                             {"status", "connected"},
                             {"sessionId", session},
                             {"mode", "ai"},
                             {"attemptId", randomUuidV4()}},
                    412, true);
    journal->record("configuration", "ok",
                    ValueMap{{"reason", "configurationValidated"},
                             {"outcome", "succeeded"},
                             {"sessionId", session},
                             {"mode", "ai"}});
    journal->record("provider", "ok",
                    ValueMap{{"reason", "userInitiated"},
                             {"outcome", "observed"},
                             {"status", "disconnected"},
                             {"sessionId", session}});
    journal->setActiveSession(ValueMap{{"sessionId", session},
                                       {"startedAt", *at},
                                       {"status", "disconnected"},
                                       {"terminalObserved", true},
                                       {"lastObservedAt", *at},
                                       {"mode", "ai"}});
  }
  *at = now;
  return journal;
}

QString fillExtensionCache(const QString& dataHome, const std::shared_ptr<const WallClock>& clock) {
  const std::optional<QString> identifier = QString::fromLatin1(kProductionBundleIdentifierBase);
  const std::shared_ptr<PacketTunnelJournal> extension =
      fullExtensionJournal(clock->now().toMSecsSinceEpoch());
  MacOSDiagnosticsJournalTransport::Options options;
  options.cacheDirectory = MacOSDiagnosticsJournalTransport::cacheDirectory(identifier, dataHome);
  options.observing = false;
  options.clock = clock;
  options.scheduler = &Scheduler::defaultScheduler();
  // The running tunnel answers the read message as the extension does.
  options.resolve = [extension](auto answer) {
    answer(NativeDiagnosticsTransport::Sender([extension](Bytes, auto reply) {
      const std::string text = writeJson(extension->snapshot(), JsonStyle::SortedKeys);
      reply(Bytes(text.begin(), text.end()));
    }));
  };
  auto transport = MacOSDiagnosticsJournalTransport::create(std::move(options));
  bool done = false;
  transport->read([&done](const ValueMap&) { done = true; });
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    transport->waitUntilIdle();
  }
  transport->shutdown();
  return QDir(*MacOSDiagnosticsJournalTransport::cacheDirectory(identifier, dataHome))
      .filePath(QStringLiteral("snapshot.json"));
}

}  // namespace
}  // namespace nuvrel::host

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: nuvrel_full_host_journals <data home>\n");
    return 2;
  }
  const QString dataHome = QString::fromLocal8Bit(argv[1]);
  const auto clock = std::make_shared<nuvrel::host::SystemWallClock>();
  for (const QString& path : {nuvrel::host::fillUpdateJournal(dataHome, clock),
                              nuvrel::host::fillExtensionCache(dataHome, clock)}) {
    std::printf("%s %lld\n", qPrintable(path), static_cast<long long>(QFileInfo(path).size()));
  }
  return 0;
}
