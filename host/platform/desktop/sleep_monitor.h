#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>

namespace nuvrel::host {

enum class PowerEvent { kWillSleep, kDidWake };

// Tells when the system is about to sleep and when it woke. Main thread.
class SleepMonitor {
 public:
  using Handler = std::function<void(PowerEvent)>;
  virtual ~SleepMonitor() = default;
  // Every later event reaches the handler on the main thread, until stop().
  virtual void start(Handler handler) = 0;
  virtual void stop() = 0;
};

// logind's PrepareForSleep(bool) on the given bus (the system bus in production): true is
// the way down, false the way back. With no bus, or no logind on it, nothing is reported.
class LogindSleepMonitor final : public QObject, public SleepMonitor {
  Q_OBJECT

 public:
  explicit LogindSleepMonitor(QDBusConnection bus);
  ~LogindSleepMonitor() override;

  void start(Handler handler) override;
  void stop() override;
  // Whether the signal is subscribed (false with no bus).
  bool listening() const { return listening_; }

 private Q_SLOTS:
  void prepareForSleep(bool goingDown);

 private:
  QDBusConnection bus_;
  Handler handler_;
  bool listening_ = false;
};

}  // namespace nuvrel::host
