/*
 * Finds the network interface that carries public IPv4 traffic and decides whether it is a tunnel.
 * The own tunnel's status is looked at first, then the configured lookup names the interface, then
 * its name and sysfs entries classify it. The default lookup lets the kernel choose a local
 * address for a probe socket and searches the interface list for that address.
 */
#include "host/tunnel_platform/active_tunnel_detector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nuvrel::host {
namespace {

// TEST-NET-1: public address space for routing, and never a real peer.
constexpr char kProbeAddress[] = "192.0.2.1";
constexpr std::uint16_t kProbePort = 53;

// Link types of tun and WireGuard devices (none) and of PPP.
constexpr int kLinkTypeNone = 65534;
constexpr int kLinkTypePpp = 512;

// Closes the descriptor on every return path of the lookup. Copying is deleted because two owners
// would close the same number twice; a failed socket() leaves -1, which is never closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Compares addresses in network byte order, as both sides hold them. If two interfaces share the
// address, the first one listed is returned.
std::optional<QString> interfaceWithAddress(in_addr address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<QString> found;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An entry may come without an address, and the cast below is valid only for AF_INET.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (ipv4->sin_addr.s_addr == address.s_addr) found = QString::fromLocal8Bit(entry->ifa_name);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<QString> SystemActiveTunnelDetector::kernelRouteInterface() {
  const Descriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kProbePort);
  if (::inet_pton(AF_INET, kProbeAddress, &remote.sin_addr) != 1) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return std::nullopt;  // no route: offline
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // A wildcard local address means no source was chosen, so there is no interface to search for.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return std::nullopt;
  }
  return interfaceWithAddress(local.sin_addr);
}

std::vector<QString> SystemActiveTunnelDetector::defaultTunnelPrefixes() {
  return {QStringLiteral("tun"), QStringLiteral("tap"),   QStringLiteral("wg"),
          QStringLiteral("ppp"), QStringLiteral("ipsec"), QStringLiteral("vti"),
          QStringLiteral("xfrm")};
}

bool SystemActiveTunnelDetector::isTunnelInterface(const QString& name) const {
  // A name from the kernel never holds a slash; refusing one keeps the sysfs reads inside
  // the interface's own folder.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
      name == QLatin1String(".")) {
    return false;
  }
  for (const QString& prefix : options_.tunnelPrefixes) {
    // "tun0" matches "tun" without any file being read.
    if (name.startsWith(prefix)) return true;
  }
  const QString folder = options_.sysfsRoot + QStringLiteral("/class/net/") + name;
  QFile type(folder + QStringLiteral("/type"));
  if (type.open(QIODevice::ReadOnly)) {
    bool ok = false;
    // A file holding "65534" answers true here; an unreadable or non-numeric one falls through to
    // the flags check.
    const int linkType = QString::fromLatin1(type.read(32)).trimmed().toInt(&ok);
    if (ok && (linkType == kLinkTypeNone || linkType == kLinkTypePpp)) return true;
  }
  // Catches a renamed tap device, whose link type is that of Ethernet.
  return QFileInfo::exists(folder + QStringLiteral("/tun_flags"));
}

bool SystemActiveTunnelDetector::isOtherTunnelActive(VpnStatus ownStatus) const {
  // While the own tunnel is up or on its way, the tunnel interface is its own.
  if (isActiveStatus(ownStatus)) return false;
  // The lookup is replaceable and may throw; an empty one counts as no interface.
  try {
    const std::optional<QString> name =
        options_.routeInterface ? options_.routeInterface() : std::nullopt;
    return name && isTunnelInterface(*name);
  } catch (...) {
    return false;
  }
}

}  // namespace nuvrel::host
