#pragma once

#include <memory>

#include "base/async/scheduler.h"
#include "client/auth/account_email_store.h"
#include "client/auth/activation_cubit.h"
#include "client/auth/auth_repository.h"
#include "client/auth/device_request_signer.h"
#include "client/auth/registration_cubit.h"
#include "client/auth/sign_in_gateways.h"
#include "client/auth/sign_in_http.h"
#include "client/customer/customer_api_gateway.h"
#include "client/customer/customer_repository.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/system_device_http_transport.h"
#include "client/infrastructure/system_http_transport.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "client/platform/preferences_store.h"
#include "client/presentation/activation/sign_in_views.h"
#include "client/presentation/scope/holders.h"
#include "embedder/binary_messenger.h"
#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::app {

// The account side over the runtime environment's control plane: the transports, the host's
// secure store, the signed gateways, the session owner, the sign-in holder and the customer
// repository. Built only when the build names a tenant; the members reference one another, so
// it never moves.
class AccountComposition {
 public:
  AccountComposition(BinaryMessenger& messenger, const RuntimeEnvironmentManifest& manifest,
                     QString tenantId, PreferencesStore& preferences, Scheduler& scheduler,
                     ConnectionEvents& events,
                     CustomerRepository::InstallationIdSource installationId);
  AccountComposition(const AccountComposition&) = delete;
  AccountComposition& operator=(const AccountComposition&) = delete;

  AuthRepository& repository() { return repository_; }
  ActivationCubit& activation() { return activation_; }
  SecureAuthStore& store() { return store_; }
  CustomerRepository& customerRepository() { return customerRepository_; }
  // The network change and the close of the transports reach it too.
  SystemDeviceHttpTransport& customerTransport() { return customerTransport_; }
  // The native connection runtime's drain, bound once the runtime exists; until then every
  // sign-out keeps its session cleanup pending.
  void setRetirementDrain(RetirementDrain drain) { drain_ = std::move(drain); }

 private:
  QUrl origin_;
  bool allowInsecureLoopback_;
  SystemHttpTransport transport_;
  SystemDeviceHttpTransport deviceTransport_;
  MethodChannelSecureAuthStore store_;
  SignInEnvironment environment_;
  DeviceRequestSigner signer_;
  ControlPlanePasswordlessAuthGateway passwordless_;
  ControlPlaneSessionGateway sessions_;
  ControlPlaneSessionOperationGateway operations_;
  ControlPlaneDeviceKeyRotationGateway rotation_;
  RetirementDrain drain_;
  AuthRepository repository_;
  AccountEmailStore emailStore_;
  RegistrationApi registrationApi_;
  ActivationCubit activation_;
  SystemDeviceHttpTransport customerTransport_;
  CustomerApiGateway customerGateway_;
  CustomerRepository customerRepository_;
};

// The activation holder of the placeholder runtime: the registration status reader and the
// account e-mail store over the unconfigured authentication repository, which restores no
// account and reports sign-in as not configured.
class UnconfiguredActivation {
 public:
  UnconfiguredActivation(const RuntimeEnvironmentManifest& manifest, AuthRepositoryContract& auth,
                         PreferencesStore& preferences, Scheduler& scheduler,
                         ConnectionEvents& events);
  UnconfiguredActivation(const UnconfiguredActivation&) = delete;
  UnconfiguredActivation& operator=(const UnconfiguredActivation&) = delete;

  ActivationCubit& activation() { return activation_; }

 private:
  AccountEmailStore emailStore_;
  SystemDeviceHttpTransport transport_;
  RegistrationApi registrationApi_;
  ActivationCubit activation_;
};

// The sign-in holder as the sign-in page sees it.
class SignInView final : public view::SignInHolder {
 public:
  explicit SignInView(ActivationCubit& cubit) : cubit_(cubit) {}
  static view::SignInState toView(const ActivationState& state);

  view::SignInState state() const override { return toView(cubit_.state()); }
  Subscription stream(StateCallback onState) override {
    return cubit_.stream([onState](const ActivationState& next) { onState(toView(next)); });
  }
  Future<void> requestEmailOtp(QString email) override {
    return cubit_.requestEmailOtp(std::move(email));
  }
  Future<void> verifyEmailOtp(QString email, QString code) override {
    return cubit_.verifyEmailOtp(std::move(email), std::move(code));
  }
  void setSignupConsentAccepted(bool accepted) override {
    cubit_.setSignupConsentAccepted(accepted);
  }
  void showSignupConsentRequired() override { cubit_.showSignupConsentRequired(); }
  void showSignupLegalDocumentsUnavailable() override {
    cubit_.showSignupLegalDocumentsUnavailable();
  }

 private:
  ActivationCubit& cubit_;
};

// Whether an account is signed in, as the shell and the gates see it.
class ActivationView final : public view::ActivationHolder {
 public:
  explicit ActivationView(ActivationCubit& cubit) : cubit_(cubit) {}
  view::ActivationState state() const override;
  Subscription stream(StateCallback onState) override;

 private:
  view::ActivationState toView(const ActivationState& state) const;
  ActivationCubit& cubit_;
};

// Whether public sign-up is open.
class RegistrationView final : public view::RegistrationHolder {
 public:
  explicit RegistrationView(RegistrationCubit& cubit) : cubit_(cubit) {}
  static view::RegistrationState toView(RegistrationStatus status);
  view::RegistrationState state() const override { return toView(cubit_.state()); }
  Subscription stream(StateCallback onState) override {
    return cubit_.stream([onState](const RegistrationStatus& next) { onState(toView(next)); });
  }
  Future<void> refresh() override { return cubit_.refresh(); }

 private:
  RegistrationCubit& cubit_;
};

}  // namespace nuvrel::app
