/*
 * Starts a FakeControlPlane and its loopback server together, so a constructed object is already
 * listening and url() can be used at once.
 */
#include "testing/control_plane/in_process_control_plane.h"

#include <QDateTime>

namespace nuvrel::fake {

FakeControlPlane::Options InProcessControlPlane::testOptions() {
  FakeControlPlane::Options options;
  // Whole seconds, so that times written by the fake read back unchanged.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  options.frozenAt = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
  return options;
}

InProcessControlPlane::InProcessControlPlane() : InProcessControlPlane(testOptions()) {}

// plane_ is declared before server_, which refers to it, and so outlives it. The clock is frozen
// only if `options` sets frozenAt, as testOptions() does.
InProcessControlPlane::InProcessControlPlane(FakeControlPlane::Options options,
                                             const std::optional<QSslConfiguration>& tls)
    : plane_(std::move(options)), server_(plane_) {
  // Port 0 lets the system choose; origin() reports the result.
  server_.listenOnLoopback(0, QHostAddress(QHostAddress::LocalHost), tls);
}

QUrl InProcessControlPlane::url(const QString& pathAndQuery) const {
  return origin().resolved(QUrl(pathAndQuery));
}

}  // namespace nuvrel::fake
