#include "client/auth/registration_cubit.h"

#include "client/auth/sign_in_http.h"
#include "client/device/device_failure.h"
#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::app {
namespace {

Future<QString> fetchFrom(DeviceHttpTransport& transport, QUrl uri) {
  Future<DeviceHttpResult> reply = transport.send(
      QStringLiteral("GET"), std::move(uri), QString(),
      DeviceHttpHeaders{{QStringLiteral("Accept"), QStringLiteral("application/json")}});
  const DeviceHttpResult result = co_await reply;
  if (result.statusCode != 200) throw DeviceFailure("device.unavailable");
  const std::optional<Value> object = jsonObject(result.body);
  const Value* status = object ? object->get("status") : nullptr;
  if (!status || !status->isString()) throw DeviceFailure("device.response_invalid");
  co_return QString::fromStdString(status->asString());
}

RegistrationStatus statusFor(const QString& text) {
  if (text == QLatin1String("open")) return RegistrationStatus::open;
  if (text == QLatin1String("closed")) return RegistrationStatus::closed;
  if (text == QLatin1String("full")) return RegistrationStatus::full;
  return RegistrationStatus::unavailable;
}

}  // namespace

RegistrationApi::RegistrationApi(const QUrl& origin, bool allowInsecureLoopback,
                                 DeviceHttpTransport& transport)
    : endpoint_(endpoint(validatedControlPlaneOrigin(origin, allowInsecureLoopback),
                         QStringLiteral("/v1/public/registration"))),
      transport_(transport) {}

Future<QString> RegistrationApi::fetch() const { return fetchFrom(transport_, endpoint_); }

RegistrationCubit::RegistrationCubit(RegistrationFetch fetch)
    : Cubit(RegistrationStatus::loading), fetch_(std::move(fetch)) {}

Future<void> RegistrationCubit::refresh() {
  if (isClosed()) co_return;
  const std::uint64_t generation = ++generation_;
  emit(RegistrationStatus::loading);
  const LifetimeToken alive = guard_.token();
  RegistrationStatus status = RegistrationStatus::unavailable;
  try {
    status = statusFor(co_await alive.guard(fetch_()));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
  if (generation == generation_) emit(status);
}

void RegistrationCubit::reportDenial(const QString& code) {
  if (isClosed()) return;
  RegistrationStatus status;
  if (code == QLatin1String("signup.registration_closed")) {
    status = RegistrationStatus::closed;
  } else if (code == QLatin1String("signup.registration_full")) {
    status = RegistrationStatus::full;
  } else {
    return;
  }
  ++generation_;
  emit(status);
  refresh();
}

}  // namespace nuvrel::app
