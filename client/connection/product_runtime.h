#pragma once

#include <QString>
#include <functional>

#include "base/async/future.h"
#include "base/failure.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

// The build's product runtime configuration.
struct ProductRuntimeConfiguration {
  QString dohResolver;
  QString serviceTenantId;
  friend bool operator==(const ProductRuntimeConfiguration&,
                         const ProductRuntimeConfiguration&) = default;
};

// Installation preparation first; the secure sign-out restore and then, unless a sign-out is
// busy, the start-up safety restore; when the preparation fails, only the safety restore.
// Never fails.
Future<void> restoreRuntime(std::function<Future<void>()> installationPreparation,
                            std::function<Future<void>()> secureSignOutRestore,
                            std::function<Future<void>()> startupSafetyRestore,
                            std::function<bool()> signOutBusy);

// Whether a resolver is an absolute https address with a host and nothing else that could
// change where it points (user info, query, fragment, white space).
bool isValidDohResolver(const QString& resolver);

// Checks the configuration, then builds with `configured`; its format, argument and
// authentication failures become the matching ProductRuntimeFailure. Other failures pass.
template <class R>
R initializeProductRuntime(const ProductRuntimeConfiguration& configuration,
                           const std::function<R(const ProductRuntimeConfiguration&)>& configured,
                           const std::function<R(ProductRuntimeFailure)>& failure) {
  if (configuration.dohResolver.trimmed().isEmpty() ||
      configuration.serviceTenantId.trimmed().isEmpty()) {
    return failure(ProductRuntimeFailure::missing);
  }
  if (!isValidDohResolver(configuration.dohResolver))
    return failure(ProductRuntimeFailure::invalid);
  try {
    return configured(configuration);
  } catch (const FormatError&) {
    return failure(ProductRuntimeFailure::format);
  } catch (const ArgumentError&) {
    return failure(ProductRuntimeFailure::argument);
  } catch (const Failure& error) {
    const std::string& code = error.code();
    // The account layer's failures, which this folder cannot name by type.
    if (code.rfind("auth.", 0) == 0 || code.rfind("authentication.", 0) == 0) {
      return failure(ProductRuntimeFailure::auth);
    }
    throw;
  }
}

}  // namespace nuvrel::app
