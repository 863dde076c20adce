/*
 * Builds the Linux extension service from the JSON information file inside the application bundle.
 * The bundle identifier gives the extension's identifier, that gives the file's path, and the
 * version texts found there become the one shipped copy handed to the service. Failures along the
 * way yield empty versions, not errors, and so end as a service with nothing to install.
 */
#include "host/platform/system_extension/system_extension_linux.h"

#include <QFile>

#include "base/failure.h"
#include "base/json.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"

namespace nuvrel::host {
namespace {

// The information file is small; anything larger is not ours.
constexpr qint64 kMaxInfoBytes = 64 * 1024;

// A missing key and a value of another type look the same to the caller: the number 42 gives none,
// the text "42" gives the text.
std::optional<QString> textMember(const Value& info, std::string_view key) {
  const Value* value = info.get(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

}  // namespace

QString shippedExtensionInfoPath(const BundleInfo& bundle, const QString& identifier) {
  return bundle.location + QStringLiteral("/Contents/Library/SystemExtensions/") + identifier +
         QStringLiteral(".systemextension/Contents/Info.json");
}

ShippedExtensionVersions readShippedExtensionVersions(const BundleInfo& bundle,
                                                      const QString& identifier) {
  QFile file(shippedExtensionInfoPath(bundle, identifier));
  if (!file.open(QIODevice::ReadOnly)) return {};
  // One byte past the limit is enough to tell: 65536 bytes are accepted, while 65537 mean the file
  // is too large, without reading the rest.
  const QByteArray bytes = file.read(kMaxInfoBytes + 1);
  if (bytes.size() > kMaxInfoBytes) return {};
  Value info;
  try {
    info = parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (const Failure&) {
    return {};
  }
  return ShippedExtensionVersions{textMember(info, "CFBundleVersion"),
                                  textMember(info, "CFBundleShortVersionString")};
}

std::shared_ptr<SystemExtensionService> makeLinuxSystemExtensionService(
    const BundleInfoSource& bundle) {
  const BundleInfo info = bundle.bundleInfo();
  const QString identifier =
      PacketTunnelEdition::fromBundleIdentifier(info.identifier).providerBundleIdentifier();
  const ShippedExtensionVersions versions = readShippedExtensionVersions(info, identifier);
  std::vector<SystemExtensionProperties> shipped;
  // Without its information file there is no shipped copy, and an activation finds none.
  if (versions.bundleVersion || versions.shortVersion) {
    SystemExtensionProperties copy;
    copy.bundleIdentifier = identifier;
    // One version is enough for a shipped copy; the other is then an empty text.
    copy.bundleVersion = versions.bundleVersion.value_or(QString());
    copy.shortVersion = versions.shortVersion.value_or(QString());
    shipped.push_back(std::move(copy));
  }
  return std::make_shared<SystemExtensionService>(std::move(shipped));
}

}  // namespace nuvrel::host
