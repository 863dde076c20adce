// A generic Qt plug-in that the performance harness loads into the program under test
// (QT_QPA_GENERIC_PLUGINS=nuvrelprobe), so that the host executable and the reference window
// are measured the same way without either knowing of it. It watches the main thread's events
// and prints "probe <name> <value>" lines on stderr:
// - first-paint-ns: the wall clock (CLOCK_REALTIME, ns) when a top-level window first paints;
// - rss-kib: resident memory at NUVREL_PROBE_RSS_AT_MS, and heap-in-use-kib: the bytes malloc
//   has handed out and not had back then (live heap, without what it keeps after a free);
// - timer-wakeups: timer events delivered on the main thread between NUVREL_PROBE_IDLE_FROM_MS
//   and NUVREL_PROBE_IDLE_TO_MS, with every top-level window hidden from NUVREL_PROBE_HIDE_AT_MS;
// - timer-targets: the classes those timer events went to;
// - timer <ms> <target> [interval]: each of those events as it comes, with NUVREL_PROBE_TRACE=1.
// NUVREL_PROBE_MODE=startup quits after the first paint; steady quits after the idle window.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QGenericPlugin>
#include <QMap>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace {

long long realtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

long long residentKib() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  if (fields.size() < 2) return -1;
  return fields[1].toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
}

int envMs(const char* name, int fallback) {
  bool ok = false;
  const int value = qEnvironmentVariableIntValue(name, &ok);
  return ok ? value : fallback;
}

class Probe : public QObject {
 public:
  Probe() {
    const bool steady = qgetenv("NUVREL_PROBE_MODE") == "steady";
    qApp->installEventFilter(this);
    if (!steady) return;
    // The probe's own timers are named, so that the count leaves them out.
    at(rss_, envMs("NUVREL_PROBE_RSS_AT_MS", 3000), [] {
      std::fprintf(stderr, "probe rss-kib %lld\n", residentKib());
      const struct mallinfo2 heap = mallinfo2();
      std::fprintf(stderr, "probe heap-in-use-kib %zu\n", (heap.uordblks + heap.hblkhd) / 1024);
    });
    at(hide_, envMs("NUVREL_PROBE_HIDE_AT_MS", 3500), [] {
      for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
    });
    at(from_, envMs("NUVREL_PROBE_IDLE_FROM_MS", 4000), [this] { counting_ = true; });
    at(to_, envMs("NUVREL_PROBE_IDLE_TO_MS", 9000), [this] {
      counting_ = false;
      std::fprintf(stderr, "probe timer-wakeups %d\n", wakeups_);
      QString targets;
      for (auto it = targets_.cbegin(); it != targets_.cend(); ++it)
        targets += QStringLiteral("%1:%2 ").arg(it.key()).arg(it.value());
      std::fprintf(stderr, "probe timer-targets %s\n", qPrintable(targets.trimmed()));
      std::fflush(stderr);
      ::_exit(0);
    });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Paint:
        if (!painted_ && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
          painted_ = true;
          // The frame is on screen once the repaint that delivers this event returns.
          QMetaObject::invokeMethod(
              qApp,
              [] {
                std::fprintf(stderr, "probe first-paint-ns %lld\n", realtimeNs());
                std::fflush(stderr);
                if (qgetenv("NUVREL_PROBE_MODE") != "steady") ::_exit(0);
              },
              Qt::QueuedConnection);
        }
        break;
      case QEvent::Timer:
        if (counting_ && watched->objectName() != QLatin1String(kOwn)) {
          ++wakeups_;
          // The timer's class and its owner's, which name the code that woke up.
          QString target = QString::fromLatin1(watched->metaObject()->className());
          if (const QObject* owner = watched->parent()) {
            target += QLatin1Char('/') + QString::fromLatin1(owner->metaObject()->className());
            if (!owner->objectName().isEmpty()) target += QLatin1Char('#') + owner->objectName();
          }
          ++targets_[target];
          if (trace_) {
            const auto* timer = qobject_cast<const QTimer*>(watched);
            std::fprintf(stderr, "probe timer %lld %s %d\n", (realtimeNs() - startNs_) / 1'000'000,
                         qPrintable(target), timer ? timer->interval() : -1);
          }
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static constexpr const char* kOwn = "nuvrelProbe";

  template <typename F>
  void at(QTimer& timer, int ms, F work) {
    timer.setObjectName(QLatin1String(kOwn));
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, qApp, work);
    timer.start(ms);
  }

  QTimer rss_, hide_, from_, to_;
  const bool trace_ = qgetenv("NUVREL_PROBE_TRACE") == "1";
  const long long startNs_ = realtimeNs();
  bool painted_ = false;
  bool counting_ = false;
  int wakeups_ = 0;
  QMap<QString, int> targets_;
};

}  // namespace

class NuvrelProbePlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "probe.json")

 public:
  QObject* create(const QString& name, const QString&) override {
    if (name.compare(QLatin1String("nuvrelprobe"), Qt::CaseInsensitive) != 0) return nullptr;
    return new Probe;
  }
};

#include "probe_plugin.moc"
