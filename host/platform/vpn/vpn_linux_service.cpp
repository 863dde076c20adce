/*
 * Assembles the Linux VPN service and finds the interface of the IPv4 default route. The route
 * lookup is passed to the service as a function, so the table is read anew at each query. The
 * journal and the traffic meter are shared between the extension and the returned parts.
 */
#include "host/platform/vpn/vpn_linux_service.h"

#include <QDateTime>
#include <QFile>

namespace nuvrel::host {

std::optional<QString> linuxPrimaryIpv4Interface() {
  QFile routes(QStringLiteral("/proc/net/route"));
  if (!routes.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  routes.readLine();  // header
  std::optional<QString> best;
  std::uint64_t bestMetric = UINT64_MAX;
  while (!routes.atEnd()) {
    const QList<QByteArray> fields = routes.readLine().simplified().split(' ');
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
    bool ok = false;
    const std::uint64_t metric = fields[6].toULongLong(&ok);
    // The lowest metric wins, and on a tie the earlier line stays. With wlan0 at 600 and eth0 at
    // 100, eth0 is returned in whichever order they are listed.
    if (ok && metric < bestMetric) {
      bestMetric = metric;
      best = QString::fromLatin1(fields[0]);
    }
  }
  return best;
}

LinuxVpnServiceParts makeLinuxVpnService(const QString& preferencesDirectory,
                                         std::shared_ptr<Keychain> keychain,
                                         const std::optional<QString>& bundleIdentifier) {
  PacketTunnelExtension::Options extension;
  extension.keychain = std::move(keychain);
  extension.edition = PacketTunnelEdition::fromBundleIdentifier(bundleIdentifier);
  extension.lockPath = packetTunnelEnvironmentLockPath();
  extension.clockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  extension.journal = std::make_shared<PacketTunnelJournal>(extension.clockMs);
  extension.traffic = std::make_shared<PacketTunnelTrafficMeter>();
  // Both pointers are copied here because extension is moved into the factory below and must not
  // be read after that.
  LinuxVpnServiceParts parts{nullptr, extension.journal, extension.traffic};
  VpnService::Options options;
  options.storeDirectory = preferencesDirectory;
  options.providerFactory = PacketTunnelExtension::factory(std::move(extension));
  options.primaryInterface = &linuxPrimaryIpv4Interface;
  parts.service = VpnService::create(std::move(options));
  return parts;
}

}  // namespace nuvrel::host
