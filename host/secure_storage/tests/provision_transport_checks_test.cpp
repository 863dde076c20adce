/*
 * Checks the rules for the connection settings delivered for two transports, together with the
 * hostname and path rules they involve. Each transport has a builder for a valid map; a case
 * changes one thing in a fresh copy and states whether the check should still pass. The map is
 * judged against the provision credential as well, so a map that is valid by itself is refused
 * when the protocol or the credential differs.
 */
#include "host/secure_storage/provision_transport_checks.h"

#include <gtest/gtest.h>

#include <functional>

namespace nuvrel::host {
namespace {

const char* kToken = "5b1f1d2c-3a4e-4f60-8a7b-9c0d1e2f3a4b";
const char* kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes

// Exactly these five members are expected: one more or one fewer is refused.
ValueMap reality() {
  return {{"credential", kToken},
          {"protocol", "vless_reality"},
          {"publicKey", kKey},
          {"serverName", "edge.example.com"},
          {"shortId", "0a1b"}};
}

// The hostname appears three times, as host, as serverName and inside tls. The builder keeps them
// equal, and changing serverName alone is enough for a refusal.
ValueMap webSocket() {
  return {{"kind", "vless_ws_tls"},
          {"version", 1},
          {"credential", kToken},
          {"host", "ws.example.com"},
          {"serverName", "ws.example.com"},
          {"port", 443},
          {"path", "/ws"},
          {"tls", ValueMap{{"enabled", true}, {"serverName", "ws.example.com"}}}};
}

// The change takes a ValueMap reference, so the generic lambdas in the tables are instantiated for
// that type when they are stored here.
struct Case {
  const char* name;
  std::function<void(ValueMap&)> change;
  bool accepted;
};

TEST(ProvisionTransportChecks, Reality) {
  const ProvisionCredential provision{QStringLiteral("vless_reality"), QString::fromLatin1(kToken)};
  // A shortId must be non-empty lower-case hex of even length: sixteen digits pass, while "abc"
  // fails by its odd count. The public key must be unpadded URL-safe base64, so a trailing pad or
  // the characters + and / are refused.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"sixth member", [](auto& m) { m.set("extra", 1); }, false},
      {"no shortId", [](auto& m) { m.remove("shortId"); }, false},
      {"empty shortId", [](auto& m) { m.set("shortId", ""); }, false},
      {"17-character shortId", [](auto& m) { m.set("shortId", "0123456789abcdef0"); }, false},
      {"16-character shortId", [](auto& m) { m.set("shortId", "0123456789abcdef"); }, true},
      {"odd shortId", [](auto& m) { m.set("shortId", "abc"); }, false},
      {"upper-case shortId", [](auto& m) { m.set("shortId", "0A"); }, false},
      {"padded key", [](auto& m) { m.set("publicKey", std::string(kKey) + "="); }, false},
      {"standard alphabet",
       [](auto& m) { m.set("publicKey", "+AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/"); }, false},
      {"other credential", [](auto& m) { m.set("credential", "x"); }, false},
      {"protocol as number", [](auto& m) { m.set("protocol", 1); }, false},
  };
  for (const auto& c : cases) {
    ValueMap map = reality();
    c.change(map);
    EXPECT_EQ(checkRealityTransport(map, provision), c.accepted) << c.name;
  }
  // The map is the valid one here; the refusal comes from a provision made for the other protocol.
  EXPECT_FALSE(checkRealityTransport(
      reality(), {QStringLiteral("vless_ws_tls"), QString::fromLatin1(kToken)}));
}

TEST(ProvisionTransportChecks, WebSocket) {
  const ProvisionCredential provision{QStringLiteral("vless_ws_tls"), QString::fromLatin1(kToken)};
  // Passed by pointer, so that a missing value can be told from a wrong one. It has to be present
  // and equal to the map's version.
  const Value one(1);
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"port 8443", [](auto& m) { m.set("port", 8443); }, false},
      {"server name differs", [](auto& m) { m.set("serverName", "other.example.com"); }, false},
      {"tls disabled",
       [](auto& m) {
         // Replaces the whole tls map but keeps the right server name, so the disabled flag is the
         // sole difference.
         m.set("tls", ValueMap{{"enabled", false}, {"serverName", "ws.example.com"}});
       },
       false},
      {"third tls member",
       [](auto& m) {
         // Both required members are correct here. The tls map must have exactly two, so an
         // additional one is refused and not ignored.
         m.set("tls",
               ValueMap{{"enabled", true}, {"serverName", "ws.example.com"}, {"alpn", "h2"}});
       },
       false},
      {"version as text", [](auto& m) { m.set("version", "1"); }, false},
      {"bad path", [](auto& m) { m.set("path", "/a//b"); }, false},
  };
  for (const auto& c : cases) {
    ValueMap map = webSocket();
    c.change(map);
    EXPECT_EQ(checkWebSocketTransport(map, provision, &one), c.accepted) << c.name;
  }
  // The map keeps version 1 in these calls, so it is the third argument, first 2 and then null,
  // that gets them refused.
  const Value two(2);
  EXPECT_FALSE(checkWebSocketTransport(webSocket(), provision, &two));
  EXPECT_FALSE(checkWebSocketTransport(webSocket(), provision, nullptr));
  EXPECT_FALSE(checkWebSocketTransport(
      webSocket(), {QStringLiteral("vless_reality"), QString::fromLatin1(kToken)}, &one));
}

TEST(ProvisionTransportChecks, HostnamesAndPaths) {
  // Labels of the greatest length, used to reach the limit for the whole name: three of them,
  // three dots and 61 characters make 253, which passes, and 62 make 254, which does not. A single
  // label, upper case, a label ending in a hyphen and a trailing dot are refused as well.
  const QString label63(63, QLatin1Char('a'));
  const struct {
    QString text;
    bool accepted;
  } hosts[] = {
      {QStringLiteral("a.b.example"), true},
      {QStringLiteral("example"), false},
      {QStringLiteral("Example.com"), false},
      {QStringLiteral("a-.example.com"), false},
      {QStringLiteral("example.com."), false},
      {label63 + QLatin1Char('.') + label63 + QLatin1Char('.') + label63 + QLatin1Char('.') +
           QString(61, QLatin1Char('a')),
       true},
      {label63 + QLatin1Char('.') + label63 + QLatin1Char('.') + label63 + QLatin1Char('.') +
           QString(62, QLatin1Char('a')),
       false},
  };
  for (const auto& c : hosts)
    EXPECT_EQ(isValidServerHostname(c.text), c.accepted) << c.text.toStdString();
  // A path needs a leading slash and no empty segment, so "/" and "/a//b" both fail. A dot inside
  // a name is fine, as in "b.c", but a segment that is just "." or ".." is refused, and so is a
  // space.
  const struct {
    const char* text;
    bool accepted;
  } paths[] = {{"/ws", true},    {"/a/b.c", true},  {"/", false},     {"ws", false},
               {"/a//b", false}, {"/a/./b", false}, {"/a/..", false}, {"/a b", false}};
  for (const auto& c : paths)
    EXPECT_EQ(isValidTransportPath(QString::fromLatin1(c.text)), c.accepted) << c.text;
}

}  // namespace
}  // namespace nuvrel::host
