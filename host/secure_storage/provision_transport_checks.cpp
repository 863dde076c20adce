/*
 * Checks that the transport map of a device provision has the exact shape of its kind and is bound
 * to that provision's token and credential kind. Both transport checks pin the key set first, then
 * test the members one by one and return false at the first broken rule. Members are read through
 * text and integerEquals, which treat a missing or wrongly typed value as a mismatch.
 */
#include "host/secure_storage/provision_transport_checks.h"

#include <QRegularExpression>
#include <QStringList>
#include <string>

#include "base/decoding.h"
#include "base/encoding.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

// A missing key and a value of another type both give nullopt, so callers need a single test.
std::optional<QString> text(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return toQString(value->asString());
}

bool integerEquals(const ValueMap& map, std::string_view key, std::int64_t expected) {
  const Value* value = map.find(key);
  return value != nullptr && value->isInt() && value->asInt() == expected;
}

}  // namespace

bool isValidServerHostname(const QString& text) {
  // A label starts and ends with a letter or digit and has at most 61 characters between, hence 1
  // + 61 + 1 = 63. The group that ends in a dot must occur at least once, so "localhost" fails and
  // "a.example" passes.
  static const QRegularExpression kHostname = anchoredRegex(QStringLiteral(
      "(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"));
  // The pattern bounds each label but not their number, so the total length needs its own limit.
  return utf8Size(text) <= 253 && matchesPattern(kHostname, text);
}

bool isValidTransportPath(const QString& text) {
  static const QRegularExpression kPath = anchoredRegex(QStringLiteral("/[A-Za-z0-9._~/-]{1,127}"));
  if (!utf8SizeWithin(text, 2, 128) || !matchesPattern(kPath, text)) return false;
  // Must stay ahead of the loop: SkipEmptyParts drops empty segments, so "/a//b" would look like
  // "/a/b" there.
  if (text.contains(QLatin1String("//"))) return false;
  // Whole segments are compared, so "/a/../b" fails while "/a..b" passes.
  for (const QString& segment : text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  }
  return true;
}

bool checkRealityTransport(const ValueMap& transport, const ProvisionCredential& provision) {
  // One to eight pairs of lower-case hex digits, so 2 to 16 digits and an even count: "ab12"
  // passes, "abc" fails.
  static const QRegularExpression kShortId = anchoredRegex(QStringLiteral("(?:[0-9a-f]{2}){1,8}"));
  if (!hasExactKeys(transport, {"credential", "protocol", "publicKey", "serverName", "shortId"})) {
    return false;
  }
  const auto credential = text(transport, "credential");
  if (!credential || *credential != provision.presentedToken) return false;
  const auto protocol = text(transport, "protocol");
  // Tied both to the provision and to the literal, so a provision of another credential kind fails
  // even if the two agree.
  if (!protocol || *protocol != provision.credentialKind ||
      *protocol != QLatin1String("vless_reality")) {
    return false;
  }
  const auto publicKey = text(transport, "publicKey");
  if (!publicKey || !base64UrlDecode(*publicKey, 32)) return false;
  const auto serverName = text(transport, "serverName");
  if (!serverName || !isValidServerHostname(*serverName)) return false;
  const auto shortId = text(transport, "shortId");
  return shortId && matchesPattern(kShortId, *shortId);
}

bool checkWebSocketTransport(const ValueMap& transport, const ProvisionCredential& provision,
                             const Value* policyRevision) {
  if (!hasExactKeys(transport, {"kind", "version", "credential", "host", "serverName", "port",
                                "path", "tls"})) {
    return false;
  }
  const auto kind = text(transport, "kind");
  if (!kind || *kind != QLatin1String("vless_ws_tls")) return false;
  if (!integerEquals(transport, "version", 1)) return false;
  if (provision.credentialKind != QLatin1String("vless_ws_tls")) return false;
  const auto credential = text(transport, "credential");
  if (!credential || *credential != provision.presentedToken) return false;
  const auto host = text(transport, "host");
  if (!host || !isValidServerHostname(*host)) return false;
  const auto serverName = text(transport, "serverName");
  // Since host has passed the hostname check, equality covers serverName, and later the tls map's
  // serverName, without checking them again.
  if (!serverName || *serverName != *host) return false;
  if (!integerEquals(transport, "port", 443)) return false;
  const auto path = text(transport, "path");
  if (!path || !isValidTransportPath(*path)) return false;
  const Value* tls = transport.find("tls");
  if (tls == nullptr || !tls->isMap()) return false;
  const ValueMap& tlsMap = tls->asMap();
  if (!hasExactKeys(tlsMap, {"enabled", "serverName"})) return false;
  const Value* enabled = tlsMap.find("enabled");
  // The exact key check above ensures the key is there, which is why this pointer is used without
  // a null test.
  if (!enabled->isBool() || !enabled->asBool()) return false;
  const auto tlsServerName = text(tlsMap, "serverName");
  if (!tlsServerName || *tlsServerName != *serverName) return false;
  // A routing object without a revision arrives as null and fails, as does any integer other than
  // 1.
  return policyRevision != nullptr && policyRevision->isInt() && policyRevision->asInt() == 1;
}

}  // namespace nuvrel::host
