/*
 * Defines the shared pattern accessors through one macro, which is undefined again at the end so
 * that it stays local.
 */
#include "client/auth/auth_patterns.h"

#include "base/decoding.h"

namespace nuvrel::app {

// The function-local static is built on the first call, once even with several threads, so the
// returned reference stays valid for later callers.
#define NUVREL_PATTERN(name, text)                                                 \
  const QRegularExpression& name() {                                               \
    static const QRegularExpression pattern = anchoredRegex(QStringLiteral(text)); \
    return pattern;                                                                \
  }

NUVREL_PATTERN(versionedUuidPattern,
               "[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
NUVREL_PATTERN(emailShapePattern, "[^@\\s]+@[^@\\s]+")
NUVREL_PATTERN(operationIdPattern, "[A-Za-z0-9_-]{43}")
NUVREL_PATTERN(publicKeyPattern, "[A-Za-z0-9_-]{43}")
NUVREL_PATTERN(signaturePattern, "[A-Za-z0-9_-]{86}")
NUVREL_PATTERN(documentVersionPattern, "[a-z0-9][a-z0-9._-]{0,63}")
NUVREL_PATTERN(otpPattern, "[0-9]{6}")

#undef NUVREL_PATTERN

}  // namespace nuvrel::app
