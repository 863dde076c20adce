#pragma once

#include <QSslConfiguration>
#include <QUrl>
#include <optional>

#include "testing/control_plane/control_plane_server.h"
#include "testing/control_plane/fake_control_plane.h"

namespace nuvrel::fake {

// The fake control plane started in the test's own process on a free loopback port, for
// integration tests that speak real HTTP to it. Its clock is frozen at construction and moves
// only through plane().advanceClock(). Lives on the thread that runs the event loop.
class InProcessControlPlane {
 public:
  InProcessControlPlane();
  // With a TLS configuration (a test certificate's server configuration) it speaks HTTPS.
  explicit InProcessControlPlane(FakeControlPlane::Options options,
                                 const std::optional<QSslConfiguration>& tls = std::nullopt);

  FakeControlPlane& plane() { return plane_; }
  ControlPlaneServer& server() { return server_; }
  // "http://127.0.0.1:PORT", or "https://" with TLS.
  QUrl origin() const { return server_.origin(); }
  // The origin with the path, e.g. url("/v2/nodes/public?platform=macos").
  QUrl url(const QString& pathAndQuery) const;

  static FakeControlPlane::Options testOptions();

 private:
  FakeControlPlane plane_;
  ControlPlaneServer server_;
};

}  // namespace nuvrel::fake
