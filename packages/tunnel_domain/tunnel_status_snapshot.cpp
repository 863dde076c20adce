/*
 * Turns the host's status reply into a typed snapshot. The decoder settles the reply's shape
 * first, throwing on a violation; the fields are then read one by one, and some unusable values
 * are softened instead of refused. The result is a plain value with no tie to the reply.
 */
#include "packages/tunnel_domain/tunnel_status_snapshot.h"

#include <QRegularExpression>

#include "base/decoding.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {

TunnelStatusSnapshot TunnelStatusSnapshot::fromChannel(const Value& reply) {
  // Both details passed by the decoder are dropped, so callers see one failure code whatever was
  // wrong.
  const StrictDecoder decoder([](const QString&, const QString&) {
    throw TunnelEngineException(TunnelFailure{"native.status_failed"});
  });
  const StrictMap map = decoder.map(reply, QStringLiteral("status"));
  map.allowKeys({"status", "isInactive", "engineVersion", "footprintBytes", "trafficAvailable",
                 "engineID", "configurationDigest", "routingMode", "uplinkBytes", "downlinkBytes",
                 "startedAtMilliseconds"});
  // Zero is allowed and there is no upper bound.
  const IntRange counter{0, std::nullopt};
  static const QRegularExpression digest = anchoredRegex(QStringLiteral("[0-9a-f]{64}"));

  TunnelStatusSnapshot snapshot;
  snapshot.status = tunnelStatusFromName(map.string("status")).value_or(TunnelStatus::failed);
  // Without this key the tunnel counts as inactive, whatever the status says.
  snapshot.isInactive = map.optionalBoolean("isInactive").value_or(true);
  snapshot.engineVersion = map.optionalString("engineVersion");
  snapshot.footprintBytes = map.optionalInteger("footprintBytes", counter);
  snapshot.trafficAvailable = map.optionalBoolean("trafficAvailable").value_or(false);
  snapshot.engineId = map.optionalString("engineID");
  // A text of the wrong form leaves the field empty and does not throw.
  if (auto text = map.optionalString("configurationDigest");
      text && digest.match(*text).hasMatch()) {
    snapshot.configurationDigest = text;
  }
  if (auto mode = map.optionalString("routingMode")) {
    snapshot.routingMode = tunnelRoutingModeFromName(*mode);
  }
  snapshot.uplinkBytes = map.optionalInteger("uplinkBytes", counter);
  snapshot.downlinkBytes = map.optionalInteger("downlinkBytes", counter);
  snapshot.startedAtMilliseconds = map.optionalInteger("startedAtMilliseconds", counter);
  return snapshot;
}

}  // namespace nuvrel::app
