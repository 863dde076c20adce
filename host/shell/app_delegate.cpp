/*
 * Turns termination signals and the toolkit's quit event into calls of requestTermination(), which
 * either ends the event loop at once or waits for the update hand-off's reply. A signal goes from
 * the handler through a pipe to readSignals() on the loop, so no Qt code runs in signal context.
 * The pipe and the saved dispositions are process globals: one delegate at a time can hold them,
 * and its destructor gives them back in reverse order of installation.
 */
#include "host/shell/app_delegate.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <array>
#include <cerrno>
#include <csignal>

#include "host/shell/main_app_window.h"
#include "host/shell/termination_hand_off.h"

namespace nuvrel::host {
namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, so plain globals: the handler may touch nothing else.
int signalPipe[2] = {-1, -1};
struct sigaction previousActions[kSignals.size()];

void onSignal(int) {
  // write() may change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up; the byte may be dropped.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

MainAppWindow* firstMainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<MainAppWindow*>(widget)) return window;
  }
  return nullptr;
}

}  // namespace

AppDelegate::AppDelegate(std::function<void()> terminate)
    : terminate_(terminate ? std::move(terminate) : [] { QCoreApplication::exit(0); }) {
  // The menu-bar item keeps the application; closing the window only hides it.
  QApplication::setQuitOnLastWindowClosed(false);
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // Returning true swallows the quit event, so the loop ends through terminate_ alone. Quit events
  // for other objects pass.
  if (event->type() != QEvent::Quit || watched != QCoreApplication::instance()) return false;
  requestTermination();
  return true;
}

AppDelegate::~AppDelegate() {
  if (!signalsInstalled_) return;
  // Dispositions return before the pipe closes, since a handler left installed would write to a
  // closed or reused descriptor. The notifier goes before the descriptor it watches.
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &previousActions[i], nullptr);
  signalNotifier_.reset();
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

AppDelegate::Answer AppDelegate::requestTermination() {
  MainAppWindow* window = firstMainWindow();
  const std::shared_ptr<TerminationHandOff> handOff =
      window ? window->terminationHandOff() : nullptr;
  if (!handOff) {
    terminate_();
    return Answer::kTerminateNow;
  }
  if (handOffPending_) return Answer::kTerminateLater;
  if (!handOff->hasDeferredInstallation() && !handOff->preparingInstallation() &&
      !handOff->pendingInstallation()) {
    terminate_();
    return Answer::kTerminateNow;
  }
  // Set before posting, so a second quit arriving before the lambda runs posts nothing. The reply
  // clears it, so a quit after a refusal asks again.
  handOffPending_ = true;
  const QPointer<AppDelegate> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, handOff] {
        handOff->prepareForTermination([self](TerminationHandOff::Reply reply) {
          if (!self) return;
          self->handOffPending_ = false;
          if (reply == TerminationHandOff::Reply::kTerminate) self->terminate_();
        });
      },
      Qt::QueuedConnection);
  return Answer::kTerminateLater;
}

void AppDelegate::installSignalHandlers() {
  if (signalsInstalled_ || signalPipe[0] >= 0) return;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The pipe and its reader exist before the first handler is installed, so an immediate signal
  // has somewhere to go.
  signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  connect(signalNotifier_.get(), &QSocketNotifier::activated, this, &AppDelegate::readSignals);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &action, &previousActions[i]);
  signalsInstalled_ = true;
}

void AppDelegate::readSignals() {
  std::array<char, 64> drained{};
  // The read end doesn't block, so an empty pipe ends the loop with -1. Three signals waiting
  // together become one request.
  while (::read(signalPipe[0], drained.data(), drained.size()) > 0) {
  }
  requestTermination();
}

}  // namespace nuvrel::host
