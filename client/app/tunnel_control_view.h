/*
 * Adapts the two cubits to the holder interfaces that the presentation layer reads. State flows
 * outward: state() converts the cubit's current value on each call, and stream() converts each
 * later value before passing it on. Commands flow inward and return the cubit's own future, so
 * completion and failure reach the caller unchanged. The adapters keep no state besides a
 * reference, so the cubit must outlive its adapter.
 */
#pragma once

#include "client/auth/startup_safety_cubit.h"
#include "client/connection/tunnel_control_cubit.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

// Tunnel control as the screens see it.
class TunnelControlView final : public view::TunnelControlHolder {
 public:
  explicit TunnelControlView(TunnelControlCubit& cubit) : cubit_(cubit) {}

  // Copies field by field, so a field added to both state types reaches the screens only once it
  // is also listed here.
  static view::TunnelControlState toView(const TunnelControlState& state) {
    return view::TunnelControlState{
        .status = state.status,
        .routingMode = state.routingMode,
        .isBusy = state.isBusy,
        .accessAvailable = state.accessAvailable,
        .accessResolved = state.accessResolved,
        .installedNodeId = state.installedNodeId,
        .isObservingExistingConnection = state.isObservingExistingConnection,
        .extensionStatus = state.extensionStatus,
        .extensionMessageKey = state.extensionMessageKey,
        .errorMessageKey = state.errorMessageKey,
        .errorMessageParameter = state.errorMessageParameter};
  }

  view::TunnelControlState state() const override { return toView(cubit_.state()); }
  Subscription stream(StateCallback onState) override {
    // The lambda holds its own copy of the callback, because it runs after this call has returned.
    return cubit_.stream([onState](const TunnelControlState& next) { onState(toView(next)); });
  }
  Future<void> connect() override { return cubit_.connect(); }
  Future<void> disconnect(bool manual) override { return cubit_.disconnect(manual); }
  Future<void> continueExtensionSetup() override { return cubit_.continueExtensionSetup(); }
  Future<void> refreshExtensionStatus(bool pollInstalling) override {
    return cubit_.refreshExtensionStatus(pollInstalling);
  }

 private:
  TunnelControlCubit& cubit_;
};

// The start-up safety holder as the screens see it.
class StartupSafetyView final : public view::StartupSafetyHolder {
 public:
  explicit StartupSafetyView(StartupSafetyCubit& cubit) : cubit_(cubit) {}

  static view::StartupSafetyState toView(const StartupSafetyState& state) {
    // There is no default label: startupFailed leaves the switch and shares the final return, so a
    // status without a case of its own would also show as a failed start.
    switch (state.status) {
      case StartupSafetyStatus::checking:
        return {view::StartupSafetyStatus::checking};
      case StartupSafetyStatus::ready:
        return {view::StartupSafetyStatus::ready};
      case StartupSafetyStatus::shutdownBlocked:
        return {view::StartupSafetyStatus::shutdownBlocked};
      case StartupSafetyStatus::startupFailed:
        break;
    }
    return {view::StartupSafetyStatus::startupFailed};
  }

  view::StartupSafetyState state() const override { return toView(cubit_.state()); }
  Subscription stream(StateCallback onState) override {
    return cubit_.stream([onState](const StartupSafetyState& next) { onState(toView(next)); });
  }

 private:
  StartupSafetyCubit& cubit_;
};

}  // namespace nuvrel::app
