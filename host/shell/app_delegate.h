#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace nuvrel::host {

// The process's answers to the desktop: closing the window keeps the application running,
// and every quit (the menu's Quit, SIGTERM, SIGINT, SIGHUP, the toolkit's own quit as the
// session manager's end of session sends it) passes the termination gate, which lets a
// pending update installation hold it back. One per process; main thread.
class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  enum class Answer { kTerminateNow, kTerminateLater };

  // `terminate` ends the event loop (QCoreApplication::exit(0) unless given).
  explicit AppDelegate(std::function<void()> terminate = {});
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The gate. The first MainAppWindow among the top-level widgets (hidden ones too) gives the
  // update controller; with none, or with nothing pending, deferred or being prepared, the
  // loop ends now. Otherwise the hand-off is posted to the loop and its reply ends the loop
  // or leaves the application running. A quit asked while one is deferred joins it.
  Answer requestTermination();

  // Routes SIGTERM, SIGINT and SIGHUP to the gate: the handler only writes a byte to a pipe,
  // read here on the loop. The earlier dispositions return with the delegate.
  void installSignalHandlers();

 protected:
  // The toolkit's quit event goes to the gate instead of ending the loop directly.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void readSignals();

  std::function<void()> terminate_;
  bool handOffPending_ = false;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
  bool signalsInstalled_ = false;
};

}  // namespace nuvrel::host
