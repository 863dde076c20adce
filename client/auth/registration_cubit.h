#pragma once

#include <QString>
#include <QUrl>
#include <functional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "client/auth/auth_enums.h"
#include "client/infrastructure/device_http_transport.h"
#include "client/presentation/cubit.h"

namespace nuvrel::app {

// Reads whether public sign-up is open: GET "/v1/public/registration" on a device transport of
// its own. Answers the body's "status" text; any status but 200 fails with DeviceFailure
// "device.unavailable", a body without a text "status" with "device.response_invalid".
class RegistrationApi {
 public:
  RegistrationApi(const QUrl& origin, bool allowInsecureLoopback, DeviceHttpTransport& transport);

  Future<QString> fetch() const;

 private:
  QUrl endpoint_;
  DeviceHttpTransport& transport_;
};

using RegistrationFetch = std::function<Future<QString>()>;

// Shows whether public sign-up is open, closed or full.
class RegistrationCubit final : public Cubit<RegistrationStatus> {
 public:
  explicit RegistrationCubit(RegistrationFetch fetch);

  Future<void> refresh();
  // A denial of the sign-in tells the status before a fetch could.
  void reportDenial(const QString& code);
  std::uint64_t generation() const { return generation_; }

 private:
  RegistrationFetch fetch_;
  std::uint64_t generation_ = 0;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app
