/*
 * Turns a captured exception into message text by rethrowing it and choosing by type; anything but
 * a Failure gets a fixed sentence.
 */
#include "host/tunnel_platform/tunnel_platform_failures.h"

#include "base/failure.h"

namespace nuvrel::host {

// The pointer must be non-null, as rethrowing a null one is undefined.
QString describeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& known) {
    return known.message().isEmpty() ? QString::fromStdString(known.code()) : known.message();
  } catch (...) {
    return QStringLiteral("The operation couldn\u2019t be completed.");
  }
}

}  // namespace nuvrel::host
