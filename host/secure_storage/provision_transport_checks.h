#pragma once

#include <QString>

#include "base/value.h"

namespace nuvrel::host {

// The two fields of a device provision that its transport must be bound to.
struct ProvisionCredential {
  QString credentialKind;
  QString presentedToken;
};

// A VLESS transport with REALITY camouflage: exactly credential, protocol, publicKey,
// serverName and shortId.
bool checkRealityTransport(const ValueMap& transport, const ProvisionCredential& provision);

// A VLESS transport over WebSocket and TLS: exactly kind, version, credential, host,
// serverName, port, path and tls; policyRevision is the routing object's value, or null
// when it has none.
bool checkWebSocketTransport(const ValueMap& transport, const ProvisionCredential& provision,
                             const Value* policyRevision);

// Two or more lower-case labels of 1 to 63 characters, at most 253 bytes, no trailing dot.
bool isValidServerHostname(const QString& text);
// "/" then 1 to 127 of [A-Za-z0-9._~/-], no "//", no "." or ".." segment.
bool isValidTransportPath(const QString& text);

}  // namespace nuvrel::host
