#pragma once

#include <QRegularExpression>

namespace nuvrel::app {

// The id patterns shared by the sign-in records and gateways, compiled once.
// A lower-case UUID of version 1 to 8.
const QRegularExpression& versionedUuidPattern();
// "^[^@\s]+@[^@\s]+$"
const QRegularExpression& emailShapePattern();
// 32 bytes in unpadded base64url.
const QRegularExpression& operationIdPattern();
// An Ed25519 public key in unpadded base64url.
const QRegularExpression& publicKeyPattern();
// An Ed25519 signature in unpadded base64url.
const QRegularExpression& signaturePattern();
// A legal document version ("2026-09-29").
const QRegularExpression& documentVersionPattern();
const QRegularExpression& otpPattern();

}  // namespace nuvrel::app
