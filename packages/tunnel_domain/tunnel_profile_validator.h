#pragma once

#include <QString>

#include "base/failure.h"
#include "packages/tunnel_domain/tunnel_profile.h"

namespace nuvrel::app {

// A profile that cannot become a configuration the host accepts. The code is the one the
// connection runtime reports; reason() names the rule for tests and never carries a value.
class TunnelProfileInvalid : public Failure {
 public:
  explicit TunnelProfileInvalid(QString reason)
      : Failure("connection.material_invalid", QStringLiteral("The tunnel profile is invalid.")),
        reason_(std::move(reason)) {}

  const QString& reason() const noexcept { return reason_; }

 private:
  QString reason_;
};

// Each rule mirrors a routing-contract rule the host would otherwise reject, so a profile that
// passes renders to a configuration the host accepts with its mode's verdict.
class TunnelProfileValidator {
 public:
  // Throws TunnelProfileInvalid at the first broken rule.
  static void validate(const TunnelProfile& profile, const TunnelCredentials& credentials);

  // At least two lower-case labels, at most 253 bytes.
  static bool isValidServerHostname(const QString& host);
};

}  // namespace nuvrel::app
