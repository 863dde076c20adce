/*
 * Wires the account side together and turns the holders' states into the plain states the pages
 * read. The constructors hand each member references to members built earlier, so the declaration
 * order in the header is part of the wiring. The views hold no state of their own: each read or
 * stream event converts the cubit's current state anew. Several conversions cast one enum to
 * another by number, so those enums have to change together.
 */
#include "client/app/account_composition.h"

#include "client/app/composition_hooks.h"
#include "client/auth/auth_failure.h"

namespace nuvrel::app {
namespace {

// The sign-in page's messages carry the holder's own names, in its order.
static_assert(static_cast<int>(view::SignInMessage::registrationFull) ==
              static_cast<int>(ActivationMessage::registrationFull));

// The cast goes by number, so both enums must list the same messages in the same order. The assert
// above notices an addition that shifts registrationFull on one side, but not two names swapped
// before it. No message stays no message.
std::optional<view::SignInMessage> messageView(const std::optional<ActivationMessage>& message) {
  if (!message) return std::nullopt;
  return static_cast<view::SignInMessage>(*message);
}

}  // namespace

// Members are initialised in the header's declaration order, whatever the order written here, so a
// field moved there could be used before it is built. signer_ needs store_, the gateways need
// signer_ and environment_, and repository_ needs the gateways. The callbacks capture this and are
// kept for later calls, which ties them to the object's address.
AccountComposition::AccountComposition(BinaryMessenger& messenger,
                                       const RuntimeEnvironmentManifest& manifest, QString tenantId,
                                       PreferencesStore& preferences, Scheduler& scheduler,
                                       ConnectionEvents& events,
                                       CustomerRepository::InstallationIdSource installationId)
    : origin_(manifest.controlPlaneBaseUrl()),
      // Only the development control plane runs on plain loopback HTTP.
      allowInsecureLoopback_(manifest.name() == RuntimeEnvironmentName::development),
      transport_(scheduler),
      deviceTransport_(scheduler),
      store_(MethodChannel(messenger, MethodChannelSecureAuthStore::kChannelName)),
      environment_{transport_, events, scheduler},
      signer_(store_),
      passwordless_(origin_, allowInsecureLoopback_, signer_, environment_),
      sessions_(origin_, allowInsecureLoopback_, signer_, environment_),
      operations_(origin_, allowInsecureLoopback_, signer_, store_, tenantId, environment_),
      rotation_(store_, store_, origin_, allowInsecureLoopback_, tenantId, environment_),
      // Seam: the retirement drain joins with the native connection runtime; without it a
      // sign-out keeps its cleanup pending rather than revoking under a live connection.
      repository_({sessions_, passwordless_, operations_, rotation_}, store_,
                  [this](AuthSession session) {
                    // drain_ is read on each call, not when the repository is built, so a drain
                    // set later through setRetirementDrain() takes effect without rebuilding
                    // anything.
                    if (!drain_) return Future<void>::failed(AuthFailure("auth.cleanup_pending"));
                    return drain_(std::move(session));
                  }),
      emailStore_(preferences),
      registrationApi_(origin_, allowInsecureLoopback_, deviceTransport_),
      activation_(
          emailStore_, [this] { return registrationApi_.fetch(); }, repository_, events, scheduler),
      customerTransport_(scheduler),
      // Plain HTTP only to a loopback development control plane; anything else is refused here.
      customerGateway_(validatedControlPlaneOrigin(origin_, allowInsecureLoopback_),
                       customerTransport_, scheduler, events),
      customerRepository_(
          customerGateway_, [this] { return repository_.validIdToken(); }, newCustomerActionKey,
          std::move(installationId)) {}

// The same registration and activation wiring as above, but over an authentication repository
// supplied by the caller. The fetch callback reaches registrationApi_ through this, so the object
// has to stay where it was built.
UnconfiguredActivation::UnconfiguredActivation(const RuntimeEnvironmentManifest& manifest,
                                               AuthRepositoryContract& auth,
                                               PreferencesStore& preferences, Scheduler& scheduler,
                                               ConnectionEvents& events)
    : emailStore_(preferences),
      transport_(scheduler),
      registrationApi_(manifest.controlPlaneBaseUrl(),
                       manifest.name() == RuntimeEnvironmentName::development, transport_),
      activation_(
          emailStore_, [this] { return registrationApi_.fetch(); }, auth, events, scheduler) {}

// Depends on nothing but its argument, so state() and stream() give the same result for the same
// cubit state. Of the account only its presence is passed on, and of the challenge only its id.
view::SignInState SignInView::toView(const ActivationState& state) {
  return view::SignInState{.signedIn = state.account.has_value(),
                           .busy = state.busy,
                           .message = messageView(state.message),
                           .notice = messageView(state.notice),
                           .challengeId = state.challenge
                                              ? std::optional<QString>(state.challenge->challengeId)
                                              : std::nullopt,
                           .signupConsentAccepted = state.signupConsentAccepted};
}

// Another cast by number: the two status enums must keep matching values, or the page shows a
// different status from the one the cubit holds.
view::RegistrationState RegistrationView::toView(RegistrationStatus status) {
  return view::RegistrationState{static_cast<view::RegistrationStatus>(status)};
}

// Not static like the other conversions, because the registration status comes from a second
// holder inside the cubit and not from the state passed in. Both open and unconfigured count as
// open; any other status gives false. An empty message compares unequal to restoreSessionFailed,
// so that flag is false without a message.
view::ActivationState ActivationView::toView(const ActivationState& state) const {
  const RegistrationStatus registration = cubit_.registration().state();
  return view::ActivationState{
      .signedIn = state.account.has_value(),
      .busy = state.busy,
      .restoreSessionFailed = state.message == ActivationMessage::restoreSessionFailed,
      .registrationOpen = registration == RegistrationStatus::open ||
                          registration == RegistrationStatus::unconfigured};
}

view::ActivationState ActivationView::state() const { return toView(cubit_.state()); }

Subscription ActivationView::stream(StateCallback onState) {
  // The callback captures this, so the view must outlive the subscription. The registration status
  // is the one held when the activation event arrives; the event itself does not carry it.
  return cubit_.stream([this, onState](const ActivationState& next) { onState(toView(next)); });
}

}  // namespace nuvrel::app
